#include "auralith-osc-net/AlOscStreamListen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "auralith-osc-net/AlOscUdsPath.h"
#include "auralith-osc-net/OscNetLog.h"
#include "auralith-osc-net/OscResolve.h"

namespace auralith_osc_net::stream {
namespace {

// The system's largest listen queue (net.core.somaxconn, 4096 on current kernels), as for Unix
// stream sockets: connections that find every place taken wait there, and a burst of them must
// not overflow it (an overflowing TCP queue drops handshakes, which clients repeat a second
// later).
constexpr int kTcpBacklog = -1;

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

uint16_t port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return 0;
}

// A bound, listening socket for one resolved address, or -1 with the errno.
int listen_on(const addrinfo& ai, int* err) {
  const int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, kTcpBacklog) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int open_tcp_listener(const std::string& host, uint16_t port, uint16_t* boundPort,
                      std::string* error) {
  const AddrInfoList found = osc_resolve(host, port, SOCK_STREAM, error);
  if (!found) return -1;
  int lastErr = 0;
  for (const addrinfo* ai = found.get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = listen_on(*ai, &lastErr);
    if (fd < 0) continue;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    *boundPort = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0
                     ? port_of(bound)
                     : port;
    if (!set_nonblocking(fd)) {
      ::close(fd);
      error->clear();
      return -1;
    }
    return fd;
  }
  *error = osc_os_error_text(lastErr);
  return -1;
}

int open_unix_stream_listener(const std::string& path, std::string* error) {
  error->clear();
  if (!uds::clear_stale_socket(path, SOCK_STREAM, error)) return -1;
  sockaddr_un addr;
  socklen_t addrLen = 0;
  if (!uds::make_unix_address(path, &addr, &addrLen, error)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = osc_os_error_text(errno);
    return -1;
  }
  int err = uds::bind_owner_only(fd, addr, addrLen);
  if (err == 0 && ::listen(fd, -1) != 0) err = errno;  // the system's largest listen queue
  if (err != 0) {
    *error = osc_os_error_text(err);
    ::close(fd);
    return -1;
  }
  // The mode is already owner-only; the explicit chmod also restores owner access that a
  // restrictive umask may have taken away.
  if (::chmod(path.c_str(), 0600) != 0 || !set_nonblocking(fd)) {
    ::unlink(path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace auralith_osc_net::stream
