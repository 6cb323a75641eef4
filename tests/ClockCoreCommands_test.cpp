// The core "/clock/" commands against a fake clock: addresses and their timeline segments, the
// argument types, the request id, reply sizes, and what the Link table is left.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClockCoreCommands.h"
#include "tests/support/MalformedOsc.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

// Getters give fixed values that differ from one another, so a reply shows which method and which
// slot it came from. Setters and claims write a line into calls, while plain lookups leave no
// trace; an empty calls therefore proves that a command changed nothing. Slot 0 is Link, 2 the
// MIDI timeline that already exists and 4 one that was claimed.
class FakeClock : public ClockOperations {
public:
    // Differs from wallNow so that the two cannot be confused: the transport setter is expected to
    // pass on 200, not 100.
    double now() const override { return 100.0; }
    double wallNow() const override { return 200.0; }
    // 5 s of NTP time, which the conversions below turn into 4 s of Link time.
    int64_t ntpNowMicros() const override { return 5'000'000; }
    // Link time is NTP time minus one second.
    int64_t linkMicrosToNtpMicros(int64_t l) const override { return l + 1'000'000; }
    // Exact inverse of linkMicrosToNtpMicros, so a time converted both ways comes back unchanged.
    // A handler that forgot a conversion would be off by a whole second.
    int64_t ntpMicrosToLinkMicros(int64_t n) const override { return n - 1'000'000; }
    // std::to_string prints six decimals, hence "setBpm 100.000000" in the expected calls.
    void setBpm(double b) override { calls.push_back("setBpm " + std::to_string(b)); }
    void setIsPlaying(bool p, double t) override {
        calls.push_back("setIsPlaying " + std::to_string(p) + " " + std::to_string(t));
    }
    void setStartStopSyncEnabled(bool on) override { calls.push_back("sync " + std::to_string(on)); }
    bool isStartStopSyncEnabled() const override { return true; }
    bool isLinkEnabled() const override { return false; }
    size_t numPeers() const override { return 3; }
    bool linkAudioAvailable() const override { return false; }
    // Lookup only: it records nothing and claims nothing. A missing or empty segment means Link,
    // as in "/clock/tempo/get", and an unknown name gives -1.
    int resolveTimeline(const char* seg) const override {
        if (seg == nullptr || seg[0] == '\0' || std::strcmp(seg, "link") == 0) return 0;
        if (std::strcmp(seg, "midi") == 0) return 2;
        if (std::strcmp(seg, "midi:IAC Bus 1") == 0) return 2;
        return -1;
    }
    // Any "midi:" name gives slot 4, even one that resolveTimeline finds at 2, so a test can tell
    // a claim from a lookup. The segment is appended to a string and must not be null here.
    int resolveOrClaimTimeline(const char* seg) override {
        calls.push_back(std::string("claim ") + seg);
        return std::strncmp(seg, "midi:", 5) == 0 ? 4 : resolveTimeline(seg);
    }
    void setMidiTimelineTempo(int slot, double b) override {
        calls.push_back("midiTempo " + std::to_string(slot) + " " + std::to_string(b));
    }
    // The time argument is left out of the record, so these tests do not pin it down.
    void setMidiTimelineTransport(int slot, int type, double) override {
        calls.push_back("midiTransport " + std::to_string(slot) + " " + std::to_string(type));
    }
    // Slots other than 0 and 2 give 60, the -1 of an unknown name among them;
    // "/clock/midi:Nothing/tempo/get" expects that value.
    double timelineBpm(int slot) const override { return slot == 0 ? 120.0 : slot == 2 ? 90.0 : 60.0; }
    bool timelineIsPlaying(int slot) const override { return slot == 0; }
    bool timelineIsAnchored(int slot) const override { return slot != 2; }
    // Slot 0 gives a small nonzero time because 0 is a special case: it is expected in the reply
    // as 0, not shifted by the second between Link and NTP time.
    int64_t timelineTimeForIsPlayingMicros(int slot) const override { return slot == 0 ? 7 : 0; }
    // Slot, time and quantum each leave their own mark in the sum. Slot 0 at 2 s with quantum 4
    // gives 0 + 2 + 0.04 = 2.04.
    double timelineBeatAtLinkTime(int slot, int64_t t, double q) const override {
        return slot * 1000.0 + static_cast<double>(t) / 1e6 + q / 100.0;
    }
    // A constant that only phase_at_time is expected to return. The beat_phase commands expect
    // other phases, 0.0 and 0.04, so theirs have to be derived from the beat.
    double timelinePhaseAtLinkTime(int, int64_t, double) const override { return 0.25; }
    // Beat 2.5 with quantum 4 on slot 0 gives 2500000 + 0 + 4 = 2500004 of Link time, which is
    // 3500004 in the reply.
    int64_t timelineTimeAtBeatLinkMicros(int slot, double beat, double q) const override {
        return static_cast<int64_t>(beat * 1e6) + slot + static_cast<int64_t>(q);
    }
    std::vector<TimelineInfo> listTimelines() const override { return rows; }

    std::vector<std::string> calls;
    // Public so that a test can add rows until the list outgrows a reply.
    std::vector<TimelineInfo> rows{{"link", "link", 120.0, true, false, false}};
};

// Three results can be told apart: not handled, handled with replies, and handled in silence.
struct Outcome {
    bool handled = false;
    std::vector<osc_test::Message> replies;
};

// The packet is handed over in a heap block of exactly its size, so that a sanitizer catches a
// read past its end.
Outcome run(FakeClock& clock, const osc_test::Bytes& packet) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size()]);
    std::memcpy(exact.get(), packet.data(), packet.size());
    Outcome o;
    // Captures o by reference, so it may only be called while the handler below is running.
    const ClockReplyFn reply = [&](const uint8_t* data, uint32_t size) {
        const auto r = osc_test::read(reinterpret_cast<const char*>(data), size);
        // In a lambda ASSERT returns from the lambda alone. A reply that cannot be decoded is then
        // not stored, and the caller's check on the number of replies fails as well.
        ASSERT_TRUE(r.ok()) << r.error;
        o.replies.push_back(*r.message());
    };
    o.handled = handleClockCoreOsc(clock, exact.get(), static_cast<uint32_t>(packet.size()), reply);
    return o;
}

using osc_test::Arg;

}  // namespace

// A request id is an int at the very end of the arguments, and it comes back as the last argument
// of the reply. In {"x", 9} the string is ignored and 9 is echoed.
TEST(ClockCoreCommands, QueriesAnswerAtTheirTimelineAddressesWithTheRequestId) {
    struct Case {
        osc_test::Bytes packet;
        osc_test::Message expected;
    };
    // The segment holds spaces and a colon, and the reply address has to repeat it unaltered.
    const std::string midi = "/clock/midi:IAC Bus 1";
    // Replies go to the address that was asked, with or without "link" in it. Capabilities are the
    // exception: asked under "/clock/link/", they answer at "/clock/capabilities.reply". With
    // quantum -2 the beat is 0 - 0.02 and the expected phase is 0.0, as there is no cycle to
    // measure it in.
    const Case cases[] = {
        {osc_test::message("/clock/tempo/get"), {"/clock/tempo.reply", {120.0}}},
        {osc_test::message("/clock/link/tempo/get"), {"/clock/link/tempo.reply", {120.0}}},
        {osc_test::message(midi + "/tempo/get"), {midi + "/tempo.reply", {90.0}}},
        {osc_test::message("/clock/midi:Nothing/tempo/get"), {"/clock/midi:Nothing/tempo.reply", {60.0}}},
        {osc_test::message("/clock/tempo/get", {7}), {"/clock/tempo.reply", {120.0, 7}}},
        // Older clients leave out the empty type-tag string of a query without arguments.
        {osc_test::untypedMessage("/clock/enabled/get"), {"/clock/enabled.reply", {0}}},
        {osc_test::message("/clock/midi/transport/get"), {"/clock/midi/transport.reply", {0, 0}}},
        {osc_test::message("/clock/transport/get", {"x", 9}), {"/clock/transport.reply", {1, 1, 9}}},
        // Link time 7 µs is NTP time 1 000 007 µs; a timeline without a change answers 0.
        {osc_test::message("/clock/transport/time/get"), {"/clock/transport/time.reply", {int64_t{1'000'007}}}},
        {osc_test::message("/clock/midi/transport/time/get"), {"/clock/midi/transport/time.reply", {int64_t{0}}}},
        // NTP 3 s is Link 2 s: beat = 2 + quantum / 100 on the fake timeline.
        {osc_test::message("/clock/rpc/beat_at_time", {int64_t{3'000'000}, 4.0f}),
         {"/clock/rpc/beat_at_time.reply", {2.0 + 4.0 / 100.0}}},
        {osc_test::message("/clock/rpc/phase_at_time", {int64_t{3'000'000}, 4.0f, 5}),
         {"/clock/rpc/phase_at_time.reply", {0.25, 5}}},
        // h 2 500 000 millionths is beat 2.5; f beat as it is.
        {osc_test::message("/clock/rpc/time_at_beat", {int64_t{2'500'000}, 4.0f}),
         {"/clock/rpc/time_at_beat.reply", {int64_t{2'500'000 + 4 + 1'000'000}}}},
        {osc_test::message("/clock/link/rpc/time_at_beat", {1.5f, 0.0f}),
         {"/clock/link/rpc/time_at_beat.reply", {int64_t{2'500'000}}}},
        {osc_test::message("/clock/rpc/beat_phase_at_time", {int64_t{1'000'000}, -2.0f}),
         {"/clock/rpc/beat_phase_at_time.reply", {-2.0 / 100.0, 0.0}}},
        // Now 5 s NTP is Link 4 s: beat 4.04, phase fmod(4.04, 4).
        {osc_test::message("/clock/rpc/beat_phase_now", {4.0f}),
         {"/clock/rpc/beat_phase_now.reply", {int64_t{5'000'000}, 4.0 + 4.0 / 100.0, std::fmod(4.0 + 4.0 / 100.0, 4.0)}}},
        {osc_test::message("/clock/timelines/get"), {"/clock/timelines.reply", {"link", "link", 120.0f, 1, 0, 0}}},
        {osc_test::message("/clock/start_stop_sync/get"), {"/clock/start_stop_sync.reply", {1}}},
        {osc_test::message("/clock/enabled/get"), {"/clock/enabled.reply", {0}}},
        {osc_test::message("/clock/time/now/get"), {"/clock/time/now.reply", {int64_t{5'000'000}}}},
        {osc_test::message("/clock/peers/count/get", {2}), {"/clock/peers/count.reply", {3, 2}}},
        {osc_test::message("/clock/link/capabilities/get"),
         {"/clock/capabilities.reply", {"link", 1, "link_audio", 0, "midi", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.address);
        // A new clock for each case, so that calls speaks for this packet alone.
        FakeClock clock;
        const Outcome o = run(clock, c.packet);
        EXPECT_TRUE(o.handled);
        ASSERT_EQ(o.replies.size(), 1u);
        EXPECT_EQ(o.replies[0], c.expected);
        // Holds for MIDI addresses too: asking about a port must not claim a timeline for it.
        EXPECT_TRUE(clock.calls.empty());
    }
}

// A setter answers nothing when it succeeds. On a MIDI address it first claims the timeline and
// then acts on the slot it was given, so the order of the lines in calls matters.
TEST(ClockCoreCommands, SettersActOnTheAddressedTimelineAndTakeANumberOfAnyType) {
    struct Case {
        osc_test::Bytes packet;
        std::vector<std::string> calls;
    };
    // Link's transport is set at 200, the fake wallNow. For a MIDI timeline the argument 0 is
    // passed on as type 2 and 5 as type 0. A tempo/set without arguments is taken but sets
    // nothing.
    const Case cases[] = {
        {osc_test::message("/clock/tempo/set", {100.0f}), {"setBpm 100.000000"}},
        {osc_test::message("/clock/link/tempo/set", {100.0f}), {"setBpm 100.000000"}},
        // Pd and Max send floats, many libraries ints or doubles: each is the same tempo.
        {osc_test::message("/clock/tempo/set", {120}), {"setBpm 120.000000"}},
        {osc_test::message("/clock/tempo/set", {120.5}), {"setBpm 120.500000"}},
        {osc_test::message("/clock/tempo/set", {int64_t{90}}), {"setBpm 90.000000"}},
        {osc_test::message("/clock/tempo/set"), {}},
        {osc_test::message("/clock/midi:IAC Bus 2/tempo/set", {100.0f}),
         {"claim midi:IAC Bus 2", "midiTempo 4 100.000000"}},
        {osc_test::message("/clock/transport/set", {1}), {"setIsPlaying 1 200.000000"}},
        {osc_test::message("/clock/transport/set", {1.0f}), {"setIsPlaying 1 200.000000"}},
        {osc_test::message("/clock/transport/set", {0.0}), {"setIsPlaying 0 200.000000"}},
        {osc_test::message("/clock/midi:A1/transport/set", {0}), {"claim midi:A1", "midiTransport 4 2"}},
        {osc_test::message("/clock/midi:A1/transport/set", {5}), {"claim midi:A1", "midiTransport 4 0"}},
        {osc_test::message("/clock/start_stop_sync/set", {1}), {"sync 1"}},
        {osc_test::message("/clock/start_stop_sync/set", {0.0f}), {"sync 0"}},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        const Outcome o = run(clock, c.packet);
        EXPECT_TRUE(o.handled);
        EXPECT_TRUE(o.replies.empty());
        EXPECT_EQ(clock.calls, c.calls);
        // A caller with nowhere to send replies still gets its settings made.
        FakeClock quiet;
        EXPECT_TRUE(handleClockCoreOsc(quiet, reinterpret_cast<const uint8_t*>(c.packet.data()),
                                       static_cast<uint32_t>(c.packet.size()), ClockReplyFn{}));
        // Compared on a second clock, because on the first one the calls would be there twice.
        EXPECT_EQ(quiet.calls, c.calls);
    }
}

TEST(ClockCoreCommands, TimesBeatsAndQuantaTakeANumberOfAnyType) {
    // The same question in four spellings gets the same answer.
    const osc_test::Bytes asked[] = {
        osc_test::message("/clock/rpc/beat_at_time", {int64_t{3'000'000}, 4.0f}),
        osc_test::message("/clock/rpc/beat_at_time", {int64_t{3'000'000}, 4.0}),
        osc_test::message("/clock/rpc/beat_at_time", {3'000'000.0, int64_t{4}}),
        osc_test::message("/clock/rpc/beat_at_time", {3'000'000, 4.0f}),
    };
    // The first spelling provides the answer that all four are measured against. Its value is
    // 2.04, from 2 s of Link time and quantum 4.
    FakeClock reference;
    const Outcome expected = run(reference, asked[0]);
    ASSERT_EQ(expected.replies.size(), 1u);
    for (const osc_test::Bytes& packet : asked) {
        FakeClock clock;
        const Outcome o = run(clock, packet);
        ASSERT_EQ(o.replies.size(), 1u);
        EXPECT_EQ(o.replies[0], expected.replies[0]);
    }
    // A beat is a number of beats, except an 'h', which counts millionths of one.
    for (const Arg& beat : {Arg{2.5f}, Arg{2.5}, Arg{int64_t{2'500'000}}}) {
        // All three spellings mean beat 2.5, which is 2500000 in Link time and 3500000 after the
        // conversion to NTP. The scaling by a million belongs to the beat only: above, an int64
        // quantum of 4 counts as 4.
        FakeClock clock;
        const Outcome o = run(clock, osc_test::message("/clock/link/rpc/time_at_beat", {beat, 0.0f}));
        ASSERT_EQ(o.replies.size(), 1u);
        EXPECT_EQ(o.replies[0], (osc_test::Message{"/clock/link/rpc/time_at_beat.reply", {int64_t{3'500'000}}}));
    }
}

// The refusal goes to "/fail" with the address asked, the position of the argument counted from 1
// and the type found. Digits in a string are not converted, and true does not count as 1.
TEST(ClockCoreCommands, AnArgumentThatIsNoNumberWhereANumberBelongsIsRefusedAndChangesNothing) {
    struct Case {
        osc_test::Bytes packet;
        osc_test::Message expected;
    };
    const Case cases[] = {
        {osc_test::message("/clock/tempo/set", {"140"}),
         {"/fail", {"/clock/tempo/set", "argument 1 is a string, not a number"}}},
        {osc_test::message("/clock/midi:A1/tempo/set", {true}),
         {"/fail", {"/clock/midi:A1/tempo/set", "argument 1 is true, not a number"}}},
        {osc_test::message("/clock/transport/set", {"on"}),
         {"/fail", {"/clock/transport/set", "argument 1 is a string, not a number"}}},
        {osc_test::message("/clock/start_stop_sync/set", {osc_test::Blob{{1, 2}}}),
         {"/fail", {"/clock/start_stop_sync/set", "argument 1 is a blob, not a number"}}},
        // A query refused keeps its request id, as its reply would.
        {osc_test::message("/clock/rpc/beat_at_time", {int64_t{3'000'000}, "4", 9}),
         {"/fail", {"/clock/rpc/beat_at_time", "argument 2 is a string, not a number", 9}}},
        {osc_test::message("/clock/rpc/beat_phase_now", {"4"}),
         {"/fail", {"/clock/rpc/beat_phase_now", "argument 1 is a string, not a number"}}},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        const Outcome o = run(clock, c.packet);
        EXPECT_TRUE(o.handled);
        // Stops here if there is no reply, since the next line reads the first one.
        ASSERT_EQ(o.replies.size(), 1u) << c.expected.args[0];
        EXPECT_EQ(o.replies[0], c.expected);
        // The arguments therefore have to be checked before resolveOrClaimTimeline is called, as a
        // claim would show up here.
        EXPECT_TRUE(clock.calls.empty()) << "no MIDI timeline is claimed for it either";
    }
}

// Unlike an argument of the wrong type, a NaN or infinity has a numeric type and gets no "/fail".
// The packet counts as handled, and nothing is answered or set.
TEST(ClockCoreCommands, ATempoBeatOrQuantumThatIsNotFiniteIsUnusableAndDoesNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int64_t t = 3'000'000;
    for (const float bad : {nan, inf, -inf}) {
        // Each argument that takes a tempo, beat or quantum gets the bad value in turn, while the
        // others stay valid, so that one check cannot cover for another. The request id 5 in one
        // of them does not bring a reply either.
        const osc_test::Bytes packets[] = {
            // A tempo would be held at 20 or 999 bpm, or (on a MIDI timeline) make its pulse 0 µs.
            osc_test::message("/clock/tempo/set", {bad}),
            osc_test::message("/clock/midi:IAC Bus 2/tempo/set", {bad}),
            // A phase or a time computed from these is no number a client could use.
            osc_test::message("/clock/rpc/beat_at_time", {t, bad}),
            osc_test::message("/clock/rpc/phase_at_time", {t, bad, 5}),
            osc_test::message("/clock/rpc/beat_phase_at_time", {t, bad}),
            osc_test::message("/clock/rpc/beat_phase_now", {bad}),
            osc_test::message("/clock/midi/rpc/beat_phase_now", {bad}),
            osc_test::message("/clock/rpc/time_at_beat", {bad, 4.0f}),
            osc_test::message("/clock/rpc/time_at_beat", {2.0f, bad}),
            osc_test::message("/clock/rpc/time_at_beat", {int64_t{2'000'000}, bad}),
        };
        for (const osc_test::Bytes& packet : packets) {
            FakeClock clock;
            const Outcome o = run(clock, packet);
            EXPECT_TRUE(o.handled) << "taken, so that no /clock/unsupported follows";
            EXPECT_TRUE(o.replies.empty());
            // As with wrong types, the check has to come before the claim.
            EXPECT_TRUE(clock.calls.empty()) << "no MIDI timeline is claimed for it either";
        }
    }
    // The largest finite values still count: the clock holds a tempo to its range.
    FakeClock clock;
    run(clock, osc_test::message("/clock/tempo/set", {std::numeric_limits<float>::max()}));
    // Only the number of calls is checked, because FakeClock records the tempo without limiting
    // it.
    EXPECT_EQ(clock.calls.size(), 1u);
}

// Not handled means that the caller may offer the packet elsewhere, so the handler must not have
// replied by then; otherwise a client could get two answers.
TEST(ClockCoreCommands, AddressesOutsideTheTableAreLeftToTheLinkTable) {
    // "midi:" is 5 characters and the name 59, which makes 64, one more than a segment may have.
    const std::string longPort = "/clock/midi:" + std::string(59, 'p') + "/tempo/get";  // 64-char segment
    for (const osc_test::Bytes& packet :
         {osc_test::message("/clock/foo"), osc_test::message("/clock/visibility", {1}),
          osc_test::message(longPort), osc_test::message("/clock/midi:/tempo/get"),
          osc_test::message("/foo/tempo/get")}) {
        FakeClock clock;
        const Outcome o = run(clock, packet);
        EXPECT_FALSE(o.handled);
        EXPECT_TRUE(o.replies.empty());
    }
    // Exactly 63 characters is still a segment.
    FakeClock clock;
    // 5 + 58 = 63 characters. The port is unknown to the fake clock, but a query is still answered
    // at its own address.
    const std::string port = "midi:" + std::string(58, 'q');
    const Outcome o = run(clock, osc_test::message("/clock/" + port + "/tempo/get"));
    EXPECT_TRUE(o.handled);
    ASSERT_EQ(o.replies.size(), 1u);
    EXPECT_EQ(o.replies[0].address, "/clock/" + port + "/tempo.reply");
}

TEST(ClockCoreCommands, EveryTimelineReplyOfTheLongestSegmentGoesToItsWholeAddress) {
    // 63 bytes, the longest segment there is: "midi:" and a port name of 58 bytes, most of them
    // two-byte characters, so that a cut could also split one.
    std::string port = "k";
    while (port.size() < 58) port += "\xC3\xA9";
    // The loop adds 2 bytes at a time to the first one and passes 58, ending at 59. Cutting to 57
    // leaves "k" and 28 whole characters, and the "x" makes 58 without splitting any of them.
    port.resize(57);
    port += "x";
    const std::string timeline = "/clock/midi:" + port;
    // 7 bytes for "/clock/" and 63 for the segment. If the name were built one byte shorter, the
    // test would no longer reach the limit.
    ASSERT_EQ(timeline.size(), 7u + 63u);
    struct Case {
        osc_test::Bytes packet;
        std::string replyAddress;
    };
    // One case for each command that answers at a timeline address, since the suffixes differ in
    // length and "/rpc/beat_phase_at_time.reply" needs the most room.
    const Case cases[] = {
        {osc_test::message(timeline + "/tempo/get", {3}), timeline + "/tempo.reply"},
        {osc_test::message(timeline + "/transport/get", {3}), timeline + "/transport.reply"},
        {osc_test::message(timeline + "/transport/time/get", {3}), timeline + "/transport/time.reply"},
        {osc_test::message(timeline + "/rpc/beat_at_time", {int64_t{3'000'000}, 4.0f, 3}),
         timeline + "/rpc/beat_at_time.reply"},
        {osc_test::message(timeline + "/rpc/phase_at_time", {int64_t{3'000'000}, 4.0f, 3}),
         timeline + "/rpc/phase_at_time.reply"},
        {osc_test::message(timeline + "/rpc/time_at_beat", {1.5f, 4.0f, 3}), timeline + "/rpc/time_at_beat.reply"},
        {osc_test::message(timeline + "/rpc/beat_phase_at_time", {int64_t{3'000'000}, 4.0f, 3}),
         timeline + "/rpc/beat_phase_at_time.reply"},
        {osc_test::message(timeline + "/rpc/beat_phase_now", {4.0f, 3}), timeline + "/rpc/beat_phase_now.reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replyAddress);
        FakeClock clock;
        const Outcome o = run(clock, c.packet);
        EXPECT_TRUE(o.handled);
        ASSERT_EQ(o.replies.size(), 1u);
        EXPECT_EQ(o.replies[0].address, c.replyAddress);
        // back() on an empty list is undefined, so the test has to stop here if the reply has no
        // arguments.
        ASSERT_FALSE(o.replies[0].args.empty());
        // The id comes last, so finding it shows that the arguments before it did not push it out
        // of the reply.
        EXPECT_EQ(o.replies[0].args.back(), Arg(3)) << "the request id";
    }
}

// Taken silently means handled is true without a reply, so that the caller does not go on to treat
// the address as unknown.
TEST(ClockCoreCommands, BrokenPacketsAndOversizedListsAreTakenSilently) {
    FakeClock clock;
    osc_test::Bytes truncated = osc_test::message("/clock/tempo/get", {7});
    truncated.resize(truncated.size() - 4);  // the int the tags promise is missing
    Outcome o = run(clock, truncated);
    EXPECT_TRUE(o.handled);
    EXPECT_TRUE(o.replies.empty());

    // 2048 bytes do not hold 40 rows of long names: no reply at all.
    for (int i = 0; i < 40; ++i) {
        // The two names alone are 45 + 40 = 85 bytes, so 40 rows come to 3400 bytes before any
        // padding or numbers.
        clock.rows.push_back({"midi:" + std::string(40, 'x'), std::string(40, 'y'), 100.0, true, false, false});
    }
    o = run(clock, osc_test::message("/clock/timelines/get"));
    EXPECT_TRUE(o.handled);
    // A list cut short would look complete to a client, so it is all or nothing.
    EXPECT_TRUE(o.replies.empty());
}

TEST(ClockCoreCommands, MalformedPacketsAreTakenWithoutAReplyAndTheOnceFatalDatagramIsRead) {
    // Padding is padding, whatever its bytes hold: the datagram that once ended the server is a
    // well-formed "transport/get" (its last argument is an int64, so there is no request id).
    FakeClock clock;
    Outcome o = run(clock, osc_test::clockArrayTagsDatagram());
    EXPECT_TRUE(o.handled);
    ASSERT_EQ(o.replies.size(), 1u);
    EXPECT_EQ(o.replies[0], (osc_test::Message{"/clock/link/transport.reply", {1, 1}}));

    // A query, two different setters and a computed time, so that both the answering and the
    // changing commands meet every kind of damage.
    for (const char* address : {"/clock/link/transport/get", "/clock/tempo/set", "/clock/rpc/time_at_beat",
                                "/clock/midi:IAC Bus 1/transport/set"}) {
        for (const osc_test::Malformed& m : osc_test::malformedMessages(address)) {
            SCOPED_TRACE(std::string(address) + ": " + m.what);
            EXPECT_TRUE(run(clock, m.packet).replies.empty());
        }
    }
    // One clock takes all the packets, so this single check covers them all. The front() is safe
    // on an empty list because gtest evaluates the streamed message only after a failure.
    EXPECT_TRUE(clock.calls.empty()) << clock.calls.front();

    for (const osc_test::Malformed& m : osc_test::malformedMessages("/clock/xyz")) {
        SCOPED_TRACE(m.what);
        // Even the answer for unknown commands needs a readable packet, as it quotes the address
        // and looks for a request id.
        bool replied = false;
        replyClockUnsupported(reinterpret_cast<const uint8_t*>(m.packet.data()),
                              static_cast<uint32_t>(m.packet.size()),
                              [&](const uint8_t*, uint32_t) { replied = true; });
        EXPECT_FALSE(replied);
    }
}

TEST(ClockCoreCommands, UnsupportedAnswersWithTheAddressAndRequestId) {
    // Of the arguments only the trailing int comes back: {1.0f, 12} gives the address and 12, and
    // the float is dropped.
    for (const auto& [packet, expected] :
         std::vector<std::pair<osc_test::Bytes, osc_test::Message>>{
             {osc_test::message("/clock/xyz"), {"/clock/unsupported", {"/clock/xyz"}}},
             {osc_test::message("/clock/xyz", {1.0f, 12}), {"/clock/unsupported", {"/clock/xyz", 12}}}}) {
        std::vector<osc_test::Message> replies;
        replyClockUnsupported(reinterpret_cast<const uint8_t*>(packet.data()),
                              static_cast<uint32_t>(packet.size()),
                              [&](const uint8_t* d, uint32_t n) {
                                  replies.push_back(*osc_test::read(reinterpret_cast<const char*>(d), n).message());
                              });
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], expected);
    }
}
