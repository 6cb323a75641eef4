/*
 * Tests sending through the C interface: a packet goes to a numeric host and port, and a local
 * peer shows whether it arrived. Refusals come in two kinds, told apart by stderr: a host that is
 * not numeric is logged, while invalid arguments are dropped silently. The handle has no callback,
 * since nothing is received here.
 */
#include "auralith-osc-net/al_osc.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "AlOscUdpTestSupport.h"
#include "auralith-osc-net/AlOscHandle.h"

namespace {

using namespace al_udp_test;

class AlOscSend : public ::testing::Test {
 protected:
  void TearDown() override { al_osc_destroy(osc_); }
  void send(const std::string& host, int port, const Bytes& data) {
    al_osc_send(osc_, u8(host), static_cast<uint32_t>(host.size()), port, data.data(),
                static_cast<uint32_t>(data.size()));
  }
  AlOsc* osc_ = al_osc_create(nullptr, nullptr);
};

TEST_F(AlOscSend, DeliversToNumericIpv4AndIpv6Addresses) {
  Peer v4(AF_INET);
  send("127.0.0.1", v4.port(), {1, 2, 3});
  auto got = v4.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{1, 2, 3}));

  // The IPv4 half runs first, so it is still checked where the IPv6 half is skipped.
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  Peer v6(AF_INET6);
  send("::1", v6.port(), {4, 5});
  got = v6.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{4, 5}));
}

TEST_F(AlOscSend, NamesAreRefusedWithALogLineAndNeverLookedUp) {
  Peer peer;  // "localhost" would reach it if the name were resolved
  for (const char* host : {"localhost", "[127.0.0.1]", "127.0.0.1:80", "no-such-host.invalid"}) {
    StderrCapture log;
    send(host, peer.port(), {7});
    const std::string lines = log.take();
    EXPECT_NE(lines.find(std::string("[osc] send refused: host \"") + host + "\" is not a numeric"),
              std::string::npos)
        << lines;
  }
  // One quiet wait after the loop covers all four hosts, as they were sent to the same peer.
  EXPECT_FALSE(peer.receive(kQuietPeriod));
}

TEST_F(AlOscSend, RefusedHostIsLoggedWithoutControlCharacters) {
  StderrCapture log;
  send("evil\nhost", 9, {1});
  const std::string lines = log.take();
  EXPECT_NE(lines.find("host \"evil?host\""), std::string::npos) << lines;
  // The only newline is the one ending the log line; the one inside the host was replaced by a
  // question mark.
  EXPECT_EQ(count_of(lines, "\n"), 1u);
}

TEST_F(AlOscSend, InvalidArgumentsSendNothingAndSayNothing) {
  Peer peer;
  const Bytes data{1};
  // The byte 0xFF never occurs in valid UTF-8.
  const std::string bad_utf8 = "127.0.0.1\xFF";
  StderrCapture log;
  send("127.0.0.1", 0, data);
  // Cut to 16 bits, 70000 would become port 4464.
  send("127.0.0.1", 70000, data);
  send("127.0.0.1", -5, data);
  send("", peer.port(), data);
  send(bad_utf8, peer.port(), data);
  al_osc_send(osc_, nullptr, 9, peer.port(), data.data(), 1);
  al_osc_send(osc_, u8("127.0.0.1"), 9, peer.port(), nullptr, 0);
  al_osc_send(nullptr, u8("127.0.0.1"), 9, peer.port(), data.data(), 1);
  EXPECT_FALSE(peer.receive(kQuietPeriod));
  EXPECT_EQ(log.take(), "");
}

TEST_F(AlOscSend, HostIsReadOnlyUpToItsLength) {
  Peer peer;
  const std::string host = "127.0.0.1trailing";
  al_osc_send(osc_, u8(host), 9, peer.port(), u8(host), 3);
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
}

TEST_F(AlOscSend, OutboundSocketsNeverBlockTheSender) {
  ASSERT_TRUE(osc_->udp_v4 >= 0 || osc_->udp_v6 >= 0);
  for (int fd : {osc_->udp_v4, osc_->udp_v6}) {
    // One family's socket may be missing, which a negative descriptor marks.
    if (fd < 0) continue;
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

// Has no expectations: it passes if both calls return.
TEST(AlOsc, NullHandlesAreIgnored) {
  al_osc_configure(nullptr, 9000, true, true);
  al_osc_destroy(nullptr);
}

}  // namespace
