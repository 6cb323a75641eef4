// The headless render timer: real-time pacing against the host clock, no catch-up burst after a
// stall, and as many engine blocks as each period needs when the period is not one block.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "FakeAudioBridge.h"
#include "native/AuralithClock.h"
#include "native/HeadlessDriver.h"
#include "native/JuceAudioCallback.h"
#include "native/platform/FakeHostClock.h"

namespace {

struct Rig {
    explicit Rig(int periodFrames, int blockSize = 128, int sampleRate = 48000)
        : callback(fakebridge::reset(blockSize)) {
        callback.initialiseWorld(nullptr, sampleRate, 2, 0, 1024, 1024, 512, 64, 1024, 16384,
                                 8192, 64, 0, blockSize);
        driver.configure(&callback, nullptr, sampleRate, periodFrames, 2, 0);
        driver.setClock(&clock);
        driver.setHostClock(&host);
    }

    // Runs the timer for `periods` periods; `during` runs before each period's render.
    template <typename F>
    void run(int periods, F during) {
        int done = 0;
        driver.runTimer([&] {
            if (done == periods) return true;
            during(done);
            ++done;
            return false;
        });
    }
    void run(int periods) {
        run(periods, [](int) {});
    }

    AuralithClock clock;
    JuceAudioCallback callback;
    HeadlessDriver driver;
    auralith::platform::FakeHostClock host{1'000'000'000};
};

TEST(HeadlessDriver, DefaultsRenderOneBlockPerPeriodOfAboutTwoPointSixSevenMilliseconds) {
    Rig rig(0);  // no hardware buffer size: one 128-frame block
    EXPECT_EQ(rig.driver.periodFrames, 128);
    EXPECT_EQ(rig.driver.periodNanos(), 2'666'666);
    rig.run(10);
    ASSERT_EQ(rig.host.wakes.size(), 10u);
    for (size_t i = 0; i < rig.host.wakes.size(); ++i) {
        EXPECT_EQ(rig.host.wakes[i], 1'000'000'000 + static_cast<int64_t>(i + 1) * 2'666'666);
    }
    EXPECT_EQ(fakebridge::state().ticks, 10);
    EXPECT_EQ(rig.callback.callbackCounter.load(), 10u);
    EXPECT_EQ(rig.clock.engineFrames(), 1280u);
}

TEST(HeadlessDriver, AfterAStallLongerThanEightPeriodsItResumesFromNowWithoutABurst) {
    Rig rig(128);
    const int64_t period = rig.driver.periodNanos();
    rig.run(6, [&](int i) {
        if (i == 3) rig.host.advance(20 * period);
    });
    ASSERT_EQ(rig.host.wakes.size(), 6u);
    // The stall hits before the fourth render; its wake is then taken from the current time.
    EXPECT_EQ(rig.host.wakes[3] - rig.host.wakes[2], 20 * period);
    EXPECT_EQ(rig.host.wakes[4] - rig.host.wakes[3], period);
    EXPECT_EQ(fakebridge::state().ticks, 6) << "no blocks rendered to catch up";
}

TEST(HeadlessDriver, ShortStallsAreCaughtUpOnTheOriginalSchedule) {
    Rig rig(128);
    const int64_t period = rig.driver.periodNanos();
    rig.run(6, [&](int i) {
        if (i == 2) rig.host.advance(5 * period);
    });
    for (size_t i = 0; i < rig.host.wakes.size(); ++i) {
        EXPECT_EQ(rig.host.wakes[i], 1'000'000'000 + static_cast<int64_t>(i + 1) * period);
    }
}

TEST(HeadlessDriver, CappedNextWake) {
    const struct {
        int64_t planned, now, period, expected;
    } cases[] = {
        {100, 100, 10, 100},  // on time
        {100, 180, 10, 100},  // 8 periods late: still caught up
        {100, 181, 10, 181},  // more than 8: resume from now
        {100, 50, 10, 100},   // early
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HeadlessDriver::cappedNextWake(c.planned, c.now, c.period), c.expected)
            << c.planned << " " << c.now;
    }
}

TEST(HeadlessDriver, PeriodsOtherThanTheBlockRenderTheFramesTheyCover) {
    const struct {
        int period;
        int block;
        int periods;
    } cases[] = {{256, 128, 10}, {512, 64, 4}, {100, 128, 32}, {48, 32, 7}, {128, 128, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "period " << c.period << " block " << c.block);
        Rig rig(c.period, c.block);
        rig.run(c.periods);
        const int64_t due = static_cast<int64_t>(c.period) * c.periods;
        EXPECT_EQ(fakebridge::state().ticks, due / c.block);
        EXPECT_EQ(static_cast<int64_t>(rig.driver.framePosition()), due / c.block * c.block);
        EXPECT_EQ(rig.callback.callbackCounter.load(), static_cast<uint32_t>(due / c.block));
    }
}

TEST(HeadlessDriver, SampleClockAdvancesInFramesAgainstTheNtpOfEachBlock) {
    Rig rig(128);
    rig.clock.setFreewheelClock(true);
    std::vector<uint8_t> record(sizeof(SampleClockRecord), 0);
    rig.clock.bindSampleClockToShm(record.data());
    double previousNtp = 0.0;
    rig.run(4, [&](int i) {
        SampleClockRecord r;
        std::memcpy(&r, record.data(), sizeof r);
        if (i > 0) {
            EXPECT_EQ(r.engineFrames, static_cast<uint64_t>((i - 1) * 128));
            EXPECT_EQ(r.latencyFrames, 0u);
            if (i > 1) EXPECT_NEAR(r.ntpSeconds - previousNtp, 128.0 / 48000.0, 1e-6);
            previousNtp = r.ntpSeconds;
        }
    });
    rig.clock.bindSampleClockToShm(nullptr);
}

}  // namespace
