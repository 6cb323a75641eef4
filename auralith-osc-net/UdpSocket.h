// Binding UDP sockets and the receive loop shared by the ingress and the cue server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace auralith_osc_net::udp {

// Each returns the bound descriptor (close-on-exec, no address reuse), or -1 with the error
// text in *error. A successful bind to an address other than loopback is logged as a warning
// naming `role`, the address and the port, since it makes the socket reachable from other hosts.

// IPv4 socket on `addr` (network order) and port.
int bind_v4(in_addr addr, uint16_t port, const char* role, std::string* error);

// IPv6 socket that takes only IPv6 traffic (IPV6_V6ONLY), flow information and scope 0.
int bind_v6_only(const in6_addr& addr, uint16_t port, const char* role, std::string* error);

// Resolves `host` with `port` and binds the first address that can be bound (an ordinary
// socket of that family). Resolver failures give the resolver's text.
int bind_resolved(const std::string& host, uint16_t port, const char* role, std::string* error);

// An unbound-port socket for sending (bound to the any-address, port 0), non-blocking so that
// a full send buffer fails at once instead of stalling the sending thread. No warning: it
// listens for nothing.
int open_outbound(int family);

// Asks for a receive buffer of `bytes`, halving the request while the system refuses it (some
// systems refuse a size above their limit, others cut it to the limit). Returns the size the
// socket reports afterwards.
int size_receive_buffer(int fd, int bytes);

// Source address and bytes of one datagram; valid only during the call.
using DatagramFn = std::function<void(const sockaddr* from, const uint8_t* data, size_t len)>;

// Starts a thread named `name` that receives datagrams on `fd` (100 ms receive time-out, one
// 64 KiB buffer) until `stop` is set or a hard receive error, then closes `fd`. When the
// thread cannot be started, `fd` is closed and nothing is returned.
std::optional<std::thread> start_receiver(int fd, const char* name,
                                          std::shared_ptr<const std::atomic<bool>> stop,
                                          DatagramFn on_datagram);

}  // namespace auralith_osc_net::udp
