/*
 * Turns socket addresses into text and answers questions about them, working from the address
 * bytes in network order. format_ip picks the formatter by family, and IPv4-mapped addresses take
 * the IPv4 path after a fixed prefix. Output buffers belong to the caller and must hold
 * kAddressTextMax bytes.
 */
#include "auralith-osc-net/SocketAddressText.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace auralith_osc_net::addr {

namespace {

size_t format_ipv4(const uint8_t b[4], char* out) {
  int n = std::snprintf(out, kAddressTextMax, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool is_v4_mapped(const in6_addr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

size_t format_ipv6(const in6_addr& a, char* out) {
  if (is_v4_mapped(a)) {
    std::memcpy(out, "::ffff:", 7);
    return 7 + format_ipv4(a.s6_addr + 12, out + 7);
  }
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = uint16_t(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);

  // Finds the longest run of zero groups; the strict > keeps the first of equal runs. For
  // 2001:db8:0:0:1:0:0:1 that gives best_start 2 and best_len 2.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best_start = -1;  // a single zero group is written as "0"

  size_t n = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out[n++] = ':';
      out[n++] = ':';
      i += best_len - 1;
      continue;
    }
    // No colon is added after "::", which already separates: the example above goes on at group 4
    // with "1" and ends as 2001:db8::1:0:0:1.
    if (i > 0 && i != best_start + best_len) out[n++] = ':';
    n += static_cast<size_t>(std::snprintf(out + n, kAddressTextMax - n, "%x", words[i]));
  }
  // Needed when the text ends in "::", which is written without a terminator, as for the all-zero
  // address.
  out[n] = '\0';
  return n;
}

size_t format_ip(const sockaddr* sa, char* out) {
  out[0] = '\0';
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    return format_ipv4(reinterpret_cast<const uint8_t*>(&v4->sin_addr), out);
  }
  if (sa->sa_family == AF_INET6) {
    return format_ipv6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out);
  }
  return 0;
}

int port_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    // Network order puts the first octet at the lowest address, whatever the host's byte order.
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)[0] == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (is_v4_mapped(a) && a.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace auralith_osc_net::addr
