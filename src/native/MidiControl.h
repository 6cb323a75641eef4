#pragma once

#include <atomic>
#include <cstdint>

#include "OscIngress.h"

class OscEgress;
class AuralithClock;
class MidiClockSink;

// The "/midi/" control namespace. This build has no MIDI port component behind it: it takes the
// MIDI clock output ("/midi/clock/beat" queues 24 ticks, "/midi/clock/tick" sends one clock byte to
// the installed sink), acknowledges the subscribe command (so clients that wait for it go on) and
// answers "/fail" to every other command, saying so. It also tells the clock's subscribers when
// the MIDI clock timelines change.
class MidiControl {
public:
    void init(OscEgress* egress, AuralithClock* clock);
    void shutdown();
    bool handleMidiCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length);
    // The sink for clock ticks; null: ticks go nowhere.
    void setClockSink(MidiClockSink* sink) { clockSink_.store(sink); }
    // "/clock/timelines" with the clock's timeline rows, to the Link-notify subscribers.
    void broadcastTimelines();
    // "/midi/clock/beat" and "/midi/clock/tick": true when the message was one of them (taken,
    // also when malformed); false leaves it to the MIDI bridge.
    bool handleClockOutVerb(const uint8_t* data, uint32_t length);

private:

    OscEgress* egress_ = nullptr;
    AuralithClock* clock_ = nullptr;
    std::atomic<MidiClockSink*> clockSink_{nullptr};
};
