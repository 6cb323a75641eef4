#pragma once

#include <cstdint>

#include "OscIngress.h"

class OscEgress;
class AuralithClock;

// The "/midi/" control namespace. This build has no midi component behind it: the
// subscribe command is acknowledged (so clients that wait for it go on) and every other command
// answers "/fail" saying so.
class MidiControl {
public:
    void init(OscEgress* egress, AuralithClock* clock);
    void shutdown();
    bool handleMidiCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length);

private:
    OscEgress* egress_ = nullptr;
};
