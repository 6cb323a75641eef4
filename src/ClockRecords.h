#pragma once

// The two clock records a co-located peer reads from the storage block, and the process-wide
// engine frame counter. The clock (src/native/AuralithClock) writes them; this header is all a
// reader needs.

#include <atomic>
#include <cstdint>

struct PerformanceMetrics;

// 32 bytes at storage-block offset 0x102120; a peer reads it without a lock.
struct AuralithClockState {
    double bpm;
    double beatOriginNtp;  // NTP seconds at which the beat count is 0
    double isPlayingAtNtp;
    int32_t isPlaying;
    uint32_t flags;  // bits 0..2 below; bits 16..31 the tempo-pair sequence
};
static_assert(sizeof(AuralithClockState) == 32);

inline constexpr uint32_t kClockFlagLinkEnabled = 1u << 0;
inline constexpr uint32_t kClockFlagStartStopSync = 1u << 1;
inline constexpr uint32_t kClockFlagLinkAudioPublish = 1u << 2;
inline constexpr uint32_t kClockFlagBits = kClockFlagLinkEnabled | kClockFlagStartStopSync | kClockFlagLinkAudioPublish;
// `bpm` and `beatOriginNtp` change together: a writer adds one unit of this field before and one
// after writing them, so the field is odd while the pair is being written. A reader that reads
// the field, the pair and the field again and finds both even and equal has one update's pair.
inline constexpr uint32_t kClockPairSeqShift = 16;
inline constexpr uint32_t kClockPairSeqUnit = 1u << kClockPairSeqShift;

// 32 bytes at storage-block offset 0x679660, guarded for readers by its sequence counter.
struct SampleClockRecord {
    uint32_t seq;  // odd while being written, +2 per publish
    int32_t sampleRate;
    uint64_t engineFrames;
    double ntpSeconds;  // when the block's first frame leaves the output
    uint32_t latencyFrames;
    uint32_t reserved;
};
static_assert(sizeof(SampleClockRecord) == 32);

#include "synth/server/EngineFrames.h"  // g_engine_frames, written by SampleClock_Publish

// Tempo and beat origin of `state` as one consistent pair (retries while a writer is between
// its two sequence steps). Safe on the audio thread: a writer holds the odd state for two
// stores only.
void ClockState_ReadPair(const AuralithClockState* state, double* bpm, double* beatOriginNtp);
// Metrics word of a non-negative value: 0 unless above 0, held at 0xFFFFFFFF above its range.
uint32_t ClockMetrics_Word(double value);

// Writes the pair under the sequence field. Writers must be serialised by the caller.
void ClockState_WritePair(AuralithClockState* state, double bpm, double beatOriginNtp);
// Atomic set or clear of flag bits, leaving the other bits (and the sequence) as they are.
void ClockState_SetFlags(AuralithClockState* state, uint32_t bits, bool on);
uint32_t ClockState_Flags(const AuralithClockState* state);

// Writes the sample-clock record: seq odd, the fields, seq even. Updates g_engine_frames first;
// nothing else when `record` is null or sampleRate is not positive.
void SampleClock_Publish(SampleClockRecord* record, double frames, double sampleRate,
                         double ntpAtBlockStart, uint32_t latencyFrames);

// The clock words of METRICS (+184 tempo, +188 beat, +192 phase, +196 playing) from `state` at
// `ntpNow`. Nothing for a null `m`.
void ClockState_PublishMetrics(const AuralithClockState* state, PerformanceMetrics* m,
                               double ntpNow, double quantum);

// Beat arithmetic on the record: the beat at an NTP time, its phase within a quantum (0 for a
// quantum <= 0, else in [0, quantum)), and the NTP time of a beat.
double ClockState_BeatAtTime(const AuralithClockState* state, double ntp);
double ClockState_PhaseAtTime(const AuralithClockState* state, double ntp, double quantum);
double ClockState_TimeAtBeat(const AuralithClockState* state, double beat);
