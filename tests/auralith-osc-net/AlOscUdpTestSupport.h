// Pieces the UDP ingress, send and cue-server tests share: loopback client sockets, a recorder
// for callbacks made on other threads, captured log lines and the names of running threads.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace al_udp_test {

using Bytes = std::vector<uint8_t>;

// Only reached when something is broken; generous for loaded sanitizer builds.
inline constexpr std::chrono::seconds kPatience{10};
// How long to listen before concluding that nothing was delivered.
inline constexpr std::chrono::milliseconds kQuietPeriod{300};

inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline Bytes bytes_of(const std::vector<char>& v) { return Bytes(v.begin(), v.end()); }

// Whether this machine can bind the IPv6 loopback address at all.
inline bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A UDP socket on 127.0.0.1 or ::1 with a port of the system's choosing.
class Peer {
 public:
  explicit Peer(int family = AF_INET, bool v6_only = false) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int on = 1;
    if (v6_only) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage sa = address(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), length()) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind loopback");
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }

  // To the same loopback address family at `port`.
  void send_to(int port, const Bytes& data) const {
    sockaddr_storage sa = address(static_cast<uint16_t>(port));
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), length()),
              static_cast<ssize_t>(data.size()));
  }

  std::optional<Bytes> receive(std::chrono::milliseconds timeout = kPatience) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  sockaddr_storage address(uint16_t port) const {
    sockaddr_storage sa{};
    if (family_ == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(port);
    }
    return sa;
  }
  socklen_t length() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

  int family_;
  int fd_ = -1;
  int port_ = 0;
};

// Collects what callbacks on other threads hand over.
template <class T>
class Inbox {
 public:
  void push(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Waits until at least n items arrived; false after kPatience.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return items_.size() >= n; });
  }
  std::vector<T> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Everything written to standard error while alive (the component writes with write(2)).
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Threads of this process whose name is `name`.
inline int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

// Threads name themselves once running (and inherit their creator's name until then), and a
// joined thread leaves the task list a moment after its join returns, so a count is awaited.
inline bool wait_threads_named(const std::string& name, int count) {
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  while (threads_named(name) != count) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether a plain socket can take 127.0.0.1:port right now (i.e. nobody holds it).
inline bool udp_port_free_on_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Holds a UDP port so that the code under test cannot bind it: on 127.0.0.1 (IPv4), or on
// the IPv6 loopback or any-address with IPV6_V6ONLY, so that the other family stays free.
class HeldPort {
 public:
  enum class On { Ipv4Loopback, Ipv6Loopback, Ipv6Any };
  HeldPort(On where, int port) {
    const bool v4 = where == On::Ipv4Loopback;
    fd_ = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v4) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *sa;
    } else {
      int on = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = where == On::Ipv6Loopback ? in6addr_loopback : in6addr_any;
      sa->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *sa;
    }
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace al_udp_test
