// The watchdog's liveness and rate-skew detectors, and its answer to a skew.

#include "native/devices/AudioHealthMonitors.h"

namespace corvel::audio {

void LivenessMonitor::observe(uint64_t count, int64_t nowMs) {
    if (!primed) {
        primed = true;
        lastCount = count;
        lastChangeMs = nowMs;
        graceStartMs = nowMs - graceMs;  // the first phase is healthy
        return;
    }
    if (count == lastCount) return;
    if (nowMs - lastChangeMs >= stallMs) graceStartMs = nowMs;  // moving again after a stall
    lastChangeMs = nowMs;
    lastCount = count;
}

LivenessMonitor::Phase LivenessMonitor::phase(int64_t nowMs) const {
    if (!primed || nowMs - lastChangeMs >= stallMs) return Phase::stalled;
    if (nowMs - graceStartMs < graceMs) return Phase::grace;
    return Phase::healthy;
}

void RateSkewMonitor::observe(uint64_t frames, double nominalFramesPerMs, int64_t nowMs) {
    if (nominalFramesPerMs <= 0) {
        anchored = false;
        consecutive = 0;
        return;
    }
    if (anchored && nowMs - lastMs <= maxGapMs && frames >= lastFrames &&
        nominalFramesPerMs == framesPerMs) {
        lastFrames = frames;
        lastMs = nowMs;
        if (nowMs - anchorMs < windowMs || nowMs <= anchorMs) return;  // no empty window
        const double ratio = static_cast<double>(frames - anchorFrames) /
                             (framesPerMs * static_cast<double>(nowMs - anchorMs));
        lastRatio = ratio;
        if (lastWindowSkewed()) {
            ++consecutive;
        } else {
            consecutive = 0;
        }
        anchorFrames = frames;
        anchorMs = nowMs;
        return;
    }
    anchored = true;
    anchorFrames = lastFrames = frames;
    anchorMs = lastMs = nowMs;
    framesPerMs = nominalFramesPerMs;
    consecutive = 0;
}

void RateSkewMonitor::reset() {
    anchored = false;
    consecutive = 0;
}

bool RateSkewMonitor::lastWindowSkewed() const {
    const double deviation = lastRatio < 1 ? 1 - lastRatio : lastRatio - 1;
    return deviation > tolerance;
}

int64_t msUntilNextLook(int64_t nowMs, int64_t silentSinceMs, int64_t standInMs, int64_t pollMs) {
    // Once the moment has passed (a stand-in that could not start then), polls as usual.
    const int64_t untilStandIn = silentSinceMs + standInMs - nowMs;
    return untilStandIn > 0 && untilStandIn < pollMs ? untilStandIn : pollMs;
}

SkewRecoveryPolicy::Step SkewRecoveryPolicy::decide(const RateSkewMonitor& monitor, int64_t nowMs) {
    // A window restarted (the cold swap resets the frame count) leaves the last ratio standing:
    // only a window measured at speed counts as time at speed, and any skewed one ends the run.
    if (monitor.lastWindowSkewed()) {
        atSpeedSinceMs = -1;
    } else {
        if (atSpeedSinceMs < 0) atSpeedSinceMs = nowMs;
        leftAloneTold = false;  // a skew after a window at speed is another one, told again
        if (recovered && nowMs - atSpeedSinceMs >= rearmMs) recovered = false;
    }
    if (monitor.consecutive < monitor.required) {
        reported = false;
        return {};
    }
    if (recovered) {
        const bool tell = !leftAloneTold;
        leftAloneTold = true;
        return {Action::leaveAlone, tell};
    }
    return {Action::recover, !reported};
}

void SkewRecoveryPolicy::recoveryQueued(bool accepted) {
    // A refused request (cool-down, another recovery) is not told again until the skew clears or
    // a request is queued.
    reported = !accepted;
    if (accepted) recovered = true;
}

}  // namespace corvel::audio
