// The bridge on JACK MIDI, the system used where no ALSA sequencer exists, against a dummy JACK
// server of the test's own with a client that plays a MIDI device.
#include "auralith-midi/JackMidiBackend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "auralith-midi/JackClients.h"
#include "auralith-midi/MidiIo.h"
#include "tests/auralith-midi/BridgeRig.h"
#include "tests/support/JackServer.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

using midi_test::Emitted;
using midi_test::PortsPayload;
using namespace std::chrono_literals;

class JackMidi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "jackd did not start";
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    peer = std::make_unique<al_test::JackMidiPeer>(server.name(), "keys");
    ASSERT_TRUE(peer->ok());
    auralith_midi::BridgeOptions options;
    options.backend = auralith_midi::device::makeJackMidiBackend();
    midi = al_midi_create_with(options, this, &JackMidi::onEmit, &JackMidi::onClock,
                               &JackMidi::onTransport, "Auralith");
    ASSERT_NE(midi, nullptr);
    // On a loaded machine the bridge's first JACK client can time out; the bridge makes it
    // again at the next re-scan.
    for (int attempt = 0; attempt < 10 && ports().inputs.empty(); ++attempt) {
      command("/midi/refresh");
      std::this_thread::sleep_for(200ms);
    }
  }
  void TearDown() override {
    al_midi_destroy(midi);
    peer.reset();
    server.stop();
    unsetenv("JACK_DEFAULT_SERVER");
  }

  void command(const std::string& address, const std::vector<osc_test::Arg>& args = {}) {
    const osc_test::Bytes bytes = osc_test::message(address, args);
    al_midi_handle_osc(midi, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    // What it queued on the bridge's worker is done before the test looks.
    EXPECT_TRUE(auralith_midi::waitUntilSettled(midi, 10s));
  }
  PortsPayload ports() {
    command("/midi/ports/get");
    std::lock_guard lock(mutex);
    return midi_test::readPorts(emitted.back());
  }
  bool waitFor(const std::string& address, std::chrono::milliseconds timeout, osc_test::Message* out = nullptr) {
    return waitFor(address, timeout, [](const osc_test::Message&) { return true; }, out);
  }
  // Waits for an emitted message with `address` that `matches`.
  bool waitFor(const std::string& address, std::chrono::milliseconds timeout,
               const std::function<bool(const osc_test::Message&)>& matches, osc_test::Message* out = nullptr) {
    std::unique_lock lock(mutex);
    const bool found = changed.wait_for(lock, timeout, [&] {
      for (const auto& m : emitted) {
        if (m.address == address && matches(m)) {
          if (out != nullptr) *out = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<osc_test::Message> emittedNow() {
    std::lock_guard lock(mutex);
    return emitted;
  }

  static void onEmit(void* ctx, int32_t, const uint8_t* data, uint32_t len) {
    auto* self = static_cast<JackMidi*>(ctx);
    const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(data), len);
    if (!read.ok() || read.message() == nullptr) return;
    std::lock_guard lock(self->mutex);
    self->emitted.push_back(*read.message());
    self->changed.notify_all();
  }
  static void onClock(void* ctx, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint64_t timestamp) {
    auto* self = static_cast<JackMidi*>(ctx);
    std::lock_guard lock(self->mutex);
    self->clockTimes.push_back(timestamp);
    self->changed.notify_all();
  }
  static void onTransport(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t, int32_t, double) {}

  al_test::JackServer server;
  std::unique_ptr<al_test::JackMidiPeer> peer;
  AlMidi* midi = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<osc_test::Message> emitted;
  std::vector<uint64_t> clockTimes;
};

TEST_F(JackMidi, ListsOtherClientsMidiPortsAndNeverItsOwn) {
  EXPECT_EQ(ports(), (PortsPayload{{{"keys_out", 0}}, {{"keys_in", 0}}}));
  command("/midi/in/enable", {"*", 1});
  command("/midi/out/enable", {"*", 1});
  EXPECT_EQ(ports(), (PortsPayload{{{"keys_out", 1}}, {{"keys_in", 1}}}));
}

TEST_F(JackMidi, ReceivedMessagesBecomeNotificationsAndClockPulsesCarryHostTime) {
  command("/midi/in/enable", {"keys_out", 1});
  ASSERT_TRUE(peer->waitConnected(false, 3s));
  const uint64_t before = auralith_midi::device::hostNanosNow() / 1000;
  peer->send({0x90, 60, 100});
  peer->send({0xF8});
  osc_test::Message note;
  ASSERT_TRUE(waitFor("/midi/in/note_on", 3s, &note));
  EXPECT_EQ(note, (osc_test::Message{"/midi/in/note_on", {"keys_out", 1, 60, 100}}));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 3s, [&] { return !clockTimes.empty(); }));
  const uint64_t after = auralith_midi::device::hostNanosNow() / 1000;
  // Stamped when it reached the server, one period (2.7 ms) before its cycle at most; a dummy
  // server on a loaded machine starts its cycles late and counts its frames slow, which moves
  // the stamp a few milliseconds more. 10 ms still tells host microseconds from any other
  // unit or clock.
  EXPECT_GE(clockTimes[0] + 10'000, before);
  EXPECT_LE(clockTimes[0], after);
}

// A cycle the server finds a client late in can lose or garble what it carries, whatever the
// client does; a send that met one is made again.
TEST_F(JackMidi, SendsReachTheDestinationClient) {
  command("/midi/out/enable", {"keys_in", 1});
  ASSERT_TRUE(peer->waitConnected(true, 3s));
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const size_t before = peer->received().size();
    const auto sent = std::chrono::steady_clock::now();
    command("/midi/out/note_on", {"keys_in", 2, 64, 90});
    command("/midi/out/sysex", {"keys_in", 240, 1, 2, 247});
    const bool arrived = peer->waitForReceived(before + 2, 3s);
    if (!peer->cyclesOnTimeBetween(sent, std::chrono::steady_clock::now())) continue;
    ASSERT_TRUE(arrived);
    const auto all = peer->received();
    const std::vector<std::vector<uint8_t>> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{0x91, 64, 90}, {0xF0, 1, 2, 0xF7}}));
    return;
  }
  GTEST_SKIP() << "every send met a late cycle: the machine is too loaded to judge";
}

TEST_F(JackMidi, APortRegisteredLaterIsFollowedThroughHotPlug) {
  std::this_thread::sleep_for(300ms);  // the notification client is up
  ASSERT_TRUE(peer->addOutputPort("pads"));
  osc_test::Message list;
  ASSERT_TRUE(waitFor("/midi/ports", 5s, &list));
  EXPECT_EQ(midi_test::readPorts(list), (PortsPayload{{{"keys_out", 0}, {"keys_pads", 0}}, {{"keys_in", 0}}}));
}

// The JACK server goes away under the bridge, killed (it tells its clients nothing) or stopped
// (it tells them of its shutdown, then of every port it removes) while a port is open. libjack
// frees every client of a gone server at the next client opening in the process: the bridge lets
// go of its clients by itself, answers on, and follows the next server that runs.
TEST_F(JackMidi, TheBridgeOutlivesItsServerAndFollowsTheNextOne) {
  namespace jack_clients = auralith_midi::device::jack_clients;
  std::vector<std::unique_ptr<al_test::JackMidiPeer>> gonePeers;
  int round = 0;
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed server" : "stopped server");
    command("/midi/in/enable", {"*", 1});
    ASSERT_EQ(ports().inputs.size(), 1u);
    std::this_thread::sleep_for(100ms);  // the connection is made

    server.stop(signal);
    peer->abandon();
    gonePeers.push_back(std::move(peer));
    const auto letGo = std::chrono::steady_clock::now() + 5s;
    while (!jack_clients::mayOpen() && std::chrono::steady_clock::now() < letGo) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(jack_clients::mayOpen()) << "the bridge let go of the clients of the gone server";
    command("/midi/refresh");
    ports();

    {
      std::lock_guard lock(mutex);
      emitted.clear();
    }
    ASSERT_TRUE(server.start());
    const std::string name = "pads" + std::to_string(++round);
    peer = std::make_unique<al_test::JackMidiPeer>(server.name(), name);
    ASSERT_TRUE(peer->ok());
    // The bridge's notification client is made again on the new server, which is then scanned,
    // and the enable-all flag opens the new source. Lists on the way there are broadcast too: a
    // scan of the new server before the peer's ports exist (the lists kept from the gone server
    // were not empty), or between its two ports. Each step is told within a second or so; the
    // bound is only for a bridge that never gets there.
    const PortsPayload expected{{{name + "_out", 1}}, {{name + "_in", 0}}};
    EXPECT_TRUE(waitFor("/midi/ports", 60s, [&](const osc_test::Message& m) { return midi_test::readPorts(m) == expected; }))
        << "the lists of the new server were never broadcast; emitted: " << testing::PrintToString(emittedNow());
    ASSERT_TRUE(peer->waitConnected(false, 10s));
    // A cycle the server finds a client late in can lose what it carries: a note that met one is
    // sent again.
    bool heard = false;
    for (int attempt = 1; attempt <= 5 && !heard; ++attempt) {
      const auto sent = std::chrono::steady_clock::now();
      peer->send({0x90, 60, 100});
      heard = waitFor("/midi/in/note_on", 10s);
      if (!heard && peer->cyclesOnTimeBetween(sent, std::chrono::steady_clock::now())) break;
    }
    ASSERT_TRUE(heard);
  }
}

// libjack's notice thread walks a client's port list at every latency notice (every change of the
// graph) while unregistering a port erases from that list, unguarded: a port closed while the
// client runs is therefore only disconnected, and kept, still registered, for the next connection.
// Opened and closed over and over while the graph keeps changing, the bridge keeps one port
// (never a second), each connection delivers, and nothing breaks. The graph is changed by
// connecting and disconnecting two ports of another client, registered once: a client that
// registered and unregistered ports to change it would meet that hazard itself.
TEST_F(JackMidi, AClosedPortIsKeptForTheNextConnectionAndOpeningAndClosingThroughGraphChangesIsSafe) {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &status);
  ASSERT_NE(probe, nullptr);
  const auto ownInputPorts = [&] {
    std::vector<std::string> names;
    if (const char** found = jack_get_ports(probe, "auralith-midi-in", JACK_DEFAULT_MIDI_TYPE, 0)) {
      for (const char** n = found; *n != nullptr; ++n) names.emplace_back(*n);
      jack_free(found);
    }
    return names;
  };
  jack_port_t* churnOut = jack_port_register(probe, "churn_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_port_t* churnIn = jack_port_register(probe, "churn_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  ASSERT_TRUE(churnOut != nullptr && churnIn != nullptr);
  ASSERT_EQ(jack_activate(probe), 0);
  const std::string from = jack_port_name(churnOut);
  const std::string to = jack_port_name(churnIn);
  std::atomic<bool> churning{true};
  std::thread graphChanges([&] {
    while (churning.load()) {
      if (jack_connect(probe, from.c_str(), to.c_str()) == 0) jack_disconnect(probe, from.c_str(), to.c_str());
    }
  });
  for (int round = 0; round < 60; ++round) {
    command("/midi/in/enable", {"keys_out", 1});
    command("/midi/in/enable", {"keys_out", 0});
  }
  churning.store(false);
  graphChanges.join();
  const std::vector<std::string> kept = ownInputPorts();
  ASSERT_EQ(kept.size(), 1u) << "one port, kept from the first connection";
  EXPECT_EQ(jack_port_connected(jack_port_by_name(probe, kept[0].c_str())), 0) << "closed: connected to nothing";

  command("/midi/in/enable", {"keys_out", 1});
  ASSERT_TRUE(peer->waitConnected(false, 3s));
  EXPECT_EQ(ownInputPorts(), kept);
  peer->send({0x90, 61, 90});
  ASSERT_TRUE(waitFor("/midi/in/note_on", 3s));
  jack_client_close(probe);
}

// JACK MIDI buffers hold one cycle's events only, so a process cycle that runs while a port is
// being opened or closed must still move every event of that cycle, in and out. The client is
// driven directly; each change of its port list is held open for several cycles while notes
// flow both ways without pause.
//
// Cycles the dummy server finds a client late in (xruns, several a second in a sanitizer build
// on a loaded machine) lose their input and repeat their output whatever the client does, so
// only the notes sent while a change was held open with no late cycle near are judged. There
// are a dozen such windows a run; a run that leaves none clean is made again, and a machine too
// loaded to leave any clean in several runs cannot judge the client at all.
TEST_F(JackMidi, NoEventIsLostOrRepeatedInTheCyclesWhileAPortIsOpenedOrClosed) {
  using auralith_midi::device::Endpoint;
  using Clock = std::chrono::steady_clock;
  al_test::JackMidiPeer drums(server.name(), "drums");
  ASSERT_TRUE(drums.ok());

  // Note i is note i % 128 at velocity 1 + i / 128: every note of the test differs.
  const auto noteOn = [](int i) {
    return std::vector<uint8_t>{0x90, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i / 128)};
  };
  struct Window {
    int firstIn, endIn, firstOut, endOut;
    Clock::time_point opened, passed;
  };
  // One run: returns how many windows and closing notes were clean enough to judge.
  const auto run = [&](int attempt) {
    SCOPED_TRACE("run " + std::to_string(attempt));
    std::atomic<int> sentIn{0};
    std::atomic<int> sentOut{0};
    std::vector<Window> windows;  // written by the thread that changes the lists
    std::mutex heardMutex;
    std::vector<std::vector<uint8_t>> heard;
    auto backend = auralith_midi::device::makeJackMidiBackend({.duringPortListChange = [&] {
      Window w{sentIn.load(), 0, sentOut.load(), 0, Clock::now(), {}};
      std::this_thread::sleep_for(15ms);  // more than five cycles of 128 frames at 48 kHz
      w.endIn = sentIn.load();
      w.endOut = sentOut.load();
      std::this_thread::sleep_for(10ms);  // the last notes pass through
      w.passed = Clock::now();
      windows.push_back(w);
    }});
    auto client = backend->createClient("direct" + std::to_string(attempt));
    if (client == nullptr) {
      ADD_FAILURE() << "no client";
      return 0;
    }
    auto in = client->connectSource({"keys:out", "keys:out"}, "in",
                                    [&](std::span<const uint8_t> bytes, uint64_t) {
                                      std::lock_guard lock(heardMutex);
                                      heard.emplace_back(bytes.begin(), bytes.end());
                                    });
    auto out = client->openDestination({"keys:in", "keys:in"}, "out");
    if (in == nullptr || out == nullptr || !peer->waitConnected(false, 3s) || !peer->waitConnected(true, 3s)) {
      ADD_FAILURE() << "the client's ports did not connect";
      return 0;
    }
    const size_t gotBefore = peer->received().size();
    const size_t drumsBefore = drums.received().size();
    windows.clear();

    std::atomic<bool> stop{false};
    constexpr int kMostNotes = 128 * 127;
    std::thread sendIn([&] {
      for (int i = 0; !stop.load() && i < kMostNotes; ++i) {
        peer->send(noteOn(i));
        ++sentIn;
        std::this_thread::sleep_for(2ms);
      }
    });
    std::thread sendOut([&] {
      for (int i = 0; !stop.load() && i < kMostNotes; ++i) {
        out->send(noteOn(i));
        ++sentOut;
        std::this_thread::sleep_for(2ms);
      }
    });
    // A note sent just before its port closes arrives once: neither dropped with the port nor
    // repeated by JACK until the port is gone.
    struct ClosingNote {
      int note;
      Clock::time_point sent, closed;
    };
    std::vector<ClosingNote> closingNotes;
    for (int round = 0; round < 3; ++round) {
      auto drumsIn = client->connectSource({"drums:out", "drums:out"}, "in", [](std::span<const uint8_t>, uint64_t) {});
      auto drumsOut = client->openDestination({"drums:in", "drums:in"}, "out");
      if (drumsIn == nullptr || drumsOut == nullptr) {
        ADD_FAILURE() << "the drums' ports did not open";
        break;
      }
      std::this_thread::sleep_for(50ms);
      const Clock::time_point sent = Clock::now();
      drumsOut->send(std::vector<uint8_t>{0x90, static_cast<uint8_t>(60 + round), 100});
      drumsOut.reset();
      std::this_thread::sleep_for(20ms);
      closingNotes.push_back({60 + round, sent, Clock::now()});
      drumsIn.reset();
    }
    stop = true;
    sendIn.join();
    sendOut.join();
    std::this_thread::sleep_for(200ms);

    EXPECT_EQ(windows.size(), 12u) << "each open and close changes the port list once";
    const auto all = peer->received();
    const std::vector<std::vector<uint8_t>> got(all.begin() + static_cast<std::ptrdiff_t>(gotBefore), all.end());
    std::vector<std::vector<uint8_t>> heardCopy;
    {
      std::lock_guard lock(heardMutex);
      heardCopy = heard;
    }
    int judged = 0;
    for (const Window& w : windows) {
      if (!peer->cyclesOnTimeBetween(w.opened, w.passed)) continue;
      ++judged;
      EXPECT_GT(w.endIn, w.firstIn) << "notes came in while the list changed";
      for (int i = w.firstIn; i < w.endIn; ++i) EXPECT_EQ(std::count(heardCopy.begin(), heardCopy.end(), noteOn(i)), 1) << "in " << i;
      for (int i = w.firstOut; i < w.endOut; ++i) EXPECT_EQ(std::count(got.begin(), got.end(), noteOn(i)), 1) << "out " << i;
    }
    const auto drumsAll = drums.received();
    const std::vector<std::vector<uint8_t>> drumsGot(drumsAll.begin() + static_cast<std::ptrdiff_t>(drumsBefore), drumsAll.end());
    for (const ClosingNote& c : closingNotes) {
      if (!peer->cyclesOnTimeBetween(c.sent, c.closed)) continue;
      ++judged;
      const std::vector<uint8_t> bytes{0x90, static_cast<uint8_t>(c.note), 100};
      EXPECT_EQ(std::count(drumsGot.begin(), drumsGot.end(), bytes), 1) << "closing note " << c.note;
    }
    return judged;
  };
  constexpr int kRuns = 4;
  for (int attempt = 1; attempt <= kRuns; ++attempt) {
    if (run(attempt) > 0 || HasFailure()) return;
  }
  GTEST_SKIP() << "every port-list change of " << kRuns << " runs met a late cycle: the machine is too loaded to judge";
}

}  // namespace
