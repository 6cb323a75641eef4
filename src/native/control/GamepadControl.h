#pragma once

#include <cstdint>

#include "OscIngress.h"
#include "auralith-gamepad/al_gamepad.h"

class OscEgress;

// The "/gamepad/" control namespace: subscriptions (a new subscriber first hears the device
// list), and every other command passed to the gamepad bridge, whose replies go to the caller
// and whose notifications go to the gamepad subscribers. Only a command with an argument that is
// no number where a number belongs is answered, "/fail" with the reason.
class GamepadControl {
public:
    void init(OscEgress* egress);
    void shutdown();
    bool handleGamepadCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length);

    // kind 1: a reply to the caller of the command being handled; anything else a broadcast.
    static void emitCb(void* ctx, int32_t kind, const uint8_t* data, uint32_t len);

private:
    AlGamepad* handle_ = nullptr;
    OscEgress* egress_ = nullptr;
    uint32_t callerId_ = 0;  // the last caller of a "/gamepad/" command
};
