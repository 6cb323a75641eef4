#pragma once

// Argument readers of the control bridges' own commands, over oscpack's received-message
// reader. Each takes one argument with a default and moves past it (except at the end).

#include <cstdint>

#include <osc/OscReceivedElements.h>

// 'i' as it is, 'h' its low 32 bits, 'f' truncated toward zero (out of range or NaN:
// -2147483648); any other type gives the default.
int32_t argInt(osc::ReceivedMessageArgumentIterator& it, osc::ReceivedMessageArgumentIterator end,
               int32_t fallback);
// 'T' and 'F', 'i' non-zero, 'f' non-zero (NaN counts as true); any other type gives the default.
bool argBool(osc::ReceivedMessageArgumentIterator& it, osc::ReceivedMessageArgumentIterator end,
             bool fallback);
