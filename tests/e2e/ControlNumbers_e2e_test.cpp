// How the real program's control namespaces read numbers: a number of any OSC type ('i', 'f',
// 'd', 'h') stands for its value wherever a command takes one, and an argument of another type
// there is refused with the reason, changing nothing. (The inputs of a real device: AudioDevices.)

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/e2e/SmallServer.h"
#include "tests/support/FreePort.h"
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

    // A subscription's token comes back as the whole number it reads as, whatever its type: Pd
    // sends it as a float, Java and Go clients as an int64.
    const struct {
        const char* address;
        osc_test::Arg token;
        int32_t echoed;
    } tokens[] = {
        {"/clock/notify/subscribe", 7.0f, 7},
        {"/midi/notify/subscribe", 8.0, 8},
        {"/gamepad/notify/subscribe", std::int64_t{9}, 9},
        {"/osc/notify/subscribe", 10.5f, 10},
        {"/osc/notify/subscribe", std::int64_t{1} << 32, 2147483647},
    };
    for (const auto& t : tokens) {
        SCOPED_TRACE(t.address);
        ASSERT_TRUE(client.send(osc_test::message(t.address, {t.token})));
        const std::string replyAddress = std::string(t.address) + ".reply";
        const auto ack = client.waitFor(replyAddress, 5s);
        ASSERT_TRUE(ack) << server.stderrText();
        EXPECT_EQ(*ack, (Message{replyAddress, {t.echoed}}));
    }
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
        // A subscription carries nothing but its token: anything else refuses it, and it
        // subscribes nothing (a new subscriber would hear the port or device list first).
        {osc_test::message("/osc/notify/subscribe", {"7"}), {"/fail", {"/osc/notify/subscribe", string1}}},
        {osc_test::message("/midi/notify/subscribe", {true}),
         {"/fail", {"/midi/notify/subscribe", "argument 1 is true, not a number"}}},
        {osc_test::message("/gamepad/notify/subscribe", {osc_test::Blob{packet}}),
         {"/fail", {"/gamepad/notify/subscribe", "argument 1 is a blob, not a number"}}},
        {osc_test::message("/clock/notify/subscribe", {"x", 7}), {"/fail", {"/clock/notify/subscribe", string1, 7}}},
        // A cue-server port no UDP port has is refused too, and the port in use stays.
        {osc_test::message("/osc/cue-server/config", {70000}),
         {"/fail", {"/osc/cue-server/config", "port 70000 out of range (1 to 65535, 0 stops the cue server)"}}},
        {osc_test::message("/osc/cue-server/config", {(std::int64_t{1} << 32) + 9000}),
         {"/fail", {"/osc/cue-server/config", "port 2147483647 out of range (1 to 65535, 0 stops the cue server)"}}},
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

// A control command cut short (its type tags announce more bytes than it holds, its address lacks
// its zero fill) is no command its handler could read: it changes nothing, and its sender gets
// "/fail" with its address and what it lacks, as for a synthesis command cut short. Before, it
// went without a word.
TEST(ControlNumbers, AControlCommandCutShortChangesNothingAndIsAnsweredFail) {
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    const auto cut = [](osc_test::Bytes message, size_t bytes) {
        message.resize(message.size() - bytes);
        return message;
    };
    const std::string shorter = "message shorter than its type tags: ";
    const std::string int64Cut = shorter + "tag 1 ('h') needs 8 bytes, 4 left";
    const osc_test::Bytes tempoWithoutFill = {'/', 'c', 'l', 'o', 'c', 'k', '/', 't', 'e',
                                              'm', 'p', 'o', '/', 's', 'e', 't', 0};
    const struct {
        osc_test::Bytes command;
        Message answer;
    } cases[] = {
        {cut(osc_test::message("/clock/tempo/set", {90.0}), 4),
         {"/fail", {"/clock/tempo/set", shorter + "tag 1 ('d') needs 8 bytes, 4 left"}}},
        {tempoWithoutFill,
         {"/fail", {"/clock/tempo/set", "message shorter than its address: the address needs 20 bytes, 17 left"}}},
        {cut(osc_test::message("/auralith/clock/offset", {0.5f}), 4),
         {"/fail", {"/auralith/clock/offset", shorter + "tag 1 ('f') needs 4 bytes, 0 left"}}},
        {cut(osc_test::message("/midi/clock/beat", {"*", 500.0f}), 4),
         {"/fail", {"/midi/clock/beat", shorter + "tag 2 ('f') needs 4 bytes, 0 left"}}},
        {cut(osc_test::message("/gamepad/notify/subscribe", {std::int64_t{9}}), 4),
         {"/fail", {"/gamepad/notify/subscribe", int64Cut}}},
        {cut(osc_test::message("/osc/notify/subscribe", {std::int64_t{9}}), 4),
         {"/fail", {"/osc/notify/subscribe", int64Cut}}},
        {cut(osc_test::message("/sched/flush", {"default"}), 4),
         {"/fail", {"/sched/flush", shorter + "tag 1 ('s') has no end"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.args.at(0).s());
        ASSERT_TRUE(client.send(c.command));
        const auto answer = client.waitFor("/fail", 5s);
        ASSERT_TRUE(answer) << server.stderrText();
        EXPECT_EQ(*answer, c.answer);
    }
    // Handled in the order sent: the tempo's reply comes after anything the commands above answered.
    EXPECT_EQ(tempo(client), 120.0) << "the tempo cut short changed nothing";
    for (const Message& m : client.skipped) ADD_FAILURE() << "unexpected " << m << " (no subscription is made)";
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A cue-server flag reads as a whole number: 0.5, -0.5 and NaN are 0, and turn forwarding off,
// not on.
TEST(ControlNumbers, ACueServerFlagOfAFractionOrNaNIsOff) {
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    int32_t token = 0;
    // Control commands run in the order sent: the acknowledgement of a subscription sent after a
    // command says that the command has been handled.
    const auto handled = [&] {
        ++token;
        client.send(osc_test::message("/osc/notify/subscribe", {token}));
        const auto ack = client.waitFor("/osc/notify/subscribe.reply", 5s);
        return ack && ack->args.at(0).i() == token;
    };
    const std::uint16_t cuePort = al_test::freeUdpPort();
    client.send(osc_test::message("/osc/cue-server/config", {int32_t(cuePort), 1, 1}));
    ASSERT_TRUE(handled());
    UdpOscClient outsider(cuePort);
    // Forwarding is on when a cue sent now arrives.
    const auto forwards = [&](int32_t cue) {
        outsider.send(osc_test::message("/cue", {cue}));
        for (auto m = client.waitFor("/external-osc-cue", 5s); m; m = client.waitFor("/external-osc-cue", 5s)) {
            if (m->args.size() >= 4 && m->args[3].is<int32_t>() && m->args[3].i() == cue) return true;
        }
        return false;
    };
    ASSERT_TRUE(forwards(1)) << server.stderrText();

    const std::vector<osc_test::Arg> offs = {0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 0.9,
                                             std::numeric_limits<double>::quiet_NaN()};
    int32_t cue = 1;
    for (const osc_test::Arg& off : offs) {
        SCOPED_TRACE(off.is<float>() ? "float32 " + std::to_string(off.f()) : "float64 " + std::to_string(off.as<double>()));
        client.send(osc_test::message("/osc/cue-server/cues-on", {off}));
        ASSERT_TRUE(handled());
        outsider.send(osc_test::message("/cue", {++cue}));
        EXPECT_FALSE(client.waitFor("/external-osc-cue", 500ms)) << "cues are off";
        client.send(osc_test::message("/osc/cue-server/cues-on", {1}));
        ASSERT_TRUE(handled());
        EXPECT_TRUE(forwards(++cue));
    }
    client.send(osc_test::message("/osc/cue-server/config", {0}));
    ASSERT_TRUE(handled());
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
