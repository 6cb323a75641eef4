#include "auralith-osc-net/AlOscUdsPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "auralith-osc-net/OscNetLog.h"
#include "osc-codec/utf8.h"

namespace auralith_osc_net::uds {

std::optional<std::string> nonempty_utf8(const uint8_t* p, uint32_t n) {
  if (p == nullptr || n == 0 || !auralith_osc::utf8::is_valid(p, n)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool make_unix_address(const std::string& path, sockaddr_un* addr, socklen_t* addrLen,
                       std::string* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty()) {
    *error = "empty socket path";
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    *error = "socket path contains a NUL byte";
    return false;
  }
  if (path.size() >= sizeof addr->sun_path) {
    *error = "socket path must be shorter than " + std::to_string(sizeof addr->sun_path) +
             " bytes";
    return false;
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  *addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool clear_stale_socket(const std::string& path, int type, std::string* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = osc_os_error_text(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = "the path is taken by a file that is not a socket";
    return false;
  }
  sockaddr_un addr;
  socklen_t addrLen;
  if (!make_unix_address(path, &addr, &addrLen, error)) return false;
  // Only a connection attempt tells a dead server's leftover from a live socket; a
  // non-blocking probe never waits on a live listener with a full backlog.
  const int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    *error = osc_os_error_text(errno);
    return false;
  }
  const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), addrLen);
  const int err = rc == 0 ? 0 : errno;
  ::close(probe);
  if (err == ECONNREFUSED) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = osc_os_error_text(errno);
      return false;
    }
    return true;
  }
  if (err == 0 || err == EAGAIN || err == EINPROGRESS || err == EPROTOTYPE) {
    *error = "a live socket is already bound to the path";
    return false;
  }
  *error = osc_os_error_text(err);
  return false;
}

int bind_owner_only(int fd, const sockaddr_un& addr, socklen_t addrLen) {
  if (::fchmod(fd, 0600) != 0) return errno;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) return errno;
  return 0;
}

std::string sender_path(const sockaddr_un& addr, socklen_t addrLen) {
  constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);
  if (addrLen <= kPathOffset || addr.sun_path[0] == '\0') return {};
  size_t n = std::min<size_t>(addrLen - kPathOffset, sizeof addr.sun_path);
  const char* path = addr.sun_path;
  const void* nul = std::memchr(path, '\0', n);
  if (nul != nullptr) n = static_cast<size_t>(static_cast<const char*>(nul) - path);
  if (!auralith_osc::utf8::is_valid(reinterpret_cast<const uint8_t*>(path), n)) return {};
  return std::string(path, n);
}

namespace {

uint64_t owner_of(const struct stat& st) {
  // The inode alone is not enough: a file system may give a freed inode to the next file at
  // once. The modification time, set when the socket was bound and left alone by a chmod, tells
  // such a reuse apart.
  uint64_t owner = 14695981039346656037ull;
  for (const uint64_t part : {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_mtim.tv_sec),
                              uint64_t(st.st_mtim.tv_nsec)}) {
    owner = (owner ^ part) * 1099511628211ull;
  }
  return owner <= kEarlierSocket ? kEarlierSocket + 1 : owner;
}

bool stat_socket(const std::string& path, struct stat* st) {
  return !path.empty() && ::lstat(path.c_str(), st) == 0 && S_ISSOCK(st->st_mode);
}

}  // namespace

uint64_t socket_owner(const std::string& path) {
  struct stat st;
  return stat_socket(path, &st) ? owner_of(st) : 0;
}

uint64_t datagram_owner(const std::string& path, const timespec& sentAt) {
  struct stat st;
  if (!stat_socket(path, &st)) return kEarlierSocket;
  const bool madeLater = st.st_mtim.tv_sec > sentAt.tv_sec ||
                         (st.st_mtim.tv_sec == sentAt.tv_sec && st.st_mtim.tv_nsec > sentAt.tv_nsec);
  return madeLater ? kEarlierSocket : owner_of(st);
}

}  // namespace auralith_osc_net::uds
