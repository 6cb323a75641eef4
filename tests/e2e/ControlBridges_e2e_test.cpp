// The real program's "/midi/", "/gamepad/" and "/osc/" namespaces over loopback UDP: MIDI on a
// dummy JACK server of the test's own (this machine has no ALSA sequencer), with a JACK client
// that plays a MIDI device; gamepads without any controller; outbound OSC and the cue server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "tests/e2e/SmallServer.h"
#include "tests/support/FreePort.h"
#include "tests/support/JackServer.h"
#include "tests/support/OscBuilder.h"

namespace {

using namespace std::chrono_literals;
using al_test::UdpOscClient;
using osc_test::Message;

std::vector<Message> drain(UdpOscClient& client, std::chrono::milliseconds window = 300ms) {
    std::vector<Message> got;
    while (auto m = client.receive(window)) got.push_back(*m);
    return got;
}

// Sends a port change ("/midi/in/enable", "/midi/out/enable") and waits for the port lists it
// broadcasts, then for JACK to make the connection at its next graph change. A change the MIDI
// system has not made within 0.5 s of its sending is answered "/fail", as a loaded machine may make
// a JACK server that is only slow: one that goes on ("/midi/ports follows when it does") is waited
// for, one not done (it waited behind another) is asked again. Nothing after 30 s, or on any other
// "/fail".
std::optional<Message> changePorts(UdpOscClient& client, const std::string& address, const std::string& port, int on) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    client.send(osc_test::message(address, {port, on}));
    while (std::chrono::steady_clock::now() < until) {
        std::optional<Message> m = client.receive(100ms);
        if (!m) continue;
        if (m->address == "/midi/ports") {
            std::this_thread::sleep_for(100ms);
            return m;
        }
        const bool refused = m->address == "/fail" && m->args.size() == 2 && m->args[0].s() == address;
        if (refused && m->args[1].s().rfind("not done: ", 0) == 0) {
            client.send(osc_test::message(address, {port, on}));
        } else if (!refused || m->args[1].s().find("/midi/ports follows when it does") == std::string::npos) {
            client.skipped.push_back(*m);
            if (refused) return std::nullopt;
        }
    }
    return std::nullopt;
}

TEST(ControlBridgesE2e, MidiPortsOfAJackClientAreListedFollowedPlayedAndHeard) {
    al_test::JackServer jack;
    ASSERT_TRUE(jack.start());
    al_test::JackMidiPeer keys(jack.name(), "keys");
    ASSERT_TRUE(keys.ok());
    al_test::ServerProcess server;
    auto options = e2e_test::smallServerOptions();
    options.environment.push_back("JACK_DEFAULT_SERVER=" + jack.name());
    ASSERT_TRUE(server.start(options));
    UdpOscClient client(server.port());

    client.send(osc_test::message("/midi/notify/subscribe", {1}));
    auto ports = client.receive(5s);
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->address, "/midi/ports.reply");
    auto ack = client.receive(3s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Message{"/midi/notify/subscribe.reply", {1}}));
    // On a loaded machine the server's first JACK client can time out; it is made again at the
    // next re-scan.
    for (int attempt = 0; attempt < 10 && ports->args.at(0).i() == 0; ++attempt) {
        client.send(osc_test::message("/midi/refresh"));
        ports = client.waitFor("/midi/ports", 3s);
        ASSERT_TRUE(ports);
    }
    EXPECT_EQ(ports->args, (std::vector<osc_test::Arg>{1, "keys_out", 0, 1, "keys_in", 0}));

    auto opened = changePorts(client, "/midi/in/enable", "*", 1);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (Message{"/midi/ports", {1, "keys_out", 1, 1, "keys_in", 0}}));
    EXPECT_TRUE(server.waitForStderr("[midi] ports: in=[keys_out] out=[keys_in]", 30s));

    ASSERT_TRUE(keys.waitConnected(false, 30s));
    // A cycle the dummy JACK server finds a client late in (an xrun, frequent in a sanitizer
    // build on a loaded machine) loses that cycle's input or repeats its output; an exchange
    // that saw one is made again.
    std::optional<Message> cc, sysex;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int xrunsBefore = keys.xruns();
        keys.send({0xB0, 7, 100});
        keys.send({0xF0, 0x7D, 0x01, 0xF7});
        cc = client.waitFor("/midi/in/control_change", 3s);
        sysex = client.waitFor("/midi/in/sysex", cc ? 3s : 300ms);
        if ((cc && sysex) || keys.xruns() == xrunsBefore) break;
        drain(client);
    }
    ASSERT_TRUE(cc);
    EXPECT_EQ(*cc, (Message{"/midi/in/control_change", {"keys_out", 1, 7, 100}}));
    ASSERT_TRUE(sysex);
    EXPECT_EQ(*sysex, (Message{"/midi/in/sysex", {"keys_out", osc_test::Blob{{'\xF0', 0x7D, 0x01, '\xF7'}}}}));

    ASSERT_TRUE(changePorts(client, "/midi/out/enable", "keys_in", 1));
    ASSERT_TRUE(keys.waitConnected(true, 30s));
    std::vector<std::vector<uint8_t>> got;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int xrunsBefore = keys.xruns();
        const size_t before = keys.received().size();
        client.send(osc_test::message("/midi/out/note_on", {"keys_in", 0, 60, 100}));
        keys.waitForReceived(before + 16, 3s);
        std::this_thread::sleep_for(100ms);
        const auto all = keys.received();
        got.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (got.size() == 16 || keys.xruns() == xrunsBefore) break;
    }
    ASSERT_EQ(got.size(), 16u);
    for (uint8_t c = 0; c < 16; ++c) EXPECT_EQ(got[c], (std::vector<uint8_t>{uint8_t(0x90 + c), 60, 100}));

    // Hot-plug: a port registered now is listed, and opened because all inputs are enabled.
    ASSERT_TRUE(keys.addOutputPort("pads"));
    std::optional<Message> plugged;
    for (int i = 0; i < 3 && (!plugged || plugged->args.size() != 8); ++i) plugged = client.waitFor("/midi/ports", 5s);
    ASSERT_TRUE(plugged) << server.stderrText();
    EXPECT_EQ(*plugged, (Message{"/midi/ports", {2, "keys_out", 1, "keys_pads", 1, 1, "keys_in", 1}}));

    client.send(osc_test::message("/midi/no/such/verb"));
    client.send(osc_test::message("/midi/out/note_on", {"keys_in"}));
    for (const Message& m : drain(client)) {
        EXPECT_NE(m.address, "/fail") << m;
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A dummy JACK server with a peer "keys" (source keys_out, destination keys_in), the real
// program on it, and a client subscribed to MIDI notifications that has seen the ports listed.
struct JackMidiRig {
    JackMidiRig() {
        if (!jack.start()) return;
        keysPeer = std::make_unique<al_test::JackMidiPeer>(jack.name(), "keys");
        if (!keysPeer->ok()) return;
        auto options = e2e_test::smallServerOptions();
        options.environment.push_back("JACK_DEFAULT_SERVER=" + jack.name());
        if (!server.start(options)) return;
        client = std::make_unique<UdpOscClient>(server.port());
        client->send(osc_test::message("/midi/notify/subscribe", {1}));
        auto ports = client->waitFor("/midi/ports.reply", 5s);
        if (!ports || !client->waitFor("/midi/notify/subscribe.reply", 3s)) return;
        // On a loaded machine the server's first JACK client can time out; it is made again at
        // the next re-scan.
        for (int attempt = 0; attempt < 10 && ports && ports->args.at(0).i() == 0; ++attempt) {
            client->send(osc_test::message("/midi/refresh"));
            ports = client->waitFor("/midi/ports", 3s);
        }
        listed = ports && ports->args.at(0).i() == 1;
    }
    std::optional<Message> enable(const std::string& address, const std::string& port, int on) {
        return changePorts(*client, address, port, on);
    }

    al_test::JackServer jack;
    std::unique_ptr<al_test::JackMidiPeer> keysPeer;  // made once the server runs
    al_test::ServerProcess server;
    std::unique_ptr<UdpOscClient> client;
    bool listed = false;
};

TEST(ControlBridgesE2e, EveryKindOfMessageFromAJackPortIsHeardUntilThePortIsClosed) {
    JackMidiRig rig;
    ASSERT_TRUE(rig.listed) << rig.server.stderrText();
    UdpOscClient& client = *rig.client;
    auto opened = rig.enable("/midi/in/enable", "keys_out", 1);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (Message{"/midi/ports", {1, "keys_out", 1, 1, "keys_in", 0}}));

    struct Case {
        std::vector<uint8_t> bytes;
        Message heard;  // empty address: nothing is heard
    };
    const std::vector<Case> cases{
        {{0x80, 60, 0}, {"/midi/in/note_off", {"keys_out", 1, 60, 0}}},
        {{0x99, 38, 0}, {"/midi/in/note_off", {"keys_out", 10, 38, 0}}},
        {{0x91, 61, 100}, {"/midi/in/note_on", {"keys_out", 2, 61, 100}}},
        {{0xA2, 62, 30}, {"/midi/in/poly_pressure", {"keys_out", 3, 62, 30}}},
        {{0xB3, 7, 100}, {"/midi/in/control_change", {"keys_out", 4, 7, 100}}},
        {{0xC4, 5}, {"/midi/in/program_change", {"keys_out", 5, 5}}},
        {{0xD5, 70}, {"/midi/in/channel_pressure", {"keys_out", 6, 70}}},
        {{0xE6, 0x00, 0x40}, {"/midi/in/pitch_bend", {"keys_out", 7, 8192}}},
        {{0xF0, 0x7D, 0x01, 0xF7}, {"/midi/in/sysex", {"keys_out", osc_test::Blob{{'\xF0', 0x7D, 0x01, '\xF7'}}}}},
        {{0xF1, 0x23}, {"/midi/in/time_code", {"keys_out", 0x23}}},
        {{0xF2, 0x10, 0x02}, {"/midi/in/song_position", {"keys_out", 272}}},
        {{0xF3, 9}, {"/midi/in/song_select", {"keys_out", 9}}},
        {{0xF6}, {"/midi/in/tune_request", {"keys_out"}}},
        {{0xF8}, {}},  // clock: to the clock's timeline only
        {{0xFA}, {"/midi/in/start", {"keys_out"}}},
        {{0xFB}, {"/midi/in/continue", {"keys_out"}}},
        {{0xFC}, {"/midi/in/stop", {"keys_out"}}},
        {{0xFE}, {"/midi/in/active_sensing", {"keys_out"}}},
        {{0xFF}, {"/midi/in/reset", {"keys_out"}}},
    };
    std::vector<Message> expected;
    for (const Case& c : cases) {
        if (!c.heard.address.empty()) expected.push_back(c.heard);
    }
    // A cycle the dummy JACK server finds a client late in (an xrun, frequent in a sanitizer
    // build on a loaded machine) loses that cycle's input or repeats its output; an attempt
    // that saw one is made again.
    std::vector<Message> heard;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int xrunsBefore = rig.keysPeer->xruns();
        for (const Case& c : cases) rig.keysPeer->send(c.bytes);
        heard.clear();
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (heard.size() < expected.size() && std::chrono::steady_clock::now() < until) {
            if (auto m = client.receive(200ms); m && m->address.rfind("/midi/in/", 0) == 0) heard.push_back(*m);
        }
        drain(client);
        if (heard == expected || rig.keysPeer->xruns() == xrunsBefore) break;
    }
    EXPECT_EQ(heard, expected);

    // Closed by name, then all opened and all closed with "*".
    auto closed = rig.enable("/midi/in/enable", "keys_out", 0);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (Message{"/midi/ports", {1, "keys_out", 0, 1, "keys_in", 0}}));
    rig.keysPeer->send({0x90, 60, 100});
    for (const Message& m : drain(client)) ADD_FAILURE() << "a closed port is not heard: " << m;
    auto all = rig.enable("/midi/out/enable", "*", 1);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (Message{"/midi/ports", {1, "keys_out", 0, 1, "keys_in", 1}}));
    auto none = rig.enable("/midi/out/enable", "*", 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (Message{"/midi/ports", {1, "keys_out", 0, 1, "keys_in", 0}}));
    EXPECT_EQ(rig.server.stop(SIGTERM), 0);
}

TEST(ControlBridgesE2e, ClockFromAJackPortDrivesItsTimelineAndABeatsTicksReachThePort) {
    JackMidiRig rig;
    ASSERT_TRUE(rig.listed) << rig.server.stderrText();
    UdpOscClient& client = *rig.client;
    client.send(osc_test::message("/clock/notify/subscribe", {2}));
    ASSERT_TRUE(client.waitFor("/clock/notify/subscribe.reply", 3s));
    ASSERT_TRUE(rig.enable("/midi/in/enable", "keys_out", 1));
    ASSERT_TRUE(rig.enable("/midi/out/enable", "keys_in", 1));

    // Pulses at 120 bpm for a second and a half: 1000 frames apart at 48 kHz.
    rig.keysPeer->sendEvery({0xF8}, 72, 1000);
    std::this_thread::sleep_for(1600ms);
    client.send(osc_test::message("/clock/timelines/get"));
    auto list = client.waitFor("/clock/timelines.reply", 3s);
    ASSERT_TRUE(list);
    bool announced = false;
    for (const Message& m : client.skipped) announced = announced || m.address == "/clock/timelines";
    EXPECT_TRUE(announced) << "the new timeline is broadcast to the clock's subscribers";
    ASSERT_EQ(list->args.size(), 12u) << *list;  // the Link row and one MIDI row
    EXPECT_EQ(list->args[6].s(), "midi:keys_out");
    EXPECT_EQ(list->args[7].s(), "keys:out");
    // The pulses are spaced exactly on JACK's frame clock, and the server stamps them in host
    // time. A dummy JACK server on a loaded machine falls behind the wall clock (105 bpm has
    // been seen at a load of 20 on 8 cores), so this asks only for a tempo well away from the
    // 60 bpm of a timeline that no pulse has timed and from the 240 of a doubled count; the
    // exact tempo is shown with exactly stamped pulses in the host tests.
    EXPECT_GT(list->args[8].f(), 80.0f);
    EXPECT_LT(list->args[8].f(), 160.0f);
    EXPECT_EQ(list->args[9].i(), 1) << "live";

    // Transport from the port moves the timeline's play state. (Sent again while the state is
    // not there yet: a cycle JACK misses loses its input.)
    for (const auto& [status, playing] : {std::pair<uint8_t, int>{0xFA, 1}, {0xFC, 0}}) {
        std::optional<Message> state;
        for (int attempt = 0; attempt < 20 && !(state && state->args.at(0).i() == playing); ++attempt) {
            rig.keysPeer->send({status});
            std::this_thread::sleep_for(50ms);
            client.send(osc_test::message("/clock/midi:keys_out/transport/get"));
            state = client.waitFor("/clock/midi:keys_out/transport.reply", 3s);
        }
        ASSERT_TRUE(state);
        EXPECT_EQ(state->args.at(0).i(), playing) << int(status);
    }

    // One beat of a second: 24 ticks at the port, spread over it. Each cycle JACK misses
    // meanwhile can lose a tick or repeat one, so the count is exact only without any.
    const int xrunsBefore = rig.keysPeer->xruns();
    client.send(osc_test::message("/midi/clock/beat", {"keys_in", 1000.0f}));
    EXPECT_FALSE(rig.keysPeer->waitForReceived(24, 300ms)) << "the ticks are not sent all at once";
    rig.keysPeer->waitForReceived(24, 3s);
    std::this_thread::sleep_for(300ms);
    const auto ticks = rig.keysPeer->received();
    const int missed = rig.keysPeer->xruns() - xrunsBefore;
    EXPECT_LE(std::abs(static_cast<int>(ticks.size()) - 24), missed) << ticks.size() << " ticks";
    EXPECT_FALSE(ticks.empty());
    for (const auto& t : ticks) EXPECT_EQ(t, (std::vector<uint8_t>{0xF8}));
    EXPECT_EQ(rig.server.stop(SIGTERM), 0);
}

// A client of its own that asks "/sync" and "/status" every 0.2 s from a thread of its own and
// reads their answers.
class SyncAndStatusProbe {
public:
    explicit SyncAndStatusProbe(uint16_t port) : client_(port), thread_([this] { run(); }) {}
    ~SyncAndStatusProbe() { finish(); }

    // Stops asking and reads on until every "/sync" and "/status" asked is answered (at most 30 s);
    // then each one that was not, described.
    std::vector<std::string> finish() {
        if (thread_.joinable()) {
            asking_.store(false);
            thread_.join();
        }
        std::vector<std::string> unanswered;
        for (int32_t i = 0; i < asked_.load(); ++i) {
            if (synced_.count(i) == 0) unanswered.push_back("\"/sync\" " + std::to_string(i));
        }
        for (int32_t i = statuses_; i < asked_.load(); ++i) unanswered.push_back("\"/status\" " + std::to_string(i));
        return unanswered;
    }
    int32_t asked() const { return asked_.load(); }

private:
    void run() {
        while (asking_.load()) {
            const auto sent = std::chrono::steady_clock::now();
            client_.send(osc_test::message("/sync", {asked_.load()}));
            client_.send(osc_test::message("/status"));
            asked_.fetch_add(1);
            readUntil(sent + 200ms);
        }
        const auto until = std::chrono::steady_clock::now() + 30s;
        while ((static_cast<int32_t>(synced_.size()) < asked_.load() || statuses_ < asked_.load()) &&
               std::chrono::steady_clock::now() < until) {
            readUntil(std::chrono::steady_clock::now() + 100ms);
        }
    }
    void readUntil(std::chrono::steady_clock::time_point until) {
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            const auto m = client_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms);
            if (m && m->address == "/status.reply") ++statuses_;
            if (m && m->address == "/synced" && !m->args.empty()) synced_.insert(m->args[0].i());
        }
    }

    UdpOscClient client_;
    std::atomic<bool> asking_{true};
    std::atomic<int32_t> asked_{0};
    // The probe's thread's until it is joined.
    std::set<int32_t> synced_;
    int32_t statuses_ = 0;
    std::thread thread_;
};

// The JACK server stops answering (SIGSTOP, as a hung server does) while the MIDI bridge has
// something to ask it: opening or closing every input (a port registered or unregistered), a
// re-scan that needs a client of a server that has just started again, or a hot-plug re-scan under
// way. Through a stop of at least 4 s, every "/sync" and "/status" another client asks every 0.2 s
// is answered while the server stays stopped, and so is the MIDI command: a port change or a
// re-scan by "/fail" with the reason, or by its "/midi/ports" where it did not have to ask the
// stopped server (on a loaded machine the bridge may not be let open a client of the new server
// yet while the gone server's clients are let go, and then lists none at once); a query by the
// lists as the bridge knew them (the bridge gives the MIDI system 0.5 s; a loaded machine may take
// longer to run what answers, so nothing here holds the answers to a time). A signal still ends
// the program within the stop's 2 s allowance (and the moment the rest takes) while the server
// stays stopped.
TEST(ControlBridgesE2e, MidiCommandsIntoAStoppedJackServerHoldNoAnswerAndASignalStillEndsTheProgram) {
    struct Case {
        const char* what;
        std::function<void(JackMidiRig&)> beforeTheStop;
        Message command;
        std::chrono::milliseconds commandAfter;  // into the stop
        // The addresses that answer it; a "/fail" names the command as its first argument.
        std::vector<std::string> answers;
    };
    const std::vector<Case> cases{
        {"opening every input", [](JackMidiRig&) {}, {"/midi/in/enable", {"*", 1}}, 0ms, {"/fail", "/midi/ports"}},
        {"closing every input",
         [](JackMidiRig& rig) {
             const auto opened = rig.enable("/midi/in/enable", "*", 1);
             ASSERT_TRUE(opened);
             EXPECT_EQ(*opened, (Message{"/midi/ports", {1, "keys_out", 1, 1, "keys_in", 0}}));
         },
         {"/midi/in/enable", {"*", 0}},
         0ms,
         {"/fail", "/midi/ports"}},
        {"a re-scan on a server just started again",
         [](JackMidiRig& rig) {
             rig.keysPeer->abandon();
             rig.jack.stop(SIGTERM);
             ASSERT_TRUE(rig.jack.start());
         },
         {"/midi/refresh", {}},
         0ms,
         {"/fail", "/midi/ports"}},
        {"a hot-plug re-scan under way",
         [](JackMidiRig& rig) {
             ASSERT_TRUE(rig.enable("/midi/in/enable", "*", 1));
             // Stopped within the re-scan's quiet window: the re-scan, which opens the new port,
             // asks the stopped server.
             ASSERT_TRUE(rig.keysPeer->addOutputPort("pads"));
             std::this_thread::sleep_for(50ms);
         },
         // Once the re-scan waits on the server (0.2 s after the port came).
         {"/midi/ports/get", {}},
         1000ms,
         {"/midi/ports.reply"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JackMidiRig rig;
        ASSERT_TRUE(rig.listed) << rig.server.stderrText();
        c.beforeTheStop(rig);
        if (testing::Test::HasFatalFailure()) return;
        rig.jack.suspend();
        const auto stoppedAt = std::chrono::steady_clock::now();
        SyncAndStatusProbe probe(rig.server.port());
        std::this_thread::sleep_until(stoppedAt + c.commandAfter);
        while (rig.client->receive(1ms)) {
        }  // lists broadcast before the command do not answer it
        rig.client->send(osc_test::message(c.command.address, c.command.args));
        const auto answers = [&](const Message& m) {
            return std::find(c.answers.begin(), c.answers.end(), m.address) != c.answers.end();
        };
        std::optional<Message> answer;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!answer && std::chrono::steady_clock::now() < until) {
            answer = rig.client->receive(100ms);
            if (answer && !answers(*answer)) answer.reset();
        }
        EXPECT_TRUE(answer) << c.command << " not answered while the server is stopped\n" << rig.server.stderrText();
        if (answer && answer->address == "/fail") {
            EXPECT_EQ(answer->args.at(0).s(), c.command.address) << *answer;
        }
        while ((std::chrono::steady_clock::now() < stoppedAt + 4s || probe.asked() < 15) &&
               std::chrono::steady_clock::now() < stoppedAt + 60s) {
            std::this_thread::sleep_for(50ms);
        }
        const std::vector<std::string> unanswered = probe.finish();
        EXPECT_GE(probe.asked(), 15);
        for (const std::string& u : unanswered) ADD_FAILURE() << u << " not answered while the server was stopped";

        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.server.stop(SIGTERM, 30000ms), 0) << rig.server.stderrText();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 6000ms) << rig.server.stderrText();
        rig.jack.resume();
    }
}

// Beats of an hour for a port that does not exist pile up without end unless the clock output
// bounds them: past 64 it refuses them with one log line per run of refusals, the server keeps
// answering, and "/sched/flush" "clock" frees their places.
TEST(ControlBridgesE2e, BeatsBeyondWhatTheClockOutputHoldsAreRefusedWithOneLogLine) {
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions()));
    UdpOscClient client(server.port());
    const std::string refusal = "[midi] /midi/clock/beat refused for port 'nowhere'";
    auto refusals = [&] {
        const std::string text = server.stderrText();
        size_t n = 0;
        for (size_t at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1)) ++n;
        return n;
    };
    // Each batch is answered before the next is sent, so that no datagram is lost on the way.
    auto beats = [&](int count) {
        for (int sent = 0; sent < count; sent += 100) {
            for (int i = sent; i < std::min(count, sent + 100); ++i) {
                client.send(osc_test::message("/midi/clock/beat", {"nowhere", 3600000.0}));
            }
            client.send(osc_test::message("/status"));
            ASSERT_TRUE(client.waitFor("/status.reply", 5s)) << "the server answers while beats pile up";
        }
    };

    beats(2000);
    ASSERT_TRUE(server.waitForStderr(refusal, 5s)) << server.stderrText();
    client.send(osc_test::message("/status"));
    EXPECT_TRUE(client.waitFor("/status.reply", 2s));
    EXPECT_EQ(refusals(), 1u) << "one line for the whole run of refusals";

    // The flush empties the clock output: 64 beats fit again, and the 65th starts a new run.
    client.send(osc_test::message("/sched/flush", {"clock"}));
    beats(64);
    client.send(osc_test::message("/midi/clock/beat", {"nowhere", 3600000.0}));
    client.send(osc_test::message("/status"));
    ASSERT_TRUE(client.waitFor("/status.reply", 5s));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (refusals() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(refusals(), 2u) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ControlBridgesE2e, EachNamespaceBroadcastsToItsSubscribersUntilTheyUnsubscribe) {
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions()));
    const std::uint16_t cuePort = al_test::freeUdpPort();
    struct Case {
        std::string ns;                // "/midi", "/gamepad" or "/osc"
        std::string listReply;         // what a new subscriber hears first, if anything
        std::string broadcast;         // what the trigger broadcasts
        std::function<void(UdpOscClient&)> trigger;  // sent by a client that is not subscribed
    };
    UdpOscClient outsider(cuePort);
    const std::vector<Case> cases{
        {"/midi", "/midi/ports.reply", "/midi/ports",
         [](UdpOscClient& c) { c.send(osc_test::message("/midi/refresh")); }},
        {"/gamepad", "/gamepad/devices.reply", "/gamepad/devices",
         [](UdpOscClient& c) { c.send(osc_test::message("/gamepad/refresh")); }},
        {"/osc", "", "/external-osc-cue",
         [&](UdpOscClient& c) {
             c.send(osc_test::message("/osc/cue-server/config", {int32_t(cuePort), true, true}));
             for (int i = 0; i < 20; ++i) {  // until the cue server listens
                 std::this_thread::sleep_for(50ms);
                 outsider.send(osc_test::message("/cue/go", {i}));
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        UdpOscClient subscriber(server.port());
        UdpOscClient bystander(server.port());
        subscriber.send(osc_test::message(c.ns + "/notify/subscribe", {30}));
        if (!c.listReply.empty()) {
            auto first = subscriber.receive(3s);
            ASSERT_TRUE(first);
            EXPECT_EQ(first->address, c.listReply);
        }
        auto ack = subscriber.receive(3s);
        ASSERT_TRUE(ack);
        EXPECT_EQ(*ack, (Message{c.ns + "/notify/subscribe.reply", {30}}));

        c.trigger(bystander);
        EXPECT_TRUE(subscriber.waitFor(c.broadcast, 3s));
        for (const Message& m : drain(bystander)) ADD_FAILURE() << "not subscribed: " << m;

        subscriber.send(osc_test::message(c.ns + "/notify/unsubscribe"));
        std::this_thread::sleep_for(200ms);
        drain(subscriber, 200ms);
        c.trigger(bystander);
        for (const Message& m : drain(subscriber, 500ms)) ADD_FAILURE() << "unsubscribed: " << m;
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ControlBridgesE2e, GamepadAndOscNamespacesAnswerOnlyAsDocumented) {
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions()));
    UdpOscClient client(server.port());
    client.send(osc_test::message("/gamepad/notify/subscribe", {5, 6}));
    auto devices = client.receive(5s);
    ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, (Message{"/gamepad/devices.reply", {0}}));
    auto ack = client.receive(3s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Message{"/gamepad/notify/subscribe.reply", {6}}));
    client.send(osc_test::message("/gamepad/devices/get"));
    auto reply = client.receive(3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Message{"/gamepad/devices.reply", {0}}));
    // No token: no acknowledgement. (The UDP transport counts every subscribe it can resolve as
    // new, so the device list comes again.)
    client.send(osc_test::message("/gamepad/notify/subscribe"));
    client.send(osc_test::message("/gamepad/out/rumble", {"pad", 1.0f, 1.0f}));
    client.send(osc_test::message("/gamepad/what"));
    client.send(osc_test::message("/osc/what"));
    client.send(osc_test::message("/osc/cue-server/loopback", {0}));
    for (const Message& m : drain(client)) EXPECT_EQ(m, (Message{"/gamepad/devices.reply", {0}}));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ControlBridgesE2e, OscSendAndTheCueServerWorkFromTheRealProgram) {
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions()));
    UdpOscClient client(server.port());

    // An outbound datagram to a numeric address.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const osc_test::Bytes inner = osc_test::message("/light/on", {2});
    client.send(osc_test::message("/osc/send", {"127.0.0.1", int32_t(ntohs(a.sin_port)), osc_test::Blob{inner}}));
    std::vector<char> buffer(2048);
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    close(fd);
    ASSERT_GT(got, 0);
    buffer.resize(static_cast<size_t>(got));
    EXPECT_EQ(buffer, inner);
    // A name is not looked up, and a port beyond 65535 names none: each refusal is in the log.
    client.send(osc_test::message("/osc/send", {"localhost", int32_t(ntohs(a.sin_port)), osc_test::Blob{inner}}));
    EXPECT_TRUE(server.waitForStderr("[osc] send refused: host \"localhost\" is not a numeric IPv4 or IPv6 address", 3s))
        << server.stderrText();
    client.send(osc_test::message("/osc/send", {"127.0.0.1", 70000, osc_test::Blob{inner}}));
    EXPECT_TRUE(server.waitForStderr("WARNING: /osc/send dropped \xE2\x80\x94 bad host/port/blob (host='127.0.0.1' "
                                     "port=70000 innerLen=" + std::to_string(inner.size()) + ")", 3s))
        << server.stderrText();

    // The cue server, loopback only, forwarding to the subscriber.
    client.send(osc_test::message("/osc/notify/subscribe", {1}));
    ASSERT_TRUE(client.waitFor("/osc/notify/subscribe.reply", 3s));
    const std::uint16_t cuePort = al_test::freeUdpPort();
    client.send(osc_test::message("/osc/cue-server/config", {int32_t(cuePort), true, true}));
    UdpOscClient outsider(cuePort);
    std::optional<Message> cue;
    for (int attempt = 0; attempt < 20 && !cue; ++attempt) {
        outsider.send(osc_test::message("/cue/7", {1.5f}));
        cue = client.waitFor("/external-osc-cue", 250ms);
    }
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->args.at(2).s(), "/cue/7");
    client.send(osc_test::message("/osc/cue-server/config", {0}));
    std::this_thread::sleep_for(300ms);
    drain(client, 100ms);
    outsider.send(osc_test::message("/cue/8"));
    EXPECT_FALSE(client.waitFor("/external-osc-cue", 500ms));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
