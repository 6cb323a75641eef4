// The watchdog's liveness and rate-skew detectors.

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
        const double deviation = ratio < 1 ? 1 - ratio : ratio - 1;
        if (deviation > tolerance) {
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

}  // namespace corvel::audio
