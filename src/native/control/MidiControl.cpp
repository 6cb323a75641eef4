#include "native/control/MidiControl.h"

#include <cstring>
#include <exception>
#include <string>

#include <osc/OscOutboundPacketStream.h>

#include "ClockCoreCommands.h"
#include "ControlArgs.h"
#include "native/clock/AuralithClock.h"
#include "native/transport/OscEgress.h"
#include "native/control/EngineControl.h"
#include "native/control/ControlLog.h"
#include "native/control/MidiClockSink.h"
#include "scheduler/MidiClockOut.h"

void MidiControl::init(OscEgress* egress, AuralithClock* clock) {
    egress_ = egress;
    clock_ = clock;
    // Clients that follow the clock hear of every MIDI timeline that appears, goes stale, comes
    // back or changes tempo.
    if (clock_ != nullptr) clock_->setTimelinesChangedCallback([this] { broadcastTimelines(); });
}

void MidiControl::shutdown() {
    // The feed's input threads claim timelines and so call broadcastTimelines; once the feed
    // has stopped, none is left to read what is cleared below.
    if (timelineFeed_ != nullptr) timelineFeed_->stopFeeding();
    if (clock_ != nullptr) clock_->setTimelinesChangedCallback(nullptr);
    egress_ = nullptr;
    clock_ = nullptr;
}

void MidiControl::broadcastTimelines() {
    OscEgress* egress = egress_;
    AuralithClock* clock = clock_;
    if (egress == nullptr || clock == nullptr) return;
    // Nine rows of the longest names (a device's, cut at 64 bytes, or a client's) fit easily;
    // a list that does not is not sent.
    char buffer[4096];
    try {
        osc::OutboundPacketStream out(buffer, sizeof buffer);
        out << osc::BeginMessage("/clock/timelines");
        appendTimelineRows(out, clock->listTimelines());
        out << osc::EndMessage;
        // A MIDI input thread changes the timelines while it holds its port's delivery.
        egress->broadcast(SubscriptionCategory::Link, reinterpret_cast<const uint8_t*>(out.Data()),
                          static_cast<uint32_t>(out.Size()), OscEgress::IfLaneFull::Drop);
    } catch (const std::exception&) {
    }
}

bool MidiControl::handleClockOutVerb(const uint8_t* data, uint32_t length, uint32_t callerId) {
    namespace osc = auralith_osc::osc;
    const std::optional<ControlMessage> message = decodeControlMessage(data, length);
    if (!message) return true;  // malformed: taken, nothing done
    ControlArgCursor args(*message);
    std::string port = args.take<osc::String>().value_or("*");
    if (message->address == "/midi/clock/tick") {
        // Like every MIDI send, a tick names its port (a string or a symbol); without one
        // it goes nowhere rather than to every port.
        ControlArgCursor first(*message);
        if (const auto symbol = first.take<osc::Symbol>()) {
            port = *symbol;
        } else if (!first.take<osc::String>()) {
            return true;
        }
        if (MidiClockSink* sink = clockSink_.load()) sink->sendClock(port);
        return true;
    }
    if (message->address != "/midi/clock/beat") return false;
    // None: ignored below, like 0, a negative, NaN or infinite length.
    const double ms = args.takeNumber().value_or(0.0);
    if (const auto refusal = args.refusal()) {
        replyRefusal(egress_, callerId, message->address, *refusal);
        return true;
    }
    if (clock_ == nullptr) return true;
    const MidiClockOut::BeatResult result = get_midi_clock_out()->onBeat(*clock_, port, ms / 1000.0);
    if (result == MidiClockOut::BeatResult::Refused && !refusingBeats_) {
        // One line per run of refusals: a client that keeps sending cannot flood the log.
        writeControlLog("[midi] /midi/clock/beat refused for port '" + port + "': " +
                        std::to_string(MidiClockOut::kMaxPendingBeats) +
                        " beats are already waiting to be played (later refusals are not logged until a beat "
                        "is taken again)\n");
    }
    if (result != MidiClockOut::BeatResult::Ignored) refusingBeats_ = result == MidiClockOut::BeatResult::Refused;
    return true;
}
