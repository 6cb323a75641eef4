// "/midi/" commands through the fake system: the bytes each sends, enabling and listing ports,
// and the commands that do nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/auralith-midi/BridgeRig.h"
#include "tests/support/OscBuilder.h"

namespace {

using auralith_midi::device::FakeMidiBackend;
using midi_test::BridgeRig;
using midi_test::PortsPayload;
using osc_test::Arg;
using Bytes = std::vector<uint8_t>;

// A bridge with one destination "Synth" (port "synth") opened.
struct OpenOutput {
  // Members initialise in declaration order, so the destination is already on the fake system when
  // the rig builds its bridge over it. Keep the rig last.
  std::shared_ptr<FakeMidiBackend> fake = std::make_shared<FakeMidiBackend>();
  std::string key = fake->addDestination("Synth");
  BridgeRig rig{fake};

  // Enabling a port broadcasts the port lists. Clearing them here lets sentFor() treat anything
  // emitted afterwards as an unexpected answer.
  OpenOutput() {
    rig.command("/midi/out/enable", {"synth", 1});
    rig.clear();
  }
  // Returns one entry per send, in the order the fake system recorded them. Only the record of
  // sends is cleared first, so the check at the end covers everything emitted since the
  // constructor.
  std::vector<Bytes> sentFor(const std::string& address, const std::vector<Arg>& args) {
    fake->clearSent();
    rig.command(address, args);
    std::vector<Bytes> out;
    for (const auto& s : fake->sent()) {
      // Commands address the port by its listed name, "synth", while the fake system records the
      // device's own name.
      EXPECT_EQ(s.destination, "Synth");
      out.push_back(s.bytes);
    }
    EXPECT_TRUE(rig.emitted().empty()) << "sends answer nothing";
    return out;
  }
};

// In the expected sends, {} means that nothing was sent, while {{}} means one send that carried no
// bytes.
struct SendCase {
  const char* address;
  std::vector<Arg> args;
  std::vector<Bytes> sent;
};

class MidiSends : public ::testing::TestWithParam<SendCase> {};

// Each case builds its own bridge, so no open port or recorded send carries over from one row to
// the next.
TEST_P(MidiSends, SendTheDocumentedBytes) {
  OpenOutput out;
  EXPECT_EQ(out.sentFor(GetParam().address, GetParam().args), GetParam().sent)
      << GetParam().address << " " << osc_test::Message{GetParam().address, GetParam().args};
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A channel from 1 to 16 lands in the low four bits of the status byte as channel - 1, so control
// change on 16 is 0xB0 + 15 = 0xBF. Data byte 200 is 0xC8 and loses its top bit to become 72; -1
// has low byte 255 and becomes 127; 133 becomes 5. Pitch bend 20000 is held at 16383, giving 0x7F
// 0x7F, and 8192 is 64 * 128, giving 0x00 then 0x40.
INSTANTIATE_TEST_SUITE_P(
    ChannelMessages, MidiSends,
    ::testing::Values(
        SendCase{"/midi/out/note_on", {"synth", 1, 60, 100}, {{0x90, 60, 100}}},
        SendCase{"/midi/out/note_off", {"synth", 2, 60, 0}, {{0x81, 60, 0}}},
        SendCase{"/midi/out/poly_pressure", {"synth", 3, 61, 20}, {{0xA2, 61, 20}}},
        SendCase{"/midi/out/control_change", {"synth", 16, 7, 127}, {{0xBF, 7, 127}}},
        SendCase{"/midi/out/program_change", {"synth", 1, 5}, {{0xC0, 5}}},
        SendCase{"/midi/out/channel_pressure", {"synth", 1, 90}, {{0xD0, 90}}},
        // Channels 17 and 255 (and -2, whose low byte is 254) mean channel 16.
        SendCase{"/midi/out/note_on", {"synth", 17, 1, 1}, {{0x9F, 1, 1}}},
        SendCase{"/midi/out/note_on", {"synth", 255, 1, 1}, {{0x9F, 1, 1}}},
        SendCase{"/midi/out/note_on", {"synth", -2, 1, 1}, {{0x9F, 1, 1}}},
        // Data bytes: the low 8 bits, then 7 on the wire; floats truncate; NaN reads as 0.
        SendCase{"/midi/out/note_on", {"synth", 1, -1, 200}, {{0x90, 127, 72}}},
        SendCase{"/midi/out/note_on", {"synth", 1, 60.9f, kNaN}, {{0x90, 60, 0}}},
        SendCase{"/midi/out/note_on", {"synth", 1, 60.0, int64_t{128 + 5}}, {{0x90, 60, 5}}},
        SendCase{"/midi/out/note_on", {osc_test::Symbol{"synth"}, 1, 60, 1}, {{0x90, 60, 1}}},
        // Pitch bend is clamped to 14 bits, least significant 7 bits first.
        SendCase{"/midi/out/pitch_bend", {"synth", 1, 20000}, {{0xE0, 0x7F, 0x7F}}},
        SendCase{"/midi/out/pitch_bend", {"synth", 1, -5}, {{0xE0, 0x00, 0x00}}},
        SendCase{"/midi/out/pitch_bend", {"synth", 1, 8192}, {{0xE0, 0x00, 0x40}}},
        // Arguments beyond those listed are ignored.
        SendCase{"/midi/out/program_change", {"synth", 1, 5, 99}, {{0xC0, 5}}}));

// Sysex arguments keep all 8 bits, unlike note data: 240 and 247 pass whole, and 256.0 wraps to
// 0x00. When a blob follows the port name, its bytes are the message and the trailing 5 is
// ignored. Raw bytes go out as a single send even when they hold two messages, and raw with no
// bytes still makes one empty send.
INSTANTIATE_TEST_SUITE_P(
    SystemMessages, MidiSends,
    ::testing::Values(
        SendCase{"/midi/out/clock", {"synth"}, {{0xF8}}},
        SendCase{"/midi/out/start", {"synth"}, {{0xFA}}},
        SendCase{"/midi/out/continue", {"synth"}, {{0xFB}}},
        SendCase{"/midi/out/stop", {"synth"}, {{0xFC}}},
        SendCase{"/midi/clock/tick", {"synth"}, {{0xF8}}},
        SendCase{"/midi/out/sysex", {"synth", 240, 67, 16, 247}, {{0xF0, 0x43, 0x10, 0xF7}}},
        SendCase{"/midi/out/sysex", {"synth", 240, 256.0f, int64_t{247}}, {{0xF0, 0x00, 0xF7}}},
        SendCase{"/midi/out/sysex",
                 {"synth", osc_test::Blob{{'\xF0', 1, '\xF7'}}, 5},
                 {{0xF0, 0x01, 0xF7}}},
        SendCase{"/midi/out/raw", {"synth", 0x90, 60, 1, 0x80, 60, 0}, {{0x90, 60, 1, 0x80, 60, 0}}},
        SendCase{"/midi/out/raw", {"synth"}, {{}}}));

// These rows cover too few arguments, a port that is not a string, a port that is not open, an
// address that merely begins like a known one, and a command that sends nothing. sentFor() also
// checks that no answer is emitted, which separates them from the wrongly typed arguments answered
// with "/fail" below.
INSTANTIATE_TEST_SUITE_P(
    DroppedWithoutAWord, MidiSends,
    ::testing::Values(
        SendCase{"/midi/out/note_on", {"synth", 1, 60}, {}},
        SendCase{"/midi/out/note_on", {1, 1, 60, 100}, {}},
        SendCase{"/midi/out/note_on", {"not-open", 1, 60, 100}, {}},
        SendCase{"/midi/out/pitch_bend", {"synth", 1}, {}},
        SendCase{"/midi/out/clock", {}, {}},
        SendCase{"/midi/out/note_onx", {"synth", 1, 60, 100}, {}},
        SendCase{"/midi/notify/subscribe", {"synth", 1}, {}}));

// Positions in the reason count from 1 and include the port name, so in {"synth", 1, 60, true} the
// boolean is argument 4. The sysex case has its bad argument in the middle: the valid bytes around
// it must not go out either.
TEST(MidiCommands, AnArgumentThatIsNoNumberWhereANumberBelongsIsAnsweredFailAndSendsNothing) {
  struct Case {
    const char* address;
    std::vector<Arg> args;
    const char* reason;
  };
  const Case cases[] = {
      {"/midi/out/note_on", {"synth", 1, 60, true}, "argument 4 is true, not a number"},
      {"/midi/out/note_on", {"synth", "1", 60, 100}, "argument 2 is a string, not a number"},
      {"/midi/out/control_change", {"synth", 1, 7, osc_test::Nil{}}, "argument 4 is nil, not a number"},
      {"/midi/out/pitch_bend", {"synth", 1, "8192"}, "argument 3 is a string, not a number"},
      {"/midi/out/sysex", {"synth", 240, "skip me", 247}, "argument 3 is a string, not a number"},
      {"/midi/out/enable", {"synth", "off"}, "argument 2 is a string, not a number"},
      {"/midi/clock/sync", {"keys", osc_test::Symbol{"on"}}, "argument 2 is a symbol, not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    OpenOutput out;
    out.fake->clearSent();
    out.rig.command(c.address, c.args);
    EXPECT_TRUE(out.fake->sent().empty());
    const std::vector<midi_test::Emitted> emitted = out.rig.emitted();
    // A successful enable would broadcast the port lists, so exactly one message shows that the
    // command was refused before it took effect. The assertion also guards the emitted[0] reads
    // that follow.
    ASSERT_EQ(emitted.size(), 1u) << "no port list either: nothing was enabled";
    EXPECT_EQ(emitted[0].kind, kAlEmitReply);
    EXPECT_EQ(emitted[0].message, (osc_test::Message{"/fail", {c.address, c.reason}}));
  }
}

// 256 has the low byte 0, the same as channel 0. -1 has the low byte 255, yet 255 itself means
// channel 16 in the table above, so -1 has to be recognised before the value is cut to 8 bits.
TEST(MidiCommands, ChannelZeroMinusOneAnd256SendOnAllSixteenChannelsInOrder) {
  for (const int channel : {0, -1, 256}) {
    OpenOutput out;
    const std::vector<Bytes> sent = out.sentFor("/midi/out/note_on", {"synth", channel, 60, 100});
    // Stops here on a short list, because the loop below indexes all sixteen entries.
    ASSERT_EQ(sent.size(), 16u) << channel;
    for (uint8_t c = 0; c < 16; ++c) EXPECT_EQ(sent[c], (Bytes{uint8_t(0x90 + c), 60, 100})) << channel;
  }
}

TEST(MidiCommands, StarSendsToEveryOpenOutputAndToNothingWhenNoneIsOpen) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->addDestination("A");
  fake->addDestination("B");
  fake->addDestination("C");
  BridgeRig rig{fake};
  // With no output open yet, the star matches nothing. This also leaves the record empty, so the
  // sends checked at the end come from the second tick alone.
  rig.command("/midi/clock/tick", {"*"});
  EXPECT_TRUE(fake->sent().empty());

  rig.command("/midi/out/enable", {"a", 1});
  rig.command("/midi/out/enable", {"c", 1});
  rig.command("/midi/clock/tick", {"*"});
  std::vector<std::string> reached;
  for (const auto& s : fake->sent()) reached.push_back(s.destination);
  // Sorted because the order in which the star visits open outputs is not part of what is tested.
  // B is listed but was never enabled, so it must be absent.
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(reached, (std::vector<std::string>{"A", "C"}));
}

TEST(MidiCommands, EnableOpensAPortAndBroadcastsTheListsEvenWhenNothingChanged) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->addSource("Keys");
  fake->addDestination("Synth");
  BridgeRig rig{fake};
  EXPECT_TRUE(rig.emitted().empty()) << "creation broadcasts nothing";

  rig.command("/midi/in/enable", {"keys", 1});
  rig.command("/midi/in/enable", {"keys", 1});     // again: nothing changes, still broadcast
  rig.command("/midi/out/enable", {"nowhere", 1});  // not listed: stays closed, still broadcast
  const auto messages = rig.emitted();
  // One broadcast per command. All three carry the same lists, since only the first command
  // changed anything and it did so before its own broadcast.
  ASSERT_EQ(messages.size(), 3u);
  const PortsPayload opened{{{"keys", 1}}, {{"synth", 0}}};
  for (const auto& e : messages) {
    // Kind 0 marks a broadcast; the answers to port queries in the next test are expected with
    // kind 1.
    EXPECT_EQ(e.kind, 0);
    EXPECT_EQ(e.message.address, "/midi/ports");
    EXPECT_EQ(midi_test::readPorts(e.message), opened);
  }
  // A second connection opened by the repeated enable would make this count 2.
  EXPECT_EQ(fake->counts().inputPortsOpen, 1) << "enabling an open port keeps its connection";

  rig.command("/midi/in/enable", {"keys", 0});
  EXPECT_EQ(fake->counts().inputPortsOpen, 0);
}

// Listed names are lower case, with the slash, space and # each turned into an underscore, so
// "Pad/Ctl #1" becomes "pad_ctl__1". The second "Keys" gets the suffix _2. Ports named like the
// bridge's own, "auralith-midi-out 1" and "auralith-midi-in", are left out, which is why the
// output list is empty.
TEST(MidiCommands, PortQueriesReplyToTheCallerAndNamesAreUniqueAndOscSafe) {
  auto fake = std::make_shared<FakeMidiBackend>();
  for (const char* name : {"Keys", "auralith-midi-out 1", "Keys", "Pad/Ctl #1"}) fake->addSource(name);
  fake->addDestination("auralith-midi-in");
  BridgeRig rig{fake};
  rig.command("/midi/ports/get");
  rig.command("/midi/ports/list");
  const auto messages = rig.emitted();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& e : messages) {
    EXPECT_EQ(e.kind, 1);
    EXPECT_EQ(e.message.address, "/midi/ports.reply");
    EXPECT_EQ(midi_test::readPorts(e.message),
              (PortsPayload{{{"keys", 0}, {"keys_2", 0}, {"pad_ctl__1", 0}}, {}}));
  }
}

TEST(MidiCommands, WithNoDevicesThePortsReplyCarriesTwoZeros) {
  BridgeRig rig;
  // Called directly instead of through an OSC command, it gives the same kind of reply as
  // "/midi/ports/get".
  al_midi_emit_ports(rig.midi);
  const auto messages = rig.emitted();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, 1);
  EXPECT_EQ(messages[0].message, (osc_test::Message{"/midi/ports.reply", {0, 0}}));
}

TEST(MidiCommands, StarEnablesEveryListedPortAndUndoesIt) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->addDestination("A");
  fake->addDestination("B");
  BridgeRig rig{fake};
  rig.command("/midi/out/enable", {"*", 1});
  // The enable-all flag is read from inside the bridge because the port list shows only which
  // ports are open, not whether the flag is set.
  EXPECT_TRUE(rig.midi->io->io->allOutputs());
  EXPECT_EQ(midi_test::readPorts(rig.emitted().back().message),
            (PortsPayload{{}, {{"a", 1}, {"b", 1}}}));
  // Disabling with the star must both clear the flag and close the ports it had opened.
  rig.command("/midi/out/enable", {"*", 0});
  EXPECT_FALSE(rig.midi->io->io->allOutputs());
  EXPECT_EQ(fake->counts().outputPortsOpen, 0);
}

TEST(MidiCommands, RefreshBroadcastsEvenWhenNothingChanged) {
  BridgeRig rig;
  rig.command("/midi/refresh");
  const auto messages = rig.emitted();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, 0);
  // The address is the broadcast one, without ".reply", although a command prompted it.
  EXPECT_EQ(messages[0].message, (osc_test::Message{"/midi/ports", {0, 0}}));
}

TEST(MidiCommands, UndecodablePacketsAndNullHandlesAreIgnored) {
  BridgeRig rig;
  // The bundle is well formed and holds a refresh, which would broadcast if sent alone. The empty
  // result at the end therefore shows that bundles are not unpacked.
  const osc_test::Bytes bundle = osc_test::bundle(1, {osc_test::message("/midi/refresh")});
  al_midi_handle_osc(rig.midi, reinterpret_cast<const uint8_t*>(bundle.data()),
                     static_cast<uint32_t>(bundle.size()));
  // Four characters with no terminating zero, which an OSC address string requires.
  const uint8_t junk[] = {'/', 'm', 'i', 'd'};
  al_midi_handle_osc(rig.midi, junk, sizeof junk);
  // The length is deliberately nonzero, so the null data pointer has to be noticed by itself. The
  // calls with a null handle below have no result to inspect; they only have to return.
  al_midi_handle_osc(rig.midi, nullptr, 8);
  al_midi_handle_osc(nullptr, junk, sizeof junk);
  al_midi_emit_ports(nullptr);
  al_midi_refresh(nullptr);
  al_midi_destroy(nullptr);
  EXPECT_TRUE(rig.emitted().empty());
}

}  // namespace
