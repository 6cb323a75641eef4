/*
 * Publishes and reads the clock state and sample clock records in shared memory without locks.
 * Tempo and beat origin belong together, so they are guarded by a count kept in the upper bits of
 * the flags word: a writer makes it odd, stores both, and makes it even again, and readers retry
 * until they see one even count throughout. The sample clock follows the same pattern with a count
 * of its own. Beat, phase, time and metrics are all computed from a pair read this way.
 */
#include "ClockRecords.h"

#include <cmath>

#include "StorageLayout.h"

namespace {

// The records live in memory shared with another process, declared as plain fields; their
// words that several threads touch are reached through atomic_ref.
std::atomic_ref<uint32_t> flagsOf(const AuralithClockState* state) {
    // atomic_ref needs a non-const object, hence the cast; functions given a const state use it
    // only to load.
    return std::atomic_ref<uint32_t>(const_cast<AuralithClockState*>(state)->flags);
}
std::atomic_ref<double> doubleOf(const double& field) {
    return std::atomic_ref<double>(const_cast<double&>(field));
}

// A metrics word from a non-negative value: 0 unless above 0, held at the word's top instead of
// converting a value it cannot hold (a beat counted from the default origin of 1900 is ~8e9).
}  // namespace

uint32_t ClockMetrics_Word(double value) {
    // Written as a negated comparison so that NaN also gives 0.
    if (!(value > 0.0)) return 0;
    return value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

namespace {

uint32_t wordOf(double value) { return ClockMetrics_Word(value); }

double phaseOf(double beat, double quantum) {
    if (!(quantum > 0.0)) return 0.0;
    const double r = std::fmod(beat, quantum);
    return r < 0.0 ? r + quantum : r;
}

}  // namespace

void ClockState_ReadPair(const AuralithClockState* state, double* bpm, double* beatOriginNtp) {
    for (;;) {
        // The shift drops the flag bits, so a flag changing between the two reads does not force a
        // retry.
        const uint32_t before = flagsOf(state).load(std::memory_order_acquire) >> kClockPairSeqShift;
        const double b = doubleOf(state->bpm).load(std::memory_order_relaxed);
        const double o = doubleOf(state->beatOriginNtp).load(std::memory_order_relaxed);
        // Keeps the two loads above from being ordered after the second read of the count.
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint32_t after = flagsOf(state).load(std::memory_order_relaxed) >> kClockPairSeqShift;
        if (before == after && (before & 1u) == 0) {
            *bpm = b;
            *beatOriginNtp = o;
            return;
        }
    }
}

// One writer at a time: two overlapping writers would bring the count back to even while the pair
// is half written. Adding, rather than storing, preserves flag bits that another thread sets
// meanwhile.
void ClockState_WritePair(AuralithClockState* state, double bpm, double beatOriginNtp) {
    flagsOf(state).fetch_add(kClockPairSeqUnit, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    doubleOf(state->beatOriginNtp).store(beatOriginNtp, std::memory_order_relaxed);
    doubleOf(state->bpm).store(bpm, std::memory_order_relaxed);
    flagsOf(state).fetch_add(kClockPairSeqUnit, std::memory_order_release);
}

// The bits must lie below kClockPairSeqShift, or they would disturb the pair's count.
void ClockState_SetFlags(AuralithClockState* state, uint32_t bits, bool on) {
    if (on)
        flagsOf(state).fetch_or(bits, std::memory_order_acq_rel);
    else
        flagsOf(state).fetch_and(~bits, std::memory_order_acq_rel);
}

// The result still contains the pair's count in its upper bits, so test single bits rather than
// comparing the whole word.
uint32_t ClockState_Flags(const AuralithClockState* state) {
    return flagsOf(state).load(std::memory_order_acquire);
}

void SampleClock_Publish(SampleClockRecord* record, double frames, double sampleRate,
                         double ntpAtBlockStart, uint32_t latencyFrames) {
    // Stored before the checks, so the frame counter advances even without a record or a usable
    // rate.
    g_engine_frames.store(static_cast<uint64_t>(frames), std::memory_order_relaxed);
    if (record == nullptr || !(sampleRate > 0.0)) return;
    std::atomic_ref<uint32_t> seq(record->seq);
    const uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    record->sampleRate = static_cast<int32_t>(sampleRate);
    record->engineFrames = static_cast<uint64_t>(frames);
    // Moves the block's start time later by the latency: 480 frames at 48000 Hz add 0.01 s.
    record->ntpSeconds = ntpAtBlockStart + latencyFrames / sampleRate;
    record->latencyFrames = latencyFrames;
    seq.store(s + 2, std::memory_order_release);
}

void ClockState_PublishMetrics(const AuralithClockState* state, PerformanceMetrics* m,
                               double ntpNow, double quantum) {
    if (m == nullptr) return;
    double bpm, origin;
    ClockState_ReadPair(state, &bpm, &origin);
    const double beat = bpm > 0.0 ? (ntpNow - origin) * bpm / 60.0 : 0.0;
    const double phase = phaseOf(beat, quantum);
    // At 120 bpm, 10.25 s after the origin and with quantum 4, the beat is 20.5 and the words are
    // 120000, 2050 and 50. The added 0.5 rounds the tempo; beat and phase are cut off.
    m->clockTempoMilli = bpm > 0.0 ? wordOf(bpm * 1000.0 + 0.5) : 0;
    m->clockBeatCenti = wordOf(beat * 100.0);
    m->clockPhaseCenti = wordOf(phase * 100.0);
    m->clockPlaying = state->isPlaying != 0 ? 1 : 0;
}

double ClockState_BeatAtTime(const AuralithClockState* state, double ntp) {
    double bpm, origin;
    ClockState_ReadPair(state, &bpm, &origin);
    return (ntp - origin) * bpm / 60.0;
}

double ClockState_PhaseAtTime(const AuralithClockState* state, double ntp, double quantum) {
    return phaseOf(ClockState_BeatAtTime(state, ntp), quantum);
}

// The inverse of ClockState_BeatAtTime: beat 20.5 at 120 bpm lies 10.25 s after the origin. The
// tempo divides here, so it must not be zero.
double ClockState_TimeAtBeat(const AuralithClockState* state, double beat) {
    double bpm, origin;
    ClockState_ReadPair(state, &bpm, &origin);
    return origin + beat * 60.0 / bpm;
}
