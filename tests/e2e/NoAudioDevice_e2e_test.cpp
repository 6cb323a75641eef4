// The real program without an audio device. Started without --headless on a machine with none,
// it renders without one, so that it answers, plays and records as a server with a device does;
// what needs the open device is refused. Started with --headless, it opens no device at all, and
// every command that would open or switch one is refused without touching the World.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/DeviceListing.h"
#include "tests/e2e/RecordingSession.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using synthdef_test::kAudio;
using synthdef_test::output;
using al_test::intArg;
using al_test::stringArg;
using synthdef_test::SynthDef;

// ALSA lists the cards of /dev/snd; this machine has none. JACK is asked for a server of a name
// no server runs under, so a JACK server another test runs is not opened.
bool machineHasASoundCard() { return std::filesystem::exists("/dev/snd"); }
std::string noJackServer() { return "JACK_DEFAULT_SERVER=auralith-no-device-" + std::to_string(getpid()); }

// SinOsc.ar(440) -> Out.ar(0)
SynthDef sine() {
    SynthDef def("no-device-sine");
    const int sine = def.addUnit("SinOsc", kAudio, {def.constant(440.0f), def.constant(0.0f)});
    def.addUnit("Out", kAudio, {def.constant(0.0f), output(sine)}, 0);
    return def;
}

TEST(NoAudioDevice, WithoutADeviceTheProgramAnswersPlaysAndRecords) {
    if (machineHasASoundCard()) GTEST_SKIP() << "this machine has a sound card";

    al_e2e::RecordingSession session;
    // Ready means "/status" was answered.
    ASSERT_TRUE(session.start({}, false, {noJackServer()})) << session.server().stderrText();
    EXPECT_TRUE(session.server().waitForStderr("\n  no audio device: rendering without one until a device opens\n",
                                               std::chrono::seconds(5)))
        << "the banner says it: " << session.server().stderrText();
    const std::string err = session.server().stderrText();
    EXPECT_EQ(err.find("headless (no audio device)"), std::string::npos) << err;
    EXPECT_EQ(err.find("Cannot connect to server"), std::string::npos) << "JACK's own lines are kept out:\n" << err;

    const std::string defined = session.define(sine());
    ASSERT_EQ(defined, "");
    const al_test::TempDir dir;
    const std::string path = dir.file("no-device.wav").string();
    ASSERT_EQ(session.startRecording(path), "");
    session.send(osc_test::message("/s_new", {"no-device-sine", 1000, 0, 0}));
    ASSERT_TRUE(session.wait("/n_go", 5000ms, 1000));
    std::this_thread::sleep_for(300ms);
    const std::vector<float> take = session.stopRecording(path);
    float peak = 0.0f;
    for (float s : take) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.9f) << "the sine was rendered and recorded (" << take.size() << " frames)";
    EXPECT_TRUE(session.sync());
}

// A SynthDef and a node that a client loaded, still there: the node answers "/n_query", and the
// SynthDef makes another node.
void expectTheWorldKept(al_e2e::RecordingSession& session) {
    session.send(osc_test::message("/n_query", {1000}));
    EXPECT_TRUE(session.wait("/n_info", 5000ms, 1000)) << "node 1000 is still there";
    session.send(osc_test::message("/s_new", {"no-device-sine", 1001, 0, 0}));
    EXPECT_TRUE(session.wait("/n_go", 5000ms, 1001)) << "its SynthDef is still there";
    EXPECT_FALSE(session.wait("/auralith/setup", 0ms)) << "nothing was rebuilt";
}

// Loads the sine and starts node 1000 with it, and subscribes to the program's notifications.
void loadTheWorld(al_e2e::RecordingSession& session) {
    ASSERT_EQ(session.define(sine()), "");
    session.send(osc_test::message("/s_new", {"no-device-sine", 1000, 0, 0}));
    ASSERT_TRUE(session.wait("/n_go", 5000ms, 1000));
    session.send(osc_test::message("/auralith/notify"));
    ASSERT_TRUE(session.wait("/auralith/notify.reply", 5000ms));
}

constexpr const char* kHeadlessRefusal = "no audio device in headless mode";

// Every input change would once rebuild the World, empty, and hold the control thread while it did.
TEST(NoAudioDevice, HeadlessRefusesFiveHundredInputChangesAndAnswersSyncRightAfter) {
    al_e2e::RecordingSession session;
    ASSERT_TRUE(session.start()) << session.server().stderrText();
    loadTheWorld(session);

    constexpr int kChanges = 500;
    for (int i = 0; i < kChanges; ++i) session.send(osc_test::message("/auralith/inputs/enable", {i % 2 == 0 ? 2 : 0}));
    // The answers are waited for, not timed: a loaded machine may hold the program up for seconds.
    constexpr auto kPatience = 30s;
    EXPECT_TRUE(session.sync(99, kPatience)) << session.server().stderrText();
    int refused = 0;
    while (auto reply = session.wait("/auralith/inputs/enable.reply", kPatience)) {
        EXPECT_EQ(intArg(*reply, 0), 0);
        EXPECT_EQ(stringArg(*reply, 1), kHeadlessRefusal);
        if (++refused == kChanges) break;
    }
    EXPECT_EQ(refused, kChanges);
    expectTheWorldKept(session);
    EXPECT_EQ(session.server().stderrText().find("[switchDevice]"), std::string::npos) << session.server().stderrText();
}

// Each command that would open, switch or reopen a device answers the refusal at once and arms
// nothing: no switch runs later, no recovery looks for a device.
TEST(NoAudioDevice, HeadlessAnswersEveryDeviceChangeWithItsRefusal) {
    al_e2e::RecordingSession session;
    ASSERT_TRUE(session.start()) << session.server().stderrText();
    loadTheWorld(session);
    const struct {
        osc_test::Bytes command;
        const char* reply;
        size_t ok;  // index of the reply's 0; the reason follows it
    } cases[] = {
        {osc_test::message("/auralith/devices/switch", {"nosuchdevice"}), "/auralith/devices/switch.reply", 0},
        {osc_test::message("/auralith/devices/switch", {"", 44100.0f}), "/auralith/devices/switch.reply", 0},
        {osc_test::message("/auralith/devices/switch", {"__system__"}), "/auralith/devices/switch.reply", 0},
        {osc_test::message("/auralith/devices/switch", {"", 0.0f, 0, "__none__"}), "/auralith/devices/switch.reply", 0},
        {osc_test::message("/auralith/devices/mode", {"nosuchdevice"}), "/auralith/devices/mode.reply", 1},
        {osc_test::message("/auralith/devices/mode", {"system"}), "/auralith/devices/mode.reply", 1},
        {osc_test::message("/auralith/devices/reopen"), "/auralith/devices/reopen.reply", 0},
        {osc_test::message("/auralith/drivers/switch", {"JACK"}), "/auralith/drivers/switch.reply", 0},
        {osc_test::message("/auralith/inputs/enable", {0}), "/auralith/inputs/enable.reply", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(osc_test::read(c.command).message()->address);
        session.send(c.command);
        const auto reply = session.wait(c.reply, 5000ms);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->args.size(), c.ok + 2);
        EXPECT_EQ(intArg(*reply, c.ok), 0);
        EXPECT_EQ(stringArg(*reply, c.ok + 1), kHeadlessRefusal);
        if (c.ok == 1) EXPECT_EQ(stringArg(*reply, 0), "") << "the mode stays as it was";
    }
    // A scheduled switch would have ended by now, 500 ms after its request.
    EXPECT_FALSE(session.wait("/auralith/devices/switch.done", 800ms));
    EXPECT_FALSE(session.wait("/auralith/devices/reopen.done", 0ms));
    expectTheWorldKept(session);
    const std::string err = session.server().stderrText();
    EXPECT_EQ(err.find("[recover]"), std::string::npos) << err;
    EXPECT_EQ(err.find("debounced switch"), std::string::npos) << err;
}

// The subscriber places are few (32 addresses), and a full list gives up its oldest: a report to a
// port no datagram can reach would push out the clients that listen.
TEST(NoAudioDevice, AReportToAPortNoDatagramCanReachIsRefusedAndTakesNoPlace) {
    al_e2e::RecordingSession session;
    ASSERT_TRUE(session.start()) << session.server().stderrText();
    al_test::UdpOscClient listener(session.server().port());
    session.send(osc_test::message("/auralith/devices/report", {static_cast<int32_t>(listener.localPort())}));
    ASSERT_TRUE(listener.waitFor("/auralith/devices", 5000ms)) << "the listening port is subscribed";

    for (int32_t port = 65536; port < 65536 + 40; ++port) {
        session.send(osc_test::message("/auralith/devices/report", {port}));
        const auto reply = session.wait("/auralith/devices/report.reply", 5000ms);
        ASSERT_TRUE(reply);
        EXPECT_EQ(intArg(*reply, 0), 0);
        EXPECT_EQ(stringArg(*reply, 1), "port " + std::to_string(port) + " out of range (1 to 65535)");
    }
    EXPECT_FALSE(session.wait("/auralith/devices", 0ms)) << "a refused request sends no report";
    session.send(osc_test::message("/auralith/devices/report"));
    EXPECT_TRUE(session.wait("/auralith/devices", 5000ms)) << "the sender is subscribed";
    EXPECT_TRUE(listener.waitFor("/auralith/devices", 5000ms)) << "the listening port kept its place";
}

// Without a device open there are no inputs to open, and no rate to switch to: both are refused
// before the World is touched, while the program keeps looking for a device.
TEST(NoAudioDevice, WithoutADeviceInputsAndRateChangesAreRefusedAndTheWorldStays) {
    if (machineHasASoundCard()) GTEST_SKIP() << "this machine has a sound card";
    al_e2e::RecordingSession session;
    ASSERT_TRUE(session.start({}, false, {noJackServer()})) << session.server().stderrText();
    loadTheWorld(session);

    session.send(osc_test::message("/auralith/inputs/enable", {2}));
    const auto inputs = session.wait("/auralith/inputs/enable.reply", 5000ms);
    ASSERT_TRUE(inputs);
    EXPECT_EQ(intArg(*inputs, 0), 0);
    EXPECT_EQ(stringArg(*inputs, 1), "no audio device opened");

    session.send(osc_test::message("/auralith/devices/switch", {"", 44100.0f}));
    const auto done = session.wait("/auralith/devices/switch.done", 5000ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(intArg(*done, 0), 0);
    EXPECT_EQ(stringArg(*done, 5), "no audio device opened");
    expectTheWorldKept(session);
}

TEST(NoAudioDevice, ListingDevicesSaysThatThereAreNone) {
    if (machineHasASoundCard()) GTEST_SKIP() << "this machine has a sound card";
    const e2e_test::DeviceListing listing = e2e_test::listDevices(noJackServer());
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_NE(listing.out.find("\n  no audio devices found\n"), std::string::npos) << listing.out;
    const std::string& err = listing.err;
    EXPECT_EQ(err.find("Cannot connect to server"), std::string::npos) << "JACK's own lines are kept out:\n" << err;
    EXPECT_EQ(err.find("jack server is not running"), std::string::npos) << err;
}

}  // namespace
