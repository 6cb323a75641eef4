// The watchdog's liveness and rate-skew detectors against scripted observations.

#include "native/devices/AudioHealthMonitors.h"

#include <gtest/gtest.h>

namespace {

using corvel::audio::LivenessMonitor;
using corvel::audio::RateSkewMonitor;
using Phase = LivenessMonitor::Phase;

TEST(LivenessMonitor, ACounterThatStopsIsStalledAndWhenItMovesAgainIsInGraceFirst) {
    LivenessMonitor m(2500, 2500);
    EXPECT_EQ(m.phase(0), Phase::stalled) << "never observed";
    m.observe(10, 1000);
    EXPECT_EQ(m.phase(1000), Phase::healthy);
    const struct {
        uint64_t count;
        int64_t now;
        Phase phase;
    } steps[] = {
        {11, 1200, Phase::healthy}, {11, 3699, Phase::healthy}, {11, 3700, Phase::stalled},
        {12, 5000, Phase::grace},   {13, 7499, Phase::grace},   {14, 7500, Phase::healthy},
    };
    for (const auto& s : steps) {
        m.observe(s.count, s.now);
        EXPECT_EQ(m.phase(s.now), s.phase) << "at " << s.now;
    }
    LivenessMonitor tiny(1, 1);
    tiny.observe(1, 0);
    EXPECT_EQ(tiny.phase(1), Phase::stalled);
}

// Feeds `monitor` one observation per poll for `seconds`, with the device delivering `ratio`
// times its nominal 48 frames per ms.
void feed(RateSkewMonitor& monitor, uint64_t& frames, int64_t& now, double ratio, int seconds,
          int pollMs = 250) {
    for (int t = 0; t < seconds * 1000; t += pollMs) {
        now += pollMs;
        frames += static_cast<uint64_t>(48.0 * ratio * pollMs);
        monitor.observe(frames, 48.0, now);
    }
}

TEST(RateSkewMonitor, TwoSkewedWindowsInARowMakeASkewAndAHealthyOneClearsIt) {
    const struct {
        double ratio;
        double tolerance;
        int seconds;
        int consecutive;
    } cases[] = {
        {0.90, 0.05, 10, 2},  // two complete 5 s windows at 0.9x
        {0.90, 0.05, 9, 1},
        {1.00, 0.05, 20, 0},
        {1.06, 0.05, 10, 2},
        {1.125, 0.125, 10, 0},  // exactly the tolerance (both exact in binary) does not count
        {1.25, 0.125, 10, 2},
    };
    for (const auto& c : cases) {
        RateSkewMonitor m(5000, 1000, c.tolerance, 2);
        uint64_t frames = 0;
        int64_t now = 0;
        m.observe(frames, 48.0, now);
        feed(m, frames, now, c.ratio, c.seconds);
        EXPECT_EQ(m.consecutive, c.consecutive) << c.ratio << " for " << c.seconds << " s";
        if (c.seconds == 10 && c.consecutive == 2) {
            EXPECT_NEAR(m.lastRatio, c.ratio, 1e-9);
        }
    }
}

TEST(RateSkewMonitor, GapsBackwardFramesAndRateChangesRestartTheWindow) {
    RateSkewMonitor m(5000, 1000, 0.05, 2);
    uint64_t frames = 0;
    int64_t now = 0;
    m.observe(frames, 48.0, now);
    feed(m, frames, now, 0.5, 5);
    EXPECT_EQ(m.consecutive, 1);
    now += 1001;  // a gap longer than the longest allowed
    m.observe(frames, 48.0, now);
    EXPECT_EQ(m.consecutive, 0);
    EXPECT_EQ(m.anchorMs, now);
    feed(m, frames, now, 0.5, 5);
    EXPECT_EQ(m.consecutive, 1);
    m.observe(0, 48.0, now + 250);  // a cold swap resets the frame count
    EXPECT_EQ(m.consecutive, 0);
    m.observe(0, 44.1, now + 500);
    EXPECT_EQ(m.framesPerMs, 44.1);
    m.observe(0, 0.0, now + 750);
    EXPECT_FALSE(m.anchored);
    m.reset();
    EXPECT_EQ(m.consecutive, 0);
}

TEST(RateSkewMonitor, AZeroLengthWindowNeverDividesByZero) {
    RateSkewMonitor m(0, 1000, 0.05, 1);
    m.observe(100, 48.0, 10);
    m.observe(200, 48.0, 10);
    EXPECT_EQ(m.lastRatio, 1.0);
    m.observe(100 + 480, 48.0, 20);
    EXPECT_NEAR(m.lastRatio, 1.0, 1e-12);
}

}  // namespace
