// Audio frames to NTP time against a wall clock the test moves by hand: freewheel, the one-pole
// correction, the drift threshold and the once-a-minute report.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "native/clock/TimeSource.h"
#include "synth/common/AlLog.h"

namespace {

double gWall = 3'900'000'000.0;
double fakeWall() { return gWall; }

std::vector<std::string> gLines;
bool collect(const char* text, size_t len) {
    gLines.emplace_back(text, len);
    return true;
}

struct LogCapture {
    LogCapture() {
        gLines.clear();
        al_log_set_sink(collect);
    }
    ~LogCapture() { al_log_set_sink(nullptr); }
};

constexpr double kRate = 48000.0;
constexpr double kBlock = 128.0;

}  // namespace

TEST(TimeSource, FreewheelFollowsTheFramesAloneAndIgnoresTheWallClock) {
    gWall = 3'900'000'000.0;
    TimeSource ts(fakeWall);
    ts.setFreewheelClock(true);
    ts.resetAudioThreadTime(0.0, kRate);
    const double start = ts.now();
    for (int b = 1; b <= 100; ++b) {
        gWall += 0.5;  // the wall clock runs away; freewheel must not see it
        // Exact: the offset never changes, so each time is frames / rate plus one constant.
        EXPECT_EQ(ts.updateAudioThreadNTP(b * kBlock, kRate), b * kBlock / kRate + start);
    }
}

TEST(TimeSource, AConstantErrorDecaysByTheGainPerBlockWithoutJumps) {
    // A wall clock near 1e6 s keeps the doubles' resolution (1e-10 s) far below the tolerance.
    gWall = 1'000'000.0;
    TimeSource ts(fakeWall);
    ts.resetAudioThreadTime(0.0, kRate);
    // From the anchor on, the wall clock runs 10 ms ahead of the audio.
    double previous = ts.now();
    for (int n = 1; n <= 200; ++n) {
        const double audio = n * kBlock / kRate;
        gWall = 1'000'000.0 + audio + 0.010;
        const double ntp = ts.updateAudioThreadNTP(n * kBlock, kRate);
        // After n corrections of 1 % each, 10 ms x 0.99^n remains; 1e-9 s covers the rounding of
        // 200 additions near 1e6 s.
        EXPECT_NEAR(gWall - ntp, 0.010 * std::pow(0.99, n), 1e-9) << n;
        EXPECT_GT(ntp, previous);
        EXPECT_LT(ntp - previous, kBlock / kRate + 0.001);
        previous = ntp;
    }
}

TEST(TimeSource, ErrorsAboveFiveMillisecondsAreHitsAndReportedOncePerMinute) {
    LogCapture log;
    struct Case {
        double error;
        uint32_t hits;
    };
    for (const Case c : {Case{0.004, 0}, Case{0.0049, 0}, Case{0.0052, 1}, Case{-0.0052, 1}, Case{0.5, 1}}) {
        gWall = 3'900'000'000.0;
        TimeSource ts(fakeWall);
        ts.setFreewheelClock(false);
        ts.resetAudioThreadTime(0.0, kRate);
        gWall += kBlock / kRate + c.error;
        ts.updateAudioThreadNTP(kBlock, kRate);
        EXPECT_EQ(ts.hitsTotal(), c.hits) << c.error;
    }

    gLines.clear();
    gWall = 3'900'000'000.0;
    TimeSource ts(fakeWall);
    ts.resetAudioThreadTime(0.0, kRate);
    double frames = 0.0;
    // The next block `seconds` of audio later, with the wall clock `error` away from it.
    auto blockWithError = [&](double error, double seconds) {
        frames += seconds * kRate;
        gWall = ts.offset() + frames / kRate + error;
        ts.updateAudioThreadNTP(frames, kRate);
    };
    blockWithError(0.020, kBlock / kRate);  // first hit: reported at once
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_NE(gLines[0].find("DRIFT: wall clock +20.0ms from audio timebase, re-converging (peak "
                             "20.0ms, 1 hits since last report, 1 total)"),
              std::string::npos)
        << gLines[0];
    blockWithError(0.030, 30.0);  // 30 s later: counted, not reported
    EXPECT_EQ(gLines.size(), 1u);
    EXPECT_EQ(ts.hitsSinceReport(), 1u);
    blockWithError(0.010, 31.0);  // past a minute: the report carries both hits since the last
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_NE(gLines[1].find("(peak 30.0ms, 2 hits since last report, 3 total)"), std::string::npos)
        << gLines[1];
    EXPECT_EQ(ts.hitsSinceReport(), 0u);
}

TEST(TimeSource, NowIsTheWallClockUntilTheFirstBlockThenTheLastBlocksTime) {
    gWall = 3'900'000'123.0;
    TimeSource ts(fakeWall);
    EXPECT_EQ(ts.now(), gWall);
    ts.resetAudioThreadTime(0.0, kRate);
    const double block = ts.updateAudioThreadNTP(kBlock, kRate);
    gWall += 5.0;
    EXPECT_EQ(ts.now(), block);
    EXPECT_EQ(ts.wallNow(), gWall);
}
