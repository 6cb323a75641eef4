/*
 * Derives NTP time from the count of audio frames and publishes it, together with tempo and play
 * state, in records that others read. Audio time (frames over sample rate) plus an offset gives
 * the time; the offset is set outright by a reset and then nudged towards the system clock on each
 * update, which keeps block jitter out of the result. A second offset ties audio time to the
 * steady clock in the same way. The publishing methods take the time as an argument, so the update
 * for a block comes before them.
 */
#include "native/AuralithClock.h"

#include <chrono>
#include <cmath>
#include <new>

#include "StorageLayout.h"

std::atomic<AuralithClock*> g_active_auralithclock{nullptr};

namespace {

constexpr double kNtpEpochOffsetSeconds = 2208988800.0;  // 1900 to 1970
constexpr double kDriftCorrectionGain = 0.01;            // per block: errors decay by 0.99
constexpr double kHostTimeSmoothing = 0.01;

int64_t monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

AuralithClock::AuralithClock() = default;
AuralithClock::~AuralithClock() = default;

// Copies the current state over before switching, so tempo, beat origin and play state survive the
// move. The record used until now is read here and must still be mapped.
void AuralithClock::bindStateToShm(AuralithClockState* record) {
    if (record == nullptr || record == activeState_) return;
    record->bpm = activeState_->bpm;
    record->beatOriginNtp = activeState_->beatOriginNtp;
    record->isPlayingAtNtp = activeState_->isPlayingAtNtp;
    record->isPlaying = activeState_->isPlaying;
    record->flags = activeState_->flags;
    activeState_ = record;
}

void AuralithClock::bindSampleClockToShm(uint8_t* record) {
    // The sequence word is the record's first field; readers of the segment use it to reject a
    // record caught half-written, so it is written with atomic release stores.
    sampleClock_ = reinterpret_cast<SampleClockRecord*>(record);
    // The atomic is built over the sequence value already there, so the numbering goes on instead
    // of restarting. A null record unbinds the clock, and publishSampleClock then stores only the
    // frame count.
    sampleClockSeq_ = record ? new (record) std::atomic<uint32_t>(sampleClock_->seq) : nullptr;
}

void AuralithClock::setBpm(double bpm) {
    // NaN and anything below 1 would make beat arithmetic divide by nothing.
    activeState_->bpm = bpm > 1.0 ? bpm : 1.0;
}

void AuralithClock::setLinkVisibility(int visibility) {
    if (visibility == linkVisibility_) return;
    linkVisibility_ = visibility;
}

void AuralithClock::setTempoChangedCallback(std::function<void(double)> fn) {
    tempoChanged_ = std::move(fn);
}
void AuralithClock::setNumPeersChangedCallback(std::function<void(std::size_t)> fn) {
    peersChanged_ = std::move(fn);
}
void AuralithClock::setStartStopChangedCallback(std::function<void(bool, int64_t)> fn) {
    startStopChanged_ = std::move(fn);
}
bool AuralithClock::hasChangeCallbacks() const {
    return tempoChanged_ || peersChanged_ || startStopChanged_;
}

double AuralithClock::wallNow() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return static_cast<double>(micros) / 1e6 + kNtpEpochOffsetSeconds;
}

// Makes audio time match the wall clock at once. After a jump in `frames`, updateAudioThreadNTP
// alone would take hundreds of blocks to catch up. The host time offset is taken afresh on its
// next use too.
void AuralithClock::resetAudioThreadTime(double frames, double sampleRate) {
    const double audio = frames / sampleRate;
    offset_ = wallNow() - audio;
    lastNtp_.store(offset_ + audio, std::memory_order_relaxed);
    hostTimePrimed_ = false;
}

double AuralithClock::updateAudioThreadNTP(double frames, double sampleRate, double) {
    const double audio = frames / sampleRate;
    // While freewheeling the offset stays frozen, so time advances by rendered frames alone,
    // however fast they are made.
    if (!freewheel_) {
        const double err = wallNow() - (audio + offset_);
        // An error of 0.5 s moves the offset by 5 ms in this block; after 100 blocks about 37% of
        // it is left.
        offset_ += kDriftCorrectionGain * err;
    }
    const double ntp = audio + offset_;
    lastNtp_.store(ntp, std::memory_order_relaxed);
    return ntp;
}

double AuralithClock::now() const {
    const double last = lastNtp_.load(std::memory_order_relaxed);
    return last != 0.0 ? last : wallNow();
}

// `frames` is the new total, not an amount to add.
void AuralithClock::advanceEngineFrames(double frames) {
    g_engine_frames.store(static_cast<uint64_t>(frames), std::memory_order_relaxed);
}

void AuralithClock::publishSampleClock(double frames, double sampleRate, double ntpAtBlockStart,
                                       uint32_t latencyFrames) {
    g_engine_frames.store(static_cast<uint64_t>(frames), std::memory_order_relaxed);
    if (sampleClock_ == nullptr || !(sampleRate > 0.0)) return;
    const uint32_t s = sampleClockSeq_->load(std::memory_order_relaxed);
    // From an even start the sequence is odd while the fields change and even again after the last
    // store. The fence keeps the field writes from showing before the odd value. Load and store
    // are separate steps, so only one thread may publish.
    sampleClockSeq_->store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    sampleClock_->sampleRate = static_cast<int32_t>(sampleRate);
    sampleClock_->engineFrames = static_cast<uint64_t>(frames);
    // Moves the time later by the latency: 480 frames at 48000 Hz add 0.01 s.
    sampleClock_->ntpSeconds = ntpAtBlockStart + latencyFrames / sampleRate;
    sampleClock_->latencyFrames = latencyFrames;
    sampleClockSeq_->store(s + 2, std::memory_order_release);
}

void AuralithClock::publishClockMetrics(PerformanceMetrics* m, double ntpNow, double quantum) {
    if (m == nullptr) return;
    const double bpm = activeState_->bpm;
    const double beat = bpm > 0.0 ? (ntpNow - activeState_->beatOriginNtp) * bpm / 60.0 : 0.0;
    double phase = 0.0;
    if (quantum > 0.0) {
        // std::fmod keeps the sign of the beat, so before the origin it is folded back up: beat -1
        // with quantum 4 gives phase 3.
        const double r = std::fmod(beat, quantum);
        phase = r < 0.0 ? r + quantum : r;
    }
    m->clockTempoMilli = bpm > 0.0 ? static_cast<uint32_t>(bpm * 1000.0 + 0.5) : 0;
    // A beat before the origin is published as 0, since converting a negative double to unsigned
    // is undefined. Tempo is rounded, but beat and phase are cut: beat 2.519 becomes 251.
    m->clockBeatCenti = beat > 0.0 ? static_cast<uint32_t>(beat * 100.0) : 0;
    m->clockPhaseCenti = phase > 0.0 ? static_cast<uint32_t>(phase * 100.0) : 0;
    m->clockPlaying = activeState_->isPlaying != 0 ? 1 : 0;
}

int64_t AuralithClock::linkClockMicros() const { return monotonicMicros(); }

int64_t AuralithClock::linkMicrosToNtpMicros(int64_t linkMicros) const {
    const int64_t ntpMicros = static_cast<int64_t>(wallNow() * 1e6);
    // The distance between the two clocks is measured anew on each call, so a step of the system
    // clock shows in the next conversion.
    return linkMicros + ntpMicros - linkClockMicros();
}

uint64_t AuralithClock::linkAudioHostMicros(double frames, double sampleRate) {
    const double audioMicros = frames / sampleRate * 1e6;
    const double target = static_cast<double>(linkClockMicros()) - audioMicros;
    if (!hostTimePrimed_) {
        hostTimeOffset_ = target;
        hostTimePrimed_ = true;
    } else {
        // Later calls take 1% of the difference: a block that runs 2 ms late shifts the result by
        // only 20 microseconds.
        hostTimeOffset_ += kHostTimeSmoothing * (target - hostTimeOffset_);
    }
    const double host = audioMicros + hostTimeOffset_;
    return host > 0.0 ? static_cast<uint64_t>(host) : 0;
}
