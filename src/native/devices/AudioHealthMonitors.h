#pragma once

#include <cstdint>

// The watchdog's two detectors, fed with cheap observations: whether a counter that the audio
// thread bumps keeps moving, and whether the frames it delivers keep pace with its nominal rate.
// Times are steady-clock milliseconds.
namespace corvel::audio {

class LivenessMonitor {
public:
    enum class Phase : int { healthy = 0, grace = 1, stalled = 2 };

    LivenessMonitor(int64_t stallMs, int64_t graceMs) : stallMs(stallMs), graceMs(graceMs) {}
    void observe(uint64_t count, int64_t nowMs);
    Phase phase(int64_t nowMs) const;

    int64_t stallMs;
    int64_t graceMs;
    uint64_t lastCount = 0;
    int64_t lastChangeMs = 0;
    int64_t graceStartMs = 0;
    bool primed = false;
};

class RateSkewMonitor {
public:
    RateSkewMonitor(int64_t windowMs, int64_t maxGapMs, double tolerance, int32_t required)
        : windowMs(windowMs), maxGapMs(maxGapMs), tolerance(tolerance), required(required) {}
    void observe(uint64_t frames, double framesPerMs, int64_t nowMs);
    void reset();

    int64_t windowMs;
    int64_t maxGapMs;
    double tolerance;
    int32_t required;
    bool anchored = false;
    uint64_t anchorFrames = 0;
    int64_t anchorMs = 0;
    uint64_t lastFrames = 0;
    int64_t lastMs = 0;
    double framesPerMs = 0.0;
    int32_t consecutive = 0;
    double lastRatio = 1.0;
};

}  // namespace corvel::audio
