// Pieces the stream-server and Unix-socket tests share beyond those of the UDP tests: a private
// temp folder for socket files, a recorder that waits for any state, and stream client sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AlOscUdpTestSupport.h"

namespace al_test {

using al_udp_test::Bytes;
using al_udp_test::kPatience;
using al_udp_test::StderrCapture;
using al_udp_test::u8;

inline Bytes pattern_bytes(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

inline Bytes frame_bytes(uint32_t lengthField, const Bytes& payload) {
  Bytes f{static_cast<uint8_t>(lengthField >> 24), static_cast<uint8_t>(lengthField >> 16),
          static_cast<uint8_t>(lengthField >> 8), static_cast<uint8_t>(lengthField)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline Bytes frame_bytes(const Bytes& payload) {
  return frame_bytes(static_cast<uint32_t>(payload.size()), payload);
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Room for socket `fd` to send datagrams as large as `bytes`, more than the system gives a socket
// unasked (forced where allowed); false when it is not granted.
inline bool make_room_to_send(int fd, int bytes) {
  const int wanted = bytes + 4096;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
  }
  int granted = 0;
  socklen_t length = sizeof granted;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &granted, &length);
  return granted > bytes + 64;
}

// A folder for socket files. Its own name keeps it apart from the general temp folder of the test
// support library, which end-to-end programs link next to this header's users.
class SocketDir {
 public:
  SocketDir() {
    char name[] = "/tmp/al-osc-XXXXXX";
    const char* made = ::mkdtemp(name);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~SocketDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

inline bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t file_mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Collects what callbacks report from other threads; tests wait for a state, never for time.
template <typename Record>
class Recorder {
 public:
  void add(Record r) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(r));
    changed_.notify_all();
  }
  // True once pred holds for the records, false after kPatience.
  bool wait_for(const std::function<bool(const std::vector<Record>&)>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return pred(records_); });
  }
  bool wait_count(size_t n) {
    return wait_for([n](const std::vector<Record>& r) { return r.size() >= n; });
  }
  std::vector<Record> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
};

// A blocking client socket with patient reads.
class Client {
 public:
  Client() = default;
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Client& operator=(Client&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Client() { close(); }

  static Client tcp(const std::string& ip, uint16_t port) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
    if (ip.find(':') != std::string::npos) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
      a6.sin6_family = family = AF_INET6;
      a6.sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip.c_str(), &a6.sin6_addr);
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
      a4.sin_family = AF_INET;
      a4.sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a4.sin_addr);
      len = sizeof a4;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return Client();
    }
    return Client(fd);
  }

  static Client unix_stream(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return Client();
    }
    return Client(fd);
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool write_all(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or false on end of stream, error or lost patience.
  bool read_exact(size_t n, Bytes* out) {
    out->assign(n, 0);
    size_t done = 0;
    while (done < n) {
      if (!readable()) return false;
      const ssize_t r = ::recv(fd_, out->data() + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  // The payload of the next frame, or false.
  bool read_frame(Bytes* payload) {
    Bytes head;
    if (!read_exact(4, &head)) return false;
    const uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                         (uint32_t{head[2]} << 8) | uint32_t{head[3]};
    return read_exact(len, payload);
  }

  // True when the server has closed this connection (end of stream or reset), discarding
  // whatever arrived before.
  bool sees_closed() {
    uint8_t sink[65536];
    for (;;) {
      if (!readable()) return false;
      const ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
      if (r <= 0) return true;
    }
  }

 private:
  bool readable() {
    pollfd p{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count();
    return ::poll(&p, 1, static_cast<int>(ms)) > 0;
  }

  int fd_ = -1;
};

}  // namespace al_test
