#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

namespace al_test {

namespace {

// Shared by every test process on the machine (each test program has a /dev/shm of its own,
// but not a /tmp of its own). One byte per port number, locked with an open-file-description lock:
// it is let go when the process that holds it ends, however it ends.
constexpr char kClaimFile[] = "/tmp/auralith-test-ports.lock";
// Below this, ports are left to the services that expect them.
constexpr int kLowestPicked = 10000;
// Fewer candidates than this and the range is not worth drawing from.
constexpr int kSmallestRange = 1000;

struct Claims {
  std::mutex mutex;
  pid_t owner = -1;  // the process that opened `fd`: a child of fork() must open its own
  int fd = -1;
  std::set<std::uint16_t> mine;  // never handed out twice in one process
  std::mt19937 random{std::random_device{}()};
};

Claims& claims() {
  static Claims c;
  return c;
}

// The lock file, opened for this process; -1 when it cannot be.
int claimFile(Claims& c) {
  if (c.owner == ::getpid()) return c.fd;
  if (c.fd >= 0) ::close(c.fd);  // the parent's, whose locks are the parent's
  c.owner = ::getpid();
  c.mine.clear();
  c.fd = ::open(kClaimFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Whoever made it first, every user's tests take part.
  if (c.fd >= 0) ::fchmod(c.fd, 0666);
  return c.fd;
}

bool lockPort(int fd, std::uint16_t port) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The ports below the kernel's ephemeral range: [first, last], empty when there is no room.
std::pair<int, int> pickedRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (!(in >> low >> high)) return {1, 0};
  return {kLowestPicked, low - 1};
}

int openSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  return fd;
}

std::uint16_t kernelPick(int type) {
  const int fd = openSocket(type);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind to a free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::uint16_t freePort(int type) {
  Claims& c = claims();
  const std::lock_guard<std::mutex> lock(c.mutex);
  const int fd = claimFile(c);
  const auto [first, last] = pickedRange();
  if (fd >= 0 && last - first + 1 >= kSmallestRange) {
    std::uniform_int_distribution<int> draw(first, last);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto port = static_cast<std::uint16_t>(draw(c.random));
      if (c.mine.count(port) != 0 || !lockPort(fd, port)) continue;
      // Held by something outside the tests: kept claimed, so that it is not drawn again.
      c.mine.insert(port);
      if (bindable(type, port)) return port;
    }
  }
  return kernelPick(type);
}

}  // namespace

std::uint16_t freeUdpPort() { return freePort(SOCK_DGRAM); }
std::uint16_t freeTcpPort() { return freePort(SOCK_STREAM); }

bool bindable(int type, std::uint16_t port) {
  const int fd = openSocket(type);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

bool claimPort(std::uint16_t port) {
  Claims& c = claims();
  const std::lock_guard<std::mutex> lock(c.mutex);
  const int fd = claimFile(c);
  if (fd < 0 || !lockPort(fd, port)) return false;
  c.mine.insert(port);
  return true;
}

}  // namespace al_test
