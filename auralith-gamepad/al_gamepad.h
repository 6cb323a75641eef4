// The gamepad bridge: one process-wide service (device registry, command queue and the polling
// thread "auralith-gamepad", started on first use and never stopped) with one host attached at a
// time, reached through plain entry points over a handle.
#pragma once

#include <cstdint>

#include "osc-codec/al_emit.h"

extern "C" {

typedef struct AlGamepad AlGamepad;

// Starts the service if needed, attaches {emit, ctx} as its host (replacing any earlier host)
// and returns a handle holding them.
AlGamepad* al_gamepad_create(void* ctx, AlEmitFn emit);
// Detaches the host when it is still this handle's, queues a rumble stop for every device and
// frees the handle; the service goes on. Null is ignored.
void al_gamepad_destroy(AlGamepad* gamepad);
// Replies "/gamepad/devices.reply" (kind 1). Null is ignored.
void al_gamepad_emit_devices(AlGamepad* gamepad);
// Executes one "/gamepad/" command; nothing is answered with an error.
void al_gamepad_handle_osc(AlGamepad* gamepad, const uint8_t* data, uint32_t len);

}  // extern "C"
