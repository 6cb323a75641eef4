#include "synth/server/BusCommands.h"

#include <algorithm>

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/World.h"

namespace {

using QueryPacket = al_packet<65516>;

bool IsBus(const World* world, int64_t index) { return index >= 0 && index < int64_t{world->mNumControlBuses}; }

// A run of count buses from first lies wholly within the buses and is not empty.
bool IsBusRun(const World* world, int32_t first, int32_t count)
{
    return first >= 0 && count >= 1 && int64_t{first} + count <= int64_t{world->mNumControlBuses};
}

void WriteBus(World* world, int32_t index, float value)
{
    world->mControlBuses[index] = value;
    world->mControlBusStamps[index] = world->mBlockCounter;
}

int32_t SendQuery(World* world, ReplyAddress* reply, QueryPacket& packet)
{
    return SendReplyCmd_Send(world, reply, packet.data(), packet.size());
}

} // namespace

int32_t meth_c_set(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    while (msg.remain() >= 8) {
        const int32_t index = msg.geti();
        const float value = msg.getf();
        if (!IsBus(world, index))
            return kAL_Err_IndexOutOfRange;
        WriteBus(world, index, value);
    }
    return kAL_Err_None;
}

int32_t meth_c_setn(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    while (msg.remain() > 0) {
        const int32_t first = msg.geti();
        if (msg.remain() <= 0)
            return kAL_Err_IndexOutOfRange;
        const int32_t count = msg.geti();
        if (!IsBusRun(world, first, count))
            return kAL_Err_IndexOutOfRange;
        for (int32_t i = 0; i < count && msg.remain() > 0; ++i)
            WriteBus(world, first + i, msg.getf());
    }
    return kAL_Err_None;
}

int32_t meth_c_fill(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    while (msg.remain() >= 12) {
        const int64_t first = msg.geti();
        const int64_t last = first + msg.geti() - 1;
        const float value = msg.getf();
        if (last < 0 || first >= int64_t{world->mNumControlBuses})
            continue;
        const int64_t end = std::min<int64_t>(last, world->mNumControlBuses - 1);
        for (int64_t i = std::max<int64_t>(first, 0); i <= end; ++i)
            WriteBus(world, static_cast<int32_t>(i), value);
    }
    return kAL_Err_None;
}

int32_t meth_c_get(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    // The indices are checked before the reply is begun, so that its tags are exactly as many as
    // its arguments and a bad index sends nothing.
    int32_t count = 0;
    for (al_msg_iter msg(size, args); msg.remain() >= 4; ++count) {
        if (!IsBus(world, msg.geti()))
            return kAL_Err_IndexOutOfRange;
    }

    QueryPacket packet;
    packet.adds("/c_set");
    packet.maketags(1 + 2 * count);
    packet.addtag(',');
    for (al_msg_iter msg(size, args); msg.remain() >= 4;) {
        const int32_t index = msg.geti();
        packet.addtag('i');
        packet.addi(index);
        packet.addtag('f');
        packet.addf(world->mControlBuses[index]);
    }
    return SendQuery(world, reply, packet);
}

int32_t meth_c_getn(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    int64_t tags = 1;
    for (al_msg_iter msg(size, args); msg.remain() > 0;) {
        const int32_t first = msg.geti();
        if (msg.remain() <= 0)
            return kAL_Err_IndexOutOfRange;
        const int32_t count = msg.geti();
        if (!IsBusRun(world, first, count))
            return kAL_Err_IndexOutOfRange;
        tags += 2 + int64_t{count};
    }
    // More tags than the packet could hold can only end in an overflow.
    QueryPacket packet;
    packet.adds("/c_setn");
    packet.maketags(static_cast<int>(std::min<int64_t>(tags, 65516)));
    packet.addtag(',');
    for (al_msg_iter msg(size, args); msg.remain() > 0;) {
        const int32_t first = msg.geti();
        const int32_t count = msg.geti();
        packet.addtag('i');
        packet.addi(first);
        packet.addtag('i');
        packet.addi(count);
        for (int32_t i = 0; i < count; ++i) {
            packet.addtag('f');
            packet.addf(world->mControlBuses[first + i]);
        }
    }
    return SendQuery(world, reply, packet);
}
