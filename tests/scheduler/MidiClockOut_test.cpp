// MIDI clock output: 24 ticks per beat from the clock's last block time, handed to the scheduler
// 10 ms ahead of their time, at most 64 beats waiting, flushed with the family "clock" wherever
// the ticks wait, dropped by reset.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ClockOperations.h"
#include "Scheduler.h"
#include "scheduler/MidiClockOut.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

class NowClock : public ClockOperations {
public:
    explicit NowClock(double t) : t_(t) {}
    double now() const override { return t_; }
    double wallNow() const override { return t_; }
    int64_t ntpNowMicros() const override { return 0; }
    int64_t linkMicrosToNtpMicros(int64_t l) const override { return l; }
    int64_t ntpMicrosToLinkMicros(int64_t n) const override { return n; }
    void setBpm(double) override {}
    void setIsPlaying(bool, double) override {}
    void setStartStopSyncEnabled(bool) override {}
    bool isStartStopSyncEnabled() const override { return false; }
    bool isLinkEnabled() const override { return false; }
    size_t numPeers() const override { return 0; }
    bool linkAudioAvailable() const override { return false; }
    int resolveTimeline(const char*) const override { return 0; }
    int resolveOrClaimTimeline(const char*) override { return 0; }
    void setMidiTimelineTempo(int, double) override {}
    void setMidiTimelineTransport(int, int, double) override {}
    double timelineBpm(int) const override { return 0; }
    bool timelineIsPlaying(int) const override { return false; }
    bool timelineIsAnchored(int) const override { return false; }
    int64_t timelineTimeForIsPlayingMicros(int) const override { return 0; }
    double timelineBeatAtLinkTime(int, int64_t, double) const override { return 0; }
    double timelinePhaseAtLinkTime(int, int64_t, double) const override { return 0; }
    int64_t timelineTimeAtBeatLinkMicros(int, double, double) const override { return 0; }
    std::vector<TimelineInfo> listTimelines() const override { return {}; }

private:
    double t_;
};

constexpr double kT0 = 3'900'000'000.25;

// Times (NTP 32.32) of the scheduled events of the clock family, in order.
std::vector<uint64_t> scheduledClockTimes() {
    std::vector<uint64_t> times;
    for (const auto& slot : g_scheduler.slots) {
        if (slot.active && slot.tag == EngineScheduler::kClockTag) times.push_back(static_cast<uint64_t>(slot.time));
    }
    std::sort(times.begin(), times.end());
    return times;
}

struct Fresh {
    Fresh() {
        g_scheduler.reset();
        get_midi_clock_out()->reset();
    }
    ~Fresh() {
        g_scheduler.reset();
        get_midi_clock_out()->reset();
    }
};

}  // namespace

TEST(MidiClockOut, TheSchedulerTagIsTheClockFamily) {
    EXPECT_EQ(MidiClockOut::kSchedulerTag, EngineScheduler::kClockTag);
}

TEST(MidiClockOut, ABeatBecomesTwentyFourTicksHandedOverTenMillisecondsAhead) {
    struct Case {
        double beatSeconds;
        double generateAt;  // seconds after t0
        size_t handedOver;
    };
    const Case cases[] = {
        {0.5, 0.0, 1},          // ticks 20.833 ms apart: only the first is within 10 ms
        {0.5, 0.0115, 2},       // the second (20.833 ms) is now within 10 ms
        {0.5, 0.49, 24},
        {1e-6, 0.0, 24},        // a beat shorter than a block still spreads its ticks over it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.beatSeconds);
        Fresh fresh;
        MidiClockOut& out = *get_midi_clock_out();
        EXPECT_EQ(out.onBeat(NowClock(kT0), "IAC Bus 1", c.beatSeconds), MidiClockOut::BeatResult::Queued);
        EXPECT_EQ(out.pendingCount(), 24u);
        out.generate(kT0 + c.generateAt);
        const auto times = scheduledClockTimes();
        ASSERT_EQ(times.size(), c.handedOver);
        EXPECT_EQ(out.pendingCount(), 24u - c.handedOver);
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_EQ(times[i], EngineScheduler::ntpFromSeconds(kT0 + i * c.beatSeconds / 24.0)) << i;
        }
    }
}

// Such a beat would send its 24 ticks at once, and the device that follows would jump a beat.
TEST(MidiClockOut, ABeatWithoutAUsableLengthIsIgnored) {
    for (double beat : {0.0, -0.0, -3.0, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(beat);
        Fresh fresh;
        MidiClockOut& out = *get_midi_clock_out();
        EXPECT_EQ(out.onBeat(NowClock(kT0), "IAC Bus 1", beat), MidiClockOut::BeatResult::Ignored);
        EXPECT_EQ(out.pendingCount(), 0u);
        out.generate(kT0 + 10.0);
        EXPECT_TRUE(scheduledClockTimes().empty());
    }
}

TEST(MidiClockOut, AtMost64BeatsWaitAndABeatBeyondThemIsRefusedUntilOneIsPlayed) {
    Fresh fresh;
    MidiClockOut& out = *get_midi_clock_out();
    ASSERT_EQ(MidiClockOut::kMaxPendingBeats, 64u);
    EXPECT_EQ(out.onBeat(NowClock(kT0), "short", 0.1), MidiClockOut::BeatResult::Queued);
    for (int i = 1; i < 64; ++i) {
        ASSERT_EQ(out.onBeat(NowClock(kT0), "long", 3600.0), MidiClockOut::BeatResult::Queued) << i;
    }
    EXPECT_EQ(out.onBeat(NowClock(kT0), "long", 3600.0), MidiClockOut::BeatResult::Refused);
    EXPECT_EQ(out.pendingCount(), 64u * 24u);

    // A block after the short beat ended: its 24 ticks and the first of each long one are handed
    // over, and its place is free again.
    out.generate(kT0 + 0.2);
    EXPECT_EQ(scheduledClockTimes().size(), 24u + 63u);
    EXPECT_EQ(out.pendingCount(), 63u * 23u);
    EXPECT_EQ(out.onBeat(NowClock(kT0), "long", 3600.0), MidiClockOut::BeatResult::Queued);
    EXPECT_EQ(out.onBeat(NowClock(kT0), "long", 3600.0), MidiClockOut::BeatResult::Refused);

    // After a flush the places are free at once, before the next block drops what was flushed.
    out.flush();
    EXPECT_EQ(out.onBeat(NowClock(kT0), "after", 3600.0), MidiClockOut::BeatResult::Queued);
    EXPECT_EQ(out.pendingCount(), 24u);
}

TEST(MidiClockOut, AClockFlushDropsTheTicksScheduledAndThoseStillWaitingButNotLaterBeats) {
    Fresh fresh;
    MidiClockOut& out = *get_midi_clock_out();
    out.onBeat(NowClock(kT0), "A", 0.5);
    out.generate(kT0 + 0.1);  // ticks 0..5 (at most 110 ms) are handed over
    ASSERT_EQ(scheduledClockTimes().size(), 6u);

    // Another family leaves the clock's ticks alone.
    const osc_test::Bytes other = osc_test::message("/sched/flush", {"synth"});
    EXPECT_EQ(al_sched_flush(other.data(), other.size()), 0);
    EXPECT_EQ(scheduledClockTimes().size(), 6u);

    const osc_test::Bytes flush = osc_test::message("/sched/flush", {"clock"});
    EXPECT_EQ(al_sched_flush(flush.data(), flush.size()), 6);
    EXPECT_TRUE(scheduledClockTimes().empty());
    out.onBeat(NowClock(kT0 + 0.2), "B", 0.5);  // sent after the flush: it plays
    out.generate(kT0 + 10.0);
    const auto times = scheduledClockTimes();
    ASSERT_EQ(times.size(), 24u) << "beat B's ticks only";
    EXPECT_EQ(times.front(), EngineScheduler::ntpFromSeconds(kT0 + 0.2));
    EXPECT_EQ(out.pendingCount(), 0u);
}

TEST(MidiClockOut, ResetDropsEveryPendingTick) {
    Fresh fresh;
    MidiClockOut& out = *get_midi_clock_out();
    out.onBeat(NowClock(kT0), "A", 0.5);
    out.generate(kT0);
    out.reset();
    EXPECT_EQ(out.pendingCount(), 0u);
    out.generate(kT0 + 10.0);
    EXPECT_EQ(scheduledClockTimes().size(), 1u) << "only the tick handed over before the reset";
}

TEST(MidiClockOut, TheTickPacketNamesThePortAndLongNamesAreRefused) {
    const auto packet = MidiClockOut::encodeClockTick("IAC Bus 1");
    const auto read = osc_test::read(reinterpret_cast<const char*>(packet.data()), packet.size());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read.message(), (osc_test::Message{"/midi/clock/tick", {"IAC Bus 1"}}));
    EXPECT_FALSE(MidiClockOut::encodeClockTick(std::string(103, 'p')).empty());
    EXPECT_TRUE(MidiClockOut::encodeClockTick(std::string(104, 'p')).empty());

    Fresh fresh;
    EXPECT_EQ(get_midi_clock_out()->onBeat(NowClock(kT0), std::string(200, 'p'), 0.5),
              MidiClockOut::BeatResult::Ignored);
    EXPECT_EQ(get_midi_clock_out()->pendingCount(), 0u);
}
