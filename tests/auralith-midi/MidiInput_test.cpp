// Received MIDI through the fake system: notifications for every kind, clock and transport
// callbacks, clock sync, sysex joined across packets and bounded.
#include <gtest/gtest.h>

#include "auralith-midi/MidiSchema.h"
#include "tests/auralith-midi/BridgeRig.h"

namespace {

using midi_test::BridgeRig;
using osc_test::Arg;
using osc_test::Message;
using Bytes = std::vector<uint8_t>;

// A bridge with one source "Keys" (port "keys") opened.
struct OpenInput {
  // Members initialise in declaration order, and the set-up relies on it: the source must be in
  // the fake before the rig is built on it. `key` is the fake's handle, used for injecting, while
  // commands and notifications carry the port name "keys".
  std::shared_ptr<auralith_midi::device::FakeMidiBackend> fake =
      std::make_shared<auralith_midi::device::FakeMidiBackend>();
  std::string key = fake->addSource("Keys");
  BridgeRig rig{fake};

  OpenInput() {
    // The port has to be enabled before it delivers anything; the clear that follows keeps
    // whatever the command emitted out of the tests' counts.
    rig.command("/midi/in/enable", {"keys", 1});
    rig.clear();
  }
  std::vector<Message> notificationsFor(const Bytes& packet, uint64_t hostNanos = 5'000'000) {
    // Clearing first limits the result to what this one packet causes, so a test that needs
    // several packets counted together must call `inject` itself.
    rig.clear();
    fake->inject(key, packet, hostNanos);
    std::vector<Message> out;
    for (const auto& e : rig.emitted()) {
      // Kind 0 is a broadcast and kind 1 a reply to a command. The check is non-fatal, so a
      // message of the wrong kind is still returned and compared.
      EXPECT_EQ(e.kind, 0) << e.message;
      out.push_back(e.message);
    }
    return out;
  }
};

// An empty `expected` means the packet must broadcast nothing at all, not that its outcome is
// ignored.
struct InputCase {
  Bytes packet;
  std::vector<Message> expected;
};

class InputNotifications : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputNotifications, AreBroadcastWithThePortsName) {
  OpenInput in;
  EXPECT_EQ(in.notificationsFor(GetParam().packet), GetParam().expected);
}

// Channels are the status byte's low four bits plus one: 0x99 gives 10 and 0xAF gives 16. A
// note-on with velocity 0 is reported as a note-off. Pitch bend and song position join two 7-bit
// values, low one first: 0x00, 0x40 is 0 + 64 * 128 = 8192, and 0x10, 0x02 is 16 + 2 * 128 = 272.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, InputNotifications,
    ::testing::Values(
        InputCase{{0x80, 60, 64}, {{"/midi/in/note_off", {"keys", 1, 60, 64}}}},
        InputCase{{0x99, 38, 0}, {{"/midi/in/note_off", {"keys", 10, 38, 0}}}},
        InputCase{{0x90, 60, 100}, {{"/midi/in/note_on", {"keys", 1, 60, 100}}}},
        InputCase{{0xAF, 61, 30}, {{"/midi/in/poly_pressure", {"keys", 16, 61, 30}}}},
        InputCase{{0xB2, 7, 127}, {{"/midi/in/control_change", {"keys", 3, 7, 127}}}},
        InputCase{{0xC4, 12}, {{"/midi/in/program_change", {"keys", 5, 12}}}},
        InputCase{{0xD0, 90}, {{"/midi/in/channel_pressure", {"keys", 1, 90}}}},
        InputCase{{0xE0, 0x7F, 0x7F}, {{"/midi/in/pitch_bend", {"keys", 1, 16383}}}},
        InputCase{{0xE1, 0x00, 0x40}, {{"/midi/in/pitch_bend", {"keys", 2, 8192}}}},
        InputCase{{0xF0, 0x43, 0x10, 0xF7},
                  {{"/midi/in/sysex", {"keys", osc_test::Blob{{'\xF0', 0x43, 0x10, '\xF7'}}}}}},
        InputCase{{0xF1, 0x25}, {{"/midi/in/time_code", {"keys", 0x25}}}},
        InputCase{{0xF2, 0x10, 0x02}, {{"/midi/in/song_position", {"keys", 272}}}},
        InputCase{{0xF3, 4}, {{"/midi/in/song_select", {"keys", 4}}}},
        InputCase{{0xF6}, {{"/midi/in/tune_request", {"keys"}}}},
        InputCase{{0xFA}, {{"/midi/in/start", {"keys"}}}},
        InputCase{{0xFB}, {{"/midi/in/continue", {"keys"}}}},
        InputCase{{0xFC}, {{"/midi/in/stop", {"keys"}}}},
        InputCase{{0xFE}, {{"/midi/in/active_sensing", {"keys"}}}},
        InputCase{{0xFF}, {{"/midi/in/reset", {"keys"}}}},
        // Nothing for these: a lone data byte, a short note-on, undefined and stray statuses,
        // and the clock, which goes to its callback only.
        InputCase{{0x40}, {}}, InputCase{{0x90, 60}, {}}, InputCase{{0xF4}, {}},
        InputCase{{0xF5}, {}}, InputCase{{0xF7}, {}}, InputCase{{0xF9}, {}},
        InputCase{{0xFD}, {}}, InputCase{{0xF8}, {}}));

TEST(MidiInput, ClockPulsesGoToTheClockCallbackInHostMicroseconds) {
  OpenInput in;
  EXPECT_TRUE(in.notificationsFor({0xF8}, 7'654'321'987).empty());
  const auto clocks = in.rig.clocks();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(clocks.size(), 1u);
  EXPECT_EQ(clocks[0].port, "keys");
  EXPECT_EQ(clocks[0].displayName, "Keys");
  EXPECT_EQ(clocks[0].timestamp, 7'654'321u);  // nanoseconds / 1000, truncated
}

TEST(MidiInput, TransportEventsGoToTheCallbackAndAreStillBroadcast) {
  OpenInput in;
  // Four messages share one packet, so this also checks that each is handled separately and in
  // order.
  in.fake->inject(in.key, {0xFA, 0xFB, 0xFC, 0xF2, 0x10, 0x02});
  const auto transports = in.rig.transports();
  ASSERT_EQ(transports.size(), 4u);
  // Start carries position 0, while continue and stop carry -1 because they name no position. Song
  // position counts sixteenth notes and the callback gets quarter notes: 16 + 2 * 128 = 272, and
  // 272 / 4 = 68.
  const std::pair<int32_t, double> expected[] = {{0, 0.0}, {1, -1.0}, {2, -1.0}, {3, 68.0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(transports[i].type, expected[i].first) << i;
    EXPECT_EQ(transports[i].value, expected[i].second) << i;
    EXPECT_EQ(transports[i].port, "keys");
  }
  EXPECT_EQ(in.rig.emitted().size(), 4u);
}

TEST(MidiInput, ClockSyncOffSilencesClockAndTransportCallbacksOfThatPortOnly) {
  OpenInput in;
  in.rig.command("/midi/clock/sync", {"keys", 0});
  // Sync off affects the callbacks only: the start is still broadcast. The clock pulse is never
  // broadcast, so one message is expected from the two.
  const auto started = in.notificationsFor({0xF8, 0xFA});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].address, "/midi/in/start");
  EXPECT_TRUE(in.rig.clocks().empty());
  EXPECT_TRUE(in.rig.transports().empty());

  // "*" is a name like any other: it turns off no port.
  in.rig.command("/midi/clock/sync", {"keys", 1});
  in.rig.command("/midi/clock/sync", {"*", 0});
  // Only the callback matters here, so the returned list is ignored. A count of one shows the port
  // still has sync on after the "*" command.
  in.notificationsFor({0xF8});
  EXPECT_EQ(in.rig.clocks().size(), 1u);
}

TEST(MidiInput, SysexSplitAcrossPacketsArrivesAsOneNotification) {
  OpenInput in;
  in.rig.clear();
  in.fake->inject(in.key, {0xF0, 0x7E, 0x00});
  // On their own these data bytes would yield nothing; they count only because the sysex begun by
  // the packet before is still open.
  in.fake->inject(in.key, {0x06, 0x01});
  EXPECT_TRUE(in.rig.emitted().empty());
  in.fake->inject(in.key, {0xF7});
  const auto e = in.rig.emitted();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].message,
            (Message{"/midi/in/sysex", {"keys", osc_test::Blob{{'\xF0', 0x7E, 0x00, 0x06, 0x01, '\xF7'}}}}));
}

TEST(MidiInput, AnOverlongSysexIsDroppedAndTheLongestAllowedOneFitsTheNotification) {
  OpenInput in;
  in.rig.clear();
  Bytes longest{0xF0};
  // The resize counts the leading 0xF0, so with the closing 0xF7 the message is exactly
  // `kMaxSysexBytes` long, the largest size accepted.
  longest.resize(auralith_midi::device::kMaxSysexBytes - 1, 0x01);
  longest.push_back(0xF7);
  in.fake->inject(in.key, longest);
  Bytes tooLong = longest;
  // One more data byte after the 0xF0 makes the message a single byte too long, which tests the
  // bound from its other side.
  tooLong.insert(tooLong.begin() + 1, 0x02);
  in.fake->inject(in.key, tooLong);
  // A later note-on must still arrive, showing that dropping the overlong sysex does not leave the
  // input stuck inside it.
  in.fake->inject(in.key, {0x90, 1, 2});
  const auto e = in.rig.emitted();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].message.address, "/midi/in/sysex");
  EXPECT_EQ(e[0].message.args.at(1).as<osc_test::Blob>().bytes.size(), longest.size());
  // The emit limit must hold for the message with its address and port name, not just for the
  // sysex bytes.
  EXPECT_LE(e[0].length, auralith_midi::schema::kMaxEmitBytes);
  EXPECT_EQ(e[1].message.address, "/midi/in/note_on");
}

TEST(MidiInput, AClosedInputDeliversNothing) {
  OpenInput in;
  // Any broadcast caused by closing the port is cleared by `notificationsFor` before it injects,
  // so the empty result concerns the note alone.
  in.rig.command("/midi/in/enable", {"keys", 0});
  EXPECT_TRUE(in.notificationsFor({0x90, 60, 100}).empty());
}

}  // namespace
