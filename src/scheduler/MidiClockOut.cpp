/*
 * Spreads the 24 ticks of a MIDI clock beat over its length and passes them to the time-tag
 * scheduler just ahead of time. onBeat stores a beat with its tick packet already encoded;
 * generate, called per audio block, walks the stored beats and resumes each at its nextTick. The
 * two share beats_ under mutex_, which generate only tries to take, so the audio thread does not
 * block. flush just raises a counter, and beats stamped with an older value are discarded later by
 * whichever of the two runs next.
 */
#include "scheduler/MidiClockOut.h"

#include <cmath>
#include <cstring>
#include <exception>

#include <osc/OscOutboundPacketStream.h>

#include "ClockOperations.h"
#include "Scheduler.h"

// The stream throws when the message outgrows the buffer, which becomes an empty result. Address
// and type tags take 24 of the 128 bytes, leaving 104 for the port name and its zero byte, so 103
// characters is the longest name that fits.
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

MidiClockOut::BeatResult MidiClockOut::onBeat(const ClockOperations& clock, const std::string& port,
                                              double beatSeconds) {
    // A beat with no length would send its 24 ticks at once, and the device that follows would
    // jump a beat.
    if (!std::isfinite(beatSeconds) || !(beatSeconds > 0.0)) return BeatResult::Ignored;
    // Encoding allocates, so it is done here on the control thread and before the lock is taken.
    const std::vector<uint8_t> packet = encodeClockTick(port);
    if (packet.empty()) return BeatResult::Ignored;
    Beat beat{};
    beat.startSeconds = clock.now();
    beat.beatSeconds = beatSeconds;
    beat.nextTick = 0;
    beat.length = static_cast<uint32_t>(packet.size());
    std::memcpy(beat.packet, packet.data(), packet.size());
    const std::lock_guard<std::mutex> lock(mutex_);
    // Beats flushed since the last block give their places up now, not only at the next block.
    beat.flushes = flushCount_.load(std::memory_order_acquire);
    size_t kept = 0;
    for (size_t b = 0; b < beatCount_; ++b) {
        // Compacts in place and keeps the order. If 64 beats were waiting and all were flushed,
        // the new beat is accepted, not refused.
        if (beats_[b].flushes == beat.flushes) beats_[kept++] = beats_[b];
    }
    beatCount_ = kept;
    if (beatCount_ == kMaxPendingBeats) return BeatResult::Refused;
    beats_[beatCount_++] = beat;
    return BeatResult::Queued;
}

void MidiClockOut::generate(double ntpNow) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    // A missed block loses no ticks: they keep their own times and go out in a later call.
    if (!lock.owns_lock() || beatCount_ == 0) return;
    const uint32_t flushes = flushCount_.load(std::memory_order_acquire);
    const double horizon = ntpNow + kLookAheadSeconds;
    size_t kept = 0;
    for (size_t b = 0; b < beatCount_; ++b) {
        Beat& beat = beats_[b];
        if (beat.flushes != flushes) continue;
        for (; beat.nextTick < kTicksPerBeat; ++beat.nextTick) {
            // Computed from the start of the beat, so rounding does not build up. For a start of
            // 100.0 and a beat of 0.5 s, tick 1 is due at about 100.0208; a block at 100.0 has its
            // horizon at 100.010 and hands over tick 0 alone.
            const double at = beat.startSeconds + beat.nextTick * beat.beatSeconds / kTicksPerBeat;
            if (at > horizon) break;
            al_defer_schedule(kSchedulerTag, 0, beat.packet, beat.length, at);
        }
        // A finished beat is not kept, which frees its place; an unfinished one keeps nextTick for
        // the next block.
        if (beat.nextTick == kTicksPerBeat) continue;
        if (kept != b) beats_[kept] = beat;
        ++kept;
    }
    beatCount_ = kept;
}

void MidiClockOut::flush() { flushCount_.fetch_add(1, std::memory_order_acq_rel); }

void MidiClockOut::reset() {
    const std::lock_guard<std::mutex> lock(mutex_);
    beatCount_ = 0;
}

size_t MidiClockOut::pendingCount() {
    const std::lock_guard<std::mutex> lock(mutex_);
    size_t ticks = 0;
    // A beat with 5 ticks handed over adds 19.
    for (size_t b = 0; b < beatCount_; ++b) ticks += kTicksPerBeat - beats_[b].nextTick;
    return ticks;
}

MidiClockOut* get_midi_clock_out() {
    static MidiClockOut instance;
    return &instance;
}
