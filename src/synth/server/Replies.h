#pragma once

// "/done" and "/fail" replies, each built in an 8192-byte packet on the stack and handed to the
// address's reply function. A text too long for the packet throws "buffer overflow".

#include <cstdint>

#include "synth/server/ReplyAddress.h"

void SendDone(ReplyAddress* reply, const char* command);
void SendDoneWithIntValue(ReplyAddress* reply, const char* command, int32_t value);

// "/done", the command, then one argument per format letter: 'i' int32, 'f' float (passed as a
// double), 'd' double, 'h' 64-bit integer, 's' text, 'b' a length and a data pointer sent as a
// blob (the letter after it is passed over). Other letters take no value and add nothing.
void SendDoneWithVarArgs(ReplyAddress* reply, const char* command, const char* format, ...);

void SendFailure(ReplyAddress* reply, const char* command, const char* error);
void SendFailureWithIntValue(ReplyAddress* reply, const char* command, const char* error, int32_t value);
// "/fail", the command, the error, then a text saying why.
void SendFailureWithReason(ReplyAddress* reply, const char* command, const char* error, const char* reason);
