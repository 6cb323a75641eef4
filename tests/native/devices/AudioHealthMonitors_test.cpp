// The watchdog's liveness and rate-skew detectors against scripted observations.

#include "native/devices/AudioHealthMonitors.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using corvel::audio::LivenessMonitor;
using corvel::audio::RateSkewMonitor;
using corvel::audio::SkewRecoveryPolicy;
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

// The watchdog's skew path on a fake clock: a 5 s window, two windows make a skew, a poll every
// 250 ms, and the recovery's 3 s cool-down. An accepted recovery rebuilds the World at once,
// which starts the frame count again.
struct SkewWatch {
    RateSkewMonitor monitor{5000, 1000, 0.05, 2};
    SkewRecoveryPolicy policy;
    uint64_t frames = 0;
    int64_t now = 0;
    int64_t lastRecoveryMs = -1;
    int64_t refuseUntilMs = 0;  // requests before this are refused, as by another recovery
    int recoveries = 0;
    int refused = 0;
    int skewTold = 0;
    int leftAloneTold = 0;

    void run(double ratio, int seconds) {
        for (int t = 0; t < seconds * 1000; t += 250) {
            now += 250;
            frames += static_cast<uint64_t>(48.0 * ratio * 250);
            monitor.observe(frames, 48.0, now);
            const SkewRecoveryPolicy::Step step = policy.decide(monitor, now);
            if (step.action == SkewRecoveryPolicy::Action::leaveAlone) {
                leftAloneTold += step.tell ? 1 : 0;
                continue;
            }
            if (step.action != SkewRecoveryPolicy::Action::recover) continue;
            skewTold += step.tell ? 1 : 0;
            const bool accepted = now >= refuseUntilMs && (lastRecoveryMs < 0 || now - lastRecoveryMs >= 3000);
            policy.recoveryQueued(accepted);
            if (!accepted) {
                ++refused;
                continue;
            }
            ++recoveries;
            lastRecoveryMs = now;
            monitor.reset();
            frames = 0;
        }
    }
};

// A starved device is as slow after a rebuild as before it: in 40 s the World is rebuilt once,
// and the device left alone is told once, however far off its speed is.
// A device that stops calling back between two polls is looked at again the moment it has been
// silent for the stand-in's 300 ms, wherever the stop falls between the polls (every 250 ms):
// polling alone would notice it 500 to 750 ms after it stopped.
TEST(NextLook, ASilentDeviceIsLookedAtWhenItHasBeenSilentForTheStandInsTime) {
    using corvel::audio::msUntilNextLook;
    for (int64_t lastPoll = 0; lastPoll < 250; lastPoll += 7) {
        const int64_t stoppedAt = 1000;
        int64_t now = stoppedAt - lastPoll;  // the poll before the stop saw it calling
        while (now - stoppedAt < 300) now += msUntilNextLook(now, std::min(now, stoppedAt), 300, 250);
        EXPECT_EQ(now - stoppedAt, 300) << "stopped " << lastPoll << " ms after a poll";
    }
    EXPECT_EQ(msUntilNextLook(5000, 5000, 300, 250), 250) << "a device calling back: the next poll";
    EXPECT_EQ(msUntilNextLook(5000, 4000, 300, 250), 250) << "past the moment (a stand-in refused): polls";
    EXPECT_EQ(msUntilNextLook(5000, 4900, 300, 50), 50) << "a poll shorter than the wait";
}

TEST(SkewRecoveryPolicy, ADeviceThatStaysOffSpeedIsRecoveredOnceAndThenLeftAlone) {
    const struct {
        double ratio;
        int recoveries;
        int leftAloneTold;
    } cases[] = {
        {0.73, 1, 1}, {0.80, 1, 1}, {0.93, 1, 1}, {1.10, 1, 1}, {0.97, 0, 0}, {1.00, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio);
        SkewWatch w;
        w.run(c.ratio, 40);
        EXPECT_EQ(w.recoveries, c.recoveries);
        EXPECT_EQ(w.skewTold, c.recoveries);
        EXPECT_EQ(w.leftAloneTold, c.leftAloneTold);
    }
}

// Only a long stretch at speed re-arms the recovery: a window restarted without a measure (the
// frame count of a rebuilt World starting again, a gap between polls) is no time at speed, a
// window or a few minutes at speed are not enough, and a skewed window in the stretch starts it
// again. Each skew left alone is told once.
TEST(SkewRecoveryPolicy, OnlyFiveMinutesAtSpeedRearmTheRecovery) {
    SkewWatch w;
    w.run(0.8, 25);  // recovered at 10.25 s, off speed for two more windows
    ASSERT_EQ(w.recoveries, 1);
    ASSERT_EQ(w.leftAloneTold, 1);
    w.now += 5000;  // the watchdog did not look for a while
    w.run(0.8, 20);
    EXPECT_EQ(w.recoveries, 1) << "a restarted window is no window at speed";
    EXPECT_EQ(w.leftAloneTold, 1);
    w.run(1.0, 6);  // one whole window at speed
    EXPECT_TRUE(w.policy.recovered);
    w.run(0.8, 20);
    EXPECT_EQ(w.recoveries, 1) << "one window at speed does not re-arm";
    EXPECT_EQ(w.leftAloneTold, 2) << "the skew that came back is told once";

    w.run(1.0, 200);
    w.run(0.8, 3);  // one skewed window, no skew yet: the stretch at speed starts again
    EXPECT_EQ(w.leftAloneTold, 2);
    w.run(1.0, 200);
    EXPECT_TRUE(w.policy.recovered) << "200 s at speed twice, with a skewed window between";
    w.run(0.8, 20);
    EXPECT_EQ(w.recoveries, 1);
    EXPECT_EQ(w.leftAloneTold, 3);

    w.run(1.0, 290);
    EXPECT_TRUE(w.policy.recovered) << "the first window at speed closes 5 s in: 285 s at speed";
    w.run(1.0, 20);
    EXPECT_FALSE(w.policy.recovered) << "5 minutes at speed";
    w.run(0.8, 20);
    EXPECT_EQ(w.recoveries, 2);
    EXPECT_EQ(w.skewTold, 2);
    EXPECT_EQ(w.leftAloneTold, 4);
}

// A machine whose load comes and goes (the device slowed a while, then free a while, in turn):
// over minutes the World is rebuilt once, whatever the periods, and every skew after the rebuild
// is told once.
TEST(SkewRecoveryPolicy, ALoadThatComesAndGoesIsRecoveredOnce) {
    const struct {
        double slowRatio;
        int slowSeconds;
        int freeSeconds;
        int totalSeconds;
    } cases[] = {
        {0.6, 12, 11, 150}, {0.8, 12, 11, 150}, {0.6, 20, 5, 150},   {0.6, 11, 30, 240},
        {0.7, 60, 60, 300}, {0.6, 15, 250, 800}, {1.2, 12, 11, 150}, {0.9, 30, 120, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slowRatio << "x for " << c.slowSeconds << " s, free for "
                                        << c.freeSeconds << " s, over " << c.totalSeconds << " s");
        SkewWatch w;
        int slowSpells = 0;
        for (int t = 0; t < c.totalSeconds; t += c.slowSeconds + c.freeSeconds) {
            w.run(c.slowRatio, c.slowSeconds);
            w.run(1.0, c.freeSeconds);
            ++slowSpells;
        }
        EXPECT_EQ(w.recoveries, 1);
        EXPECT_EQ(w.skewTold, 1);
        EXPECT_GE(w.leftAloneTold, 1);
        EXPECT_LE(w.leftAloneTold, slowSpells) << "once per skew at most";
    }
}

// A request refused because another recovery runs is asked again at every poll, told once; the
// skew counts as recovered only once a request is queued.
TEST(SkewRecoveryPolicy, ARefusedRequestIsRetriedWithoutBeingToldAgain) {
    SkewWatch w;
    w.refuseUntilMs = 12000;  // the skew is seen at 10.25 s, the first poll's window closing then
    w.run(0.8, 40);
    EXPECT_EQ(w.refused, 7);
    EXPECT_EQ(w.recoveries, 1);
    EXPECT_EQ(w.lastRecoveryMs, 12000);
    EXPECT_EQ(w.skewTold, 1);
    EXPECT_EQ(w.leftAloneTold, 1);
}

}  // namespace
