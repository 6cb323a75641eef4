/*
 * Drives the cue server through its C entry points: a UDP peer sends OSC packets to a free port,
 * and the server passes what it accepts to a callback that stores it in an inbox. The fixture owns
 * inbox, handle and port for one test, and configuring the handle is what opens the port. Packets
 * may arrive after the send has returned, so tests wait for an inbox count before they decode it.
 * The lifecycle tests look instead at threads named al-osc-cue, the handle's cue fields and the
 * stderr text.
 */
#include "auralith-osc-net/CueServer.h"

#include <gtest/gtest.h>

#include "AlOscUdpTestSupport.h"
#include "auralith-osc-net/AlOscHandle.h"
#include "tests/support/FreePort.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

using namespace al_udp_test;
using osc_test::Arg;
using osc_test::Message;

struct Emitted {
  int kind;
  Bytes data;
};

// ctx is the inbox given to al_osc_create. The bytes are copied, so a stored packet does not
// depend on how long data stays valid.
void record_emit(void* ctx, int kind, const uint8_t* data, uint32_t len) {
  static_cast<Inbox<Emitted>*>(ctx)->push({kind, Bytes(data, data + len)});
}

Message cue(const std::string& host, int port, const std::string& address, std::vector<Arg> args = {}) {
  std::vector<Arg> all{host, port, address};
  all.insert(all.end(), args.begin(), args.end());
  return {"/external-osc-cue", all};
}

class CueServerTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the handle is gone before the inbox its callback
  // writes to. A test that destroys the handle itself must set osc_ to null.
  void TearDown() override { al_osc_destroy(osc_); }

  // Decodes every emitted packet with the independent reader.
  std::vector<Message> emitted() {
    std::vector<Message> out;
    for (const Emitted& e : inbox_.items()) {
      EXPECT_EQ(e.kind, 0);
      auto read = osc_test::read(reinterpret_cast<const char*>(e.data.data()), e.data.size());
      EXPECT_TRUE(read.ok()) << read.error;
      // A packet that is not a single message is left out, so positions in the result match the
      // inbox only when every packet reads as one.
      if (read.message()) out.push_back(*read.message());
    }
    return out;
  }

  Inbox<Emitted> inbox_;
  // Must stay declared after inbox_, since members are initialised in declaration order and this
  // one hands out the inbox's address.
  AlOsc* osc_ = al_osc_create(&inbox_, record_emit);
  const int port_ = al_test::freeUdpPort();
};

TEST_F(CueServerTest, MessageIsReEmittedWithItsSender) {
  al_osc_configure(osc_, port_, true, true);
  Peer peer;
  peer.send_to(port_, bytes_of(osc_test::message("/a")));
  const std::vector<char> blob{1, 2, 3};
  peer.send_to(port_, bytes_of(osc_test::message("/b/c", {7, 2.5f, "x", osc_test::Blob{blob}, true})));
  ASSERT_TRUE(inbox_.wait_for(2));
  const auto got = emitted();
  EXPECT_EQ(got[0], cue("127.0.0.1", peer.port(), "/a"));
  EXPECT_EQ(got[1], cue("127.0.0.1", peer.port(), "/b/c", {7, 2.5f, "x", osc_test::Blob{blob}, true}));
}

TEST_F(CueServerTest, BundleElementsAreEmittedInOrderAndNestedBundlesOpened) {
  al_osc_configure(osc_, port_, true, true);
  Peer peer;
  const auto one = osc_test::message("/one", {1});
  const auto two = osc_test::message("/two", {"2"});
  const auto three = osc_test::message("/three");
  // The nested bundle sits between two plain messages, so the expected order one, two, three holds
  // only if it is opened in place rather than after its siblings.
  peer.send_to(port_, bytes_of(osc_test::bundle(0x100000000ULL, {one, osc_test::bundle(1, {two}), three})));
  ASSERT_TRUE(inbox_.wait_for(3));
  const auto got = emitted();
  EXPECT_EQ(got[0], cue("127.0.0.1", peer.port(), "/one", {1}));
  EXPECT_EQ(got[1], cue("127.0.0.1", peer.port(), "/two", {"2"}));
  EXPECT_EQ(got[2], cue("127.0.0.1", peer.port(), "/three"));
}

TEST_F(CueServerTest, Ipv6SenderIsNamedInCanonicalForm) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  al_osc_configure(osc_, port_, true, true);
  Peer v6(AF_INET6);
  v6.send_to(port_, bytes_of(osc_test::message("/six")));
  ASSERT_TRUE(inbox_.wait_for(1));
  EXPECT_EQ(emitted()[0], cue("::1", v6.port(), "/six"));
}

TEST_F(CueServerTest, CuesOffReceivesButDropsAndTurningThemOnKeepsTheListener) {
  StderrCapture log;
  // The third argument limits the listener to loopback; the last one switches emission, here off
  // while the socket still opens.
  al_osc_configure(osc_, port_, true, false);
  Peer peer;
  peer.send_to(port_, bytes_of(osc_test::message("/dropped")));
  std::this_thread::sleep_for(kQuietPeriod);  // nothing can signal a drop; give it the chance
  EXPECT_EQ(inbox_.size(), 0u);

  al_osc_configure(osc_, port_, true, true);
  peer.send_to(port_, bytes_of(osc_test::message("/kept")));
  ASSERT_TRUE(inbox_.wait_for(1));
  EXPECT_EQ(emitted()[0], cue("127.0.0.1", peer.port(), "/kept"));
  const std::string lines = log.take();
  // The capture spans both configure calls, so a single listening line shows that turning cues on
  // did not restart the listener.
  EXPECT_EQ(count_of(lines, "[osc] cue server listening on port " + std::to_string(port_) + " IPv4 (loopback only)\n"), 1u)
      << lines;
}

TEST_F(CueServerTest, SameSettingsStartOnceOtherSettingsRestartPortZeroStops) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  const std::string p = std::to_string(port_);
  StderrCapture log;
  al_osc_configure(osc_, port_, true, true);
  al_osc_configure(osc_, port_, true, true);
  // One thread for each address family, and still two after the identical second call.
  EXPECT_TRUE(wait_threads_named("al-osc-cue", 2));
  al_osc_configure(osc_, port_, false, true);
  EXPECT_TRUE(wait_threads_named("al-osc-cue", 2));
  EXPECT_EQ(osc_->cue.port, port_);
  EXPECT_FALSE(osc_->cue.loopback_only);
  // Port 0 stops the server: its threads end, the recorded port returns to 0 and the real port can
  // be bound again.
  al_osc_configure(osc_, 0, false, true);
  EXPECT_TRUE(wait_threads_named("al-osc-cue", 0));
  EXPECT_EQ(osc_->cue.port, 0);
  EXPECT_TRUE(udp_port_free_on_loopback(port_));
  const std::string lines = log.take();

  // Compared as a whole, so order counts and an extra line fails: the repeated call and the stop
  // log nothing, and both warnings precede the listening lines of the restart.
  const std::string expected =
      "[osc] cue server listening on port " + p + " IPv4 (loopback only)\n"
      "[osc] cue server listening on port " + p + " IPv6 (loopback only)\n"
      "[osc] warning: cue server bound to non-loopback address 0.0.0.0 port " + p + " (reachable from other hosts)\n"
      "[osc] warning: cue server bound to non-loopback address :: port " + p + " (reachable from other hosts)\n"
      "[osc] cue server listening on port " + p + " IPv4 (all interfaces)\n"
      "[osc] cue server listening on port " + p + " IPv6 (all interfaces)\n";
  EXPECT_EQ(lines, expected);
}

TEST_F(CueServerTest, AllInterfacesStillHearsLoopback) {
  al_osc_configure(osc_, port_, false, true);
  Peer peer;
  peer.send_to(port_, bytes_of(osc_test::message("/any")));
  ASSERT_TRUE(inbox_.wait_for(1));
  EXPECT_EQ(emitted()[0], cue("127.0.0.1", peer.port(), "/any"));
}

TEST_F(CueServerTest, MalformedPacketsAreLoggedAtMostFiveTimesPerProcess) {
  al_osc_configure(osc_, port_, true, true);
  // The counter belongs to the process, not the handle, so earlier tests may already have used up
  // part of the five lines.
  const uint32_t before = auralith_osc_net::cue::MALFORMED_LOGGED.load();
  Peer peer;
  StderrCapture log;
  constexpr int kMalformed = 7;
  for (int i = 0; i < kMalformed; ++i) peer.send_to(port_, {'n', 'o', 0, 0});
  peer.send_to(port_, bytes_of(osc_test::message("/after")));  // same socket, so it comes last
  ASSERT_TRUE(inbox_.wait_for(1));
  const std::string lines = log.take();

  // The counter goes on past the logging limit: from 0 it reaches 7 although only five lines are
  // written.
  EXPECT_EQ(auralith_osc_net::cue::MALFORMED_LOGGED.load(), before + kMalformed);
  // With 0 counted before, min(7, 5) gives 5 lines; with 3 before, 2. The check for 5 or more
  // keeps the unsigned subtraction from wrapping.
  const size_t expected_lines = before >= 5 ? 0 : std::min<size_t>(kMalformed, 5 - before);
  EXPECT_EQ(count_of(lines, "[osc] dropped malformed inbound OSC from 127.0.0.1 (4 bytes)\n"), expected_lines)
      << lines;
  EXPECT_EQ(emitted().size(), 1u);
}

TEST_F(CueServerTest, BindFailureLeavesTheServerStoppedUntilAFreePortIsGiven) {
  const int taken = al_test::freeUdpPort();
  HeldPort v4_taken(HeldPort::On::Ipv4Loopback, taken);
  ASSERT_TRUE(v4_taken.held());
  const bool ipv6 = ipv6_loopback_available();
  std::optional<HeldPort> v6_taken;
  // With IPv6 available its loopback port is held too; otherwise the server could still come up on
  // that family, and the stopped state checked below would not be certain.
  if (ipv6) v6_taken.emplace(HeldPort::On::Ipv6Loopback, taken);

  StderrCapture log;
  al_osc_configure(osc_, taken, true, true);
  const std::string lines = log.take();
  EXPECT_NE(lines.find("[osc] cue server IPv4 bind on port " + std::to_string(taken) +
                       " failed: Address already in use (os error 98)\n"),
            std::string::npos)
      << lines;
  if (ipv6) {
    EXPECT_EQ(osc_->cue.server, nullptr);
    EXPECT_EQ(osc_->cue.port, 0);
  }

  al_osc_configure(osc_, port_, true, true);
  Peer peer;
  peer.send_to(port_, bytes_of(osc_test::message("/free")));
  EXPECT_TRUE(inbox_.wait_for(1));
}

TEST_F(CueServerTest, PortAboveTheRangeIsRefusedInsteadOfWrapping) {
  al_osc_configure(osc_, port_, true, true);
  StderrCapture log;
  al_osc_configure(osc_, 65536, true, true);  // its low 16 bits are 0: a random port
  EXPECT_NE(log.take().find("[osc] cue server port 65536 is out of range"), std::string::npos);
  // The refused call leaves the running listener and its port as they were.
  EXPECT_EQ(osc_->cue.port, port_);
  Peer peer;
  peer.send_to(port_, bytes_of(osc_test::message("/still")));
  EXPECT_TRUE(inbox_.wait_for(1));
}

TEST_F(CueServerTest, DestroyStopsARunningServer) {
  al_osc_configure(osc_, port_, true, true);
  // At least one, because a machine without IPv6 may have only the IPv4 thread.
  EXPECT_GE(threads_named("al-osc-cue"), 1);
  al_osc_destroy(osc_);
  osc_ = nullptr;
  EXPECT_TRUE(wait_threads_named("al-osc-cue", 0));
  EXPECT_TRUE(udp_port_free_on_loopback(port_));
}

}  // namespace
