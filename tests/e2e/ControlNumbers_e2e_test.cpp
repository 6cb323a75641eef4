// How the real program's control namespaces read numbers: a number of any OSC type ('i', 'f',
// 'd', 'h') stands for its value wherever a command takes one, and an argument of another type
// there is refused with the reason, changing nothing. (The inputs of a real device: AudioDevices.)

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/SmallServer.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using al_test::UdpOscClient;
using osc_test::Message;

double tempo(UdpOscClient& client) {
    client.send(osc_test::message("/clock/tempo/get"));
    const auto reply = client.waitFor("/clock/tempo.reply", 3s);
    return reply ? reply->args.at(0).as<double>() : -1.0;
}

TEST(ControlNumbers, ANumberSentAsAnyTypeIsReadAsItsValue) {
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());

    // A tempo sent as Pd sends it, as an int, or as a double.
    for (const osc_test::Arg& bpm : {osc_test::Arg{100.0f}, osc_test::Arg{133}, osc_test::Arg{90.5}}) {
        client.send(osc_test::message("/clock/tempo/set", {bpm}));
        const double expected = bpm.is<float>() ? bpm.f() : bpm.is<int32_t>() ? bpm.i() : bpm.as<double>();
        EXPECT_EQ(tempo(client), expected);
    }

    // A bit depth sent as a float is that depth: 20 is one WAV does not take, 16 is one it does.
    const al_test::TempDir dir;
    const std::string path = (dir.path() / "take.wav").string();
    client.send(osc_test::message("/auralith/record/start", {path, "wav", 20.0f}));
    auto reply = client.waitFor("/auralith/record/start.reply", 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->args.at(0).i(), 0) << "20 bits, not the default 24";
    client.send(osc_test::message("/auralith/record/start", {path, "wav", 16.0}));
    reply = client.waitFor("/auralith/record/start.reply", 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Message{"/auralith/record/start.reply", {1, path}}));
    client.send(osc_test::message("/auralith/record/stop"));
    reply = client.waitFor("/auralith/record/stop.reply", 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->args.at(0).i(), 1);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ControlNumbers, AnArgumentThatIsNoNumberWhereANumberBelongsIsRefusedWithTheReason) {
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    const osc_test::Bytes packet = osc_test::message("/hello");

    struct Case {
        osc_test::Bytes command;
        Message answer;
    };
    const std::string string1 = "argument 1 is a string, not a number";
    const Case cases[] = {
        // Commands with a reply of their own say it there.
        {osc_test::message("/auralith/inputs/enable", {"2"}), {"/auralith/inputs/enable.reply", {0, string1}}},
        {osc_test::message("/auralith/record/start", {"/tmp/x.wav", "wav", "16"}),
         {"/auralith/record/start.reply", {0, "argument 3 is a string, not a number"}}},
        {osc_test::message("/auralith/devices/report", {"57120"}), {"/auralith/devices/report.reply", {0, string1}}},
        {osc_test::message("/clock/audio/sink/add", {"Aux", "4", 2}),
         {"/clock/audio/sink/add.reply", {0, "argument 2 is a string, not a number"}}},
        // The others answer "/fail" (a clock command with its request id).
        {osc_test::message("/auralith/clock/offset", {"0.5"}), {"/fail", {"/auralith/clock/offset", string1}}},
        {osc_test::message("/clock/tempo/set", {"140", 7}), {"/fail", {"/clock/tempo/set", string1, 7}}},
        {osc_test::message("/clock/visibility", {true}),
         {"/fail", {"/clock/visibility", "argument 1 is true, not a number"}}},
        {osc_test::message("/midi/out/note_on", {"*", 1, "60", 100}),
         {"/fail", {"/midi/out/note_on", "argument 3 is a string, not a number"}}},
        {osc_test::message("/midi/clock/beat", {"*", "500"}),
         {"/fail", {"/midi/clock/beat", "argument 2 is a string, not a number"}}},
        {osc_test::message("/gamepad/enable", {"*", "off"}),
         {"/fail", {"/gamepad/enable", "argument 2 is a string, not a number"}}},
        {osc_test::message("/osc/cue-server/config", {9000, osc_test::Nil{}}),
         {"/fail", {"/osc/cue-server/config", "argument 2 is nil, not a number"}}},
        {osc_test::message("/osc/send", {"127.0.0.1", "9000", osc_test::Blob{packet}}),
         {"/fail", {"/osc/send", "argument 2 is a string, not a number"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.args.at(0).is<std::string>() ? c.answer.args[0].s() : c.answer.address);
        ASSERT_TRUE(client.send(c.command));
        const auto answer = client.waitFor(c.answer.address, 5s);
        ASSERT_TRUE(answer) << server.stderrText();
        EXPECT_EQ(*answer, c.answer);
    }
    EXPECT_EQ(tempo(client), 120.0) << "the refused tempo changed nothing";
    client.skipped.clear();
    client.send(osc_test::message("/sync", {5}));
    EXPECT_TRUE(client.waitFor("/synced", 5s));
    for (const Message& m : client.skipped) ADD_FAILURE() << "unexpected " << m.address;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
