#include "auralith-osc-net/AlOscUdsPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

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

// A socket file as far as it tells one socket bound at its path from another.
struct SocketFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  timespec madeAt{};
};

uint64_t owner_of(const SocketFile& file) {
  // The inode alone is not enough: a file system may give a freed inode to the next file at
  // once. The time the file was made tells such a reuse apart.
  uint64_t owner = 14695981039346656037ull;
  for (const uint64_t part : {file.device, file.inode, uint64_t(file.madeAt.tv_sec), uint64_t(file.madeAt.tv_nsec)}) {
    owner = (owner ^ part) * 1099511628211ull;
  }
  return owner <= kEarlierSocket ? kEarlierSocket + 1 : owner;
}

// The socket file at `path`, if a socket file is there. When it was made is its birth time where
// the file system keeps one, which only a new file changes; else its modification time, set when
// the socket was bound and left alone by a chmod, though not by a touch.
bool stat_socket(const std::string& path, SocketFile* file) {
  if (path.empty()) return false;
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MTIME | STATX_BTIME,
              &st) == 0) {
    if (!S_ISSOCK(st.stx_mode)) return false;
    file->device = makedev(st.stx_dev_major, st.stx_dev_minor);
    file->inode = st.stx_ino;
    const statx_timestamp& made = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime;
    file->madeAt = timespec{made.tv_sec, made.tv_nsec};
    return true;
  }
  // A system without statx (or one that forbids it) tells the modification time alone.
  if (errno != ENOSYS && errno != EPERM) return false;
  struct stat old {};
  if (::lstat(path.c_str(), &old) != 0 || !S_ISSOCK(old.st_mode)) return false;
  file->device = old.st_dev;
  file->inode = old.st_ino;
  file->madeAt = old.st_mtim;
  return true;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

uint64_t socket_owner(const std::string& path) {
  SocketFile file;
  return stat_socket(path, &file) ? owner_of(file) : 0;
}

bool made_after_send(const timespec& madeAt, const timespec& sentAt, const timespec& now) {
  return later(madeAt, sentAt) && !later(madeAt, now);
}

uint64_t datagram_owner(const std::string& path, const timespec& sentAt) {
  SocketFile file;
  if (!stat_socket(path, &file)) return kEarlierSocket;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return made_after_send(file.madeAt, sentAt, now) ? kEarlierSocket : owner_of(file);
}

}  // namespace auralith_osc_net::uds
