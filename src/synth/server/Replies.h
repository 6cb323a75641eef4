#pragma once

// "/done" and "/fail" replies, each built in an 8192-byte packet on the stack and handed to the
// address's reply function (a text too long for the packet throws "buffer overflow"); and the
// packet of the replies whose size the request sets, held to what the transport carries.

#include <cstddef>
#include <cstdint>

#include "synth/common/OscPacketBuilder.h"
#include "synth/server/ReplyAddress.h"

void SendDone(ReplyAddress* reply, const char* command);
void SendDoneWithIntValue(ReplyAddress* reply, const char* command, int32_t value);

// "/done", the command, then one argument per format letter: 'i' int32, 'f' float (passed as a
// double), 'd' double, 'h' 64-bit integer, 's' text, 'b' a length and a data pointer sent as a
// blob (the letter after it is passed over). Other letters take no value and add nothing.
void SendDoneWithVarArgs(ReplyAddress* reply, const char* command, const char* format, ...);

// "/synced" id: the answer of "/sync".
void SendSynced(ReplyAddress* reply, int32_t id);

void SendFailure(ReplyAddress* reply, const char* command, const char* error);
void SendFailureWithIntValue(ReplyAddress* reply, const char* command, const char* error, int32_t value);
// "/fail", the command, the error, then a text saying why.
void SendFailureWithReason(ReplyAddress* reply, const char* command, const char* error, const char* reason);

// The largest reply the command transport delivers whole: a UDP datagram holds at most 65,507
// bytes. The engine host sets it for the transport it serves; until then there is no limit below
// the packets' own.
void Replies_SetTransportLimit(size_t bytes);
size_t Replies_TransportLimit();

// The packet of every reply whose size the request sets: the values of "/c_get", "/c_getn",
// "/b_get", "/b_getn", "/s_get" and "/s_getn", and the tree of "/g_queryTree". It holds 65,516
// bytes, or what the transport delivers whole when that is less, so that a reply too large for
// either fails with "buffer overflow" at the command instead of vanishing on the way.
struct QueryReplyPacket : al_packet<kQueryReplyPacketSize> {
    QueryReplyPacket() { limit(Replies_TransportLimit()); }
};
