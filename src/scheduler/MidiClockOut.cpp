#include "scheduler/MidiClockOut.h"

#include <cmath>
#include <cstring>
#include <exception>

#include <osc/OscOutboundPacketStream.h>

#include "ClockOperations.h"
#include "Scheduler.h"

std::vector<uint8_t> MidiClockOut::encodeClockTick(const std::string& port) {
    char buffer[kTickPacketBytes];
    try {
        osc::OutboundPacketStream out(buffer, sizeof buffer);
        out << osc::BeginMessage("/midi/clock/tick") << port.c_str() << osc::EndMessage;
        return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(out.Data()),
                                    reinterpret_cast<const uint8_t*>(out.Data()) + out.Size());
    } catch (const std::exception&) {
        return {};
    }
}

void MidiClockOut::onBeat(const ClockOperations& clock, const std::string& port, double beatSeconds) {
    const double t0 = clock.now();
    const std::vector<uint8_t> packet = encodeClockTick(port);
    if (packet.empty()) return;
    // A duration from a client: NaN, infinite or negative spacing has no meaning for a beat.
    const double beat = std::isfinite(beatSeconds) && beatSeconds > 0.0 ? beatSeconds : 0.0;
    Pending tick;
    tick.length = static_cast<uint32_t>(packet.size());
    std::memcpy(tick.packet, packet.data(), packet.size());
    const std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kTicksPerBeat; ++i) {
        tick.ntpSeconds = t0 + i * beat / kTicksPerBeat;
        pending_.push_back(tick);
    }
}

void MidiClockOut::generate(double ntpNow) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || pending_.empty()) return;
    size_t kept = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
        Pending& tick = pending_[i];
        if (tick.ntpSeconds <= ntpNow + kLookAheadSeconds) {
            al_defer_schedule(kSchedulerTag, 0, tick.packet, tick.length, tick.ntpSeconds);
        } else {
            if (kept != i) pending_[kept] = tick;
            ++kept;
        }
    }
    pending_.resize(kept);
}

void MidiClockOut::reset() {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

size_t MidiClockOut::pendingCount() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

MidiClockOut* get_midi_clock_out() {
    static MidiClockOut instance;
    return &instance;
}
