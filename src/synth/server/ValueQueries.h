#pragma once

// Index lists and runs of values as the bus and buffer commands read them from a message, and
// the replies that answer with the values. A query checks all of its arguments before it
// begins its reply, so a bad index sends nothing and the reply carries exactly as many type
// tags as arguments.

#include <cstdint>

#include "synth/server/Replies.h"

struct al_msg_iter;

// Reads a run's first index and its count. Error 8 when no count follows the index, or when the
// run is empty or not wholly within 0 .. limit - 1.
int32_t Msg_GetRun(al_msg_iter& msg, int64_t limit, int32_t* first, int32_t* count);

// Checks each index of the rest of the message (while an argument is left) and counts
// them; error 8 at the first one outside 0 .. limit - 1.
int32_t CheckIndices(al_msg_iter msg, int64_t limit, int64_t* count);
// Checks each run of the rest of the message as Msg_GetRun does and adds up the tags its
// reply needs (2 + count per run).
int32_t CheckRuns(al_msg_iter msg, int64_t limit, int64_t* tags);

// Starts a reply: the address and room for the given number of tags (',' included), of which
// the ',' is written.
void BeginValuesReply(QueryReplyPacket& packet, const char* address, int64_t tags);
// i index, f value, for each index of the rest of the message (checked beforehand).
void AppendIndexedValues(QueryReplyPacket& packet, al_msg_iter& msg, const float* values);
// i first, i count, then count values f, for each run of the rest of the message (checked).
void AppendRuns(QueryReplyPacket& packet, al_msg_iter& msg, const float* values);
