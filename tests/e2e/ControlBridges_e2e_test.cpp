// The real program's "/midi/", "/gamepad/" and "/osc/" namespaces over loopback UDP: MIDI on a
// dummy JACK server of the test's own (this machine has no ALSA sequencer), with a JACK client
// that plays a MIDI device; gamepads without any controller; outbound OSC and the cue server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

    client.send(osc_test::message("/midi/in/enable", {"*", 1}));
    auto opened = client.waitFor("/midi/ports", 3s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (Message{"/midi/ports", {1, "keys_out", 1, 1, "keys_in", 0}}));
    EXPECT_TRUE(server.waitForStderr("[midi] ports: in=[keys_out] out=[keys_in]", 3s));

    std::this_thread::sleep_for(100ms);  // the connection is made with the next graph change
    keys.send({0xB0, 7, 100});
    keys.send({0xF0, 0x7D, 0x01, 0xF7});
    auto cc = client.waitFor("/midi/in/control_change", 5s);
    ASSERT_TRUE(cc);
    EXPECT_EQ(*cc, (Message{"/midi/in/control_change", {"keys_out", 1, 7, 100}}));
    auto sysex = client.waitFor("/midi/in/sysex", 3s);
    ASSERT_TRUE(sysex);
    EXPECT_EQ(*sysex, (Message{"/midi/in/sysex", {"keys_out", osc_test::Blob{{'\xF0', 0x7D, 0x01, '\xF7'}}}}));

    client.send(osc_test::message("/midi/out/enable", {"keys_in", 1}));
    ASSERT_TRUE(client.waitFor("/midi/ports", 3s));
    std::this_thread::sleep_for(100ms);
    client.send(osc_test::message("/midi/out/note_on", {"keys_in", 0, 60, 100}));
    ASSERT_TRUE(keys.waitForReceived(16, 5s));
    const auto got = keys.received();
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
