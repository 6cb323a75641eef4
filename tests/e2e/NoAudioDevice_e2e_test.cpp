// The real program started without --headless on a machine with no audio device: it renders
// without one, so that it answers, plays and records as a server with a device does.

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
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using synthdef_test::kAudio;
using synthdef_test::output;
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
    const std::string err = session.server().stderrText();
    EXPECT_NE(err.find("\n  no audio device: rendering without one until a device opens\n"), std::string::npos)
        << "the banner says it: " << err;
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
