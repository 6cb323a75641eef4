/*
 * Exercises the UDP ingress through its C entry points, with real sockets on free ports. The usual
 * path is to start an ingress with an Inbox as callback context, send from a Peer, wait until the
 * inbox holds the expected number of datagrams, stop, then compare. The Inbox must outlive the
 * ingress, because receive threads push into it until the stop. Where log text matters, a
 * StderrCapture is set up before the start, so that lines written while binding are caught too.
 */
#include "auralith-osc-net/AlOscIngress.h"

#include <gtest/gtest.h>

#include "AlOscUdpTestSupport.h"
#include "tests/support/FreePort.h"

namespace {

using namespace al_udp_test;

struct Datagram {
  std::string host;
  int port;
  Bytes data;
};

// Host and payload arrive as pointer plus length, so both are copied into owned storage; the test
// can then read them after the ingress is gone.
void record(void* ctx, const uint8_t* host, uint32_t hostLen, int port, const uint8_t* data,
            uint32_t len) {
  static_cast<Inbox<Datagram>*>(ctx)->push(
      {std::string(reinterpret_cast<const char*>(host), hostLen), port, Bytes(data, data + len)});
}

AlOscIngress* start(Inbox<Datagram>& inbox, int port, const std::string& host) {
  return al_osc_ingress_start_with_src(&inbox, record, port, u8(host),
                                       static_cast<uint32_t>(host.size()));
}

TEST(AlOscIngress, PortOutsideTheRangeIsRefusedSilently) {
  Inbox<Datagram> inbox;
  // 0 and 65536 are the nearest values outside 1 to 65535. The refusal leaves no log line, unlike
  // a failed bind, which reports its reason.
  for (int port : {0, -1, 65536, 70000}) {
    StderrCapture log;
    EXPECT_EQ(start(inbox, port, ""), nullptr) << port;
    EXPECT_EQ(al_osc_ingress_start(&inbox, nullptr, port, true), nullptr) << port;
    EXPECT_EQ(log.take(), "") << port;
  }
}

TEST(AlOscIngress, DatagramReachesTheCallbackWithItsSource) {
  Inbox<Datagram> inbox;
  const int port = al_test::freeUdpPort();
  AlOscIngress* ingress = start(inbox, port, "127.0.0.1");
  ASSERT_NE(ingress, nullptr);
  EXPECT_EQ(ingress->threads.size(), 1u);
  EXPECT_TRUE(wait_threads_named("al-osc-ingress", 1));

  Peer peer;
  const Bytes payload{'/', 'x', 0, 0, ',', 0, 0, 0};
  peer.send_to(port, payload);
  peer.send_to(port, {});  // an empty datagram is still a datagram
  // 60,000 bytes come close to the 65,507 an IPv4 UDP datagram can carry, so a short receive
  // buffer would show as a cut payload.
  Bytes big(60000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  peer.send_to(port, big);
  ASSERT_TRUE(inbox.wait_for(3));
  al_osc_ingress_stop(ingress);

  auto got = inbox.items();
  for (const Datagram& d : got) {
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, peer.port());
  }
  EXPECT_EQ(got[0].data, payload);
  EXPECT_TRUE(got[1].data.empty());
  EXPECT_EQ(got[2].data, big);
}

// The size of heard_families is also the number of receive threads expected, one per bound socket,
// and warned_addresses must follow the order in which the warnings are logged.
struct BindCase {
  const char* what;
  std::string bind_host;
  std::vector<int> heard_families;  // loopback peers of these families reach the callback
  std::vector<std::string> warned_addresses;
};
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.what; }

class AlOscIngressBind : public ::testing::TestWithParam<BindCase> {};

TEST_P(AlOscIngressBind, BindHostDecidesSocketsSourcesAndWarnings) {
  const BindCase& c = GetParam();
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  Inbox<Datagram> inbox;
  const int port = al_test::freeUdpPort();
  StderrCapture log;
  AlOscIngress* ingress = start(inbox, port, c.bind_host);
  ASSERT_NE(ingress, nullptr);
  EXPECT_EQ(ingress->threads.size(), c.heard_families.size());

  std::vector<std::string> expected_hosts;
  std::vector<int> expected_ports;
  for (int family : c.heard_families) {
    Peer peer(family);
    peer.send_to(port, {uint8_t(family)});
    // Waiting after each send fixes the order of arrival. With two sockets read by two threads,
    // the IPv6 datagram could otherwise be pushed before the IPv4 one, and the comparison by index
    // would fail.
    ASSERT_TRUE(inbox.wait_for(expected_hosts.size() + 1));
    expected_hosts.push_back(family == AF_INET ? "127.0.0.1" : "::1");
    expected_ports.push_back(peer.port());
  }
  al_osc_ingress_stop(ingress);
  const std::string lines = log.take();

  const auto got = inbox.items();
  ASSERT_EQ(got.size(), expected_hosts.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].host, expected_hosts[i]);
    EXPECT_EQ(got[i].port, expected_ports[i]);
  }
  std::string warnings;
  for (const std::string& address : c.warned_addresses) {
    warnings += "[osc] warning: ingress bound to non-loopback address " + address + " port " +
                std::to_string(port) + " (reachable from other hosts)\n";
  }
  EXPECT_EQ(lines, warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlOscIngressBind,
    ::testing::Values(BindCase{"all interfaces", "", {AF_INET, AF_INET6}, {"0.0.0.0", "::"}},
                      BindCase{"IPv4 loopback", "127.0.0.1", {AF_INET}, {}},
                      BindCase{"IPv6 loopback literal", "::1", {AF_INET6}, {}},
                      BindCase{"IPv6 any literal", "::", {AF_INET6}, {"::"}},
                      BindCase{"host not UTF-8 counts as absent", "\xFF", {AF_INET, AF_INET6},
                               {"0.0.0.0", "::"}}),
    [](const auto& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores here: "IPv6 any literal" becomes
      // IPv6_any_literal. The cast matters because std::isalnum is undefined for negative char
      // values.
      for (char ch : std::string(info.param.what)) name += std::isalnum(uint8_t(ch)) ? ch : '_';
      return name;
    });

TEST(AlOscIngress, BracketedAddressIsNoLiteralAndFailsToBind) {
  Inbox<Datagram> inbox;
  const int port = al_test::freeUdpPort();
  StderrCapture log;
  EXPECT_EQ(start(inbox, port, "[::1]"), nullptr);
  const std::string lines = log.take();
  EXPECT_EQ(lines.rfind("[osc] ingress bind [::1]:" + std::to_string(port) + " failed: ", 0), 0u) << lines;
}

TEST(AlOscIngress, HostNameIsResolvedOnceAndBindsOneSocket) {
  Inbox<Datagram> inbox;
  const int port = al_test::freeUdpPort();
  StderrCapture log;
  AlOscIngress* ingress = start(inbox, port, "localhost");
  ASSERT_NE(ingress, nullptr);
  // The name may resolve to both an IPv4 and an IPv6 address, yet only one is bound, whereas an
  // empty host opens a socket for each family.
  EXPECT_EQ(ingress->threads.size(), 1u);
  al_osc_ingress_stop(ingress);
  EXPECT_EQ(log.take(), "");  // a loopback address: no warning
}

TEST(AlOscIngress, RunsOnIpv4AloneWhenTheIpv6PortIsTaken) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  const int port = al_test::freeUdpPort();
  HeldPort v6_taken(HeldPort::On::Ipv6Any, port);  // only the ingress' IPv6 bind fails
  ASSERT_TRUE(v6_taken.held());

  Inbox<Datagram> inbox;
  StderrCapture log;
  AlOscIngress* ingress = start(inbox, port, "");
  ASSERT_NE(ingress, nullptr);
  EXPECT_EQ(ingress->threads.size(), 1u);
  Peer v4;
  v4.send_to(port, {1});
  EXPECT_TRUE(inbox.wait_for(1));
  al_osc_ingress_stop(ingress);
  // Searched for rather than compared whole, since the IPv4 socket on all interfaces logs its own
  // warning as well.
  EXPECT_NE(log.take().find("[osc] ingress IPv6 bind on port " + std::to_string(port) +
                            " failed: Address already in use (os error 98)\n"),
            std::string::npos);
}

TEST(AlOscIngress, NothingBoundGivesNull) {
  const int port = al_test::freeUdpPort();
  HeldPort taken(HeldPort::On::Ipv4Loopback, port);
  ASSERT_TRUE(taken.held());
  Inbox<Datagram> inbox;
  StderrCapture log;
  EXPECT_EQ(start(inbox, port, "127.0.0.1"), nullptr);
  EXPECT_NE(log.take().find("[osc] ingress bind 127.0.0.1:" + std::to_string(port) +
                            " failed: Address already in use (os error 98)\n"),
            std::string::npos);
}

TEST(AlOscIngress, StopEndsTheThreadsAndReleasesThePort) {
  Inbox<Datagram> inbox;
  const int port = al_test::freeUdpPort();
  AlOscIngress* ingress = start(inbox, port, "127.0.0.1");
  ASSERT_NE(ingress, nullptr);
  // Shows that the probe can see the port as taken, which gives the same probe after the stop its
  // meaning.
  EXPECT_FALSE(udp_port_free_on_loopback(port));
  al_osc_ingress_stop(ingress);
  EXPECT_TRUE(wait_threads_named("al-osc-ingress", 0));
  EXPECT_TRUE(udp_port_free_on_loopback(port));
  al_osc_ingress_stop(nullptr);
}

void record_emit(void* ctx, int kind, const uint8_t* data, uint32_t len) {
  static_cast<Inbox<std::pair<int, Bytes>>*>(ctx)->push({kind, Bytes(data, data + len)});
}

TEST(AlOscIngress, VariantWithoutSourceEmitsKindZeroOnLoopback) {
  Inbox<std::pair<int, Bytes>> inbox;
  const int port = al_test::freeUdpPort();
  StderrCapture log;
  AlOscIngress* ingress = al_osc_ingress_start(&inbox, record_emit, port, true);
  ASSERT_NE(ingress, nullptr);
  Peer peer;
  peer.send_to(port, {4, 3, 2, 1});
  ASSERT_TRUE(inbox.wait_for(1));
  al_osc_ingress_stop(ingress);
  EXPECT_EQ(inbox.items()[0], (std::pair<int, Bytes>{0, {4, 3, 2, 1}}));
  // A bind beyond loopback logs a warning, so its absence is what shows that the socket stayed
  // local.
  EXPECT_EQ(log.take().find("warning"), std::string::npos);
}

// The system's cap on socket receive buffers, or 0 when it can't be read.
int receive_buffer_cap() {
  std::ifstream file("/proc/sys/net/core/rmem_max");
  int cap = 0;
  // A file that can't be opened fails the extraction as well, so both cases give 0 and the burst
  // test is skipped.
  return file >> cap ? cap : 0;
}

// A client sends a burst faster than the receive thread hands datagrams on (here it is held up
// entirely); the socket's receive buffer must keep the whole burst until the thread is back.
TEST(AlOscIngress, ABurstWaitsInTheSocketWhileTheReceiverIsHeldUp) {
  // At 16 bytes each the burst carries only 48,000 bytes, but Linux also charges the receive
  // buffer for each datagram's bookkeeping, so it needs far more room than that.
  constexpr int kBurst = 3000;
  if (receive_buffer_cap() < (4 << 20)) GTEST_SKIP() << "the system caps receive buffers below 4 MiB";
  struct Held {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    Inbox<int> seen;
  } held;
  auto wait_then_count = [](void* ctx, const uint8_t*, uint32_t, int, const uint8_t*, uint32_t) {
    auto* h = static_cast<Held*>(ctx);
    std::unique_lock<std::mutex> lock(h->mutex);
    // The flag is tested before sleeping, so callbacks that run after the release pass straight
    // through.
    h->cv.wait(lock, [&] { return h->released; });
    lock.unlock();
    h->seen.push(1);
  };
  const int port = al_test::freeUdpPort();
  AlOscIngress* ingress = al_osc_ingress_start_with_src(&held, wait_then_count, port, u8("127.0.0.1"), 9);
  ASSERT_NE(ingress, nullptr);

  Peer peer;
  const Bytes command{'/', 's', 'y', 'n', 'c', 0, 0, 0, ',', 'i', 0, 0, 0, 0, 0, 1};
  for (int i = 0; i < kBurst; ++i) peer.send_to(port, command);
  {
    // The flag changes under the mutex; otherwise the receiver could read it as false, miss the
    // notification and then sleep for good.
    std::lock_guard<std::mutex> lock(held.mutex);
    held.released = true;
  }
  held.cv.notify_all();
  // The wait comes before the stop, as datagrams still in the socket when it closes would never be
  // counted.
  EXPECT_TRUE(held.seen.wait_for(kBurst)) << held.seen.size() << " of " << kBurst;
  al_osc_ingress_stop(ingress);
}

}  // namespace
