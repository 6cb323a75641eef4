#include "native/MidiControl.h"

#include <cstring>
#include <exception>
#include <string>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include "ClockCoreCommands.h"
#include "native/AuralithClock.h"
#include "native/OscEgress.h"
#include "native/MidiClockSink.h"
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
        egress->broadcast(SubscriptionCategory::Link, reinterpret_cast<const uint8_t*>(out.Data()),
                          static_cast<uint32_t>(out.Size()));
    } catch (const std::exception&) {
    }
}

bool MidiControl::handleClockOutVerb(const uint8_t* data, uint32_t length) {
    try {
        const osc::ReceivedPacket packet(reinterpret_cast<const char*>(data),
                                         static_cast<osc::osc_bundle_element_size_t>(length));
        if (!packet.IsMessage()) return false;
        const osc::ReceivedMessage message(packet);
        const char* address = message.AddressPattern();
        auto arg = message.ArgumentsBegin();
        std::string port = "*";
        if (arg != message.ArgumentsEnd() && arg->TypeTag() == 's') {
            port = arg->AsStringUnchecked();
            ++arg;
        }
        if (std::strcmp(address, "/midi/clock/tick") == 0) {
            // Like every MIDI send, a tick names its port (a string or a symbol); without one
            // it goes nowhere rather than to every port.
            const auto first = message.ArgumentsBegin();
            if (first == message.ArgumentsEnd()) return true;
            if (first->TypeTag() == 'S') {
                port = first->AsSymbolUnchecked();
            } else if (first->TypeTag() != 's') {
                return true;
            }
            if (MidiClockSink* sink = clockSink_.load()) sink->sendClock(port);
            return true;
        }
        if (std::strcmp(address, "/midi/clock/beat") != 0) return false;
        double ms = 0.0;
        if (arg != message.ArgumentsEnd()) {
            switch (arg->TypeTag()) {
                case 'd': ms = arg->AsDoubleUnchecked(); break;
                case 'i': ms = arg->AsInt32Unchecked(); break;
                case 'f': ms = arg->AsFloatUnchecked(); break;
                default: break;
            }
        }
        if (clock_ != nullptr) get_midi_clock_out()->onBeat(*clock_, port, ms / 1000.0);
        return true;
    } catch (const std::exception&) {
        return true;  // malformed: taken, nothing done
    }
}
