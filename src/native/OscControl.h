#pragma once

#include <cstdint>

#include "OscIngress.h"

class OscEgress;


// The "/osc/" control namespace. This build has no osc component behind it: the
// subscribe command is acknowledged (so clients that wait for it go on) and every other command
// answers "/fail" saying so.
class OscControl {
public:
    void init(OscEgress* egress);
    void shutdown();
    bool handleOscCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length);

private:
    OscEgress* egress_ = nullptr;
};
