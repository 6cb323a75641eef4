// Socket addresses as the text handed to callbacks and written in log lines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace auralith_osc_net::addr {

// Big enough for any IPv6 text, including the mixed IPv4-mapped form.
inline constexpr size_t kAddressTextMax = 64;

// Dotted decimal for IPv4; for IPv6 the canonical form of RFC 5952: lowercase hex, no leading
// zeros, the longest run (first on a tie) of two or more zero groups as "::", and the mixed
// notation for IPv4-mapped addresses. No brackets, no zone. Returns the length written to
// `out`; 0 for other families.
size_t format_ip(const sockaddr* sa, char* out);
size_t format_ipv6(const in6_addr& a, char* out);

inline std::string ip_text(const sockaddr* sa) {
  char buf[kAddressTextMax];
  return std::string(buf, format_ip(sa, buf));
}

// The port in host order; 0 for other families.
int port_of(const sockaddr* sa);

// 127.0.0.0/8, ::1, and IPv4-mapped loopback.
bool is_loopback(const sockaddr* sa);

}  // namespace auralith_osc_net::addr
