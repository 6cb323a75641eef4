#pragma once

// The completion slot: the argument after a command's last, where a client may give an OSC
// message or bundle to run once the command's work is done. Only a blob is one. Four bytes of
// another type (a MIDI 'm' argument, an int) were once taken for a packet, so that `00 00 00 03`
// ran command number 3 ("/quit"); an argument other than a blob is passed over instead, the
// command runs, and its "/done" names what was passed over. Clients that put a number where
// nothing is expected keep their command done.

#include <cstddef>
#include <cstdint>

#include "synth/common/MsgIter.h"

struct CompletionSlot {
    const char* bytes = nullptr;  // the completion message: a blob's bytes, or null
    int32_t size = 0;
    int32_t passedOver = 0;       // the tag number (from 1) of the argument of another type there; 0 when none
    char passedOverType = 0;      // its tag
};

// Reads the completion slot of a typed message; an untyped message carries none. A blob of no
// bytes is no completion message and nothing to name either.
CompletionSlot CompletionSlot_Read(al_msg_iter& msg);

// An optional number that stands before the completion slot. A blob there is the completion
// message, sent without the numbers before it: it is left for CompletionSlot_Read, and the number
// takes its default.
int32_t CompletionSlot_OptionalInt(al_msg_iter& msg, int32_t defaultValue);

// What the "/done" of a command adds when it passed an argument over ("tag 4 ('m') is no
// completion message (a blob): passed over"); false, with nothing written, when there was none.
bool CompletionSlot_DescribePassedOver(int32_t passedOver, char passedOverType, char* text, size_t capacity);
