/*
 * Converts an audio position in frames to NTP seconds by adding an offset that each corrected
 * block nudges towards the wall clock. A reset sets that offset in one step, so it belongs before
 * the first block: from the initial 0, a block closes only a hundredth of the gap. Both paths
 * publish their result in the one atomic, which now() reads; the offset and the drift statistics
 * are plain fields.
 */
#include "native/clock/TimeSource.h"

#include <chrono>
#include <cmath>

#include "synth/common/AlLog.h"

namespace {
constexpr double kNtpEpochOffsetSeconds = 2208988800.0;  // 1900 to 1970
}

TimeSource::TimeSource(WallClock wall) : wall_(wall ? wall : &TimeSource::systemWallNow) {}

double TimeSource::systemWallNow() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return static_cast<double>(micros) / 1e6 + kNtpEpochOffsetSeconds;
}

double TimeSource::wallNow() const { return wall_(); }

double TimeSource::now() const {
    const double last = lastNtp_.load(std::memory_order_relaxed);
    return last != 0.0 ? last : wall_();
}

void TimeSource::resetAudioThreadTime(double frames, double sampleRate) {
    const double audio = frames / sampleRate;
    offset_ = wall_() - audio;
    lastNtp_.store(offset_ + audio, std::memory_order_relaxed);
}

double TimeSource::updateAudioThreadNTP(double frames, double sampleRate) {
    const double audio = frames / sampleRate;
    // The offset stays frozen here, so a gap to the wall clock that builds up is worked off
    // gradually once the mode ends.
    if (freewheel_) {
        const double ntp = audio + offset_;
        lastNtp_.store(ntp, std::memory_order_relaxed);
        return ntp;
    }
    const double wall = wall_();
    const double err = wall - (audio + offset_);
    const double size = std::fabs(err);
    // An error of 8 ms counts as a hit and one of 3 ms does not, but both are corrected below.
    if (size > kDriftThresholdSeconds) {
        ++hitsSinceReport_;
        ++hitsTotal_;
        if (size > peakDrift_) peakDrift_ = size;
        // Hits inside the interval only accumulate, and the next report carries their number and
        // peak.
        if (wall - lastReportNtp_ >= kReportIntervalSeconds) {
            lastReportNtp_ = wall;
            al_log("DRIFT: wall clock %+.1fms from audio timebase, re-converging (peak %.1fms, %u "
                   "hits since last report, %u total)",
                   err * 1000.0, peakDrift_ * 1000.0, hitsSinceReport_, hitsTotal_);
            hitsSinceReport_ = 0;
            peakDrift_ = 0.0;
        }
    }
    // The correction moves the offset, not the returned time, so block times never jump: an
    // error decays by 0.99 per block.
    offset_ += kCorrectionGain * err;
    const double ntp = audio + offset_;
    lastNtp_.store(ntp, std::memory_order_relaxed);
    return ntp;
}
