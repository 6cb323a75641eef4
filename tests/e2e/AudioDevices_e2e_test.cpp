// The real program on a real audio device: a JACK server with the dummy backend, the one paced
// device this machine has. Each test starts a server of its own under a name of its own and stops
// it; a second device is a JACK client with ports of its own on that server.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/e2e/DeviceListing.h"
#include "tests/e2e/RecordingSession.h"
#include "tests/e2e/SmallServer.h"
#include "tests/support/JackServer.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/FreePort.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ShmPeer.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using al_test::intArg;
using al_test::stringArg;

// A client of the server with two audio inputs and two audio outputs: to JUCE's JACK driver, a
// device of that name for both directions.
class JackPortsClient {
public:
    JackPortsClient(const std::string& server, const char* name) {
        jack_status_t status{};
        client_ = jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                   server.c_str());
        if (client_ == nullptr) return;
        for (const char* port : {"in_1", "in_2"}) {
            jack_port_register(client_, port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        }
        for (const char* port : {"out_1", "out_2"}) {
            jack_port_register(client_, port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        }
        jack_activate(client_);
    }
    ~JackPortsClient() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }

private:
    jack_client_t* client_ = nullptr;
};

std::string environmentOf(const al_test::JackServer& jack) { return "JACK_DEFAULT_SERVER=" + jack.name(); }

al_test::ServerProcess::Options onDevice(const al_test::JackServer& jack, std::vector<std::string> extra = {}) {
    al_test::ServerProcess::Options o = e2e_test::smallServerOptions(std::move(extra));
    o.headless = false;
    o.environment.push_back(environmentOf(jack));
    return o;
}

std::optional<osc_test::Message> ask(al_test::UdpOscClient& client, const osc_test::Bytes& message,
                                     const std::string& reply, std::chrono::milliseconds timeout = 5000ms) {
    if (!client.send(message)) return std::nullopt;
    return client.waitFor(reply, timeout);
}

// Whether "/g_queryTree" still shows group 1000 below the root.
bool groupExists(al_test::UdpOscClient& client) {
    const auto tree = ask(client, osc_test::message("/g_queryTree", {0}), "/g_queryTree.reply");
    if (!tree) return false;
    for (size_t i = 1; i < tree->args.size(); ++i) {
        if (tree->args[i].is<int32_t>() && intArg(*tree, i) == 1000) return true;
    }
    return false;
}

// A JACK server of its own and the program on it, inputs off, with a client of the program: where
// the tests here begin.
struct JackSession {
    al_test::JackServer jack;
    al_test::ServerProcess server;
    std::optional<al_test::UdpOscClient> client;

    // SIGTERM, sent while the JACK server is stopped, ends the program with status 0 within the
    // stop's 2 s allowance and the moment the rest takes; the server goes on afterwards.
    void expectSigtermEndsTheProgramWhileStopped() {
        const auto signalled = std::chrono::steady_clock::now();
        const int exitCode = server.stop(SIGTERM, 10000ms);
        const auto ended = std::chrono::steady_clock::now() - signalled;
        jack.resume();
        EXPECT_EQ(exitCode, 0) << server.stderrText();
        EXPECT_LT(ended, 5000ms) << server.stderrText();
    }

    // The JACK server, then the program on it.
    bool start(int buffers = 0) { return jack.start() && startProgram(buffers); }
    // The program and its client alone: on a JACK server a test has started and given clients of
    // its own, or on none yet. With room for `buffers` buffers (0: a small server's).
    bool startProgram(int buffers = 0) {
        al_test::ServerProcess::Options options = onDevice(jack, {"-i", "0"});
        if (buffers > 0) options = e2e_test::withBuffers(std::move(options), buffers);
        if (!server.start(options)) return false;
        client.emplace(server.port());
        return true;
    }
    // The JACK server, then the program on it taking commands over TCP (at server.tcpPort()) or UDP,
    // with `extra` among its arguments, once it renders on the device: for tests that make clients
    // of their own.
    bool startRendering(bool overTcp, std::vector<std::string> extra = {}) {
        if (!jack.start()) return false;
        extra.insert(extra.begin(), {"-i", "0"});
        al_test::ServerProcess::Options options = onDevice(jack, std::move(extra));
        options.overTcp = overTcp;
        return server.start(options) && server.waitForStderr("[juce] first audio callback", 30000ms);
    }
    // The client subscribed to the program's notifications.
    bool subscribe() {
        return ask(*client, osc_test::message("/auralith/notify"), "/auralith/notify.reply").has_value();
    }
};

// The same, playing group 1000, with the client subscribed.
struct PlayingSession : JackSession {
    bool start() {
        if (!JackSession::start() || !subscribe()) return false;
        client->send(osc_test::message("/g_new", {1000, 0, 0}));
        return groupExists(*client);
    }
    // Started, and the device has called back.
    bool startOnTheDevice() { return start() && server.waitForStderr("[juce] first audio callback", 30000ms); }
};

// How many inputs the open device uses, as "/auralith/devices/current" says; -1 without an answer.
int32_t inputsInUse(al_test::UdpOscClient& client) {
    const auto current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply");
    return current ? intArg(*current, 5) : -1;
}

// What a refused device command must not have caused, among the messages a client passed over:
// a rebuilt World, or a state other than running.
void expectNothingStoppedOrRebuilt(const std::vector<osc_test::Message>& seen) {
    for (const auto& m : seen) {
        EXPECT_NE(m.address, "/auralith/setup") << "nothing was rebuilt";
        if (m.address == "/auralith/statechange") {
            EXPECT_EQ(stringArg(m, 0), "running") << "nothing was stopped";
        }
    }
}

// Each "/clock/tempo/get" sent after a rising "/clock/tempo/set" answers in the order sent, `sent`
// of them; `otherTempo` counts the reads that gave another tempo than the one set just before.
void expectTempoReadsInOrder(const std::vector<int32_t>& tempoReads, int sent, int otherTempo) {
    ASSERT_EQ(tempoReads.size(), static_cast<size_t>(sent)) << "every tempo read is answered";
    for (size_t i = 0; i < tempoReads.size(); ++i) {
        if (tempoReads[i] == static_cast<int32_t>(i)) continue;
        ADD_FAILURE() << "tempo read " << tempoReads[i] << " answered where " << i << " was sent";
        break;
    }
    EXPECT_EQ(otherTempo, 0) << "reads of another tempo than the one set just before";
}

TEST(AudioDevices, TheProgramOpensTheJackServerAndRendersOnIt) {
    JackSession session;
    // Ready means "/status" was answered: commands are only taken by rendered blocks.
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    const auto current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply");
    ASSERT_TRUE(current);
    EXPECT_EQ(stringArg(*current, 0), "system");
    EXPECT_EQ(stringArg(*current, 1), "JACK");
    EXPECT_EQ(current->args.at(2).f(), 48000.0f);
    EXPECT_EQ(intArg(*current, 3), 128);
    // The sample clock goes on: a command sent later is still taken by a later block.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(ask(client, osc_test::message("/sync", {5}), "/synced"));
    EXPECT_TRUE(server.waitForStderr("[juce] first audio callback", 5000ms)) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// No device at the start: the program renders without one (ready means "/status" was answered)
// and plays what it is sent; the JACK server started later takes over the rendering warm, with
// the node tree the client built before.
TEST(AudioDevices, WithoutADeviceTheProgramRendersUntilAServerStartedLaterTakesOver) {
    JackSession session;
    // The JACK server not started yet: there is no device at all.
    ASSERT_TRUE(session.startProgram()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    // Log lines pass through the log's relay: the line may reach the pipe after "/status" was answered.
    EXPECT_TRUE(server.waitForStderr("[auralith] no audio device: rendering without one until a device opens\n", 5000ms))
        << server.stderrText();
    ASSERT_TRUE(session.subscribe());
    client.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(client));

    ASSERT_TRUE(session.jack.start());
    // The watchdog looks for a device every few seconds (a failed look holds the next back 3 s).
    std::optional<osc_test::Message> current;
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (!current && std::chrono::steady_clock::now() < deadline) {
        current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply", 500ms);
        if (current && stringArg(*current, 0).empty()) current.reset();
    }
    ASSERT_TRUE(current) << server.stderrText();
    EXPECT_EQ(stringArg(*current, 0), "system");
    EXPECT_EQ(stringArg(*current, 1), "JACK");
    EXPECT_TRUE(groupExists(client)) << "the World that played without a device plays on\n" << server.stderrText();
    for (const auto& m : client.skipped) EXPECT_NE(m.address, "/auralith/setup") << "nothing was rebuilt";
    EXPECT_TRUE(ask(client, osc_test::message("/sync", {9}), "/synced"));
    EXPECT_TRUE(server.waitForStderr("[juce] first audio callback", 5000ms)) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Out.ar(0, SinOsc.ar(440)).
synthdef_test::SynthDef sine440() {
    synthdef_test::SynthDef def("sine-440");
    const int sine = def.addUnit("SinOsc", synthdef_test::kAudio, {def.constant(440.0f), def.constant(0.0f)});
    def.addUnit("Out", synthdef_test::kAudio, {def.constant(0.0f), synthdef_test::output(sine)}, 0);
    return def;
}

// The device the program renders on ("" without one), as driver and name.
std::string currentDevice(al_e2e::RecordingSession& session) {
    session.send(osc_test::message("/auralith/devices/current"));
    const auto current = session.wait("/auralith/devices/current.reply", 1000ms);
    if (!current) return "no reply";
    return stringArg(*current, 0).empty() ? "" : stringArg(*current, 1) + " : " + stringArg(*current, 0);
}

// The device the watchdog opens, which looks for one every few seconds: the JACK server's.
std::string deviceOnceItOpens(al_e2e::RecordingSession& session) {
    std::string device;
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (device != "JACK : system" && std::chrono::steady_clock::now() < deadline) {
        device = currentDevice(session);
        if (device != "JACK : system") std::this_thread::sleep_for(250ms);
    }
    return device;
}

// A way to count the blocks the program on `port` renders: its segment's block count.
std::unique_ptr<al_test::ShmPeer> blockCounter(uint16_t port) {
    auto peer = std::make_unique<al_test::ShmPeer>();
    if (!peer->open(port, 10000ms)) return nullptr;
    return peer;
}

// Waits until the program has rendered 0.4 s more (150 blocks of 128 frames) than when this was
// called, however long the machine takes to let it; false when it has not within a minute.
bool rendersAWhile(const al_test::ShmPeer& blocks) {
    const uint32_t from = blocks.metric(al_test::ShmPeer::ProcessCount);
    return blocks.waitForMetric(al_test::ShmPeer::ProcessCount, from + 150, 60000ms);
}

// Records a while and checks that the sine of node 1000 is in it, at full level and in tune: the
// program renders, and the World it had before plays on.
void expectTheSinePlays(al_e2e::RecordingSession& session, const std::string& path) {
    const auto blocks = blockCounter(session.server().port());
    ASSERT_TRUE(blocks) << "no block count";
    ASSERT_EQ(session.startRecording(path), "") << session.server().stderrText();
    ASSERT_TRUE(rendersAWhile(*blocks)) << "nothing rendered\n" << session.server().stderrText();
    const std::vector<float> sound = session.stopRecording(path);
    ASSERT_GE(sound.size(), 9600u) << "at least 0.2 s recorded of the 0.4 s rendered";
    EXPECT_NEAR(al_test::estimateFrequency(sound, 48000.0), 440.0, 1.0);
    EXPECT_NEAR(al_test::peak(sound), 1.0f, 0.01f);
}

// The JACK server started, and the program on it playing the sine as node 1000.
void playTheSineOnJack(al_test::JackServer& jack, al_e2e::RecordingSession& session) {
    ASSERT_TRUE(jack.start());
    ASSERT_TRUE(session.start({"-i", "0"}, false, {environmentOf(jack)})) << session.server().stderrText();
    ASSERT_EQ(currentDevice(session), "JACK : system");
    ASSERT_EQ(session.define(sine440()), "");
    session.send(osc_test::message("/s_new", {"sine-440", 1000, 0, 0}));
    ASSERT_TRUE(session.wait("/n_go", 5000ms, 1000));
}

// The JACK server goes away under the program, killed (it tells its clients nothing) or stopped
// (it tells them of its shutdown, then of every port it removes): the program goes on rendering
// without a device, answers, and takes the device back once a server runs again. libjack frees
// the clients of a gone server at the next client opening, which the program's audio device and
// MIDI bridge must both survive.
TEST(AudioDevices, TheProgramOutlivesItsJackServerAndTakesTheNextOne) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed server" : "stopped server");
        al_test::JackServer jack;
        al_e2e::RecordingSession session;
        ASSERT_NO_FATAL_FAILURE(playTheSineOnJack(jack, session));

        jack.stop(signal);
        ASSERT_TRUE(session.server().waitForStderr("[auralith] no audio device: rendering without one until a device opens",
                                                   10000ms))
            << session.server().stderrText();
        session.send(osc_test::message("/status"));
        EXPECT_TRUE(session.wait("/status.reply", 5000ms)) << session.server().stderrText();
        EXPECT_EQ(currentDevice(session), "");
        const al_test::TempDir dir;
        expectTheSinePlays(session, dir.file("without-device.wav").string());

        ASSERT_TRUE(jack.start());
        ASSERT_EQ(deviceOnceItOpens(session), "JACK : system") << session.server().stderrText();
        EXPECT_TRUE(session.sync()) << session.server().stderrText();
        expectTheSinePlays(session, dir.file("device-back.wav").string());
        EXPECT_TRUE(session.server().running());
        EXPECT_EQ(session.server().stop(SIGTERM), 0) << session.server().stderrText();
    }
}

// A recording running while the JACK server is killed and started again at another rate: a file
// has one rate, so the recording ends whole at its own when the device comes back at the other,
// the log says so, and so does the stop. The file holds the sine in tune, at its own rate.
TEST(AudioDevices, ARecordingAcrossAJackRestartAtAnotherRateEndsAtItsOwnRate) {
    al_test::JackServer jack;
    al_e2e::RecordingSession session;
    ASSERT_NO_FATAL_FAILURE(playTheSineOnJack(jack, session));
    const al_test::TempDir dir;
    const std::string path = dir.file("across.wav").string();
    ASSERT_EQ(session.startRecording(path), "") << session.server().stderrText();
    std::this_thread::sleep_for(300ms);

    jack.stop(SIGKILL);
    jack.setSampleRate(44100);
    ASSERT_TRUE(jack.start());
    ASSERT_EQ(deviceOnceItOpens(session), "JACK : system") << session.server().stderrText();
    ASSERT_TRUE(session.server().waitForStderr("[recording] ended: " + path, 5000ms)) << session.server().stderrText();
    session.send(osc_test::message("/auralith/record/stop"));
    const auto stopped = session.wait("/auralith/record/stop.reply", 5000ms);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(intArg(*stopped, 0), 0);
    EXPECT_EQ(stringArg(*stopped, 1), "the recording ended when the rate changed from 48000 Hz to 44100 Hz");
    const al_test::SoundFile file = al_test::readSoundFile(path);
    EXPECT_EQ(file.sampleRate, 48000);
    const std::vector<float> sound = file.channel(0);
    ASSERT_GE(sound.size(), 4800u) << "what was recorded before the server went";
    // The last 0.1 s: after the device went, the sine went on without it until the new one came.
    const std::vector<float> end(sound.end() - 4800, sound.end());
    EXPECT_NEAR(al_test::estimateFrequency(end, 48000.0), 440.0, 1.0);
    EXPECT_EQ(session.server().stop(SIGTERM), 0) << session.server().stderrText();
}

// The JACK server runs on but refuses the clients the program opens: one of the server's other
// clients is broken (here its synchronisation file is gone), so the server cannot introduce a new
// client to it. libjack takes a refused client, as it takes one that the server drops, for a
// shutdown of every client of the process, and frees them all at the next opening. The program
// lets go of its device and its MIDI clients and renders without a device, answering
// throughout; once the server takes clients again the device comes back, and a signal ends the
// program with status 0.
TEST(AudioDevices, AServerThatRefusesTheProgramsClientsLeavesItAnsweringAndTheDeviceComesBack) {
    al_test::JackServer jack;
    // The program is halted for a moment below; its late cycles must not hold the server up long.
    jack.setClientTimeout(500);
    ASSERT_TRUE(jack.start());
    al_e2e::RecordingSession session;
    ASSERT_TRUE(session.start({"-i", "0"}, false, {environmentOf(jack)})) << session.server().stderrText();
    ASSERT_EQ(currentDevice(session), "JACK : system");
    ASSERT_EQ(session.define(sine440()), "");
    {
        // The program's clients must not meet the broken client before it breaks: they would
        // keep what they need of it for the program's later clients. (A client that registers
        // ports meanwhile would wait for the halted program.)
        kill(session.server().pid(), SIGSTOP);
        // Opened on a thread of its own: a server that waits for the halted program is not waited
        // for beyond a bound, and the program is let go on whatever happens.
        struct Opening {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            bool givenUp = false;  // the test went on without it: a late client is closed at once
            jack_client_t* client = nullptr;
        };
        auto opening = std::make_shared<Opening>();
        std::thread([opening, server = jack.name()] {
            jack_status_t status{};
            jack_client_t* client = jack_client_open("broken", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                     &status, server.c_str());
            std::unique_lock<std::mutex> lock(opening->mutex);
            if (opening->givenUp) {
                lock.unlock();
                if (client != nullptr) jack_client_close(client);
                return;
            }
            opening->client = client;
            opening->finished = true;
            opening->done.notify_all();
        }).detach();
        jack_client_t* broken = nullptr;
        int removed = -1;
        const std::string synchro = "/dev/shm/jack_sem." + std::to_string(getuid()) + "_" + jack.name() + "_broken";
        {
            std::unique_lock<std::mutex> lock(opening->mutex);
            if (opening->done.wait_for(lock, 15s, [&] { return opening->finished; })) {
                broken = opening->client;
                if (broken != nullptr) removed = std::remove(synchro.c_str());
            } else {
                opening->givenUp = true;
            }
        }
        kill(session.server().pid(), SIGCONT);
        if (broken == nullptr) GTEST_SKIP() << "the server did not take the broken client while the program was halted";
        const auto closeBroken = std::unique_ptr<jack_client_t, int (*)(jack_client_t*)>(broken, &jack_client_close);
        ASSERT_EQ(removed, 0) << synchro;
        // A reopen opens clients: the first is refused.
        session.send(osc_test::message("/auralith/devices/reopen"));
        EXPECT_TRUE(session.server().waitForStderr("[auralith] no audio device: rendering without one until a device opens",
                                                   20000ms))
            << session.server().stderrText();
        EXPECT_TRUE(session.sync()) << session.server().stderrText();
        EXPECT_EQ(currentDevice(session), "");
    }
    // The broken client has gone: the watchdog opens the device again.
    ASSERT_EQ(deviceOnceItOpens(session), "JACK : system") << session.server().stderrText();
    session.send(osc_test::message("/s_new", {"sine-440", 1000, 0, 0}));
    ASSERT_TRUE(session.wait("/n_go", 5000ms, 1000));
    const al_test::TempDir dir;
    expectTheSinePlays(session, dir.file("device-back.wav").string());
    EXPECT_EQ(session.server().stop(SIGTERM), 0) << session.server().stderrText();
}

// A JACK server that hangs (stopped) does not answer the program's clients as they close: a
// signal still ends the program, naming what did not stop in time, with status 0, within the stop's
// 2 s allowance (shared by all it waits for) and the moment the rest takes.
TEST(AudioDevices, ASignalEndsTheProgramWhileItsJackServerHangs) {
    JackSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    ASSERT_TRUE(ask(*session.client, osc_test::message("/sync", {1}), "/synced"));
    session.jack.suspend();
    // Long enough for the watchdog to see the device stall and start a recovery into the hung
    // server, short of the time a test may take.
    std::this_thread::sleep_for(3500ms);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(SIGTERM, 30000ms), 0) << server.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 6000ms) << server.stderrText();
    EXPECT_NE(server.stderrText().find("did not stop within 2000 ms"), std::string::npos) << server.stderrText();
    session.jack.resume();
}

// A JACK server that hangs (stopped) as the program starts, whichever call into libjack the start
// is making then (here from 0.2 to 0.8 s in: listing the devices, opening one, registering its
// ports, or once it has come up), or one stopped before it starts, which the start waits for at
// most 5 s: a signal during the start ends the program within the stop's 2 s allowance and the
// moment the rest takes, with status 0.
TEST(AudioDevices, ASignalEndsTheProgramWhoseJackServerHangsAsItStarts) {
    struct Case {
        const char* what;
        std::optional<std::chrono::milliseconds> hangsAt;  // after the start; none: before it
        std::chrono::milliseconds signalAt;
        std::chrono::milliseconds endsWithin;  // of the signal
    };
    const Case cases[] = {{"hangs 0.2 s in", 200ms, 2500ms, 5000ms},
                          {"hangs 0.5 s in", 500ms, 2500ms, 5000ms},
                          {"hangs 0.8 s in", 800ms, 2500ms, 5000ms},
                          {"hung before the start", std::nullopt, 1000ms, 3000ms}};
    al_test::JackServer jack;
    ASSERT_TRUE(jack.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        al_test::ServerProcess server;
        al_test::ServerProcess::Options options = onDevice(jack, {"-i", "0"});
        options.waitUntilReady = false;
        if (!c.hangsAt) jack.suspend();
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(server.start(options));
        if (c.hangsAt) {
            std::this_thread::sleep_until(started + *c.hangsAt);
            jack.suspend();
        }
        std::this_thread::sleep_until(started + c.signalAt);
        const auto signalled = std::chrono::steady_clock::now();
        const int status = server.stop(SIGTERM, 10000ms);
        const auto took = std::chrono::steady_clock::now() - signalled;
        jack.resume();
        EXPECT_EQ(status, 0) << server.stderrText();
        EXPECT_LT(took, c.endsWithin) << server.stderrText();
    }
}

// A JACK server that hangs (stopped) as the program opens its device at the start (the drivers
// are listed, its devices are read next): the start goes on without the device once it has waited
// 5 s for it, as for a server stopped before it, and the program renders and answers without a
// device until the server goes on; it then takes the device, as it takes a server that starts
// late.
TEST(AudioDevices, AJackServerThatHangsAsTheStartOpensTheDeviceLeavesTheProgramComingUpWithoutIt) {
    JackSession session;
    ASSERT_TRUE(session.jack.start());
    al_test::ServerProcess& server = session.server;
    al_test::ServerProcess::Options options = onDevice(session.jack, {"-i", "0"});
    options.waitUntilReady = false;
    ASSERT_TRUE(server.start(options));
    ASSERT_TRUE(server.waitForStderr("Available drivers:", 30000ms)) << server.stderrText();
    session.jack.suspend();
    session.client.emplace(server.port());
    al_test::UdpOscClient& client = *session.client;
    // Taken in as the command port opened, answered once the program is up: 5 s for the device,
    // the MIDI ports' first listing at most 2 s more, and the moments the rest takes.
    ASSERT_TRUE(ask(client, osc_test::message("/status"), "/status.reply", 20000ms)) << server.stderrText();
    const auto current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply", 1000ms);
    ASSERT_TRUE(current);
    EXPECT_EQ(stringArg(*current, 0), "") << "no device while the server hangs";
    EXPECT_TRUE(ask(client, osc_test::message("/sync", {1}), "/synced", 1000ms)) << server.stderrText();
    session.jack.resume();

    std::string device;
    for (const auto until = std::chrono::steady_clock::now() + 45s; device != "system" && std::chrono::steady_clock::now() < until;) {
        const auto now = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply", 1000ms);
        device = now ? stringArg(*now, 0) : "";
        if (device != "system") std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(device, "system") << server.stderrText();
    EXPECT_TRUE(server.waitForStderr("[juce] first audio callback", 5000ms)) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

// A JACK server that hangs (stopped) stops the device's callbacks, and the audio thread that takes
// every command in with them: the program renders without the device meanwhile, so that control
// and synthesis commands ("/status", "/sync") keep being answered within a second, every half
// second of a 10 s stop (one once had 3 s); closing the device and opening the next, which wait on
// the hung server, hold neither. When the server goes on, the program plays on it again, with the
// inputs the client had enabled open.
TEST(AudioDevices, TheProgramAnswersWhileItsJackServerIsStopped) {
    JackSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    const auto enabled = ask(client, osc_test::message("/auralith/inputs/enable", {2}), "/auralith/inputs/enable.reply");
    ASSERT_TRUE(enabled);
    ASSERT_EQ(intArg(*enabled, 1), 2);
    ASSERT_TRUE(ask(client, osc_test::message("/sync", {1}), "/synced"));

    session.jack.suspend();
    const auto stoppedAt = std::chrono::steady_clock::now();
    const auto sinceStop = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt);
    };
    const auto answeredWithin = [&](const char* command, const char* reply, std::chrono::milliseconds limit) {
        const auto sent = sinceStop();
        EXPECT_TRUE(ask(client, osc_test::message(command), reply, limit))
            << command << " sent " << sent.count() << " ms into the stop";
    };
    bool reopenAsked = false;
    while (sinceStop() < 10s) {
        const auto sentAt = std::chrono::steady_clock::now();
        answeredWithin("/clock/tempo/get", "/clock/tempo.reply", 1000ms);
        // The device commands too, whatever the recovery of the device is waiting on: the device
        // is told as it was, a reopen is answered at once and its ".done" comes when it is over.
        answeredWithin("/auralith/devices/current", "/auralith/devices/current.reply", 1000ms);
        if (!reopenAsked && sinceStop() >= 3s) {
            reopenAsked = true;
            answeredWithin("/auralith/devices/reopen", "/auralith/devices/reopen.reply", 1000ms);
        }
        // And the World's: it renders without the device from the moment the device falls
        // silent, through the watchdog's giving it up and the reopen.
        answeredWithin("/status", "/status.reply", 1000ms);
        answeredWithin("/sync", "/synced", 1000ms);
        std::this_thread::sleep_until(sentAt + 500ms);
    }
    session.jack.resume();

    EXPECT_TRUE(server.waitForStderr("rendering on it", 30000ms)) << server.stderrText();
    EXPECT_TRUE(ask(client, osc_test::message("/sync", {2}), "/synced")) << server.stderrText();
    EXPECT_EQ(inputsInUse(client), 2) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

// The device names a "/auralith/devices/list" answers, in order, or nothing when its ".done" has
// not come within `within`.
std::optional<std::vector<std::string>> listedDevices(al_test::UdpOscClient& client, std::chrono::milliseconds within) {
    const size_t before = client.skipped.size();
    if (!client.send(osc_test::message("/auralith/devices/list"))) return std::nullopt;
    if (!client.waitFor("/auralith/devices/list.done", within)) return std::nullopt;
    std::vector<std::string> names;
    for (size_t i = before; i < client.skipped.size(); ++i) {
        if (client.skipped[i].address == "/auralith/devices/list.reply") names.push_back(stringArg(client.skipped[i], 0));
    }
    return names;
}

// The drivers a "/auralith/drivers/list" offers (the current one left out), or nothing when it
// has not been answered within `within`.
std::optional<std::vector<std::string>> listedDrivers(al_test::UdpOscClient& client, std::chrono::milliseconds within) {
    const auto reply = ask(client, osc_test::message("/auralith/drivers/list"), "/auralith/drivers/list.reply", within);
    if (!reply) return std::nullopt;
    std::vector<std::string> names;
    for (size_t i = 1; i < reply->args.size(); ++i) names.push_back(stringArg(*reply, i));
    return names;
}

// A JACK server that hangs (stopped) would keep a listing of the devices or drivers, which asks it
// for clients, until libjack gives up on it (5 s), and the listings queued behind it longer: each
// is answered within a second, and "/status" too, whether asked as the server stops, while the
// program renders in the silent device's place (from the last lists, which name that device), or
// once the watchdog has given the device up and waits on the server to open one. Once the server
// goes on, the lists are read afresh again: a client that came since is listed.
TEST(AudioDevices, ListingsAreAnsweredWithinASecondWhileTheJackServerIsStopped) {
    JackSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    const auto devices = listedDevices(client, 10000ms);
    const auto drivers = listedDrivers(client, 10000ms);
    ASSERT_TRUE(devices && drivers) << server.stderrText();
    ASSERT_NE(std::find(devices->begin(), devices->end(), "system"), devices->end());
    ASSERT_NE(std::find(drivers->begin(), drivers->end(), "JACK"), drivers->end());

    session.jack.suspend();
    const auto stoppedAt = std::chrono::steady_clock::now();
    for (const auto into : {0ms, 1000ms, 4000ms, 7000ms}) {
        std::this_thread::sleep_until(stoppedAt + into);
        SCOPED_TRACE(std::to_string(into.count()) + " ms into the stop");
        const auto devicesNow = listedDevices(client, 1000ms);
        const auto driversNow = listedDrivers(client, 1000ms);
        EXPECT_TRUE(devicesNow && driversNow) << server.stderrText();
        // The watchdog gives the silent device up after 2.5 s; what is listed after that is what
        // the program reads of a server that does not answer.
        if (into < 2500ms) {
            EXPECT_EQ(devicesNow, devices);
            EXPECT_EQ(driversNow, drivers);
        }
        EXPECT_TRUE(ask(client, osc_test::message("/status"), "/status.reply", 1000ms));
    }
    session.jack.resume();

    const JackPortsClient desk(session.jack.name(), "desk");
    ASSERT_TRUE(desk.ok());
    bool deskListed = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s; !deskListed && std::chrono::steady_clock::now() < until;) {
        const auto listed = listedDevices(client, 10000ms);
        deskListed = listed && std::find(listed->begin(), listed->end(), "desk") != listed->end();
        if (!deskListed) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(deskListed) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

// A JACK server stopped for moments (0.4 s every 5 s) delivers no frames while it is stopped, and
// none of it is slowness: the World plays on, with what the client made in it, through more than
// the spans over which the device's rate is measured.
TEST(AudioDevices, AJackServerStoppedForMomentsKeepsTheWorld) {
    PlayingSession session;
    ASSERT_TRUE(session.startOnTheDevice()) << session.server.stderrText();
    al_test::UdpOscClient& client = *session.client;

    for (int stop = 0; stop < 4; ++stop) {
        std::this_thread::sleep_for(4600ms);
        session.jack.suspend();
        std::this_thread::sleep_for(400ms);
        session.jack.resume();
    }
    std::this_thread::sleep_for(3000ms);

    EXPECT_TRUE(groupExists(client)) << session.server.stderrText();
    EXPECT_EQ(session.server.stderrText().find("rate skew"), std::string::npos) << session.server.stderrText();
    expectNothingStoppedOrRebuilt(client.skipped);
    EXPECT_EQ(session.server.stop(SIGTERM), 0) << session.server.stderrText();
}

// A cold switch that has taken the World down and waits on a stopped JACK server (inputs turned
// on during the stop: opening the device asks the server for a client) leaves no command waiting
// on it: a synthesis command is answered "/fail" at once, whatever the switch still waits on.
TEST(AudioDevices, ASyncSentWhileASwitchWaitsOnAStoppedJackServerIsAnsweredWithinASecond) {
    JackSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    ASSERT_TRUE(ask(client, osc_test::message("/sync", {1}), "/synced"));

    session.jack.suspend();
    ASSERT_TRUE(server.waitForStderr("rendering without it until it calls back", 5000ms)) << server.stderrText();
    ASSERT_TRUE(client.send(osc_test::message("/auralith/inputs/enable", {2})));
    ASSERT_TRUE(server.waitForStderr("[device-setup] calling setAudioDeviceSetup", 5000ms)) << server.stderrText();
    for (int32_t id = 2; id < 5; ++id) {
        const auto answer = ask(client, osc_test::message("/sync", {id}), "/fail", 1000ms);
        ASSERT_TRUE(answer) << "/sync " << id << " while the switch waits on the stopped server\n"
                            << server.stderrText();
        EXPECT_EQ(*answer, (osc_test::Message{"/fail", {"/sync", "no synthesis World is running", id}}));
    }
    session.jack.resume();
    EXPECT_TRUE(client.waitFor("/auralith/inputs/enable.reply", 30000ms)) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

// A client of the program that sends from a thread of its own until `stop`: every 2 ms a tempo
// that rises with every step and its read with the step, and every 0.2 s a "/sync" and a
// "/status". What comes back is read on another thread, each answer with the time it came.
class ProbingClient {
public:
    explicit ProbingClient(uint16_t port)
        : client_(port), sender_([this] { send(); }), listener_([this] { listen(); }) {}
    ~ProbingClient() { stop(); }

    // Stops sending, and reads on until everything sent is answered (or 10 s have gone).
    void stop() {
        if (!sending_.exchange(false)) return;
        sender_.join();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (answerCount() < 2 * static_cast<size_t>(syncs_.load()) + static_cast<size_t>(steps_.load()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        listening_.store(false);
        listener_.join();
    }

    // Each "/sync" ("/synced" or "/fail" with its id) and "/status" (the status, or its "/fail"
    // while no World runs) answered within a second of its sending; every tempo read answered once,
    // in the order sent, giving the tempo set just before it; nothing refused.
    void expectEachAnsweredInTime(const std::string& log) {
        std::map<int32_t, std::chrono::steady_clock::time_point> syncAnswered;
        std::vector<std::chrono::steady_clock::time_point> statusAnswered;
        std::vector<int32_t> tempoReads;
        int otherTempo = 0;
        for (const auto& [m, at] : answers_) {
            if (m.address == "/clock/tempo.reply") {
                tempoReads.push_back(intArg(m, 1));
                otherTempo += std::abs(m.args.at(0).as<double>() - tempoOf(intArg(m, 1))) > 0.001;
            } else if (m.address == "/synced") {
                syncAnswered.emplace(intArg(m, 0), at);
            } else if (m.address == "/fail" && stringArg(m, 0) == "/sync" && m.args.size() == 3) {
                syncAnswered.emplace(intArg(m, 2), at);
            } else if (m.address == "/status.reply" || (m.address == "/fail" && stringArg(m, 0) == "/status")) {
                statusAnswered.push_back(at);
            } else {
                ADD_FAILURE() << "refused or unexpected: " << m.address << " "
                              << (m.args.empty() ? std::string() : stringArg(m, 0)) << "\n"
                              << log;
            }
        }
        int late = 0;
        for (size_t i = 0; i < syncSentAt_.size(); ++i) {
            const auto answered = syncAnswered.find(static_cast<int32_t>(i));
            const auto statusAt = i < statusAnswered.size() ? std::optional(statusAnswered[i]) : std::nullopt;
            const auto waited = [&](std::optional<std::chrono::steady_clock::time_point> at) {
                return at ? std::chrono::duration_cast<std::chrono::milliseconds>(*at - syncSentAt_[i]).count() : -1;
            };
            const long long sync = waited(answered != syncAnswered.end() ? std::optional(answered->second) : std::nullopt);
            const long long status = waited(statusAt);
            if (sync >= 0 && sync < 1000 && status >= 0 && status < 1000) continue;
            if (++late <= 5) {
                ADD_FAILURE() << "\"/sync\" " << i << " answered after " << sync << " ms, its \"/status\" after "
                              << status << " ms (-1: never), sent "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(syncSentAt_[i] - startedAt_).count()
                              << " ms into the test";
            }
        }
        EXPECT_EQ(late, 0) << "of " << syncSentAt_.size() << "\n" << log;
        EXPECT_EQ(statusAnswered.size(), syncSentAt_.size());
        expectTempoReadsInOrder(tempoReads, steps_.load(), otherTempo);
    }

private:
    static float tempoOf(int32_t step) { return 100.0f + 0.01f * static_cast<float>(step); }
    size_t answerCount() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return answers_.size();
    }
    void send() {
        for (int32_t step = 0; sending_.load(); ++step) {
            if (step % 100 == 0) {
                syncSentAt_.push_back(std::chrono::steady_clock::now());
                client_.send(osc_test::message("/sync", {syncs_.load()}));
                client_.send(osc_test::message("/status"));
                syncs_.fetch_add(1);
            }
            client_.send(osc_test::message("/clock/tempo/set", {tempoOf(step)}));
            client_.send(osc_test::message("/clock/tempo/get", {step}));
            steps_.store(step + 1);
            std::this_thread::sleep_for(2ms);
        }
    }
    // Read as they come: a socket left unread would drop the answers it has no room for.
    void listen() {
        while (listening_.load()) {
            if (auto m = client_.receive(100ms)) {
                const std::lock_guard<std::mutex> lock(mutex_);
                answers_.emplace_back(std::move(*m), std::chrono::steady_clock::now());
            }
        }
    }

    al_test::UdpOscClient client_;
    const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> syncSentAt_;  // the sender's, read once it stopped
    std::atomic<int32_t> syncs_{0};
    std::atomic<int32_t> steps_{0};
    std::atomic<bool> sending_{true};
    std::atomic<bool> listening_{true};
    std::mutex mutex_;
    std::vector<std::pair<osc_test::Message, std::chrono::steady_clock::time_point>> answers_;
    std::thread sender_;
    std::thread listener_;
};

// A switch or a reopen that waits on a JACK server that is stopped holds no command up: a warm
// switch made while the server is stopped (closing the device waits), one into a server stopped
// just after it began (opening the device, or its first callback, waits), and a reopen followed by
// a stop (the device of the rebuilt World does not call back). The World is up and takes every
// command in, and renders without the device meanwhile: another client's "/sync" and "/status",
// every 0.2 s, are each answered within a second, and its control commands in the order sent, none
// refused. A last switch into the stopped server ends with SIGTERM, sent while it waits.
TEST(AudioDevices, EveryCommandIsAnsweredWhileASwitchOrReopenWaitsOnAStoppedJackServer) {
    PlayingSession session;
    ASSERT_TRUE(session.startOnTheDevice()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& control = *session.client;
    const auto stoppedFor2s = [&] {
        session.jack.suspend();
        std::this_thread::sleep_for(2000ms);
        session.jack.resume();
    };
    ProbingClient probing(server.port());

    // Performed half a second after it is asked for, while the server is stopped.
    session.jack.suspend();
    ASSERT_TRUE(control.send(osc_test::message("/auralith/devices/switch", {"system", 48000.0f})));
    std::this_thread::sleep_for(2000ms);
    session.jack.resume();
    const auto whileStopped = control.waitFor("/auralith/devices/switch.done", 30000ms);

    const size_t logged = server.stderrText().size();
    ASSERT_TRUE(control.send(osc_test::message("/auralith/devices/switch", {"system", 48000.0f})));
    const auto begun = [&] { return server.stderrText().find("debounced switch", logged) != std::string::npos; };
    for (const auto until = std::chrono::steady_clock::now() + 5s; !begun() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(30ms);
    stoppedFor2s();
    const auto stoppedAfter = control.waitFor("/auralith/devices/switch.done", 30000ms);
    EXPECT_TRUE(groupExists(control)) << "a warm switch keeps the World";

    const auto reopen = ask(control, osc_test::message("/auralith/devices/reopen"), "/auralith/devices/reopen.reply");
    std::this_thread::sleep_for(250ms);
    stoppedFor2s();
    const auto reopened = control.waitFor("/auralith/devices/reopen.done", 30000ms);
    probing.stop();

    probing.expectEachAnsweredInTime(server.stderrText());
    for (const auto& done : {whileStopped, stoppedAfter}) {
        ASSERT_TRUE(done) << server.stderrText();
        EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, 5);
    }
    ASSERT_TRUE(reopen);
    EXPECT_EQ(intArg(*reopen, 0), 1) << stringArg(*reopen, 1);
    ASSERT_TRUE(reopened) << server.stderrText();
    EXPECT_EQ(intArg(*reopened, 0), 1) << stringArg(*reopened, 4);

    // SIGTERM while a switch waits on the stopped server ends the program within the stop's 2 s
    // allowance and the moment the rest takes, the server still stopped.
    const size_t beforeLast = server.stderrText().size();
    session.jack.suspend();
    ASSERT_TRUE(control.send(osc_test::message("/auralith/devices/switch", {"system", 48000.0f})));
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         server.stderrText().find("debounced switch", beforeLast) == std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(300ms);
    session.expectSigtermEndsTheProgramWhileStopped();
}

// The longest time the segment's block count stood still while it was looked at every 20 ms
// until `until`: how long no block was rendered, give or take a look.
std::chrono::milliseconds longestStillBlockCount(const al_test::ShmPeer& peer, std::chrono::steady_clock::time_point until) {
    uint32_t last = peer.metric(al_test::ShmPeer::ProcessCount);
    auto movedAt = std::chrono::steady_clock::now();
    std::chrono::milliseconds longest{0};
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        const uint32_t now = peer.metric(al_test::ShmPeer::ProcessCount);
        const auto at = std::chrono::steady_clock::now();
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(at - movedAt));
        if (now != last) movedAt = at;
        last = now;
    }
    return longest;
}

// A JACK server that dies under the device the program plays on (killed, or ended with SIGTERM)
// leaves the World rendering from the moment the device is lost: closing the device and letting go
// of the gone server's clients, which waits for that server's last notices, holds neither the
// blocks nor any answer. Another client's "/sync" and "/status", every 0.2 s, are each answered
// within a second, its control commands in the order sent; the segment's block count never stands
// still for 0.4 s (a block is rendered every 2.7 ms, and the lost device's waits take at least
// 0.5 s: rendering only once they are over, it stood still for all of them); and a signal then
// ends the program within the stop's allowance.
TEST(AudioDevices, AJackServerThatDiesUnderTheDeviceLeavesTheWorldRenderingAndEveryCommandAnswered) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed server" : "server ended with SIGTERM");
        PlayingSession session;
        ASSERT_TRUE(session.startOnTheDevice()) << session.server.stderrText();
        al_test::ServerProcess& server = session.server;
        al_test::ShmPeer peer;
        ASSERT_TRUE(peer.open(server.port(), 10000ms)) << peer.error();
        ProbingClient probing(server.port());
        std::this_thread::sleep_for(600ms);

        session.jack.stop(signal);
        const auto lostAt = std::chrono::steady_clock::now();
        const std::chrono::milliseconds still = longestStillBlockCount(peer, lostAt + 4000ms);
        probing.stop();

        EXPECT_TRUE(server.waitForStderr("[auralith] no audio device: rendering without one until a device opens", 10000ms))
            << server.stderrText();
        probing.expectEachAnsweredInTime(server.stderrText());
        EXPECT_LT(still, 400ms) << "no block rendered for " << still.count() << " ms\n" << server.stderrText();
        EXPECT_TRUE(groupExists(*session.client)) << "the World is kept";
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(server.stop(SIGTERM, 30000ms), 0) << server.stderrText();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4000ms)
            << "the stop's 2 s allowance and the moment the rest takes\n" << server.stderrText();
    }
}

// A JACK device runs at its server's rate and period: asked for another, it would open at its
// own, after the World had been emptied for the rate that was not obtained, and a switch would say
// yes to a period it did not get. A name no driver lists is a typo. Each is refused in the reply
// itself, before anything is scheduled: no "switch.done" follows and the World plays on.
TEST(AudioDevices, ASwitchTheDeviceCannotMeetIsRefusedInItsReplyBeforeAnythingStops) {
    PlayingSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;

    const struct {
        const char* output;
        float rate;
        int buffer;
        const char* error;
    } cases[] = {
        {"nosuch", 0.0f, 0, "unknown output device: 'nosuch'"},
        {"JACK : system", 0.0f, 0, "unknown output device: 'JACK : system'"},
        {"system", 44100.0f, 0, "device 'system' does not offer 44100 Hz (offers 48000)"},
        {"", 44100.0f, 0, "device 'system' does not offer 44100 Hz (offers 48000)"},
        {"system", 0.0f, 512, "device 'system' does not offer buffers of 512 frames (offers 128)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto reply = ask(client, osc_test::message("/auralith/devices/switch", {c.output, c.rate, c.buffer}),
                               "/auralith/devices/switch.reply");
        ASSERT_TRUE(reply) << server.stderrText();
        ASSERT_EQ(reply->args.size(), 2u);
        EXPECT_EQ(intArg(*reply, 0), 0);
        EXPECT_EQ(stringArg(*reply, 1), c.error);
    }
    EXPECT_FALSE(client.waitFor("/auralith/devices/switch.done", 1500ms)) << "nothing was scheduled";

    EXPECT_TRUE(groupExists(client)) << "the World plays on";
    const auto current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->args.at(2).f(), 48000.0f);
    EXPECT_EQ(intArg(*current, 3), 128);
    expectNothingStoppedOrRebuilt(client.skipped);
    EXPECT_EQ(server.stderrText().find("debounced switch"), std::string::npos);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The JACK server's "system" has two capture ports: a count beyond them opens those two, and the
// reply says so, instead of asking the device for the count as given.
TEST(AudioDevices, AnInputCountBeyondTheDeviceOpensItsInputsAndTheReplySaysHowMany) {
    JackSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    const auto reply = ask(client, osc_test::message("/auralith/inputs/enable", {2147483647}),
                           "/auralith/inputs/enable.reply", 15000ms);
    ASSERT_TRUE(reply) << server.stderrText();
    EXPECT_EQ(intArg(*reply, 0), 1) << stringArg(*reply, 1);
    EXPECT_EQ(intArg(*reply, 1), 2);
    EXPECT_EQ(inputsInUse(client), 2);
    EXPECT_TRUE(ask(client, osc_test::message("/sync", {3}), "/synced"));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Pd, Max and many OSC programs send every number as a float: an input count of 2.0 opens two
// inputs. A count sent as a string is refused before anything changes: the World and what it
// holds stay as they are.
TEST(AudioDevices, AnInputCountSentAsAFloatOpensThoseInputsAndOneSentAsAStringChangesNothing) {
    PlayingSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    client.skipped.clear();

    auto reply = ask(client, osc_test::message("/auralith/inputs/enable", {"2"}), "/auralith/inputs/enable.reply");
    ASSERT_TRUE(reply) << server.stderrText();
    EXPECT_EQ(*reply, (osc_test::Message{"/auralith/inputs/enable.reply", {0, "argument 1 is a string, not a number"}}));
    EXPECT_TRUE(groupExists(client)) << "the World was kept";
    expectNothingStoppedOrRebuilt(client.skipped);
    EXPECT_EQ(inputsInUse(client), 0) << "the inputs stay off";

    reply = ask(client, osc_test::message("/auralith/inputs/enable", {2.0f}), "/auralith/inputs/enable.reply", 15000ms);
    ASSERT_TRUE(reply) << server.stderrText();
    EXPECT_EQ(*reply, (osc_test::Message{"/auralith/inputs/enable.reply", {1, 2}}));
    EXPECT_EQ(inputsInUse(client), 2);
    EXPECT_TRUE(ask(client, osc_test::message("/sync", {3}), "/synced"));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The row of the device the program plays on gives its channels and rates, as every other row
// does: with its capture ports unused (-i 0) and in use.
TEST(AudioDevices, TheOpenDevicesListRowGivesItsChannelsAndRates) {
    JackSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    for (const bool inputsOn : {false, true}) {
        SCOPED_TRACE(inputsOn ? "inputs in use" : "no inputs in use");
        if (inputsOn) {
            const auto enabled = ask(client, osc_test::message("/auralith/inputs/enable", {2}),
                                     "/auralith/inputs/enable.reply", 15000ms);
            ASSERT_TRUE(enabled) << server.stderrText();
            ASSERT_EQ(intArg(*enabled, 0), 1) << stringArg(*enabled, 1);
        }
        ASSERT_TRUE(client.send(osc_test::message("/auralith/devices/list")));
        ASSERT_TRUE(client.waitFor("/auralith/devices/list.done", 10000ms)) << server.stderrText();
        std::optional<osc_test::Message> system;
        for (const auto& m : client.skipped) {
            if (m.address == "/auralith/devices/list.reply" && stringArg(m, 0) == "system") system = m;
        }
        client.skipped.clear();
        ASSERT_TRUE(system);
        EXPECT_EQ(stringArg(*system, 1), "JACK");
        EXPECT_EQ(intArg(*system, 2), 2) << "outputs";
        EXPECT_EQ(intArg(*system, 3), 2) << "inputs";
        ASSERT_EQ(system->args.size(), 5u);
        EXPECT_EQ(system->args[4].f(), 48000.0f);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A driver that is not there, or lists no output device (ALSA on a machine without a sound card),
// has nothing to open: the switch is refused with the reason and the World plays on.
TEST(AudioDevices, ADriverSwitchWithNothingToOpenIsRefusedAndTheWorldKept) {
    PlayingSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;

    const auto drivers = ask(client, osc_test::message("/auralith/drivers/list"), "/auralith/drivers/list.reply");
    ASSERT_TRUE(drivers);
    bool alsaOffersOutputs = false;
    for (size_t i = 1; i < drivers->args.size(); ++i) alsaOffersOutputs |= stringArg(*drivers, i) == "ALSA";
    std::vector<std::pair<std::string, std::string>> cases = {{"Nowhere", "no audio driver named 'Nowhere'"}};
    if (!alsaOffersOutputs) cases.emplace_back("ALSA", "driver 'ALSA' offers no output device");
    for (const auto& [driver, error] : cases) {
        SCOPED_TRACE(driver);
        const auto reply = ask(client, osc_test::message("/auralith/drivers/switch", {driver}),
                               "/auralith/drivers/switch.reply", 10000ms);
        ASSERT_TRUE(reply) << server.stderrText();
        ASSERT_EQ(reply->args.size(), 2u);
        EXPECT_EQ(intArg(*reply, 0), 0);
        EXPECT_EQ(stringArg(*reply, 1), error);
        EXPECT_TRUE(groupExists(client)) << "the World plays on";
    }
    const auto current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply");
    ASSERT_TRUE(current);
    EXPECT_EQ(stringArg(*current, 1), "JACK");
    expectNothingStoppedOrRebuilt(client.skipped);
    for (const auto& m : client.skipped) EXPECT_NE(m.address, "/auralith/device-table") << "a refusal sends no report";
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The device commands take a device's own name, as "/auralith/devices/list" gives it: the
// "Driver : Device" label of --list-devices and -H is refused as unknown by the mode as by a
// switch. Following the system default that is followed already ends in "switch.done" as any
// switch does, and a driver switch to the driver in use answers and rebuilds nothing.
TEST(AudioDevices, DeviceCommandsTakeADevicesOwnNameAndEveryOneIsAnswered) {
    PlayingSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;

    const auto reply = ask(client, osc_test::message("/auralith/devices/switch", {"__system__"}),
                           "/auralith/devices/switch.reply", 10000ms);
    ASSERT_TRUE(reply) << server.stderrText();
    EXPECT_EQ(intArg(*reply, 0), 1);
    const auto done = client.waitFor("/auralith/devices/switch.done", 10000ms);
    ASSERT_TRUE(done) << server.stderrText();
    EXPECT_EQ(intArg(*done, 0), 1);
    EXPECT_EQ(stringArg(*done, 1), "__system__");
    EXPECT_EQ(stringArg(*done, 3), "system");
    EXPECT_EQ(stringArg(*done, 5), "");
    EXPECT_TRUE(groupExists(client)) << "the World plays on";

    // "__system__" is the switch's word for the default; to the mode it is a name no driver lists.
    for (const char* name : {"JACK : system", "__system__"}) {
        SCOPED_TRACE(name);
        const auto mode = ask(client, osc_test::message("/auralith/devices/mode", {name}),
                              "/auralith/devices/mode.reply", 10000ms);
        ASSERT_TRUE(mode) << server.stderrText();
        ASSERT_EQ(mode->args.size(), 3u);
        EXPECT_EQ(stringArg(*mode, 0), "") << "the mode stays the system default's";
        EXPECT_EQ(intArg(*mode, 1), 0);
        EXPECT_EQ(stringArg(*mode, 2), std::string("unknown output device: '") + name + "'");
    }

    const auto driver = ask(client, osc_test::message("/auralith/drivers/switch", {"JACK"}),
                            "/auralith/drivers/switch.reply", 10000ms);
    ASSERT_TRUE(driver) << server.stderrText();
    ASSERT_EQ(driver->args.size(), 4u);
    EXPECT_EQ(intArg(*driver, 0), 1);
    EXPECT_EQ(stringArg(*driver, 1), "JACK");
    EXPECT_EQ(driver->args[2].f(), 48000.0f);
    EXPECT_EQ(intArg(*driver, 3), 128);

    EXPECT_TRUE(groupExists(client)) << "the World plays on";
    expectNothingStoppedOrRebuilt(client.skipped);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// "state:reason" of each "/auralith/statechange" a client passed over, which are then forgotten.
std::vector<std::string> stateChanges(al_test::UdpOscClient& client) {
    std::vector<std::string> changes;
    for (const auto& m : client.skipped) {
        if (m.address == "/auralith/statechange") changes.push_back(stringArg(m, 0) + ":" + stringArg(m, 1));
    }
    client.skipped.clear();
    return changes;
}

// The state changes ("state:reason") a client hears until a second passes without one (at most
// 30 s), with those it passed over before.
std::vector<std::string> stateChangesUntilQuiet(al_test::UdpOscClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto change = client.waitFor("/auralith/statechange", 1000ms);
        if (!change) break;
        client.skipped.push_back(std::move(*change));
    }
    return stateChanges(client);
}

// Whether `changes` are a cold switch for `cause`, followed on a loaded machine by the cold
// switches of a device whose connections showed only after it opened.
bool isColdSwitchFor(const std::vector<std::string>& changes, const std::string& cause) {
    if (changes.size() < 2 || changes.size() % 2 != 0) return false;
    if (changes[0] != "restarting:" + cause || changes[1] != "running:" + cause) return false;
    for (size_t i = 2; i < changes.size(); i += 2) {
        if (changes[i] != "restarting:channel-count-change" || changes[i + 1] != "running:channel-count-change") {
            return false;
        }
    }
    return true;
}

// A cold switch tells its subscribers its own cause, not a rate change when the rate stays.
TEST(AudioDevices, AColdSwitchAnnouncesItsOwnCause) {
    JackSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    ASSERT_TRUE(session.subscribe());
    ASSERT_TRUE(client.waitFor("/auralith/statechange", 5000ms)) << "the snapshot";
    client.skipped.clear();

    const auto enabled = ask(client, osc_test::message("/auralith/inputs/enable", {2}),
                             "/auralith/inputs/enable.reply", 15000ms);
    ASSERT_TRUE(enabled) << server.stderrText();
    ASSERT_EQ(intArg(*enabled, 0), 1) << stringArg(*enabled, 1);
    std::vector<std::string> changes = stateChangesUntilQuiet(client);
    EXPECT_TRUE(isColdSwitchFor(changes, "input-change")) << ::testing::PrintToString(changes);

    const auto reopen = ask(client, osc_test::message("/auralith/devices/reopen"), "/auralith/devices/reopen.reply");
    ASSERT_TRUE(reopen);
    ASSERT_EQ(intArg(*reopen, 0), 1) << stringArg(*reopen, 1);
    const auto done = client.waitFor("/auralith/devices/reopen.done", 15000ms);
    ASSERT_TRUE(done) << server.stderrText();
    EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, 4);
    EXPECT_EQ(done->args[2].f(), 48000.0f) << "the rate stayed";
    changes = stateChangesUntilQuiet(client);
    EXPECT_TRUE(isColdSwitchFor(changes, "reopen")) << ::testing::PrintToString(changes);
    EXPECT_TRUE(ask(client, osc_test::message("/sync", {4}), "/synced"));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A rate with a fraction of a hertz is the device's own rate to the reply and to the switch
// alike: "system" at 48000 takes 48000.5 and 48000.9, and the World keeps playing on it.
TEST(AudioDevices, ASwitchToTheRateInUseWithAFractionOfAHertzKeepsTheWorld) {
    PlayingSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;

    for (const osc_test::Arg& rate : {osc_test::Arg{48000.5f}, osc_test::Arg{48000.9}}) {
        SCOPED_TRACE(rate.is<float>() ? "float32 48000.5" : "float64 48000.9");
        const auto reply = ask(client, osc_test::message("/auralith/devices/switch", {"system", rate}),
                               "/auralith/devices/switch.reply");
        ASSERT_TRUE(reply) << server.stderrText();
        EXPECT_EQ(*reply, (osc_test::Message{"/auralith/devices/switch.reply", {1}}));
        const auto done = client.waitFor("/auralith/devices/switch.done", 15000ms);
        ASSERT_TRUE(done) << server.stderrText();
        EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, 5);
        EXPECT_TRUE(groupExists(client)) << "the World plays on";
    }
    const auto current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->args.at(2).f(), 48000.0f);
    expectNothingStoppedOrRebuilt(client.skipped);
    EXPECT_EQ(server.stderrText().find("rate-change"), std::string::npos) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A JACK client "Peer" whose second input is at first a MIDI port: JUCE's JACK device for it has
// two outputs but can connect only the first, so it plays one, as it does on a loaded machine
// when the connection of its second port does not show yet at the open. The test then makes the
// second input an audio port and connects the device's second output to it, as the late
// connection would show, or breaks and makes that connection again, as a patchbay does.
class LatePortPeer {
public:
    explicit LatePortPeer(const std::string& server) {
        jack_status_t status{};
        client_ = jack_client_open("Peer", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                   server.c_str());
        if (client_ == nullptr) return;
        jack_port_register(client_, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        second_ = jack_port_register(client_, "in_2", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_activate(client_);
    }
    ~LatePortPeer() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr && second_ != nullptr; }

    // The device's port connected to "Peer:in_1" ("JUCEJack:out_1"); empty when none is.
    std::string deviceFirstOutput() const {
        const char** connections = jack_port_get_all_connections(client_, jack_port_by_name(client_, "Peer:in_1"));
        if (connections == nullptr) return {};
        std::string first = connections[0] != nullptr ? connections[0] : "";
        jack_free(connections);
        return first;
    }
    bool makeSecondInputAudio() {
        jack_port_unregister(client_, second_);
        second_ = jack_port_register(client_, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        return second_ != nullptr;
    }
    // Connects (or disconnects) the device's second output to "Peer:in_2".
    bool connectSecond(bool connect) {
        std::string output = deviceFirstOutput();
        if (output.size() < 2 || output.back() != '1') return false;
        output.back() = '2';
        return (connect ? jack_connect(client_, output.c_str(), "Peer:in_2")
                        : jack_disconnect(client_, output.c_str(), "Peer:in_2")) == 0;
    }

private:
    jack_client_t* client_ = nullptr;
    jack_port_t* second_ = nullptr;
};

// Out.ar(1, SinOsc.ar(440)): the right channel only.
synthdef_test::SynthDef sineOnTheRight() {
    synthdef_test::SynthDef def("sine-right");
    const int sine = def.addUnit("SinOsc", synthdef_test::kAudio, {def.constant(440.0f), def.constant(0.0f)});
    def.addUnit("Out", synthdef_test::kAudio, {def.constant(1.0f), synthdef_test::output(sine)}, 0);
    return def;
}

int32_t outputsInUse(al_test::UdpOscClient& client) {
    const auto current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply");
    return current ? intArg(*current, 4) : -1;
}

// How many output buses the World has, as a synth in it reads them (NumOutputBuses written to
// control bus 0); -1 when the World did not answer.
int32_t worldOutputs(al_test::UdpOscClient& client) {
    synthdef_test::SynthDef def("world-outputs");
    const int outputs = def.addUnit("NumOutputBuses", synthdef_test::kScalar);
    def.addUnit("Out", synthdef_test::kControl, {def.constant(0.0f), synthdef_test::output(outputs)}, 0);
    const synthdef_test::Bytes file = synthdef_test::writeFile({def});
    if (!ask(client, osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}), "/done")) {
        return -1;
    }
    client.send(osc_test::message("/s_new", {"world-outputs", 2000, 0, 0}));
    if (!ask(client, osc_test::message("/sync", {2}), "/synced")) return -1;
    const auto value = ask(client, osc_test::message("/c_get", {0}), "/c_set");
    client.send(osc_test::message("/n_free", {2000}));
    return value && value->args.size() >= 2 ? static_cast<int32_t>(value->args[1].f()) : -1;
}

// Waits until the device plays `outputs` outputs and a second has passed without a state change:
// on a loaded machine a cold switch may itself open before the connections it makes show, and is
// then followed once more. The state changes passed over ("state:reason") are added to `seen`.
// False after 30 s.
bool settlesOn(al_test::UdpOscClient& client, int32_t outputs, std::vector<std::string>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto change = client.waitFor("/auralith/statechange", 1000ms)) client.skipped.push_back(std::move(*change));
        const int32_t playing = outputsInUse(client);
        const std::vector<std::string> changes = stateChanges(client);
        if (seen != nullptr) seen->insert(seen->end(), changes.begin(), changes.end());
        if (changes.empty() && playing == outputs) return true;
    }
    return false;
}

// Records while the program renders 0.4 s, and reads the file back; empty when the recording did
// not start or nothing was rendered.
al_test::SoundFile recordAWhile(al_test::UdpOscClient& client, uint16_t port, const std::string& path) {
    const auto blocks = blockCounter(port);
    if (!blocks) return {};
    const auto started = ask(client, osc_test::message("/auralith/record/start", {path, "wav", 32}),
                             "/auralith/record/start.reply");
    if (!started || intArg(*started, 0) != 1 || !rendersAWhile(*blocks)) return {};
    const auto stopped = ask(client, osc_test::message("/auralith/record/stop"), "/auralith/record/stop.reply");
    if (!stopped || intArg(*stopped, 0) != 1) return {};
    return al_test::readSoundFile(path);
}

// The World plays every output the device plays: a device that restarts itself with an output
// the World was not built for (the connection of its port seen after the open) is followed by a
// "channel-count-change" cold switch, after which a sine on bus 1 reaches the right channel. A
// connection broken and made again in a patchbay changes nothing of the World.
TEST(AudioDevices, TheWorldFollowsADeviceThatRestartsItselfWithMoreOutputs) {
    JackSession session;
    ASSERT_TRUE(session.jack.start());
    LatePortPeer peer(session.jack.name());
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(session.startProgram()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    ASSERT_TRUE(session.subscribe());
    const auto switched = ask(client, osc_test::message("/auralith/devices/switch", {"Peer"}),
                              "/auralith/devices/switch.reply");
    ASSERT_TRUE(switched && intArg(*switched, 0) == 1);
    const auto done = client.waitFor("/auralith/devices/switch.done", 15000ms);
    ASSERT_TRUE(done && intArg(*done, 0) == 1) << server.stderrText();
    // Rebuilt on the device as it opens: one output (again, should a loaded machine have shown
    // not even the first connection at the open, leaving the World as it was).
    int32_t built = -1;
    for (int reopen = 0; reopen < 3 && built != 1; ++reopen) {
        if (reopen > 0) std::this_thread::sleep_for(3100ms);  // the cool-down between two recoveries
        const auto accepted = ask(client, osc_test::message("/auralith/devices/reopen"), "/auralith/devices/reopen.reply");
        ASSERT_TRUE(accepted && intArg(*accepted, 0) == 1);
        const auto reopened = client.waitFor("/auralith/devices/reopen.done", 15000ms);
        ASSERT_TRUE(reopened && intArg(*reopened, 0) == 1) << server.stderrText();
        EXPECT_EQ(stringArg(*reopened, 1), "Peer");
        ASSERT_TRUE(settlesOn(client, 1)) << server.stderrText();
        built = worldOutputs(client);
    }
    ASSERT_EQ(built, 1) << server.stderrText();
    stateChanges(client);

    ASSERT_TRUE(peer.makeSecondInputAudio());
    ASSERT_TRUE(peer.connectSecond(true));
    std::optional<osc_test::Message> restarting;
    while ((restarting = client.waitFor("/auralith/statechange", 15000ms)) && stringArg(*restarting, 0) != "restarting") {
    }
    ASSERT_TRUE(restarting) << server.stderrText();
    EXPECT_EQ(stringArg(*restarting, 1), "channel-count-change");
    ASSERT_TRUE(settlesOn(client, 2)) << server.stderrText();
    EXPECT_EQ(worldOutputs(client), 2);

    const synthdef_test::Bytes file = synthdef_test::writeFile({sineOnTheRight()});
    ASSERT_TRUE(ask(client, osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}),
                    "/done"));
    client.send(osc_test::message("/s_new", {"sine-right", 1000, 0, 0}));
    ASSERT_TRUE(ask(client, osc_test::message("/sync", {1}), "/synced"));
    const al_test::TempDir dir;
    const auto expectTheSineOnTheRight = [&](const std::string& name) {
        const al_test::SoundFile sound = recordAWhile(client, server.port(), dir.file(name).string());
        ASSERT_EQ(sound.channels, 2) << server.stderrText();
        const std::vector<float> right = sound.channel(1);
        ASSERT_GE(right.size(), 9600u) << "at least 0.2 s recorded of the 0.4 s rendered";
        EXPECT_NEAR(al_test::estimateFrequency(right, 48000.0), 440.0, 1.0);
        EXPECT_NEAR(al_test::peak(right), 1.0f, 0.01f);
        EXPECT_EQ(al_test::peak(sound.channel(0)), 0.0f);
    };
    expectTheSineOnTheRight("after-the-restart.wav");

    stateChanges(client);
    ASSERT_TRUE(peer.connectSecond(false));
    ASSERT_TRUE(server.waitForStderr("[device-setup] 'Peer' restarted itself (activeOut=1 activeIn=0, World out=2 in=0)\n",
                                     10000ms))
        << server.stderrText();
    ASSERT_TRUE(peer.connectSecond(true));
    std::vector<std::string> changes;
    ASSERT_TRUE(settlesOn(client, 2, &changes)) << server.stderrText();
    expectTheSineOnTheRight("reconnected.wav");
    const std::vector<std::string> later = stateChanges(client);
    changes.insert(changes.end(), later.begin(), later.end());
    EXPECT_TRUE(changes.empty()) << "nothing rebuilt";
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A client of the JACK server that breaks and makes connections of other clients' ports, as a
// patchbay does.
class Patchbay {
public:
    using Connection = std::pair<std::string, std::string>;  // output port, input port

    explicit Patchbay(const std::string& server) {
        jack_status_t status{};
        client_ = jack_client_open("Patchbay", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                   server.c_str());
    }
    ~Patchbay() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }

    // The connections of these input ports.
    std::vector<Connection> connectionsTo(const std::vector<std::string>& inputs) const {
        std::vector<Connection> found;
        for (const std::string& input : inputs) {
            const char** sources = jack_port_get_all_connections(client_, jack_port_by_name(client_, input.c_str()));
            for (size_t i = 0; sources != nullptr && sources[i] != nullptr; ++i) found.emplace_back(sources[i], input);
            if (sources != nullptr) jack_free(sources);
        }
        return found;
    }
    bool disconnect(const std::vector<Connection>& connections) {
        bool all = true;
        for (const auto& [from, to] : connections) all = jack_disconnect(client_, from.c_str(), to.c_str()) == 0 && all;
        return all;
    }
    // A connection already there counts as made: the program connects its outputs again itself
    // whenever it reopens its device, which a loaded machine may do just before the patchbay.
    bool connect(const std::vector<Connection>& connections) {
        bool all = true;
        for (const auto& [from, to] : connections) {
            const int made = jack_connect(client_, from.c_str(), to.c_str());
            all = (made == 0 || made == EEXIST) && all;
        }
        return all;
    }

private:
    jack_client_t* client_ = nullptr;
};

// Breaks (or makes) `connections` until the program says it plays `outputs` outputs; false after
// a minute. On a loaded machine JACK may not tell a client of every connection change, and JUCE's
// device then goes on playing what it last heard of: as a user at a patchbay would, the
// connections are made and broken once more, which tells it again.
bool patchUntilItPlays(Patchbay& patchbay, const std::vector<Patchbay::Connection>& connections, bool connect,
                       al_test::UdpOscClient& client, int32_t outputs) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!(connect ? patchbay.connect(connections) : patchbay.disconnect(connections))) return false;
        const auto heard = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < heard) {
            if (outputsInUse(client) == outputs) return true;
            std::this_thread::sleep_for(50ms);
        }
        if (!(connect ? patchbay.disconnect(connections) : patchbay.connect(connections))) return false;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Every output of the program disconnected in a patchbay: JUCE's JACK device restarts with no
// channel and calls back no more. The program keeps the World and plays it without the device,
// answering, past the watchdog's 2.5 s, which finds nothing stalled; once the outputs are
// connected again the device plays the same World again.
TEST(AudioDevices, EveryOutputDisconnectedInAPatchbayLeavesTheWorldPlayingUntilTheyAreConnectedAgain) {
    PlayingSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    Patchbay patchbay(session.jack.name());
    ASSERT_TRUE(patchbay.ok());
    const std::vector<Patchbay::Connection> outputs = patchbay.connectionsTo({"system:playback_1", "system:playback_2"});
    ASSERT_EQ(outputs.size(), 2u) << server.stderrText();
    client.skipped.clear();

    ASSERT_TRUE(patchUntilItPlays(patchbay, outputs, false, client, 0)) << server.stderrText();
    EXPECT_TRUE(server.waitForStderr("[auralith] device 'system' plays no channel: rendering without it until it plays one\n",
                                     10000ms))
        << server.stderrText();
    const auto watched = std::chrono::steady_clock::now() + 4s;
    for (int32_t id = 0; std::chrono::steady_clock::now() < watched; ++id) {
        ASSERT_TRUE(ask(client, osc_test::message("/sync", {id}), "/synced")) << server.stderrText();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(groupExists(client)) << "the World is kept\n" << server.stderrText();
    EXPECT_EQ(outputsInUse(client), 0);

    ASSERT_TRUE(patchUntilItPlays(patchbay, outputs, true, client, 2)) << server.stderrText();
    EXPECT_TRUE(server.waitForStderr("[device-setup] 'system' plays again (", 10000ms)) << server.stderrText();
    EXPECT_TRUE(groupExists(client)) << "the same World plays on the device\n" << server.stderrText();
    EXPECT_TRUE(ask(client, osc_test::message("/sync", {100}), "/synced"));
    expectNothingStoppedOrRebuilt(client.skipped);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The bytes a file at `path` holds now (0 while there is none).
uintmax_t bytesIn(const std::string& path) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// A patchbay connects or disconnects the program's first output, and the JACK server stalls
// (stopped) 0 to 40 ms later: before, as or after the program hears of the change. The program
// looks at the device list afresh on such a change, and that look asks the stalled server; nothing
// else waits on it. The device silent for 0.3 s is rendered for, so that a recording grows all
// through the stall (by a quarter of a second at least in the 0.8 s between two looks at the file,
// against nothing at all were nothing rendered), and another client's "/sync" and "/status", every
// 0.2 s, are each answered within a second, its control commands in the order sent. A stall of
// 1.5 s is short of the watchdog's 2.5 s: the device calls back again after it, and is played on.
// A last change and stall end with SIGTERM, sent while the server is still stopped.
TEST(AudioDevices, AJackStallJustAfterAConnectionChangeHoldsNoAnswerUpAndTheRecordingGrows) {
    PlayingSession session;
    ASSERT_TRUE(session.startOnTheDevice()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    Patchbay patchbay(session.jack.name());
    ASSERT_TRUE(patchbay.ok());
    const std::vector<Patchbay::Connection> firstOutput = patchbay.connectionsTo({"system:playback_1"});
    ASSERT_EQ(firstOutput.size(), 1u) << server.stderrText();
    const al_test::TempDir dir;
    const std::string path = dir.file("through-the-stalls.wav").string();
    const auto recording =
        ask(client, osc_test::message("/auralith/record/start", {path, "wav", 16}), "/auralith/record/start.reply");
    ASSERT_TRUE(recording && intArg(*recording, 0) == 1) << server.stderrText();
    ProbingClient probing(server.port());
    // Past the first second of frames, which the file holds from its start, and the quiet time
    // after the device opened, within which a device-list change is not looked at.
    std::this_thread::sleep_for(1500ms);

    // Connects the first output when it is not connected, else disconnects it: whether it
    // connected, or nothing when the change could not be made. Whatever the program did meanwhile
    // (a device it reopens connects its ports again, and has none for a moment): tried again
    // until it is made.
    const auto changeTheFirstOutput = [&]() -> std::optional<bool> {
        for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
            const bool connect = patchbay.connectionsTo({"system:playback_1"}).empty();
            if (connect ? patchbay.connect(firstOutput) : patchbay.disconnect(firstOutput)) return connect;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    };
    for (const auto stallAfter : {0ms, 10ms, 20ms, 30ms, 40ms}) {
        const std::optional<bool> connected = changeTheFirstOutput();
        ASSERT_TRUE(connected) << server.stderrText();
        SCOPED_TRACE(std::string(*connected ? "connected" : "disconnected") + ", stalled " +
                     std::to_string(stallAfter.count()) + " ms later");
        std::this_thread::sleep_for(stallAfter);
        session.jack.suspend();
        const auto stalledAt = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(stalledAt + 600ms);
        const uintmax_t early = bytesIn(path);
        std::this_thread::sleep_until(stalledAt + 1400ms);
        const uintmax_t late = bytesIn(path);
        std::this_thread::sleep_until(stalledAt + 1500ms);
        session.jack.resume();
        // 12000 frames of one 16-bit channel at least.
        EXPECT_GE(late, early + 24000) << "the recording held " << early << " bytes 0.6 s into the stall and " << late
                                       << " bytes 1.4 s into it\n"
                                       << server.stderrText();
        // The look at the list this change asked for, which the server held up, is over, and so
        // is the quiet second after it, before the next change.
        std::this_thread::sleep_for(1200ms);
    }
    probing.stop();

    probing.expectEachAnsweredInTime(server.stderrText());
    const auto stopped = ask(client, osc_test::message("/auralith/record/stop"), "/auralith/record/stop.reply");
    EXPECT_TRUE(stopped && intArg(*stopped, 0) == 1) << server.stderrText();
    EXPECT_TRUE(groupExists(client)) << "the World is kept\n" << server.stderrText();

    // SIGTERM while the look at the list waits on the stalled server ends the program within the
    // stop's 2 s allowance and the moment the rest takes, the server still stopped.
    ASSERT_TRUE(changeTheFirstOutput()) << server.stderrText();
    session.jack.suspend();
    std::this_thread::sleep_for(600ms);
    session.expectSigtermEndsTheProgramWhileStopped();
}

// The program plays on another JACK client ("Peer", whose second input JUCE's device cannot
// connect), and on the server's first playback port, patched there. Peer quits, and a listing read
// afresh no longer names it; then a patchbay connects the program's second output, and the server
// stalls (stopped) before the program hears of that. JUCE's device manager answers a change of the
// channels of a device its driver no longer lists by closing the device and opening the default
// one, each call into libjack of which waits on the stalled server; the program does that as
// device work, on which nothing that answers or ends it waits: the device silent for 0.3 s is
// rendered for (a recording grows through the stall), another client's "/sync" and "/status",
// every 0.2 s, are each answered within a second, and SIGTERM ends the program with status 0
// within the stop's 2 s allowance and the moment the rest takes, the server still stopped.
TEST(AudioDevices, AJackStallAsJucesManagerReplacesADeviceNoLongerListedHoldsNothingUp) {
    JackSession session;
    // The program is halted for a moment below; its late cycle must not hold the server up long.
    session.jack.setClientTimeout(500);
    ASSERT_TRUE(session.jack.start());
    std::optional<LatePortPeer> peer(std::in_place, session.jack.name());
    ASSERT_TRUE(peer->ok());
    ASSERT_TRUE(session.startProgram() && session.subscribe()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    const auto switched =
        ask(client, osc_test::message("/auralith/devices/switch", {"Peer"}), "/auralith/devices/switch.reply");
    ASSERT_TRUE(switched && intArg(*switched, 0) == 1) << server.stderrText();
    const auto done = client.waitFor("/auralith/devices/switch.done", 15000ms);
    ASSERT_TRUE(done && intArg(*done, 0) == 1) << server.stderrText();
    // It plays its first output, to Peer and to the server: as Peer quits, what it plays stays
    // the same, whenever JUCE's device reads its connections.
    const std::string first = peer->deviceFirstOutput();
    ASSERT_FALSE(first.empty()) << server.stderrText();
    const std::string second = first.substr(0, first.size() - 1) + "2";
    Patchbay patchbay(session.jack.name());
    ASSERT_TRUE(patchbay.ok());
    ASSERT_TRUE(patchbay.connect({{first, "system:playback_1"}}));
    const auto playsOn = [&](int32_t outputs) {
        bool plays = false;
        for (const auto until = std::chrono::steady_clock::now() + 10s; !plays && std::chrono::steady_clock::now() < until;) {
            plays = outputsInUse(client) == outputs;
            if (!plays) std::this_thread::sleep_for(50ms);
        }
        return plays;
    };
    ASSERT_TRUE(playsOn(1)) << server.stderrText();
    peer.reset();
    bool peerListed = true;
    for (const auto until = std::chrono::steady_clock::now() + 10s; peerListed && std::chrono::steady_clock::now() < until;) {
        const auto listed = listedDevices(client, 2000ms);
        peerListed = !listed || std::find(listed->begin(), listed->end(), "Peer") != listed->end();
    }
    ASSERT_FALSE(peerListed) << server.stderrText();
    ASSERT_TRUE(playsOn(1)) << server.stderrText();
    const al_test::TempDir dir;
    const std::string path = dir.file("through-the-stall.wav").string();
    const auto recording =
        ask(client, osc_test::message("/auralith/record/start", {path, "wav", 16}), "/auralith/record/start.reply");
    ASSERT_TRUE(recording && intArg(*recording, 0) == 1) << server.stderrText();

    // The connection is made while the program is halted, and the program goes on once the
    // patchbay sees it (JACK shows a connection from its next cycle on, which the halted program's
    // late cycle may hold up for the client time-out) and the server has stopped: the program
    // hears of it then, and reads it as it is.
    kill(server.pid(), SIGSTOP);
    const bool connected = patchbay.connect({{second, "system:playback_2"}});
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         connected && patchbay.connectionsTo({"system:playback_2"}).empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    session.jack.suspend();
    const auto stalledAt = std::chrono::steady_clock::now();
    kill(server.pid(), SIGCONT);
    ASSERT_TRUE(connected);
    ProbingClient probing(server.port());
    std::this_thread::sleep_until(stalledAt + 600ms);
    const uintmax_t early = bytesIn(path);
    std::this_thread::sleep_until(stalledAt + 1400ms);
    const uintmax_t late = bytesIn(path);
    std::this_thread::sleep_until(stalledAt + 1500ms);
    probing.stop();
    session.expectSigtermEndsTheProgramWhileStopped();

    const std::string log = server.stderrText();
    EXPECT_NE(log.find("[device-setup] 'Peer' is listed no more"), std::string::npos) << "the path was staged\n" << log;
    // 12000 frames of one 16-bit channel at least.
    EXPECT_GE(late, early + 24000) << "the recording held " << early << " bytes 0.6 s into the stall and " << late
                                   << " bytes 1.4 s into it\n"
                                   << log;
    probing.expectEachAnsweredInTime(log);
}

TEST(AudioDevices, ListDevicesPrintsEveryDeviceAndExitsZero) {
    al_test::JackServer jack;
    ASSERT_TRUE(jack.start());
    JackPortsClient desk(jack.name(), "Desk");
    ASSERT_TRUE(desk.ok());
    const e2e_test::DeviceListing listing = e2e_test::listDevices(environmentOf(jack));
    const std::string& out = listing.out;
    EXPECT_EQ(listing.exitCode, 0) << out << listing.err;
    // The open device is read as it runs, not left with no channels, rates or sizes.
    EXPECT_NE(out.find("  \u25B8 JACK : system\n"
                       "      channels: 2 out, 2 in\n"
                       "      rates:   48000\n"
                       "      buffers: 128\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("JACK : Desk\n      channels: 2 out, 2 in\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Active: system @ 48000 Hz"), std::string::npos) << out;
}

// A JACK server with a second device, "Desk", and the program on it (inputs off) with a client
// subscribed to its notifications.
struct DeskSession : JackSession {
    std::optional<JackPortsClient> desk;

    bool start() {
        if (!jack.start()) return false;
        desk.emplace(jack.name(), "Desk");
        return desk->ok() && startProgram() && subscribe();
    }
};

TEST(AudioDevices, ASwitchToAnotherClientOfTheSameShapeIsWarm) {
    DeskSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    client.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(client));

    const auto accepted = ask(client, osc_test::message("/auralith/devices/switch", {"Desk"}),
                              "/auralith/devices/switch.reply");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(intArg(*accepted, 0), 1);
    const auto done = client.waitFor("/auralith/devices/switch.done", 10000ms);
    ASSERT_TRUE(done) << server.stderrText();
    EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, 5);
    EXPECT_EQ(stringArg(*done, 3), "Desk");

    // Warm: the same World still plays, now on the other device.
    EXPECT_TRUE(groupExists(client));
    const auto current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply");
    ASSERT_TRUE(current);
    EXPECT_EQ(stringArg(*current, 0), "Desk");
    for (const auto& m : client.skipped) EXPECT_NE(m.address, "/auralith/setup") << "a warm switch rebuilds nothing";
    EXPECT_TRUE(server.waitForStderr("[switchDevice] EXIT success=1 type=Hot", 5000ms)) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A quick pick in a menu: of two requests 0.1 s apart only the later is performed, and both, each
// answered 1, end in one "switch.done": the earlier not ok, saying it was replaced. Turning the
// inputs off with "__none__" ends in one too, naming the output in use, also when they were off.
TEST(AudioDevices, EverySwitchAnsweredYesEndsInOneDone) {
    DeskSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;

    for (const char* output : {"Desk", "system"}) {
        const auto reply = ask(client, osc_test::message("/auralith/devices/switch", {output}),
                               "/auralith/devices/switch.reply");
        ASSERT_TRUE(reply) << output;
        EXPECT_EQ(intArg(*reply, 0), 1) << output;
        std::this_thread::sleep_for(100ms);
    }
    // The replaced request's answer came before the later one's reply.
    std::optional<osc_test::Message> replaced;
    for (auto m = client.skipped.begin(); m != client.skipped.end(); ++m) {
        if (m->address != "/auralith/devices/switch.done") continue;
        replaced = *m;
        client.skipped.erase(m);
        break;
    }
    ASSERT_TRUE(replaced) << server.stderrText();
    EXPECT_EQ(intArg(*replaced, 0), 0);
    EXPECT_EQ(stringArg(*replaced, 1), "Desk");
    EXPECT_EQ(stringArg(*replaced, 5), "replaced by a later switch request");
    const auto performed = client.waitFor("/auralith/devices/switch.done", 10000ms);
    ASSERT_TRUE(performed) << server.stderrText();
    EXPECT_EQ(intArg(*performed, 0), 1) << stringArg(*performed, 5);
    EXPECT_EQ(stringArg(*performed, 1), "system");
    EXPECT_EQ(stringArg(*performed, 3), "system");

    const auto enabled = ask(client, osc_test::message("/auralith/inputs/enable", {2}),
                             "/auralith/inputs/enable.reply", 15000ms);
    ASSERT_TRUE(enabled) << server.stderrText();
    ASSERT_EQ(intArg(*enabled, 0), 1) << stringArg(*enabled, 1);
    // A switch with `args`, answered 1 at once; then its "switch.done".
    const auto switchDone = [&](const std::vector<osc_test::Arg>& args) -> std::optional<osc_test::Message> {
        const auto reply = ask(client, osc_test::message("/auralith/devices/switch", args),
                               "/auralith/devices/switch.reply", 15000ms);
        if (!reply) return std::nullopt;
        EXPECT_EQ(intArg(*reply, 0), 1);
        return client.waitFor("/auralith/devices/switch.done", 10000ms);
    };
    // To the output and the input in use: nothing to do, and the "switch.done" names both.
    const auto kept = switchDone({"system", 0.0f, 0, "system"});
    ASSERT_TRUE(kept) << server.stderrText();
    EXPECT_EQ(intArg(*kept, 0), 1) << stringArg(*kept, 5);
    EXPECT_EQ(stringArg(*kept, 3), "system");
    EXPECT_EQ(stringArg(*kept, 4), "system") << "the input in use";
    EXPECT_EQ(inputsInUse(client), 2);
    const osc_test::Message inputsOff = {"/auralith/devices/switch.done", {1, "", "__none__", "system", "", "", 0, ""}};
    const auto off = switchDone({"", 0.0f, 0, "__none__"});
    ASSERT_TRUE(off) << server.stderrText();
    EXPECT_EQ(*off, inputsOff) << "the output in use, no input";
    EXPECT_FALSE(client.waitFor("/auralith/devices/switch.done", 1000ms)) << "one request, one answer";
    // With the inputs off already there is nothing to switch: the answer names the output in use
    // all the same.
    const auto again = switchDone({"", 0.0f, 0, "__none__"});
    ASSERT_TRUE(again) << server.stderrText();
    EXPECT_EQ(*again, inputsOff);
    const auto current = ask(client, osc_test::message("/auralith/devices/current"), "/auralith/devices/current.reply");
    ASSERT_TRUE(current);
    EXPECT_EQ(stringArg(*current, 0), "system");
    EXPECT_EQ(intArg(*current, 5), 0) << "no input in use";
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The "/sync" a client was answered "/fail" for, by id, with the reason.
using FailedSyncs = std::vector<std::pair<int32_t, std::string>>;

// A reopen is a cold switch: the World is rebuilt, and what was queued for the one that went is
// dropped. Every "/sync" sent every 2 ms from before the reopen until after it, in the packet
// `packetFor` makes for its id, is answered all the same: "/synced", or "/fail" "/sync" with the
// reason (queued for the World that went or waiting for its time in it, or sent while there was
// none) and the id, which `syncsFailed` collects. Other messages of those packets may be answered
// "/fail" too: `othersFailed` counts them by command. Control commands sent after each, a tempo
// that rises with every id and its read with the id, are answered in the order sent throughout:
// each read gives the tempo set just before it. Which "/sync" a reopen catches on its way depends
// on when the machine runs the sender and the program's threads: the reopen is made again, up to
// five times, until the "/sync" failed so far are what `caught` looks for.
void expectEverySyncAnsweredAcrossAReopen(const std::function<osc_test::Bytes(int32_t)>& packetFor,
                                          const std::function<bool(const FailedSyncs&)>& caught,
                                          std::map<std::string, int>* othersFailed = nullptr,
                                          std::vector<int32_t>* syncsFailed = nullptr) {
    JackSession session;
    ASSERT_TRUE(session.start()) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& control = *session.client;
    ASSERT_TRUE(session.subscribe());

    al_test::UdpOscClient syncing(server.port());
    const auto tempoOf = [](int32_t id) { return 100.0f + 0.01f * static_cast<float>(id); };
    std::atomic<bool> sending{true};
    std::atomic<int32_t> sent{0};
    std::thread sender([&] {
        while (sending.load()) {
            syncing.send(packetFor(sent.load()));
            syncing.send(osc_test::message("/clock/tempo/set", {tempoOf(sent.load())}));
            syncing.send(osc_test::message("/clock/tempo/get", {sent.load()}));
            sent.fetch_add(1);
            std::this_thread::sleep_for(2ms);
        }
    });
    // Read as they come: a socket left unread would drop the answers it has no room for.
    std::mutex answersMutex;
    std::vector<osc_test::Message> answers;
    std::atomic<bool> listening{true};
    std::thread listener([&] {
        while (listening.load()) {
            if (auto m = syncing.receive(100ms)) {
                const std::lock_guard<std::mutex> lock(answersMutex);
                answers.push_back(std::move(*m));
            }
        }
    });
    const auto isSyncAnswer = [](const osc_test::Message& m) {
        return m.address == "/synced" || (m.address == "/fail" && stringArg(m, 0) == "/sync");
    };
    const auto answered = [&] {
        const std::lock_guard<std::mutex> lock(answersMutex);
        return std::count_if(answers.begin(), answers.end(), [&](const osc_test::Message& m) {
            return isSyncAnswer(m) || m.address == "/clock/tempo.reply";
        });
    };
    const auto syncsAnswered = [&] {
        const std::lock_guard<std::mutex> lock(answersMutex);
        return std::count_if(answers.begin(), answers.end(), isSyncAnswer);
    };
    const auto failedSoFar = [&] {
        const std::lock_guard<std::mutex> lock(answersMutex);
        FailedSyncs failed;
        for (const osc_test::Message& m : answers) {
            if (m.address == "/fail" && stringArg(m, 0) == "/sync" && m.args.size() == 3) {
                failed.emplace_back(intArg(m, 2), stringArg(m, 1));
            }
        }
        return failed;
    };

    // Nothing is judged here, with the sender and the listener running: what went wrong is noted.
    std::string reopenFailure;
    int reopens = 0;
    std::this_thread::sleep_for(300ms);
    while (reopenFailure.empty() && reopens < 5 && (reopens == 0 || !caught(failedSoFar()))) {
        // Refused "cooldown (N ms since last)" for a while after the one before: asked again.
        std::optional<osc_test::Message> accepted;
        for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            accepted = ask(control, osc_test::message("/auralith/devices/reopen"), "/auralith/devices/reopen.reply");
            if (accepted && intArg(*accepted, 0) == 1) break;
            std::this_thread::sleep_for(250ms);
        }
        ++reopens;
        const auto done = accepted && intArg(*accepted, 0) == 1
                              ? control.waitFor("/auralith/devices/reopen.done", 60000ms)
                              : std::nullopt;
        if (!accepted || intArg(*accepted, 0) != 1) {
            reopenFailure = "reopen " + std::to_string(reopens) + " refused: " +
                            (accepted ? stringArg(*accepted, 1) : std::string("no reply"));
        } else if (!done) {
            reopenFailure = "reopen " + std::to_string(reopens) + " did not end within 60 s";
        } else if (intArg(*done, 0) != 1) {
            reopenFailure = "reopen " + std::to_string(reopens) + " failed: " + stringArg(*done, 4);
        }
        // What the reopen caught is answered by the time the "/sync" sent before its end are.
        const int32_t sentBeforeTheEnd = sent.load();
        for (const auto until = std::chrono::steady_clock::now() + 15s;
             syncsAnswered() < sentBeforeTheEnd && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
        }
    }
    std::this_thread::sleep_for(300ms);
    sending.store(false);
    sender.join();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (answered() < 2 * sent.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);  // anything answered twice would come now
    listening.store(false);
    listener.join();

    ASSERT_EQ(reopenFailure, "") << server.stderrText();
    bool rebuilt = false;
    for (const auto& m : control.skipped) rebuilt |= m.address == "/auralith/setup";
    EXPECT_TRUE(rebuilt) << "the reopen rebuilt the World";
    EXPECT_TRUE(caught(failedSoFar())) << "in " << reopens << " reopens";

    std::vector<int32_t> synced;
    std::vector<int32_t> answeredIds;  // of "/synced" and "/fail" alike: the client tells which failed
    std::vector<int32_t> tempoReads;
    int otherTempo = 0;
    int failed = 0;
    int queuedForTheOldWorld = 0;
    for (const auto& m : answers) {
        if (m.address == "/clock/tempo.reply") {
            tempoReads.push_back(intArg(m, 1));
            otherTempo += std::abs(m.args.at(0).as<double>() - tempoOf(intArg(m, 1))) > 0.001;
        } else if (m.address == "/synced") {
            synced.push_back(intArg(m, 0));
            answeredIds.push_back(intArg(m, 0));
        } else if (m.address == "/fail" && stringArg(m, 0) != "/sync" && othersFailed != nullptr) {
            ++(*othersFailed)[stringArg(m, 0)];
        } else if (m.address == "/fail") {
            ++failed;
            EXPECT_EQ(stringArg(m, 0), "/sync");
            if (m.args.size() == 3) {
                answeredIds.push_back(intArg(m, 2));
                if (syncsFailed != nullptr) syncsFailed->push_back(intArg(m, 2));
            } else {
                ADD_FAILURE() << "a \"/fail\" \"/sync\" without the id: " << m.args.size() << " arguments";
            }
            const std::string reason = stringArg(m, 1);
            queuedForTheOldWorld += reason == "the World was rebuilt";
            EXPECT_TRUE(reason == "the World was rebuilt" || reason == "no synthesis World is running") << reason;
        } else {
            ADD_FAILURE() << "unexpected " << m.address;
        }
    }
    std::printf("[ answered ] %zu \"/synced\", %d \"/fail\" (%d queued for the World that went) of %d \"/sync\" "
                "across %d reopens\n",
                synced.size(), failed, queuedForTheOldWorld, sent.load(), reopens);
    std::sort(synced.begin(), synced.end());
    EXPECT_EQ(std::adjacent_find(synced.begin(), synced.end()), synced.end()) << "no \"/sync\" is answered twice";
    EXPECT_EQ(static_cast<int32_t>(synced.size()) + failed, sent.load())
        << synced.size() << " \"/synced\" and " << failed << " \"/fail\" for " << sent.load() << " \"/sync\"\n"
        << server.stderrText();
    // Each id sent (0, 1, ...) is answered once, "/synced" or "/fail": sorted, the answers count up.
    std::sort(answeredIds.begin(), answeredIds.end());
    for (size_t i = 0; i < answeredIds.size(); ++i) {
        if (answeredIds[i] == static_cast<int32_t>(i)) continue;
        ADD_FAILURE() << "\"/sync\" " << i << " is answered " << (answeredIds[i] > static_cast<int32_t>(i) ? "never" : "twice");
        break;
    }
    expectTempoReadsInOrder(tempoReads, sent.load(), otherTempo);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The audio stops well before the World is rebuilt: some "/sync" sent meanwhile wait for it, and
// fail as queued for the World that went.
TEST(AudioDevices, EverySyncSentAcrossAReopenIsAnswered) {
    expectEverySyncAnsweredAcrossAReopen([](int32_t id) { return osc_test::message("/sync", {id}); },
                                         [](const FailedSyncs& failed) {
                                             return std::any_of(failed.begin(), failed.end(), [](const auto& f) {
                                                 return f.second == "the World was rebuilt";
                                             });
                                         });
}

// The same for "/sync" sent for 50 ms later: behind a "/c_set" in a timed bundle, or carried by
// "/schedule". A dropped bundle answers for each of its messages, so each "/sync" of a bundle
// that failed comes with a failed "/c_set"; a "/schedule" answers for the "/sync" it carries.
TEST(AudioDevices, EveryTimedSyncSentAcrossAReopenIsAnswered) {
    std::map<std::string, int> othersFailed;
    std::vector<int32_t> syncsFailed;
    expectEverySyncAnsweredAcrossAReopen(
        [](int32_t id) {
            const uint64_t due = e2e_test::ntpIn(0.05);
            const osc_test::Bytes sync = osc_test::message("/sync", {id});
            if (id % 2 == 1) return osc_test::message("/schedule", {static_cast<int64_t>(due), osc_test::Blob{sync}});
            return osc_test::bundle(due, {osc_test::message("/c_set", {0, 1.0f}), sync});
        },
        [](const FailedSyncs& failed) {
            const auto bundled = [](const auto& f) { return f.first % 2 == 0; };
            return std::any_of(failed.begin(), failed.end(), bundled) && !std::all_of(failed.begin(), failed.end(), bundled);
        },
        &othersFailed, &syncsFailed);
    const auto bundled = std::count_if(syncsFailed.begin(), syncsFailed.end(), [](int32_t id) { return id % 2 == 0; });
    EXPECT_EQ(othersFailed["/c_set"], bundled) << "a \"/c_set\" failed for each bundled \"/sync\"";
    EXPECT_LT(static_cast<size_t>(bundled), syncsFailed.size()) << "some carried by \"/schedule\" failed";
    EXPECT_GT(bundled, 0) << "some bundles failed";
    othersFailed.erase("/c_set");
    for (const auto& [command, count] : othersFailed) ADD_FAILURE() << "unexpected \"/fail\" " << command;
}

// The answer of a stream connection to `command`: its "/done" or "/fail".
std::optional<osc_test::Message> answerTo(al_test::Client& client, const std::string& command) {
    al_test::Bytes payload;
    while (client.read_frame(&payload)) {
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!read.ok()) continue;
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
            if ((m.address == "/done" || m.address == "/fail") && stringArg(m, 0) == command) return m;
        }
    }
    return std::nullopt;
}

// The first message with `address` a stream connection receives.
std::optional<osc_test::Message> framedWaitFor(al_test::Client& client, const std::string& address) {
    al_test::Bytes payload;
    while (client.read_frame(&payload)) {
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!read.ok()) continue;
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
            if (m.address == address) return m;
        }
    }
    return std::nullopt;
}

al_test::Bytes framedMessage(const osc_test::Bytes& packet) {
    return al_test::frame_bytes(al_test::Bytes(packet.begin(), packet.end()));
}

// Connections registered with "/notify" that end while a reopen rebuilds the World give their
// places back: after "/auralith/setup", as many new connections register.
TEST(AudioDevices, ConnectionsThatEndDuringAReopenGiveTheirNotificationPlacesBack) {
    constexpr int kClients = 60;  // of the synthesis core's 64 places
    JackSession session;
    ASSERT_TRUE(session.startRendering(true, {"--max-connections", "128"})) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    const uint16_t tcpPort = server.tcpPort();
    const al_test::Bytes notifyOn = framedMessage(osc_test::message("/notify", {1}));

    std::vector<al_test::Client> leaving;
    for (int i = 0; i < kClients; ++i) {
        leaving.push_back(al_test::Client::tcp("127.0.0.1", tcpPort));
        ASSERT_TRUE(leaving.back().write_all(notifyOn));
        const auto answer = answerTo(leaving.back(), "/notify");
        ASSERT_TRUE(answer) << server.stderrText();
        ASSERT_EQ(answer->address, "/done") << stringArg(*answer, 1);
    }
    al_test::Client commander = al_test::Client::tcp("127.0.0.1", tcpPort);
    ASSERT_TRUE(commander.write_all(framedMessage(osc_test::message("/auralith/notify"))));
    ASSERT_TRUE(framedWaitFor(commander, "/auralith/notify.reply")) << server.stderrText();
    ASSERT_TRUE(commander.write_all(framedMessage(osc_test::message("/auralith/devices/reopen"))));
    const auto accepted = framedWaitFor(commander, "/auralith/devices/reopen.reply");
    ASSERT_TRUE(accepted) << server.stderrText();
    ASSERT_EQ(intArg(*accepted, 0), 1) << stringArg(*accepted, 1);
    std::this_thread::sleep_for(50ms);
    leaving.clear();
    ASSERT_TRUE(framedWaitFor(commander, "/auralith/setup")) << server.stderrText();

    // A loaded machine may show the reopened device's connections late, and the World then
    // follows its channels with one more rebuild, announced by a setup of its own: a client
    // answered meanwhile that no World runs asks again after it. One refused for want of a place
    // ("too many users") is not.
    int registered = 0;
    std::vector<al_test::Client> arriving;
    for (int i = 0; i < kClients; ++i) {
        arriving.push_back(al_test::Client::tcp("127.0.0.1", tcpPort));
        for (int asked = 0; asked < 3; ++asked) {
            ASSERT_TRUE(arriving.back().write_all(notifyOn));
            const auto answer = answerTo(arriving.back(), "/notify");
            ASSERT_TRUE(answer) << server.stderrText();
            if (answer->address == "/done") ++registered;
            if (answer->address == "/done" || stringArg(*answer, 1) != "no synthesis World is running") break;
            ASSERT_TRUE(framedWaitFor(commander, "/auralith/setup")) << server.stderrText();
        }
    }
    EXPECT_EQ(registered, kClients) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A TCP client that sends "/sync" as fast as it can, 40 in each write every 2 ms, from before a
// reopen until after it: during the switch each is answered "/fail" through a lane the switch
// leaves undrained, so the server reads the connection no faster than it can answer. Every one is
// answered once, "/synced" or "/fail" "/sync" with its id.
TEST(AudioDevices, EverySyncATcpClientSendsAcrossAReopenIsAnsweredOnce) {
    JackSession session;
    ASSERT_TRUE(session.startRendering(true)) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    const uint16_t tcpPort = server.tcpPort();
    al_test::Client commander = al_test::Client::tcp("127.0.0.1", tcpPort);
    al_test::Client syncing = al_test::Client::tcp("127.0.0.1", tcpPort);
    ASSERT_TRUE(commander.write_all(framedMessage(osc_test::message("/auralith/notify"))));
    ASSERT_TRUE(framedWaitFor(commander, "/auralith/notify.reply")) << server.stderrText();

    std::atomic<bool> sending{true};
    int32_t sent = 0;
    std::thread sender([&] {
        while (sending.load()) {
            al_test::Bytes burst;
            for (int i = 0; i < 40; ++i) {
                const al_test::Bytes frame = framedMessage(osc_test::message("/sync", {sent++}));
                burst.insert(burst.end(), frame.begin(), frame.end());
            }
            if (!syncing.write_all(burst)) return;
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<int32_t> answeredIds;  // the listener's until it is joined
    std::atomic<int32_t> lastAnswered{-1};
    std::atomic<bool> listening{true};
    std::thread listener([&] {
        al_test::Bytes payload;
        while (listening.load() && syncing.read_frame(&payload)) {
            const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (!read.ok()) continue;
            for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
                if (m.address == "/synced" && m.args.size() == 1) answeredIds.push_back(intArg(m, 0));
                else if (m.address == "/fail" && m.args.size() == 3 && stringArg(m, 0) == "/sync") answeredIds.push_back(intArg(m, 2));
                else ADD_FAILURE() << "unexpected " << m.address << " " << stringArg(m, 0) << " " << stringArg(m, 1);
                if (!answeredIds.empty()) lastAnswered.store(answeredIds.back());
            }
        }
    });

    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(commander.write_all(framedMessage(osc_test::message("/auralith/devices/reopen"))));
    const auto accepted = framedWaitFor(commander, "/auralith/devices/reopen.reply");
    const auto done = framedWaitFor(commander, "/auralith/devices/reopen.done");
    std::this_thread::sleep_for(300ms);
    sending.store(false);
    sender.join();
    // The last "/sync" sent is answered after all before it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        if (lastAnswered.load() == sent - 1) break;
    }
    listening.store(false);
    listener.join();

    ASSERT_TRUE(accepted);
    ASSERT_EQ(intArg(*accepted, 0), 1) << stringArg(*accepted, 1);
    ASSERT_TRUE(done) << server.stderrText();
    std::printf("[ answered ] %zu of %d \"/sync\"\n", answeredIds.size(), sent);
    std::vector<int32_t> sorted = answeredIds;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), static_cast<size_t>(sent)) << server.stderrText();
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] == static_cast<int32_t>(i)) continue;
        ADD_FAILURE() << "\"/sync\" " << i << " is answered " << (sorted[i] > static_cast<int32_t>(i) ? "never" : "twice");
        break;
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The datagrams the kernel dropped for want of room in the receive buffer of the UDP socket on
// 127.0.0.1:`port` (the last column of /proc/net/udp); 0 when there is no such socket.
uint64_t kernelDropsAt(uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string address;
        fields >> slot >> address;
        if (address != local) continue;
        std::string field;
        std::string last;
        while (fields >> field) last = field;
        return last.empty() ? 0 : std::stoull(last);
    }
    return 0;
}

// A client subscribed with "/auralith/notify" floods "/sync" as a host may, 40 every 2 ms (one
// write of 40 over TCP, 40 datagrams over UDP), while a second client asks for `reopens` reopens,
// each as soon as the one before lets it. The switch leaves undrained the lane that its notices
// share with the answers the flood gets meanwhile, and the flood keeps that lane full; still each
// reopen ends, for the subscriber, in "/auralith/statechange" "running" and "/auralith/setup"
// with the next generation, before its "/auralith/devices/reopen.done", and every "/sync" is
// answered once: over UDP, every one that the kernel did not drop at the server's socket (the
// server takes some 12,000 commands a second and sends no faster than it takes them, so a flood
// of 20,000 outruns a receive buffer the system keeps small).
enum class FloodOver { Tcp, Udp };

void expectEveryReopenUnderAFloodToEndInRunningAndSetup(FloodOver over, int reopens) {
    const bool tcp = over == FloodOver::Tcp;
    JackSession session;
    ASSERT_TRUE(session.startRendering(tcp)) << session.server.stderrText();
    al_test::ServerProcess& server = session.server;
    const uint16_t tcpPort = server.tcpPort();

    al_test::Client stream;
    al_test::Client streamCommander;
    std::unique_ptr<al_test::UdpOscClient> datagrams;
    std::unique_ptr<al_test::UdpOscClient> datagramCommander;
    if (tcp) {
        stream = al_test::Client::tcp("127.0.0.1", tcpPort);
        streamCommander = al_test::Client::tcp("127.0.0.1", tcpPort);
        ASSERT_TRUE(stream.connected() && streamCommander.connected());
    } else {
        // However long the listener is kept from reading, the replies must not overrun it.
        datagrams = std::make_unique<al_test::UdpOscClient>(server.port(), 64 << 20);
        datagramCommander = std::make_unique<al_test::UdpOscClient>(server.port());
    }
    // The subscriber's packets, in one write over TCP.
    const auto send = [&](const std::vector<osc_test::Bytes>& packets) {
        if (!tcp) {
            for (const osc_test::Bytes& p : packets) {
                if (!datagrams->send(p)) return false;
            }
            return true;
        }
        al_test::Bytes all;
        for (const osc_test::Bytes& p : packets) {
            const al_test::Bytes frame = framedMessage(p);
            all.insert(all.end(), frame.begin(), frame.end());
        }
        return stream.write_all(all);
    };
    // What the subscriber receives next; nothing once the connection has gone quiet (TCP) or for
    // 100 ms (UDP).
    const auto receive = [&]() -> std::optional<std::vector<osc_test::Message>> {
        if (!tcp) {
            if (std::optional<osc_test::Message> m = datagrams->receive(100ms)) return std::vector<osc_test::Message>{*m};
            return std::vector<osc_test::Message>{};
        }
        al_test::Bytes payload;
        if (!stream.read_frame(&payload)) return std::nullopt;
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!read.ok()) return std::vector<osc_test::Message>{};
        return osc_test::flatten(read.packet);
    };

    // Read as they come: a socket left unread would drop (UDP) or hold up (TCP) what follows.
    std::mutex seenMutex;
    std::vector<int32_t> answeredIds;
    std::vector<osc_test::Message> notices;  // the statechanges, setups and reopen ends, in order
    bool subscribed = false;
    std::atomic<int32_t> lastAnswered{-1};
    std::atomic<bool> listening{true};
    std::thread listener([&] {
        while (listening.load()) {
            const std::optional<std::vector<osc_test::Message>> got = receive();
            if (!got) break;
            const std::lock_guard<std::mutex> lock(seenMutex);
            for (const osc_test::Message& m : *got) {
                if (m.address == "/synced" && m.args.size() == 1) {
                    answeredIds.push_back(intArg(m, 0));
                    lastAnswered.store(answeredIds.back());
                } else if (m.address == "/fail" && m.args.size() == 3 && stringArg(m, 0) == "/sync") {
                    answeredIds.push_back(intArg(m, 2));
                    lastAnswered.store(answeredIds.back());
                } else if (m.address == "/auralith/notify.reply") {
                    subscribed = true;
                } else if (m.address == "/auralith/statechange" || m.address == "/auralith/setup" ||
                           m.address == "/auralith/devices/reopen.done") {
                    notices.push_back(m);
                }
            }
        }
    });
    const auto seen = [&](const std::function<bool()>& what, std::chrono::seconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard<std::mutex> lock(seenMutex);
                if (what()) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    const auto reopensDone = [&] {
        return std::count_if(notices.begin(), notices.end(),
                             [](const osc_test::Message& m) { return m.address == "/auralith/devices/reopen.done"; });
    };

    std::atomic<bool> sending{true};
    int32_t sent = 0;  // the sender's until it is joined
    std::thread sender;
    const auto stop = [&] {
        sending.store(false);
        if (sender.joinable()) sender.join();
        listening.store(false);
        if (tcp) ::shutdown(stream.fd(), SHUT_RDWR);  // ends a read that waits
        if (listener.joinable()) listener.join();
    };
    bool started = send({osc_test::message("/auralith/notify")}) && seen([&] { return subscribed; }, 10s);
    if (started) {
        sender = std::thread([&] {
            while (sending.load()) {
                std::vector<osc_test::Bytes> burst;
                for (int i = 0; i < 40; ++i) burst.push_back(osc_test::message("/sync", {sent++}));
                if (!send(burst)) return;
                std::this_thread::sleep_for(2ms);
            }
        });
        std::this_thread::sleep_for(300ms);
    }
    const osc_test::Bytes reopen = osc_test::message("/auralith/devices/reopen");
    const auto askReopen = [&]() -> std::optional<osc_test::Message> {
        if (!tcp) return ask(*datagramCommander, reopen, "/auralith/devices/reopen.reply", 1000ms);
        if (!streamCommander.write_all(framedMessage(reopen))) return std::nullopt;
        return framedWaitFor(streamCommander, "/auralith/devices/reopen.reply");
    };
    for (int r = 0; started && r < reopens; ++r) {
        // Refused "cooldown (N ms since last)" for a while after the one before, and over UDP
        // possibly dropped with the flood: asked again.
        std::optional<osc_test::Message> accepted;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            accepted = askReopen();
            if ((tcp && !accepted) || (accepted && intArg(*accepted, 0) == 1)) break;
            std::this_thread::sleep_for(250ms);
        }
        started = accepted && intArg(*accepted, 0) == 1;
        EXPECT_TRUE(started) << "reopen " << r << ": " << (accepted ? stringArg(*accepted, 1) : "no reply");
        started = started && seen([&] { return reopensDone() > r; }, 30s);
        EXPECT_TRUE(started) << "reopen " << r << " ended\n" << server.stderrText();
    }
    std::this_thread::sleep_for(300ms);
    sending.store(false);
    if (sender.joinable()) sender.join();
    // The last "/sync" sent is answered after all before it, unless the kernel dropped it.
    seen([&] { return lastAnswered.load() == sent - 1; }, tcp ? 20s : 3s);
    const uint64_t droppedAtServer = tcp ? 0 : kernelDropsAt(server.port());
    const uint64_t droppedAtClient = tcp ? 0 : kernelDropsAt(datagrams->localPort());
    stop();
    ASSERT_TRUE(started) << server.stderrText();
    // What the client's kernel dropped could be any of the messages judged here.
    if (droppedAtClient > 0) GTEST_SKIP() << "the kernel dropped " << droppedAtClient << " datagrams to the client";

    // Each reopen, as the subscriber heard it: "restarting", "running", "setup", up to its end.
    std::vector<std::vector<std::string>> heard(1);
    int32_t generation = 1;
    for (const osc_test::Message& m : notices) {
        if (m.address == "/auralith/devices/reopen.done") {
            EXPECT_EQ(intArg(m, 0), 1) << stringArg(m, 4);
            heard.emplace_back();
        } else if (m.address == "/auralith/setup") {
            heard.back().push_back("setup");
            EXPECT_EQ(intArg(m, 2), ++generation) << "each setup has the next generation";
        } else if (stringArg(m, 1) != "snapshot") {
            heard.back().push_back(stringArg(m, 0) + " " + stringArg(m, 1));
        }
    }
    heard.pop_back();  // after the last reopen's end
    std::string told;
    for (const osc_test::Message& m : notices) {
        told += m.address;
        for (size_t i = 0; i < m.args.size(); ++i) {
            told += " " + (m.args[i].is<int32_t>() ? std::to_string(intArg(m, i))
                           : m.args[i].is<float>() ? std::to_string(m.args[i].f())
                                                   : stringArg(m, i));
        }
        told += "\n";
    }
    ASSERT_EQ(heard.size(), static_cast<size_t>(reopens)) << told << server.stderrText();
    // On a loaded machine a reopened device may show the connection of a port only after it opened,
    // restart itself with that output and be followed by a cold switch of its own, which then comes
    // whole between two reopens.
    const std::vector<std::string> followed = {"restarting channel-count-change", "running channel-count-change", "setup"};
    const std::vector<std::string> expected = {"restarting reopen", "running reopen", "setup"};
    for (size_t r = 0; r < heard.size(); ++r) {
        std::vector<std::string> own = heard[r];
        for (auto at = std::search(own.begin(), own.end(), followed.begin(), followed.end()); at != own.end();
             at = std::search(own.begin(), own.end(), followed.begin(), followed.end())) {
            own.erase(at, at + static_cast<std::ptrdiff_t>(followed.size()));
        }
        EXPECT_EQ(own, expected) << "reopen " << r << ": " << ::testing::PrintToString(heard[r]) << "\n"
                                 << server.stderrText();
    }

    std::printf("[ answered ] %zu of %d \"/sync\", %llu datagrams dropped by the kernel at the server\n",
                answeredIds.size(), sent, static_cast<unsigned long long>(droppedAtServer));
    std::sort(answeredIds.begin(), answeredIds.end());
    EXPECT_EQ(std::adjacent_find(answeredIds.begin(), answeredIds.end()), answeredIds.end()) << "none twice";
    EXPECT_LE(answeredIds.size(), static_cast<size_t>(sent));
    EXPECT_GE(answeredIds.size() + droppedAtServer, static_cast<size_t>(sent)) << "every \"/sync\" the server got";
    if (droppedAtServer == 0) {
        for (size_t i = 0; i < answeredIds.size(); ++i) {
            if (answeredIds[i] == static_cast<int32_t>(i)) continue;
            ADD_FAILURE() << "\"/sync\" " << i << " is answered never";
            break;
        }
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(AudioDevices, EveryReopenUnderATcpFloodEndsInRunningAndSetupForTheSubscriber) {
    expectEveryReopenUnderAFloodToEndInRunningAndSetup(FloodOver::Tcp, 2);
}

TEST(AudioDevices, EveryReopenUnderAUdpFloodEndsInRunningAndSetupForTheSubscriber) {
    expectEveryReopenUnderAFloodToEndInRunningAndSetup(FloodOver::Udp, 2);
}

// A stereo sound file of `seconds` at 48 kHz, 16-bit.
std::string writeLongStereo(const al_test::TempDir& dir, const std::string& name, int seconds) {
    return al_test::writeLongStereo(dir.file(name), seconds * 48000);
}

// "/b_allocRead" of each buffer from `first`, `count` of them, in bundles of at most 200 (a bundle
// holds 256 messages): the whole burst reaches the audio thread within a block or two.
void sendLoads(al_test::UdpOscClient& client, int32_t first, int32_t count, const std::string& path) {
    std::vector<osc_test::Bytes> loads;
    for (int32_t b = first; b < first + count; ++b) {
        loads.push_back(osc_test::message("/b_allocRead", {b, path}));
        if (loads.size() == 200 || b == first + count - 1) {
            client.send(osc_test::bundle(1, loads));
            loads.clear();
        }
    }
}

// A bank of long samples loaded while the device plays: every file is read on the loader's
// thread, none in the audio callback, so the callback keeps its pace however many loads are asked
// for at once, and every load answers "/done".
TEST(AudioDevices, ABurstOfLoadsOfLongFilesNeverStallsTheAudioCallback) {
    const al_test::TempDir dir;
    const std::string path = writeLongStereo(dir, "thirty-seconds.wav", 30);
    JackSession session;
    ASSERT_TRUE(session.start(2048)) << session.server.stderrText();  // room for 2,048 buffers
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;

    constexpr int32_t kLoads = 130;
    sendLoads(client, 0, kLoads, path);
    // Each loaded buffer is freed again, so that the burst never holds much memory at once.
    std::map<int32_t, osc_test::Message> answers;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (answers.size() < kLoads && std::chrono::steady_clock::now() < deadline) {
        const auto m = client.receive(100ms);
        if (!m || m->args.size() < 2 || stringArg(*m, 0) != "/b_allocRead") continue;
        const int32_t bufnum = m->args.back().i();
        answers.emplace(bufnum, *m);
        if (m->address == "/done") client.send(osc_test::message("/b_free", {bufnum}));
    }
    ASSERT_EQ(answers.size(), static_cast<size_t>(kLoads)) << server.stderrText();
    for (const auto& [bufnum, answer] : answers)
        EXPECT_EQ(answer, (osc_test::Message{"/done", {"/b_allocRead", bufnum}}));
    EXPECT_TRUE(ask(client, osc_test::message("/sync", {1}), "/synced"));
    EXPECT_EQ(server.stderrText().find("[gap] audio callback stalled"), std::string::npos) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A cold switch rebuilds the World under loads still under way: each answers, "/fail" with the
// reason and its buffer number when the rebuild cut it off, and a "/sync" sent after them answers
// after all of them. No client waits for an answer that will not come. How many loads are still
// under way when the rebuild comes depends on how the machine runs the loader meanwhile: a burst
// the rebuild cut none of is sent again with a reopen of its own, up to five times.
TEST(AudioDevices, LoadsUnderWayAtAColdSwitchAnswerFailAndTheSyncBehindThemFollows) {
    const al_test::TempDir dir;
    const std::string path = writeLongStereo(dir, "ten-seconds.wav", 10);
    JackSession session;
    ASSERT_TRUE(session.start(512)) << session.server.stderrText();  // room for 512 buffers
    al_test::ServerProcess& server = session.server;
    al_test::UdpOscClient& client = *session.client;
    ASSERT_TRUE(session.subscribe());  // for the end of each reopen

    constexpr int32_t kLoads = 400;
    const std::string rebuilt = "The World was rebuilt by a device switch: the file is not loaded.\n";
    int cutOff = 0;
    for (int32_t burst = 1; burst <= 5 && cutOff == 0; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        sendLoads(client, 0, kLoads, path);
        client.send(osc_test::message("/sync", {burst}));
        // Each loaded buffer is freed again, so that the burst never holds much memory at once.
        std::vector<osc_test::Message> heard;
        std::optional<osc_test::Message> reopened;
        std::optional<osc_test::Message> reopenDone;
        const auto hear = [&](std::chrono::milliseconds timeout) {
            const auto m = client.receive(timeout);
            if (!m) return false;
            if (m->address == "/auralith/devices/reopen.reply") reopened = *m;
            if (m->address == "/auralith/devices/reopen.done") reopenDone = *m;
            heard.push_back(*m);
            if (m->address == "/done" && stringArg(*m, 0) == "/b_allocRead")
                client.send(osc_test::message("/b_free", {m->args.back().i()}));
            return true;
        };
        // The first answer shows the loads have left the command queue that the switch empties.
        while (hear(10000ms) && heard.back().args.empty()) {
        }
        ASSERT_FALSE(heard.empty()) << server.stderrText();
        client.send(osc_test::message("/auralith/devices/reopen"));

        const osc_test::Message synced{"/synced", {burst}};
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline && (heard.empty() || heard.back() != synced)) hear(100ms);
        ASSERT_EQ(heard.back(), synced) << server.stderrText();
        std::map<int32_t, int> answered;
        int cutOffHere = 0;
        for (const osc_test::Message& m : heard) {
            if (m.args.empty() || stringArg(m, 0) != "/b_allocRead") continue;
            const int32_t bufnum = m.args.back().i();
            ++answered[bufnum];
            if (m.address == "/fail") {
                EXPECT_EQ(m, (osc_test::Message{"/fail", {"/b_allocRead", rebuilt, bufnum}}));
                ++cutOffHere;
            } else {
                EXPECT_EQ(m, (osc_test::Message{"/done", {"/b_allocRead", bufnum}}));
            }
        }
        EXPECT_EQ(answered.size(), static_cast<size_t>(kLoads)) << "every load answered before /synced";
        for (const auto& [bufnum, count] : answered) EXPECT_EQ(count, 1) << bufnum;
        std::printf("[ switched ] %d of %d loads cut off by the rebuild\n", cutOffHere, kLoads);
        cutOff += cutOffHere;
        // The reopen ends before the next burst, and the next may begin once the one before has
        // cooled down.
        const auto ended = std::chrono::steady_clock::now() + 60s;
        while ((!reopened || (intArg(*reopened, 0) == 1 && !reopenDone)) && std::chrono::steady_clock::now() < ended) {
            hear(100ms);
        }
        ASSERT_TRUE(reopened) << server.stderrText();
        ASSERT_EQ(intArg(*reopened, 0), 1) << stringArg(*reopened, 1);
        ASSERT_TRUE(reopenDone) << server.stderrText();
        EXPECT_EQ(intArg(*reopenDone, 0), 1) << stringArg(*reopenDone, 4);
        if (cutOff == 0) std::this_thread::sleep_for(3100ms);
    }
    EXPECT_GT(cutOff, 0) << "a switch came while loads were under way";
    EXPECT_TRUE(server.stderrText().find("discarded stale") != std::string::npos) << server.stderrText();

    // The rebuilt World loads as before. A reopened device whose connections came late restarts
    // itself with more channels, and the cold switch that follows rebuilds the World once more: a
    // load that one cut off is answered so, and sent again.
    std::optional<osc_test::Message> loaded;
    for (int tries = 1; tries <= 5 && !(loaded && loaded->address == "/done"); ++tries) {
        client.send(osc_test::message("/b_allocRead", {3, path}));
        loaded.reset();
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             !loaded && std::chrono::steady_clock::now() < until;) {
            const auto m = client.receive(100ms);
            if (m && (m->address == "/done" || m->address == "/fail") && !m->args.empty() &&
                stringArg(*m, 0) == "/b_allocRead") {
                loaded = *m;
            }
        }
        ASSERT_TRUE(loaded) << "try " << tries << server.stderrText();
        if (loaded->address == "/fail") {
            ASSERT_EQ(*loaded, (osc_test::Message{"/fail", {"/b_allocRead", rebuilt, 3}})) << server.stderrText();
        }
    }
    EXPECT_EQ(*loaded, (osc_test::Message{"/done", {"/b_allocRead", 3}})) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
