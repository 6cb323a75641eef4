/*
 * Opens, binds and sizes UDP sockets and runs the thread that reads from one. The bind functions
 * share bind_socket, and the descriptor they return belongs to the caller until start_receiver
 * takes it over. From there the receiver thread hands datagrams to the callback one at a time, and
 * closes the socket itself once the stop flag is set or a receive fails for good.
 */
#include "auralith-osc-net/UdpSocket.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "auralith-osc-net/OscNetLog.h"
#include "auralith-osc-net/OscResolve.h"
#include "auralith-osc-net/SocketAddressText.h"

namespace auralith_osc_net::udp {

namespace {

constexpr size_t kReceiveBufferBytes = 65536;
// The longest an idle receiver takes to notice stop. It must stay below 1,000,000, as it goes into
// tv_usec with zero seconds.
constexpr suseconds_t kReceiveTimeoutMicros = 100'000;

void warn_if_reachable(const sockaddr* sa, const char* role) {
  if (addr::is_loopback(sa)) return;
  osc_log("warning: %s bound to non-loopback address %s port %d (reachable from other hosts)",
          role, addr::ip_text(sa).c_str(), addr::port_of(sa));
}

// Opens a datagram socket of sa's family and binds it; -1 and *error on failure.
int bind_socket(const sockaddr* sa, socklen_t len, const char* role, std::string* error,
                bool v6_only) {
  int fd = ::socket(sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = osc_os_error_text(errno);
    return -1;
  }
  int on = 1;
  // Has to be set before bind. Without it an IPv6 socket on the any-address could also claim the
  // IPv4 port and make a separate IPv4 bind fail.
  if (v6_only && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    *error = osc_os_error_text(errno);
    ::close(fd);
    return -1;
  }
  if (::bind(fd, sa, len) != 0) {
    *error = osc_os_error_text(errno);
    ::close(fd);
    return -1;
  }
  warn_if_reachable(sa, role);
  return fd;
}

void receive_until_stopped(int fd, const std::atomic<bool>& stop, const DatagramFn& on_datagram) {
  timeval timeout{0, kReceiveTimeoutMicros};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<uint8_t> buffer(kReceiveBufferBytes);
  uint64_t cut = 0;
  while (!stop.load(std::memory_order_acquire)) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC: the datagram's own length, also when the buffer took only part of it.
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n < 0) {
      // Time-outs and signals only lead back to the check of stop; other errors end the loop.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    if (static_cast<size_t>(n) > buffer.size()) {
      // Only an IPv6 jumbogram is larger than the buffer; part of a packet is never run.
      if (osc_worth_logging(++cut)) {
        osc_log("datagram of %zd bytes from %s not run: at most %zu bytes are read whole (%llu dropped)", n,
                addr::ip_text(reinterpret_cast<const sockaddr*>(&from)).c_str(), buffer.size(),
                static_cast<unsigned long long>(cut));
      }
      continue;
    }
    // An empty datagram arrives here with length 0. The callback runs on this thread, so a slow
    // one delays both the next receive and the stop, and an exception leaving it would end the
    // process.
    on_datagram(reinterpret_cast<const sockaddr*>(&from), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

int bind_v4(in_addr address, uint16_t port, const char* role, std::string* error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(port);
  return bind_socket(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, role, error, false);
}

int bind_v6_only(const in6_addr& address, uint16_t port, const char* role, std::string* error) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = address;
  sa.sin6_port = htons(port);
  return bind_socket(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, role, error, true);
}

int bind_resolved(const std::string& host, uint16_t port, const char* role, std::string* error) {
  AddrInfoList found = osc_resolve(host, port, SOCK_DGRAM, error);
  int fd = -1;
  // Stops at the first success. *error may then still hold the text of an earlier address that
  // failed, so callers must judge by the descriptor; when every address fails, the last text
  // remains.
  for (addrinfo* ai = found.get(); ai && fd < 0; ai = ai->ai_next) {
    fd = bind_socket(ai->ai_addr, ai->ai_addrlen, role, error, false);
  }
  return fd;
}

int open_outbound(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Zeroed, so the port is 0 and the system picks a free one.
  sockaddr_storage sa{};
  socklen_t len;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    len = sizeof *v6;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int size_receive_buffer(int fd, int bytes) {
  constexpr int kSmallest = 64 * 1024;
  // For 1 MiB the requests are at most 1024, 512, 256, 128 and 64 KiB. Below 64 KiB nothing is
  // asked for and only the current size is returned.
  for (int request = bytes; request >= kSmallest; request /= 2) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof request) == 0) break;
  }
  int actual = 0;
  socklen_t length = sizeof actual;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &actual, &length) != 0) return 0;
  return actual;
}

std::optional<std::thread> start_receiver(int fd, const char* name,
                                          std::shared_ptr<const std::atomic<bool>> stop,
                                          DatagramFn on_datagram) {
  try {
    // The thread shares ownership of the stop flag, so the flag outlives the loop. The constructor
    // throws when no thread can be started; fd then has no owner and is closed below.
    std::thread thread([fd, stop = std::move(stop), on_datagram = std::move(on_datagram)] {
      receive_until_stopped(fd, *stop, on_datagram);
    });
    osc_name_thread(thread.native_handle(), name);
    return thread;
  } catch (const std::system_error&) {
    ::close(fd);
    return std::nullopt;
  }
}

}  // namespace auralith_osc_net::udp
