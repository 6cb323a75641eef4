/*
 * Checks the helpers that turn a socket address into text, tell whether it is loopback and read
 * its port. Each case goes through parse(), which builds the sockaddr_storage that the helpers
 * then receive as a plain sockaddr. The text cases pair an input spelling with its one canonical
 * form, while the last test covers loopback and port together.
 */
#include "auralith-osc-net/SocketAddressText.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using namespace auralith_osc_net::addr;

sockaddr_storage parse(const char* text, uint16_t port = 0) {
  sockaddr_storage ss{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return ss;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  EXPECT_EQ(inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  return ss;
}

struct TextCase {
  const char* input;
  const char* canonical;
};
// GoogleTest finds this by argument-dependent lookup and names a case by its input instead of
// dumping the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.input; }

class CanonicalAddressText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CanonicalAddressText, FollowsRfc5952) {
  sockaddr_storage ss = parse(GetParam().input);
  EXPECT_EQ(ip_text(reinterpret_cast<sockaddr*>(&ss)), GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalAddressText,
    ::testing::Values(TextCase{"127.0.0.1", "127.0.0.1"}, TextCase{"0.0.0.0", "0.0.0.0"},
                      TextCase{"255.255.255.255", "255.255.255.255"}, TextCase{"::", "::"},
                      TextCase{"::1", "::1"}, TextCase{"1::", "1::"},
                      TextCase{"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
                      // one zero group alone is not shortened
                      TextCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                      // the longest run is shortened
                      TextCase{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
                      // of two equal runs, the first
                      TextCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                      TextCase{"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
                      // the deprecated IPv4-compatible form is plain hex
                      TextCase{"::1.2.3.4", "::102:304"},
                      TextCase{"fe80::ABCD:ef01", "fe80::abcd:ef01"},
                      TextCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
                      TextCase{"1:0:0:0:0:0:0:0", "1::"},
                      TextCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));

TEST(SocketAddress, PortAndLoopback) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (Case c : {Case{"127.0.0.1", true}, Case{"127.255.0.9", true}, Case{"::1", true},
                 Case{"::ffff:127.0.0.1", true}, Case{"0.0.0.0", false}, Case{"::", false},
                 Case{"10.0.0.1", false}, Case{"::ffff:10.0.0.1", false}, Case{"fe80::1", false},
                 Case{"128.0.0.1", false}}) {
    sockaddr_storage ss = parse(c.address, 57110);
    EXPECT_EQ(is_loopback(reinterpret_cast<sockaddr*>(&ss)), c.loopback) << c.address;
    // Port 57110 is 0xDF16, so a missing byte swap on a little-endian machine would give 5855.
    EXPECT_EQ(port_of(reinterpret_cast<sockaddr*>(&ss)), 57110) << c.address;
  }
}

}  // namespace
