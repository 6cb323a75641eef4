// The callback through which the MIDI bridge, the gamepad bridge and the cue server hand one
// encoded OSC message to their owner. `data` holds one complete message whose NUL-terminated,
// padded address comes first; it belongs to the caller and is valid only during the call.
// kind 1: a reply to the caller of the command being handled (only emitted synchronously
// inside that command); kind 0: a notification for every subscriber of the namespace.
#pragma once

#include <cstdint>

extern "C" {
typedef void (*AlEmitFn)(void* ctx, int32_t kind, const uint8_t* data, uint32_t len);
}

inline constexpr int32_t kAlEmitBroadcast = 0;
inline constexpr int32_t kAlEmitReply = 1;
