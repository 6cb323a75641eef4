// Port listing, enabling and hot-plug through the fake system: one client for every re-scan,
// the debounce of notification bursts, enable-all across re-scans, and a clean stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "auralith-midi/MidiSchema.h"
#include "tests/auralith-midi/BridgeRig.h"

namespace {

using auralith_midi::device::FakeMidiBackend;
using midi_test::BridgeRig;
using midi_test::Emitted;
using midi_test::PortsPayload;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

bool hasPorts(const std::vector<Emitted>& e) {
  return std::any_of(e.begin(), e.end(), [](const Emitted& m) { return m.message.address == "/midi/ports"; });
}

int listingsOf(const FakeMidiBackend& fake) { return fake.counts().listings; }

// The notification client is made on the bridge's own thread; a change before it exists is
// seen at the next re-scan only.
void waitForWatch(const FakeMidiBackend& fake) {
  const auto until = SteadyClock::now() + 3s;
  while (fake.counts().watchesAlive == 0 && SteadyClock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(fake.counts().watchesAlive, 1);
}

// Waits until the fake has been listed more than `before` times.
bool waitForListing(const FakeMidiBackend& fake, int before, std::chrono::milliseconds timeout) {
  const auto until = SteadyClock::now() + timeout;
  while (SteadyClock::now() < until) {
    if (listingsOf(fake) > before) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(MidiPorts, ReScansReuseOneClientAndNameEveryPublishedObject) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->addSource("Keys");
  fake->addDestination("Synth");
  {
    BridgeRig rig{fake, {}, nullptr};
    for (int i = 0; i < 5; ++i) al_midi_refresh(rig.midi);
    rig.command("/midi/in/enable", {"keys", 1});
    rig.command("/midi/out/enable", {"synth", 1});
    rig.command("/midi/refresh");
    EXPECT_EQ(fake->counts().clientsCreated, 1);
    EXPECT_EQ(fake->counts().clientsAlive, 1);
  }
  const auto counts = fake->counts();
  EXPECT_EQ(counts.clientsAlive, 0);
  EXPECT_EQ(counts.inputPortsOpen, 0);
  EXPECT_EQ(counts.outputPortsOpen, 0);
  EXPECT_EQ(counts.watchesAlive, 0);
  const auto names = fake->publishedNames();
  for (const char* expected : {"Auralith", "auralith-midi-hotswap", "auralith-midi-in", "auralith-midi-out"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

TEST(MidiPorts, TheApplicationNameIsReadAsUtf8WithInvalidBytesReplaced) {
  auto fake = std::make_shared<FakeMidiBackend>();
  BridgeRig rig{fake, {}, "Stage\xFFRig"};
  EXPECT_EQ(fake->publishedNames().front(), "Stage\xEF\xBF\xBDRig");
}

TEST(MidiPorts, APlugInIsBroadcastOnceAfterTheQuietWindowWithASecondReScanLater) {
  auto fake = std::make_shared<FakeMidiBackend>();
  BridgeRig rig{fake};
  waitForWatch(*fake);
  const int before = listingsOf(*fake);
  const auto plugged = SteadyClock::now();
  fake->addSource("Keys");
  ASSERT_TRUE(rig.waitUntil(hasPorts, 3s));
  const auto firstScan = SteadyClock::now() - plugged;
  EXPECT_GE(firstScan, 190ms) << "the quiet window of 200 ms comes first";
  EXPECT_EQ(midi_test::readPorts(rig.emitted().at(0).message), (PortsPayload{{{"keys", 0}}, {}}));

  // The second re-scan comes 450 ms later, finds nothing new and broadcasts nothing.
  const int afterFirst = listingsOf(*fake);
  EXPECT_EQ(afterFirst, before + 2);
  ASSERT_TRUE(waitForListing(*fake, afterFirst, 3s));
  // Counted from the plug-in, not from when this test saw the first broadcast: that is read by
  // polling and can come late on a busy machine, while the re-scan is timed from the first scan.
  EXPECT_GE(SteadyClock::now() - plugged, 190ms + 440ms) << "the quiet window, then 450 ms more";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.emitted().size(), 1u);
}

TEST(MidiPorts, NotificationsCloserThanTheQuietWindowPostponeTheReScan) {
  auto fake = std::make_shared<FakeMidiBackend>();
  BridgeRig rig{fake};
  waitForWatch(*fake);
  const int before = listingsOf(*fake);
  fake->addSource("Keys");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(listingsOf(*fake), before) << "re-scanned during the burst, after notification " << i;
    fake->notify();
  }
  ASSERT_TRUE(rig.waitUntil(hasPorts, 3s));
}

TEST(MidiPorts, EnableAllOpensLaterPortsAndReopensPortsClosedByName) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->addSource("Keys");
  BridgeRig rig{fake};
  rig.command("/midi/in/enable", {"*", 1});
  rig.command("/midi/in/enable", {"keys", 0});
  rig.clear();
  waitForWatch(*fake);
  fake->addSource("Pads");
  ASSERT_TRUE(rig.waitUntil(hasPorts, 3s));
  EXPECT_EQ(midi_test::readPorts(rig.emitted().at(0).message),
            (PortsPayload{{{"keys", 1}, {"pads", 1}}, {}}));
}

// The system drops the bridge's clients while it runs on (a JACK server that drops one client
// of a process, which libjack takes for the loss of all of them): the watcher makes a new
// notification client, the re-scan it causes a new client, and the ports that "*" enabled are
// opened on it; the dropped ones are used no more.
TEST(MidiPorts, DroppedClientsAreReplacedAndEnableAllOpensThePortsAgain) {
  auto fake = std::make_shared<FakeMidiBackend>();
  const std::string keys = fake->addSource("Keys");
  BridgeRig rig{fake};
  waitForWatch(*fake);
  rig.command("/midi/in/enable", {"*", 1});
  ASSERT_EQ(fake->counts().inputPortsOpen, 1);

  fake->dropEveryClient();
  const auto replaced = [&] {
    const auto c = fake->counts();
    return c.watchesCreated == 2 && c.watchesAlive == 1 && c.clientsCreated == 2 && c.clientsAlive == 1 &&
           c.inputPortsOpen == 1;
  };
  const auto until = SteadyClock::now() + 5s;
  while (!replaced() && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(replaced());

  rig.clear();
  fake->inject(keys, {0x90, 60, 100});
  const auto noteOn = [](const std::vector<Emitted>& e) {
    return std::count_if(e.begin(), e.end(), [](const Emitted& m) { return m.message.address == "/midi/in/note_on"; });
  };
  ASSERT_TRUE(rig.waitUntil([&](const std::vector<Emitted>& e) { return noteOn(e) >= 1; }, 3s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(noteOn(rig.emitted()), 1) << "the dropped connection delivers nothing";
}

TEST(MidiPorts, UnpluggingAnOpenPortClosesItsConnectionAndDropsItsEntry) {
  auto fake = std::make_shared<FakeMidiBackend>();
  const std::string keys = fake->addSource("Keys");
  fake->addSource("Pads");
  BridgeRig rig{fake};
  rig.command("/midi/in/enable", {"keys", 1});
  rig.clear();
  waitForWatch(*fake);
  fake->removeEndpoint(keys);
  ASSERT_TRUE(rig.waitUntil(hasPorts, 3s));
  EXPECT_EQ(midi_test::readPorts(rig.emitted().at(0).message), (PortsPayload{{{"pads", 0}}, {}}));
  EXPECT_EQ(fake->counts().inputPortsOpen, 0);
}

TEST(MidiPorts, DestroyingDuringThePauseSkipsTheSecondReScanAndEndsBothThreads) {
  auto fake = std::make_shared<FakeMidiBackend>();
  BridgeRig rig{fake};
  waitForWatch(*fake);
  const int before = listingsOf(*fake);
  fake->addSource("Keys");
  ASSERT_TRUE(rig.waitUntil(hasPorts, 3s));
  ASSERT_EQ(listingsOf(*fake), before + 2);
  const auto start = SteadyClock::now();
  rig.destroy();
  EXPECT_LT(SteadyClock::now() - start, 400ms) << "the pause ends with the stop";
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(listingsOf(*fake), before + 2);
  EXPECT_EQ(fake->counts().watchesAlive, 0);
}

TEST(MidiPorts, WithoutANotificationClientOnlyRefreshReScans) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->refuseWatches(true);
  BridgeRig rig{fake};
  fake->addSource("Keys");
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(rig.emitted().empty());
  rig.command("/midi/refresh");
  ASSERT_EQ(rig.emitted().size(), 1u);
  EXPECT_EQ(midi_test::readPorts(rig.emitted()[0].message), (PortsPayload{{{"keys", 0}}, {}}));
}

TEST(MidiPorts, ASystemThatCannotBeAskedLeavesTheListsAsTheyWere) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->addSource("Keys");
  fake->refuseClients(true);
  BridgeRig rig{fake};
  rig.command("/midi/ports/get");
  EXPECT_EQ(midi_test::readPorts(rig.emitted().back().message), (PortsPayload{}));

  fake->refuseClients(false);
  rig.command("/midi/refresh");
  EXPECT_EQ(midi_test::readPorts(rig.emitted().back().message), (PortsPayload{{{"keys", 0}}, {}}));

  fake->failListing(true);
  fake->addSource("Pads");
  rig.command("/midi/refresh");
  EXPECT_EQ(midi_test::readPorts(rig.emitted().back().message), (PortsPayload{{{"keys", 0}}, {}}));
}

TEST(MidiPorts, LongDeviceNamesAndManyPortsStayWithinOneMessage) {
  auto fake = std::make_shared<FakeMidiBackend>();
  const std::string longName(300, 'x');
  for (int i = 0; i < 120; ++i) fake->addSource(longName);
  BridgeRig rig{fake};
  rig.command("/midi/ports/get");
  const Emitted reply = rig.emitted().back();
  EXPECT_LE(reply.length, auralith_midi::schema::kMaxEmitBytes);
  const PortsPayload listed = midi_test::readPorts(reply.message);
  ASSERT_FALSE(listed.inputs.empty());
  EXPECT_LT(listed.inputs.size(), 121u) << "ports that do not fit are left out of the list";
  const size_t cut = auralith_midi::device::kMaxDisplayNameBytes;
  for (const auto& [name, enabled] : listed.inputs) EXPECT_LE(name.size(), cut + 4u) << name;
  EXPECT_EQ(listed.inputs[0].first, std::string(cut, 'x'));
  EXPECT_EQ(listed.inputs[1].first, std::string(cut, 'x') + "_2");
  // A cut never splits a character.
  EXPECT_EQ(auralith_midi::device::cutUtf8("ab\xC3\xA9", 3), "ab");
}

}  // namespace

// A MIDI system that does not answer (a JACK server that is stopped keeps every call into libjack
// waiting): the call waits on the bridge's worker, never on the thread that hands the commands
// in. Each command returns at once; within the bound the port change is answered "/fail" with the
// reason, the query from the lists as they were, and the ones queued behind are dropped (a send
// among them, which would play out of time). Once the system answers, the change it was making
// is done and broadcast.
TEST(MidiPorts, CommandsIntoASystemThatDoesNotAnswerReturnAtOnceAndAreAnsweredInTime) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->addSource("Keys");
  fake->addDestination("Synth");
  BridgeRig rig{fake};
  rig.command("/midi/out/enable", {"synth", 1});
  rig.clear();

  fake->stall(true);
  ASSERT_TRUE(rig.send("/midi/in/enable", {"*", 1}));
  ASSERT_TRUE(fake->waitUntilCallHeld(10s));
  for (const auto& [address, args] : std::vector<std::pair<std::string, std::vector<osc_test::Arg>>>{
           {"/midi/ports/get", {}},
           {"/midi/out/note_on", {"synth", 1, 60, 100}},
           {"/midi/refresh", {}},
           {"/midi/clock/sync", {"keys", 0}},
       }) {
    EXPECT_TRUE(rig.send(address, args)) << address << " waited on the MIDI system";
  }
  const std::string bound = std::to_string(auralith_midi::kAnswerWithin.count()) + " ms";
  const std::vector<osc_test::Message> answers{
      {"/fail", {"/midi/in/enable", "the MIDI system did not answer within " + bound + "; /midi/ports follows when it does"}},
      {"/midi/ports.reply", {1, "keys", 0, 1, "synth", 1}},
      {"/fail", {"/midi/refresh", "not done: the MIDI system did not answer within " + bound}},
  };
  const auto answered = [&](const std::vector<Emitted>& e) {
    std::vector<osc_test::Message> replies;
    for (const Emitted& m : e) {
      if (m.kind == 1) replies.push_back(m.message);
    }
    return replies.size() >= answers.size();
  };
  ASSERT_TRUE(rig.waitUntil(answered, 10s));
  EXPECT_GT(fake->counts().callsWaiting, 0) << "answered while the system still did not answer";
  std::vector<osc_test::Message> replies;
  for (const Emitted& m : rig.emitted()) replies.push_back(m.message);
  EXPECT_EQ(replies, answers);

  fake->stall(false);
  rig.settle();
  const auto emitted = rig.emitted();
  ASSERT_EQ(emitted.size(), answers.size() + 1);
  EXPECT_EQ(emitted.back().kind, 0);
  EXPECT_EQ(emitted.back().message, (osc_test::Message{"/midi/ports", {1, "keys", 1, 1, "synth", 1}}));
  EXPECT_TRUE(fake->sent().empty()) << "the note queued behind the stalled change is dropped";
}

// Creation waits for the first listing while the MIDI system does not answer (at most 2 s), and
// no longer once it is told to stop waiting (a program that is to end, from a signal during its
// start): it returns at once, and the listing it leaves behind ends when the system answers.
TEST(MidiPorts, CreationStopsWaitingForTheFirstListingWhenToldTo) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->addSource("Keys");
  fake->stall(true);
  std::atomic<bool> stop{false};
  auralith_midi::BridgeOptions options;
  options.backend = fake;
  options.stopWaiting = [&stop] { return stop.load(); };
  SteadyClock::time_point stoppedAt{};
  std::thread stopper([&] {
    fake->waitUntilCallHeld(10s);
    stoppedAt = SteadyClock::now();
    stop.store(true);
  });
  AlMidi* midi = al_midi_create_with(
      options, nullptr, [](void*, int32_t, const uint8_t*, uint32_t) {},
      [](void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint64_t) {},
      [](void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t, int32_t, double) {}, "Auralith");
  const auto returnedAt = SteadyClock::now();
  stopper.join();
  ASSERT_NE(midi, nullptr);
  EXPECT_GT(fake->counts().callsWaiting, 0) << "returned while the listing still waits on the system";
  // Well short of the 2 s it would wait: it looks whether to stop every few milliseconds.
  EXPECT_LT(returnedAt - stoppedAt, auralith_midi::kFirstListingWait / 2);
  fake->stall(false);
  al_midi_destroy(midi);
}

// A hot-plug re-scan that the system does not answer holds the worker, not the commands: a query
// is answered from the lists as they were, a send to an open port goes nowhere late, and the
// re-scan broadcasts the new lists once the system answers.
TEST(MidiPorts, AHotPlugReScanIntoASystemThatDoesNotAnswerHoldsNoCommand) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->addSource("Keys");
  BridgeRig rig{fake, {std::chrono::milliseconds(20), std::chrono::milliseconds(50), std::chrono::milliseconds(20)}};
  waitForWatch(*fake);
  fake->stall(true);
  fake->addSource("Pads");
  ASSERT_TRUE(fake->waitUntilCallHeld(10s));
  rig.clear();
  ASSERT_TRUE(rig.send("/midi/ports/list"));
  ASSERT_TRUE(rig.waitUntil([](const std::vector<Emitted>& e) { return !e.empty(); }, 10s));
  EXPECT_EQ(rig.emitted().at(0).message, (osc_test::Message{"/midi/ports.reply", {1, "keys", 0, 0}}));
  EXPECT_GT(fake->counts().callsWaiting, 0);

  fake->stall(false);
  ASSERT_TRUE(rig.waitUntil(hasPorts, 10s));
  for (const Emitted& m : rig.emitted()) {
    if (m.message.address == "/midi/ports") {
      EXPECT_EQ(midi_test::readPorts(m.message), (PortsPayload{{{"keys", 0}, {"pads", 0}}, {}}));
    }
  }
}
