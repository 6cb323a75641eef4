#pragma once

#include <cstdint>

// The watchdog's two detectors, fed with cheap observations: whether a counter that the audio
// thread bumps keeps moving, and whether the frames it delivers keep pace with its nominal rate;
// and what the watchdog does about a skew. Times are steady-clock milliseconds.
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
    // The last complete window ran off its nominal rate by more than the tolerance.
    bool lastWindowSkewed() const;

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

// How long the watchdog sleeps before its next look at a device that has been silent since
// `silentSinceMs`: a poll, unless the device falls silent for `standInMs` before then, when it
// looks at that moment. Polling alone would notice the silence up to a poll late.
int64_t msUntilNextLook(int64_t nowMs, int64_t silentSinceMs, int64_t standInMs, int64_t pollMs);

// What the watchdog does about a skew, asked after each observation of the monitor. A rebuild of
// the World cannot make a starved device faster: a skew gets one recovery; a skew after it, the
// same one lasting or a load that comes back, is told once and left alone (a rebuild whenever the
// load returns would wipe what the performers loaded for as long as the machine stays busy) until
// the device has run at speed for `rearmMs` without a skewed window in between.
class SkewRecoveryPolicy {
public:
    // Five minutes at speed: a machine whose load comes and goes every few seconds or minutes is
    // rebuilt once, not each time the load returns.
    static constexpr int64_t kRearmMs = 5 * 60 * 1000;

    enum class Action : int { none = 0, recover = 1, leaveAlone = 2 };
    struct Step {
        Action action = Action::none;
        bool tell = false;  // log it: the first poll of this skew, or of the device left alone
    };

    explicit SkewRecoveryPolicy(int64_t rearmMs = kRearmMs) : rearmMs(rearmMs) {}
    Step decide(const RateSkewMonitor& monitor, int64_t nowMs);
    // Whether the recovery the last `recover` step asked for was queued.
    void recoveryQueued(bool accepted);

    int64_t rearmMs;
    bool reported = false;        // the skew was told and its recovery refused since
    bool recovered = false;       // a recovery was queued, and the device has not run at speed since for rearmMs
    bool leftAloneTold = false;   // this skew, left alone, has been told
    int64_t atSpeedSinceMs = -1;  // end of the first window at speed of the current run of them; -1: none
};

}  // namespace corvel::audio
