#include "native/control/MidiBridgeControl.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "auralith-midi/MidiBridge.h"
#include "native/RunWithin.h"
#include "native/clock/AuralithClock.h"
#include "native/control/ControlLog.h"
#include "native/control/EngineControl.h"
#include "native/control/MidiControl.h"
#include "native/transport/OscEgress.h"
#include "osc-codec/osc_codec.h"

// The application name the engine publishes (the bridge names its MIDI clients after it).
extern "C" const char* al_app_name();

namespace {

bool addressIs(const uint8_t* data, uint32_t length, const char* address) {
    const size_t n = std::strlen(address) + 1;
    return length >= n && std::memcmp(data, address, n) == 0;
}

}  // namespace

extern "C" const char* al_app_name();

void MidiBridgeControl::init(OscEgress* egress, AuralithClock* clock, MidiControl* clockOutput,
                             std::function<bool()> stopWaiting) {
    egress_ = egress;
    clock_ = clock;
    clockOutput_ = clockOutput;
    // The clock output's ticks leave through this bridge's ports, and the clock side stops this
    // bridge before it stops broadcasting the timelines the bridge's input changes.
    if (clockOutput_ != nullptr) {
        clockOutput_->setClockSink(this);
        clockOutput_->setTimelineFeed(this);
    }
    if (handle_ == nullptr) {
        auralith_midi::BridgeOptions options;
        options.stopWaiting = std::move(stopWaiting);
        handle_ = al_midi_create_with(options, this, &MidiBridgeControl::emitCb, &MidiBridgeControl::clockCb,
                                      &MidiBridgeControl::transportCb, al_app_name());
        al_midi_set_late_reply(handle_, &MidiBridgeControl::lateReplyCb);
    }
}

void MidiBridgeControl::shutdown() {
    if (handle_ == nullptr) return;
    al_midi_destroy(handle_);
    handle_ = nullptr;
}

bool MidiBridgeControl::stopWithin(std::chrono::milliseconds limit) {
    if (handle_ == nullptr) return true;
    AlMidi* handle = std::exchange(handle_, nullptr);
    return runWithin(limit, [handle] { al_midi_destroy(handle); });
}

void MidiBridgeControl::emitCb(void* ctx, int32_t kind, const uint8_t* data, uint32_t len) {
    auto* self = static_cast<MidiBridgeControl*>(ctx);
    if (self == nullptr || self->egress_ == nullptr) return;
    // Off the gateway this runs on a MIDI thread that may hold its port's delivery, which closing
    // the port (a command on the gateway) waits for: it must not wait for the gateway.
    if (kind == 1) {
        self->egress_->reply(self->callerId_, data, len, OscEgress::IfLaneFull::Drop);
        return;
    }
    if (addressIs(data, len, "/midi/ports")) {
        if (const auto names = listedNames(data, len, 2, false)) {
            writeControlLog("[midi] ports: in=[" + names->at(0) + "] out=[" + names->at(1) + "]\n");
        }
    }
    self->egress_->broadcast(SubscriptionCategory::Midi, data, len, OscEgress::IfLaneFull::Drop);
}

void MidiBridgeControl::lateReplyCb(void* ctx, uint32_t caller, const uint8_t* data, uint32_t len) {
    auto* self = static_cast<MidiBridgeControl*>(ctx);
    if (self == nullptr || self->egress_ == nullptr) return;
    // On the bridge's worker, which must not wait for the gateway either.
    self->egress_->reply(caller, data, len, OscEgress::IfLaneFull::Drop);
}

// The slot of the clock's MIDI timeline that follows `port`, claimed on its first message; 0 when
// there is none (no clock, or no slot to give).
int MidiBridgeControl::claimTimeline(MidiBridgeControl* self, const uint8_t* port, uint32_t portLen,
                                     const uint8_t* displayName, uint32_t displayLen) {
    if (self == nullptr || self->clock_ == nullptr) return 0;
    const std::string p(reinterpret_cast<const char*>(port), portLen);
    const std::string d(reinterpret_cast<const char*>(displayName), displayLen);
    return self->clock_->claimMidiTimeline(p.c_str(), d.c_str());
}

// MIDI clock and transport from the ports feed the clock's MIDI timelines, one per port.
void MidiBridgeControl::clockCb(void* ctx, const uint8_t* port, uint32_t portLen, const uint8_t* displayName,
                                uint32_t displayLen, uint64_t timestamp) {
    auto* self = static_cast<MidiBridgeControl*>(ctx);
    const int slot = claimTimeline(self, port, portLen, displayName, displayLen);
    if (slot > 0) self->clock_->midiTimelinePulse(slot, timestamp);
}

void MidiBridgeControl::transportCb(void* ctx, const uint8_t* port, uint32_t portLen,
                                    const uint8_t* displayName, uint32_t displayLen, int32_t type,
                                    double value) {
    auto* self = static_cast<MidiBridgeControl*>(ctx);
    const int slot = claimTimeline(self, port, portLen, displayName, displayLen);
    if (slot > 0) self->clock_->setMidiTimelineTransport(slot, type, value);
}

void MidiBridgeControl::sendClock(const std::string& port) {
    if (handle_ == nullptr) return;
    const std::vector<auralith_osc::osc::OscArg> args{auralith_osc::osc::String{port}};
    const std::vector<uint8_t> tick = auralith_osc::osc::encode("/midi/clock/tick", args);
    al_midi_handle_osc(handle_, tick.data(), static_cast<uint32_t>(tick.size()));
}

bool MidiBridgeControl::handleMidiCommand(const DrainCallCtx& context, const uint8_t* data,
                                          uint32_t length) {
    if (data == nullptr || length < 8 || std::memcmp(data, "/midi/", 6) != 0) return false;
    callerId_ = context.callerId;
    if (clockOutput_ != nullptr && length >= 12 && std::memcmp(data, "/midi/clock/", 12) == 0 &&
        clockOutput_->handleClockOutVerb(data, length, callerId_)) {
        return true;
    }
    if (addressIs(data, length, "/midi/notify/subscribe")) {
        if (egress_ != nullptr && !refuseSubscribeToken(egress_, callerId_, data, length)) {
            if (egress_->subscribe(SubscriptionCategory::Midi, callerId_) && handle_ != nullptr) {
                al_midi_emit_ports(handle_);
            }
            ackSubscribeIfTokened(egress_, callerId_, data, length, "/midi/notify/subscribe.reply");
        }
        return true;
    }
    if (addressIs(data, length, "/midi/notify/unsubscribe")) {
        if (egress_ != nullptr) egress_->unsubscribe(SubscriptionCategory::Midi, callerId_);
        return true;
    }
    if (handle_ != nullptr) al_midi_handle_osc_from(handle_, callerId_, data, length);
    return true;
}
