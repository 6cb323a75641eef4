// MIDI clock timelines against a fake Link clock: the interval estimator (steady clock, glitches,
// a real jump, early pulses), claiming and the slot limit, staleness and the primary, revival,
// transport and the timeline queries.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "native/clock/MidiTimelines.h"

namespace {

class FakeHost : public MidiTimelines::Host {
public:
    int64_t now = 1'000'000'000;
    int64_t linkClockMicros() const override { return now; }
    double getBpm() const override { return 133.0; }
    bool isPlaying() const override { return true; }
    int64_t timeForIsPlayingMicros() const override { return 42; }
    double beatAtLinkTime(int64_t t, double) const override { return static_cast<double>(t) / 1e6 + 0.5; }
    int64_t timeAtBeatLinkMicros(double beat, double) const override { return static_cast<int64_t>(beat * 7); }
};

struct Rig {
    FakeHost host;
    MidiTimelines timelines{host};
    int changes = 0;
    Rig() { timelines.setTimelinesChangedCallback([this] { ++changes; }); }

    // Pulses whose host timestamps are `interval` apart; the Link clock moves with them.
    void pulses(int slot, int count, double interval, uint64_t& hostMicros) {
        for (int i = 0; i < count; ++i) {
            hostMicros += static_cast<uint64_t>(interval);
            host.now += static_cast<int64_t>(interval);
            timelines.midiTimelinePulse(slot, hostMicros);
        }
    }
};

constexpr double k120 = 20833.333333;  // µs per pulse at 120 bpm

}  // namespace

TEST(MidiTimelines, TheEstimatorFollows120BpmThroughAGlitchAndAJump) {
    struct Case {
        const char* name;
        double odd;       // µs between the pulses after warm-up at 120 bpm
        int oddPulses;
        int steadyAfter;  // pulses at 120 bpm after them
        double expectBpm;
    };
    const Case cases[] = {
        {"one late pulse is ignored", 30000.0, 1, 1, 120.0},
        {"two in a row are ignored", 30000.0, 2, 1, 120.0},
        {"an early pulse is ignored", 15000.0, 1, 1, 120.0},
        // The third outlier in one direction restarts the window with it alone, then one steady
        // pulse (an outlier against a one-entry window is not tested) joins it: mean of 30000 and
        // 20833.3 µs.
        {"three in a row are a new tempo", 30000.0, 3, 1, 60e6 / (24.0 * (30000.0 + k120) / 2.0)},
        // A real change of tempo: after three pulses the estimate restarts from the new interval
        // and holds it, up or down.
        {"a jump to 90 bpm", 60e6 / (24.0 * 90.0), 60, 0, 90.0},
        {"a jump to 150 bpm", 60e6 / (24.0 * 150.0), 60, 0, 150.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const int slot = rig.timelines.claimMidiTimeline("IAC", nullptr);
        ASSERT_EQ(slot, 1);
        uint64_t host = 5'000'000;
        rig.pulses(slot, 1, 0, host);  // the first pulse only anchors
        EXPECT_NEAR(rig.timelines.timelineBpm(slot), 60.0, 1e-9);
        rig.pulses(slot, 1, k120, host);
        // One accepted interval: bpm = 60e6 / (24 * 20833.33...) to the truncation of the host
        // timestamps to whole µs (0.33 µs of 20833 µs: 2e-3 bpm).
        EXPECT_NEAR(rig.timelines.timelineBpm(slot), 120.0, 0.003);
        rig.pulses(slot, 30, k120, host);
        const int changesBefore = rig.changes;
        rig.pulses(slot, c.oddPulses, c.odd, host);
        rig.pulses(slot, c.steadyAfter, k120, host);
        // Intervals truncated to whole µs: within 0.05 bpm.
        EXPECT_NEAR(rig.timelines.timelineBpm(slot), c.expectBpm, 0.05);
        // Subscribers hear of a tempo that moved by a beat per minute or more, and only then.
        EXPECT_EQ(rig.changes > changesBefore, std::fabs(c.expectBpm - 120.0) >= 1.0);
        // The beat keeps counting one per 24 pulses whatever the estimate.
        const int counted = 31 + c.oddPulses + c.steadyAfter;
        EXPECT_NEAR(rig.timelines.timelineBeatAtLinkTime(slot, rig.host.now, 4.0), counted / 24.0, 1e-9);
    }
}

TEST(MidiTimelines, BeatAdvancesOnePerTwentyFourPulsesAndEarlyPulsesCountWithoutTempo) {
    Rig rig;
    const int slot = rig.timelines.claimMidiTimeline("A", "Clock A");
    uint64_t host = 1'000'000;
    rig.timelines.setMidiTimelineTransport(slot, 0, 0.0);  // start: beat 0 at the first pulse
    rig.pulses(slot, 1, 0, host);
    rig.pulses(slot, 48, 20833.0, host);
    // Exactly two beats counted; the formula's extrapolation term is 0 at the last pulse.
    EXPECT_NEAR(rig.timelines.timelineBeatAtLinkTime(slot, rig.host.now, 4.0), 2.0, 1e-9);
    const double bpm = rig.timelines.timelineBpm(slot);
    rig.pulses(slot, 1, 3000.0, host);  // under a quarter interval: counted, not fed
    EXPECT_EQ(rig.timelines.timelineBpm(slot), bpm);
    EXPECT_NEAR(rig.timelines.timelineBeatAtLinkTime(slot, rig.host.now, 4.0), 2.0 + 1.0 / 24.0, 1e-9);
    EXPECT_TRUE(rig.timelines.timelineIsPlaying(slot));
    EXPECT_TRUE(rig.timelines.timelineIsAnchored(slot));

    rig.timelines.setMidiTimelineTransport(slot, 2, 0.0);
    EXPECT_FALSE(rig.timelines.timelineIsPlaying(slot));
    rig.timelines.setMidiTimelineTransport(slot, 3, 16.0);  // song position
    EXPECT_NEAR(rig.timelines.timelineBeatAtLinkTime(slot, rig.host.now, 4.0), 16.0, 1e-9);
    EXPECT_FALSE(rig.timelines.timelineIsPlaying(slot));
}

TEST(MidiTimelines, ClaimsHoldEightSlotsAndStaleSlotsAreReplacedOldestFirst) {
    Rig rig;
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(rig.timelines.claimMidiTimeline(("port" + std::to_string(i)).c_str(), nullptr), i);
    }
    EXPECT_EQ(rig.timelines.claimMidiTimeline("port9", nullptr), -1);  // all eight live
    EXPECT_EQ(rig.timelines.claimMidiTimeline("port3", nullptr), 3);    // same port: same slot
    EXPECT_EQ(rig.timelines.claimMidiTimeline("", nullptr), -1);
    EXPECT_EQ(rig.timelines.claimMidiTimeline(nullptr, nullptr), -1);

    // Slots 5 and 2 go stale at different times; the ninth port takes the older one.
    rig.host.now += 1'000'000;
    for (int i : {1, 3, 4, 6, 7, 8, 2}) rig.timelines.setMidiTimelineTempo(i, 100.0);
    rig.host.now += 1'000'000;
    rig.timelines.tickMidiStaleness();  // slot 5 idle 2 s: stale
    rig.host.now += 1'000'000;
    for (int i : {1, 3, 4, 6, 7, 8}) rig.timelines.setMidiTimelineTempo(i, 100.0);
    rig.host.now += 1'000'000;
    rig.timelines.tickMidiStaleness();  // slot 2 idle 2 s: stale
    EXPECT_EQ(rig.timelines.claimMidiTimeline("port9", "Nine"), 5);
    const auto rows = rig.timelines.listTimelines();
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0].name, "link");
    EXPECT_EQ(rows[0].bpm, 133.0);
    EXPECT_EQ(rows[5].name, "midi:port9");
    EXPECT_EQ(rows[5].displayName, "Nine");
    EXPECT_TRUE(rows[2].stale);  // slot 2
    EXPECT_FALSE(rows[2].live);
}

TEST(MidiTimelines, StalenessMovesThePrimaryAndRevivalContinuesTheBeat) {
    Rig rig;
    EXPECT_EQ(rig.timelines.resolveTimeline("midi"), -1);
    EXPECT_EQ(rig.timelines.resolveTimeline(""), 0);
    EXPECT_EQ(rig.timelines.resolveTimeline(nullptr), 0);
    EXPECT_EQ(rig.timelines.resolveTimeline("link"), 0);
    EXPECT_EQ(rig.timelines.resolveTimeline("midi:none"), -1);
    EXPECT_EQ(rig.timelines.resolveTimeline("other"), -1);

    const int a = rig.timelines.claimMidiTimeline("A", nullptr);
    rig.host.now += 100'000;
    const int b = rig.timelines.claimMidiTimeline("B", nullptr);
    EXPECT_EQ(rig.timelines.resolveTimeline("midi"), a);
    EXPECT_EQ(rig.timelines.resolveTimeline("midi:B"), b);
    rig.timelines.setMidiTimelineTempo(a, 120.0);

    rig.host.now += 1'450'000;  // A: 1.45 s idle, B: 1.45 s idle: not yet
    rig.timelines.tickMidiStaleness();
    rig.timelines.setMidiTimelineTempo(b, 90.0);
    const int before = rig.changes;
    rig.host.now += 100'000;  // A: 1.55 s idle
    rig.timelines.tickMidiStaleness();
    EXPECT_EQ(rig.changes, before + 1);  // one call for the change
    EXPECT_EQ(rig.timelines.resolveTimeline("midi"), b);

    // A's beat went on at 120 bpm from its anchor; claiming its port revives it from there.
    const double beatBefore = rig.timelines.timelineBeatAtLinkTime(a, rig.host.now, 4.0);
    EXPECT_EQ(rig.timelines.resolveOrClaimTimeline("midi:A"), a);
    EXPECT_NEAR(rig.timelines.timelineBeatAtLinkTime(a, rig.host.now, 4.0), beatBefore, 1e-9);
    EXPECT_EQ(rig.timelines.resolveTimeline("midi"), a);
    EXPECT_NEAR(rig.timelines.timelineBpm(a), 120.0, 1e-9);
}

TEST(MidiTimelines, SlotZeroAnswersFromTheHostAndUnknownSlotsAsEmpty) {
    Rig rig;
    EXPECT_EQ(rig.timelines.timelineBpm(0), 133.0);
    EXPECT_TRUE(rig.timelines.timelineIsPlaying(0));
    EXPECT_TRUE(rig.timelines.timelineIsAnchored(0));
    EXPECT_EQ(rig.timelines.timelineTimeForIsPlayingMicros(0), 42);
    EXPECT_EQ(rig.timelines.timelineBeatAtLinkTime(0, 2'000'000, 4.0), 2.5);
    EXPECT_EQ(rig.timelines.timelinePhaseAtLinkTime(0, 7'000'000, 4.0), 3.5);
    EXPECT_EQ(rig.timelines.timelineTimeAtBeatLinkMicros(0, 3.0, 4.0), 21);
    for (int slot : {-1, 1, 8, 9}) {
        EXPECT_EQ(rig.timelines.timelineBpm(slot), 60.0);
        EXPECT_FALSE(rig.timelines.timelineIsPlaying(slot));
        EXPECT_FALSE(rig.timelines.timelineIsAnchored(slot));
        EXPECT_EQ(rig.timelines.timelineBeatAtLinkTime(slot, 3'000'000, 4.0), 3.0);
        EXPECT_EQ(rig.timelines.timelineTimeAtBeatLinkMicros(slot, 2.0, 4.0), 2'000'000);
    }
    // Tempo set to nonsense is held to 1 bpm, not turned into a NaN interval.
    const int slot = rig.timelines.claimMidiTimeline("X", nullptr);
    rig.timelines.setMidiTimelineTempo(slot, std::nan(""));
    EXPECT_EQ(rig.timelines.timelineBpm(slot), 1.0);
}
