/*
 * Sets and reads control buses straight from a message's arguments. The three setters write
 * through WriteBus, which keeps each bus's value and block stamp together. The two getters check
 * the whole request first and then send one reply, so a bad index returns an error code in place
 * of a partial answer.
 */
#include "synth/server/BusCommands.h"

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/IndexRange.h"
#include "synth/server/ValueQueries.h"
#include "synth/server/World.h"

namespace {

bool IsBus(const World* world, int64_t index) { return IndexRange_Within(index, 1, world->mNumControlBuses); }

// Does no range check, so callers must have validated or clipped the index.
void WriteBus(World* world, int32_t index, float value)
{
    world->mControlBuses[index] = value;
    world->mControlBusStamps[index] = world->mBlockCounter;
}

} // namespace

int32_t meth_c_set(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    // A last index without a value is ignored.
    while (msg.hasArgs(2)) {
        const int32_t index = msg.geti();
        const float value = msg.getf();
        // Pairs before the bad one stay written; those after it are not read.
        if (!IsBus(world, index))
            return kAL_Err_IndexOutOfRange;
        WriteBus(world, index, value);
    }
    return kAL_Err_None;
}

int32_t meth_c_setn(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    while (msg.hasArgs()) {
        int32_t first, count;
        if (int32_t err = Msg_GetRun(msg, world->mNumControlBuses, &first, &count))
            return err;
        // Stops at the shorter of the count and the values supplied: a count of 4 followed by two
        // values writes two buses.
        for (int32_t i = 0; i < count && msg.hasArgs(); ++i)
            WriteBus(world, first + i, msg.getf());
    }
    return kAL_Err_None;
}

int32_t meth_c_fill(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    while (msg.hasArgs(3)) {
        const int32_t first = msg.geti();
        const int32_t count = msg.geti();
        const float value = msg.getf();
        // Unlike the other setters, this one reports no range error: only buses left in the
        // clipped run are written, and the command still succeeds.
        const IndexRange run = IndexRange_Clip(first, count, world->mNumControlBuses);
        for (int64_t i = run.begin; i < run.end; ++i)
            WriteBus(world, static_cast<int32_t>(i), value);
    }
    return kAL_Err_None;
}

int32_t meth_c_get(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    al_msg_iter msg(size, args);
    int64_t count;
    if (int32_t err = CheckIndices(msg, world->mNumControlBuses, &count))
        return err;
    QueryReplyPacket packet;
    // Each index contributes two entries, itself and its value, so three indices give 1 + 2 * 3 =
    // 7.
    BeginValuesReply(packet, "/c_set", 1 + 2 * count);
    AppendIndexedValues(packet, msg, world->mControlBuses);
    return SendReplyCmd_Send(world, reply, packet.data(), packet.size());
}

int32_t meth_c_getn(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    al_msg_iter msg(size, args);
    int64_t tags;
    // The tag total comes from the checked runs and must be known before the reply is begun, since
    // values are appended afterwards.
    if (int32_t err = CheckRuns(msg, world->mNumControlBuses, &tags))
        return err;
    QueryReplyPacket packet;
    BeginValuesReply(packet, "/c_setn", 1 + tags);
    AppendRuns(packet, msg, world->mControlBuses);
    return SendReplyCmd_Send(world, reply, packet.data(), packet.size());
}
