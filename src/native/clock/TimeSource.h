#pragma once

// Audio frames to NTP time. The device's sample clock is the time base: a block's NTP time is its
// position in seconds plus an offset, and the offset is pulled towards the wall clock by a
// one-pole correction, so NTP time advances with the audio, stays near the system clock and never
// jumps. In freewheel mode the correction is off and NTP time follows the frames alone.

#include <atomic>
#include <cstdint>

class TimeSource {
public:
    using WallClock = double (*)();  // wall-clock NTP seconds

    static constexpr double kDriftThresholdSeconds = 0.005;
    static constexpr double kCorrectionGain = 0.01;
    static constexpr double kReportIntervalSeconds = 60.0;

    // `wall` replaces the system clock (tests); null means the system clock.
    explicit TimeSource(WallClock wall = nullptr);

    // Audio thread: the NTP time of the block that starts at `frames`.
    double updateAudioThreadNTP(double frames, double sampleRate);
    // Audio thread or device start: NTP time of `frames` becomes the wall clock now.
    void resetAudioThreadTime(double frames, double sampleRate);
    // Any thread: the last block's NTP time, or the wall clock before the first block.
    double now() const;
    double wallNow() const;
    void setFreewheelClock(bool on) { freewheel_ = on; }

    // Wall-clock NTP seconds from the system clock.
    static double systemWallNow();

    // Drift statistics, for tests and diagnostics.
    uint32_t hitsTotal() const { return hitsTotal_; }
    uint32_t hitsSinceReport() const { return hitsSinceReport_; }
    double peakDrift() const { return peakDrift_; }
    double offset() const { return offset_; }

private:
    WallClock wall_;
    double offset_ = 0.0;
    std::atomic<double> lastNtp_{0.0};
    bool freewheel_ = false;
    double lastReportNtp_ = 0.0;
    double peakDrift_ = 0.0;
    uint32_t hitsSinceReport_ = 0;
    uint32_t hitsTotal_ = 0;
};
