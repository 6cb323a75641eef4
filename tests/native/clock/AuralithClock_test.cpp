// The clock's binding to the storage block: binding copies the state over, a second bind of the
// same record changes nothing, and once an engine has removed its segment the clock works on a
// record of its own again instead of the unmapped one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "native/clock/AuralithClock.h"
#include "native/AuralithEngine.h"

TEST(AuralithClock, BindingCopiesTheStateAndUnbindingKeepsIt) {
    AuralithClock clock;
    // Written straight into the clock's own record: Link's callbacks, which follow a tempo or
    // transport change a moment later on Link's thread, stay out of the picture.
    AuralithClockState* own = clock.state();
    own->isPlayingAtNtp = 3'900'000'000.5;
    own->isPlaying = 1;
    ClockState_WritePair(own, 97.0, 3'899'000'000.25);
    clock.setStartStopSyncEnabled(true);

    AuralithClockState shared{};
    clock.bindStateToShm(&shared);
    EXPECT_EQ(clock.state(), &shared);
    EXPECT_EQ(shared.bpm, 97.0);
    EXPECT_EQ(shared.beatOriginNtp, 3'899'000'000.25);
    EXPECT_EQ(shared.isPlayingAtNtp, 3'900'000'000.5);
    EXPECT_EQ(shared.isPlaying, 1);
    EXPECT_EQ(shared.flags & kClockFlagBits, kClockFlagStartStopSync);

    // Binding the active record again copies nothing over it.
    shared.bpm = 55.0;
    clock.bindStateToShm(&shared);
    EXPECT_EQ(clock.getBpm(), 55.0);
    clock.bindStateToShm(nullptr);
    EXPECT_EQ(clock.state(), &shared);

    clock.setBpm(101.0);
    clock.unbindStateFromShm();
    EXPECT_EQ(clock.state(), own);
    EXPECT_EQ(clock.getBpm(), 101.0);
    EXPECT_TRUE(clock.isPlaying());
    shared.bpm = 1.0;  // the old record no longer matters
    EXPECT_EQ(clock.getBpm(), 101.0);
}

TEST(AuralithClock, AfterTheEngineRemovesItsSegmentTheClockNoLongerPointsIntoIt) {
    auto engine = std::make_unique<AuralithEngine>();
    AuralithEngine::Config c;
    c.headless = true;
    c.udpPort = 30000 + static_cast<int>(getpid() % 20000) + 7;
    c.numBuffers = 16;
    c.maxNodes = 16;
    c.realTimeMemoryKB = 1024;
    c.defaultBpm = 88.0;
    engine->init(c);
    AuralithClock& clock = engine->clock;
    const AuralithClockState* inSegment = clock.state();
    EXPECT_EQ(clock.getBpm(), 88.0);
    engine->shutdown();

    // The segment is unmapped: the clock answers from its own record, which kept the state.
    EXPECT_NE(clock.state(), inSegment);
    EXPECT_EQ(clock.getBpm(), 88.0);
    clock.setBpm(90.0);
    EXPECT_EQ(clock.getBpm(), 90.0);
}

TEST(AuralithClock, ExtremeTimesBeatsAndQuantaFromClientsGiveAnswersNotOverflows) {
    // A client's NTP time, beat and quantum reach Link, which counts in 64-bit micro-beats and
    // microseconds; the clock holds them to ranges Link can compute in (the sanitizers would stop
    // this test at the first overflow).
    AuralithClock clock;
    const int64_t times[] = {INT64_MAX, INT64_MIN, 0, clock.ntpNowMicros()};
    const double quanta[] = {4.0, 0.0, -4.0, NAN, 1e300};
    for (const int64_t ntp : times) {
        const int64_t link = clock.ntpMicrosToLinkMicros(ntp);
        for (const double q : quanta) {
            SCOPED_TRACE(::testing::Message() << ntp << " " << q);
            EXPECT_TRUE(std::isfinite(clock.timelineBeatAtLinkTime(0, link, q)));
            EXPECT_TRUE(std::isfinite(clock.timelinePhaseAtLinkTime(0, link, q)));
        }
    }
    for (const double beat : {1e300, -1e300, std::nan(""), 2.5}) {
        const int64_t t = clock.timelineTimeAtBeatLinkMicros(0, beat, 4.0);
        (void)clock.linkMicrosToNtpMicros(t);
    }
    // Converting the ends of the range holds them there instead of wrapping.
    EXPECT_EQ(clock.linkMicrosToNtpMicros(INT64_MAX), INT64_MAX);
    EXPECT_EQ(clock.ntpMicrosToLinkMicros(INT64_MIN), INT64_MIN);
    // An ordinary beat still converts exactly as Link has it.
    const int64_t at = clock.timeAtBeatLinkMicros(2.5, 4.0);
    EXPECT_NEAR(clock.beatAtLinkTime(at, 4.0), 2.5, 1e-6);
}
