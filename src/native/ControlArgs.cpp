/*
 * Coerces one OSC argument by its type tag and steps the caller's iterator, so successive calls
 * read a message's arguments in order.
 */
#include "native/ControlArgs.h"

#include <cmath>
#include <limits>

int32_t argInt(osc::ReceivedMessageArgumentIterator& it, osc::ReceivedMessageArgumentIterator end,
               int32_t fallback) {
    if (it == end) return fallback;
    int32_t value = fallback;
    switch (it->TypeTag()) {
        case 'i': value = it->AsInt32Unchecked(); break;
        case 'h': value = static_cast<int32_t>(static_cast<uint32_t>(it->AsInt64Unchecked())); break;
        case 'f': {
            const float f = it->AsFloatUnchecked();
            // Casting a float outside the int32_t range is undefined, so it is checked first.
            // Floats just below -2147483648 are 256 apart: -2147483904 is the first one too low.
            const bool fits = std::isfinite(f) && f > -2147483904.0f && f < 2147483648.0f;
            value = fits ? static_cast<int32_t>(f) : std::numeric_limits<int32_t>::min();
            break;
        }
        default: break;
    }
    // An argument of another type is passed over too, so the next read starts at the one after it.
    ++it;
    return value;
}

bool argBool(osc::ReceivedMessageArgumentIterator& it, osc::ReceivedMessageArgumentIterator end,
             bool fallback) {
    if (it == end) return fallback;
    bool value = fallback;
    switch (it->TypeTag()) {
        case 'T': value = true; break;
        case 'F': value = false; break;
        case 'i': value = it->AsInt32Unchecked() != 0; break;
        case 'f': value = it->AsFloatUnchecked() != 0.0f; break;  // NaN != 0
        default: break;
    }
    ++it;
    return value;
}
