#pragma once

// "/done" and "/fail" replies, each built in an 8192-byte packet on the stack and handed to the
// address's reply function. A text too long for the packet throws "buffer overflow".

#include <cstddef>
#include <cstdint>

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
// the packets' own. The queries whose replies can grow that large ("/s_get", "/s_getn",
// "/g_queryTree") build them no larger, so that a reply its transport could not carry fails with
// "buffer overflow", as one too large for its packet does, instead of vanishing on the way.
void Replies_SetTransportLimit(size_t bytes);
size_t Replies_TransportLimit();
