#pragma once

#include <atomic>
#include <cstdint>

class OscEgress;
class AuralithClock;
class MidiClockSink;

// The MIDI clock side of the "/midi/" namespace, and the clock's subscribers' view of the MIDI
// timelines: "/midi/clock/beat" schedules a beat's 24 ticks on the clock output,
// "/midi/clock/tick" (each tick as the scheduler delivers it) sends one clock byte through the
// installed sink, which is the MIDI bridge's ports, and every change of the timelines is
// broadcast as "/clock/timelines" to the Link-notify subscribers.
//
// The MIDI bridge in front of the namespace hands the clock verbs to this side and calls back
// only through the two interfaces it installs: the clock sink, and the timeline feed, whose
// input threads feed the timelines with the clock and transport they receive and so end up here
// when a timeline changes. That is why shutdown stops the feed before it clears anything.
class MidiControl {
public:
    // The MIDI input that feeds the clock's timelines, as this side sees it.
    class TimelineFeed {
    public:
        virtual ~TimelineFeed() = default;
        // Returns once no input thread is left to claim a timeline.
        virtual void stopFeeding() = 0;
    };

    // Installs the timelines-changed broadcast when there is a clock.
    void init(OscEgress* egress, AuralithClock* clock);
    // The input whose threads feed the clock's timelines; shutdown stops it first.
    void setTimelineFeed(TimelineFeed* feed) { timelineFeed_ = feed; }
    // Stops the feed, then takes the broadcast off the clock and lets go of egress and clock.
    void shutdown();
    // The sink for clock ticks; null: ticks go nowhere.
    void setClockSink(MidiClockSink* sink) { clockSink_.store(sink); }
    // "/clock/timelines" with the clock's timeline rows, to the Link-notify subscribers.
    void broadcastTimelines();
    // "/midi/clock/beat" and "/midi/clock/tick": true when the message was one of them (taken,
    // also when malformed); false leaves it to the MIDI bridge. A beat without a usable length is
    // ignored, one whose length is no number is answered "/fail" to `callerId`, and one the clock
    // output has no room for is refused with a log line.
    bool handleClockOutVerb(const uint8_t* data, uint32_t length, uint32_t callerId);

private:
    OscEgress* egress_ = nullptr;
    AuralithClock* clock_ = nullptr;
    TimelineFeed* timelineFeed_ = nullptr;
    std::atomic<MidiClockSink*> clockSink_{nullptr};
    // Whether the last beat that was not ignored was refused (control thread only).
    bool refusingBeats_ = false;
};
