#pragma once

// Where the MIDI bridge sends a MIDI clock byte (0xF8) for a "/midi/clock/tick" that the scheduler
// delivers. The MIDI port component implements it; tests give a recording fake.

#include <string>

class MidiClockSink {
public:
    virtual ~MidiClockSink() = default;
    // `port` as the tick names it ("*": every open output).
    virtual void sendClock(const std::string& port) = 0;
};
