/*
 * Reads and checks index lists and runs, then writes the matching replies. A query makes two
 * passes over the same arguments: a check that also yields the tag count, then, after the reply is
 * begun, an append that trusts the indices.
 */
#include "synth/server/ValueQueries.h"

#include <algorithm>

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/IndexRange.h"

int32_t Msg_GetRun(al_msg_iter& msg, int64_t limit, int32_t* first, int32_t* count)
{
    *first = msg.geti();
    if (!msg.hasArgs())
        return kAL_Err_IndexOutOfRange;
    *count = msg.geti();
    return IndexRange_Within(*first, *count, limit) ? kAL_Err_None : kAL_Err_IndexOutOfRange;
}

// The reader is taken by value, so the caller's own stays in place for the append pass.
int32_t CheckIndices(al_msg_iter msg, int64_t limit, int64_t* count)
{
    for (*count = 0; msg.hasArgs(); ++*count) {
        if (!IndexRange_Within(msg.geti(), 1, limit))
            return kAL_Err_IndexOutOfRange;
    }
    return kAL_Err_None;
}

int32_t CheckRuns(al_msg_iter msg, int64_t limit, int64_t* tags)
{
    *tags = 0;
    while (msg.hasArgs()) {
        int32_t first, count;
        // A run of first 4 and count 3 needs five tags: two for the integers, three for the
        // values.
        if (int32_t err = Msg_GetRun(msg, limit, &first, &count))
            return err;
        *tags += 2 + int64_t{count};
    }
    return kAL_Err_None;
}

void BeginValuesReply(QueryReplyPacket& packet, const char* address, int64_t tags)
{
    packet.adds(address);
    // More tags than the packet could hold can only end in an overflow.
    packet.maketags(static_cast<int>(std::min<int64_t>(tags, sizeof packet.buf)));
    packet.addtag(',');
}

void AppendIndexedValues(QueryReplyPacket& packet, al_msg_iter& msg, const float* values)
{
    while (msg.hasArgs()) {
        const int32_t index = msg.geti();
        packet.addtag('i');
        packet.addi(index);
        packet.addtag('f');
        // No range check here: an index that did not pass CheckIndices would read outside the
        // array.
        packet.addf(values[index]);
    }
}

void AppendRuns(QueryReplyPacket& packet, al_msg_iter& msg, const float* values)
{
    // Msg_GetRun has already ensured that a count follows each first index.
    while (msg.hasArgs()) {
        const int32_t first = msg.geti();
        const int32_t count = msg.geti();
        packet.addtag('i');
        packet.addi(first);
        packet.addtag('i');
        packet.addi(count);
        for (int32_t i = 0; i < count; ++i) {
            packet.addtag('f');
            packet.addf(values[first + i]);
        }
    }
}
