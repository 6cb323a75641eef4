// The headless render timer: real-time pacing against the host clock, no catch-up burst after a
// stall, as many engine blocks as each period needs when the period is not one block, and the
// recorder fed with exactly the rendered output.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "FakeAudioBridge.h"
#include "native/clock/AuralithClock.h"
#include "native/HeadlessDriver.h"
#include "native/JuceAudioCallback.h"
#include "native/recording/Recorder.h"
#include "native/platform/FakeHostClock.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace {

struct Rig {
    explicit Rig(int periodFrames, int blockSize = 128, int sampleRate = 48000, int outputs = 2,
                 int outputBuses = 2)
        : callback(fakebridge::reset(blockSize, outputBuses)) {
        callback.initialiseWorld(nullptr, sampleRate, outputs, 0, 1024, 1024, 512, 64, 1024,
                                 16384, 8192, 64, 0, blockSize);
        callback.numOutputBuses = outputBuses;  // the World's own count, as resume reloads it
        driver.configure(&callback, nullptr, sampleRate, periodFrames, outputs, 0);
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

TEST(HeadlessDriver, APeriodRingsTheGatewayOnlyWhenItsBlocksLeftItWork) {
    Rig rig(256, 64);  // four blocks per period, one ring
    const bool pendingAfter[] = {false, true, true, false, false, true};
    int period = 0;
    rig.callback.gatewayWorkPending = [&] { return pendingAfter[period]; };
    rig.run(6, [&](int done) { period = done; });
    EXPECT_EQ(fakebridge::state().ticks, 24);
    EXPECT_EQ(rig.callback.callbackCounter.load(), 6u) << "the counter moves every period";
    EXPECT_EQ(rig.callback.gatewayBell.load(), 3u) << "the gateway is rung after the periods that left it work";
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

// Whoever stops the driver goes on to rebuild or free the World its block reads: a stop that
// returned while a long block still ran (a huge buffer being zeroed) let the engine free memory
// under it and the server crashed.
TEST(HeadlessDriver, StoppingWaitsForTheBlockInProgressHoweverLongItTakes) {
    Rig rig(128);
    std::atomic<bool> armed{true};
    std::atomic<bool> inSlowBlock{false};
    std::atomic<bool> slowBlockDone{false};
    fakebridge::state().duringTick = [&] {
        if (!armed.exchange(false)) return;
        inSlowBlock = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        slowBlockDone = true;
    };
    ASSERT_TRUE(rig.driver.startThread());
    while (!inSlowBlock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rig.driver.stopAndWait(50);
    EXPECT_TRUE(slowBlockDone);
    EXPECT_FALSE(rig.driver.isThreadRunning());
    fakebridge::state().duringTick = nullptr;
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
        // One ring per period that completed at least one block.
        int64_t ringingPeriods = 0;
        for (int64_t p = 1, before = 0; p <= c.periods; ++p) {
            const int64_t blocks = static_cast<int64_t>(c.period) * p / c.block;
            ringingPeriods += blocks > before ? 1 : 0;
            before = blocks;
        }
        EXPECT_EQ(rig.callback.callbackCounter.load(), static_cast<uint32_t>(ringingPeriods));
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
            if (i > 1) {
                EXPECT_NEAR(r.ntpSeconds - previousNtp, 128.0 / 48000.0, 1e-6);
            }
            previousNtp = r.ntpSeconds;
        }
    });
    rig.clock.bindSampleClockToShm(nullptr);
}

// Keeps every call the headless thread makes to the recorder feed.
struct FeedCapture {
    struct Call {
        int numChannels;
        int frames;
        std::vector<std::vector<float>> channels;
    };
    std::vector<Call> calls;
    RecorderFeed feed{this, [](void* context, const float* const* channels, int numChannels,
                               int numSamples) {
        Call call{numChannels, numSamples, {}};
        for (int c = 0; c < numChannels; ++c)
            call.channels.emplace_back(channels[c], channels[c] + numSamples);
        static_cast<FeedCapture*>(context)->calls.push_back(std::move(call));
    }};
};

// What the fake bridge puts on output channel c at rendered frame n (see FakeAudioBridge.h).
float renderedSample(int channel, int64_t frame) {
    return static_cast<float>(channel * 1'000'000 + frame + 1);
}

TEST(HeadlessDriverRecording, EveryRenderedBlockIsFedOnceInOrderWithTheActiveOutputs) {
    const struct {
        int period, block, outputs, buses, periods;
        int expectedChannels;
    } cases[] = {
        {128, 128, 2, 2, 6, 2},  // the defaults
        {256, 64, 2, 2, 3, 2},   // several blocks per period
        {100, 128, 2, 2, 9, 2},  // a period shorter than the block
        {128, 128, 1, 2, 4, 1},  // mono output
        {128, 128, 4, 2, 4, 2},  // more outputs than the World has buses for
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "period " << c.period << " block " << c.block
                                        << " outputs " << c.outputs << " buses " << c.buses);
        Rig rig(c.period, c.block, 48000, c.outputs, c.buses);
        FeedCapture capture;
        rig.callback.setRecorder(&capture.feed);
        rig.run(c.periods);

        const int blocks = fakebridge::state().ticks;
        ASSERT_EQ(static_cast<int>(capture.calls.size()), blocks);
        int64_t frame = 0;
        for (const auto& call : capture.calls) {
            ASSERT_EQ(call.frames, c.block);
            ASSERT_EQ(call.numChannels, c.expectedChannels);
            for (int i = 0; i < call.frames; ++i, ++frame) {
                for (int ch = 0; ch < call.numChannels; ++ch) {
                    ASSERT_EQ(call.channels[static_cast<size_t>(ch)][static_cast<size_t>(i)],
                              renderedSample(ch, frame))
                        << "channel " << ch << " frame " << frame;
                }
            }
        }
        EXPECT_EQ(frame, static_cast<int64_t>(rig.driver.framePosition()));
    }
}

TEST(HeadlessDriverRecording, FeedingStartsAndStopsWithTheAttachedRecorder) {
    Rig rig(128);
    FeedCapture capture;
    rig.run(6, [&](int i) {
        if (i == 2) rig.callback.setRecorder(&capture.feed);
        if (i == 4) rig.callback.setRecorder(nullptr);
    });
    ASSERT_EQ(capture.calls.size(), 2u);
    // Blocks 2 and 3 only: frames 256..511.
    EXPECT_EQ(capture.calls[0].channels[0].front(), renderedSample(0, 256));
    EXPECT_EQ(capture.calls[1].channels[1].back(), renderedSample(1, 511));
}

TEST(HeadlessDriverRecording, WithoutAWorldTheBlockIsFedAsSilenceOfFullLength) {
    Rig rig(128);
    fakebridge::state().hasWorld = false;
    FeedCapture capture;
    rig.callback.setRecorder(&capture.feed);
    rig.run(3);
    ASSERT_EQ(capture.calls.size(), 3u);
    for (const auto& call : capture.calls) {
        EXPECT_EQ(call.frames, 128);
        EXPECT_EQ(call.numChannels, 0) << "no buses to read: the writer fills silence";
    }
}

TEST(HeadlessDriverRecording, AFileRecordedFromTheTimerHoldsEveryRenderedFrameUpToTheStop) {
    const al_test::TempDir dir;
    const std::filesystem::path path = dir.file("headless.wav");
    Rig rig(128);
    Recorder recorder;
    // 32-bit float keeps the fake bridge's counting samples exact.
    const RecordResult started = recorder.start(path.string(), "wav", 32, RecordSource{48000.0, 2, true});
    ASSERT_TRUE(started.ok) << started.error;
    RecorderFeed feed{&recorder, &Recorder::feedThunk};
    rig.callback.setRecorder(&feed);
    rig.run(40);
    ASSERT_TRUE(recorder.stop().ok);
    rig.callback.setRecorder(nullptr);

    const al_test::SoundFile file = al_test::readSoundFile(path);
    EXPECT_EQ(file.channels, 2);
    EXPECT_EQ(file.sampleRate, 48000);
    ASSERT_EQ(file.frames(), 40u * 128u);
    for (size_t n = 0; n < file.frames(); ++n) {
        ASSERT_EQ(file.at(n, 0), renderedSample(0, static_cast<int64_t>(n))) << n;
        ASSERT_EQ(file.at(n, 1), renderedSample(1, static_cast<int64_t>(n))) << n;
    }
}

}  // namespace
