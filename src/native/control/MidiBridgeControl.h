#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "OscIngress.h"
#include "auralith-midi/al_midi.h"
#include "native/control/MidiClockSink.h"
#include "native/control/MidiControl.h"

class OscEgress;
class AuralithClock;

// The "/midi/" control namespace in front of the MIDI bridge: subscriptions (a new subscriber
// first hears the port lists), every other command passed to the bridge, its replies sent to
// the caller (also the ones that come after the command has left the gateway: the bridge opens,
// closes and lists ports on a worker of its own) and its notifications to the MIDI subscribers.
// A command with an argument that is no number where a number belongs is answered "/fail" with
// the reason, and so is a port change the MIDI system does not answer in time.
//
// The MIDI clock side of the namespace belongs to MidiControl: it schedules the ticks of
// "/midi/clock/beat", takes "/midi/clock/tick" and tells the clock's subscribers when the
// timelines change. This bridge hands it those verbs; it calls back only as the clock sink (the
// clock output's ticks leave through the bridge's ports) and as the timeline feed (clock pulses
// and transport events received on the ports feed the clock's MIDI timelines from here), which
// MidiControl::shutdown stops before it clears the clock side.
class MidiBridgeControl : public MidiClockSink, public MidiControl::TimelineFeed {
public:
    // `clockOutput` takes the MIDI clock output verbs before the bridge sees them. The ports are
    // listed before this returns (at most 2 s, for a MIDI system that does not answer), unless
    // `stopWaiting` says the program is to end.
    void init(OscEgress* egress, AuralithClock* clock, MidiControl* clockOutput,
              std::function<bool()> stopWaiting = {});
    void shutdown();
    // shutdown(), waiting at most `limit`: false when the bridge has not stopped by then (its
    // threads wait inside a MIDI system that does not answer, such as a stopped JACK server). It
    // is then left running, and this object and what its callbacks reach must outlive it.
    bool stopWithin(std::chrono::milliseconds limit);
    // The clock side's way to stop this bridge's input: the whole bridge stops.
    void stopFeeding() override { shutdown(); }
    bool handleMidiCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length);

    // kind 1: a reply to the caller of the command being handled; anything else a broadcast.
    static void emitCb(void* ctx, int32_t kind, const uint8_t* data, uint32_t len);
    // A reply that comes after its command was handled, to that command's caller.
    static void lateReplyCb(void* ctx, uint32_t caller, const uint8_t* data, uint32_t len);
    static int claimTimeline(MidiBridgeControl* self, const uint8_t* port, uint32_t portLen,
                             const uint8_t* displayName, uint32_t displayLen);
    static void clockCb(void* ctx, const uint8_t* port, uint32_t portLen, const uint8_t* displayName,
                        uint32_t displayLen, uint64_t timestamp);
    static void transportCb(void* ctx, const uint8_t* port, uint32_t portLen,
                            const uint8_t* displayName, uint32_t displayLen, int32_t type, double value);

    AlMidi* handle() const { return handle_; }

    // One MIDI clock byte to the port ("*": every open output), for the clock output's ticks.
    void sendClock(const std::string& port) override;

private:
    AlMidi* handle_ = nullptr;
    OscEgress* egress_ = nullptr;
    AuralithClock* clock_ = nullptr;
    MidiControl* clockOutput_ = nullptr;
    uint32_t callerId_ = 0;  // the last caller of a "/midi/" command
};
