#pragma once

#include <cstdint>

#include "OscIngress.h"

class OscEgress;


// The "/gamepad/" control namespace. This build has no gamepad component behind it: the
// subscribe command is acknowledged (so clients that wait for it go on) and every other command
// answers "/fail" saying so.
class GamepadControl {
public:
    void init(OscEgress* egress);
    void shutdown();
    bool handleGamepadCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length);

private:
    OscEgress* egress_ = nullptr;
};
