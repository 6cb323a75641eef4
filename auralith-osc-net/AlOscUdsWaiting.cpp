#include "auralith-osc-net/AlOscUdsWaiting.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#endif

namespace auralith_osc_net::uds {

#if defined(__linux__)

namespace {

// A datagram socket connected to another is in this state in the system's terms (TCP's
// "established"); one that is not is "closed".
constexpr uint32_t kConnectedState = 1;

// The system answers a question at once, in the asking thread; the bound only keeps a thread
// from waiting for good on an answer that never comes.
constexpr suseconds_t kAnswerWithinMicros = 200000;

struct Request {
  nlmsghdr header;
  unix_diag_req body;
};

// The device number as the system gives it in its diagnostics (its own encoding, not stat's).
uint32_t system_device(dev_t device) { return (major(device) << 20) | minor(device); }

// The socket path a name attribute holds, without the terminator it may carry.
std::string name_of(const rtattr* attribute) {
  const char* text = static_cast<const char*>(RTA_DATA(attribute));
  size_t length = RTA_PAYLOAD(attribute);
  while (length > 0 && text[length - 1] == '\0') --length;
  return std::string(text, length);
}

}  // namespace

WaitingAtSockets::WaitingAtSockets() = default;

WaitingAtSockets::~WaitingAtSockets() {
  if (fd_ >= 0) ::close(fd_);
}

template <typename Each>
bool WaitingAtSockets::ask(const void* request, uint32_t length, Each each) {
  if (fd_ == -1) {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
      fd_ = -2;
    } else {
      const timeval within{0, kAnswerWithinMicros};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &within, sizeof within);
    }
  }
  if (fd_ < 0) return false;
  const uint32_t sequence = ++sequence_;
  Request copy;
  std::memcpy(&copy, request, sizeof copy);
  copy.header.nlmsg_seq = sequence;
  if (::send(fd_, &copy, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return false;
  // As large as the system makes one part of a long answer.
  buffer_.resize(32768);
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // What is left of the answer to an earlier question that was given up.
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      each(static_cast<const unix_diag_msg*>(NLMSG_DATA(h)), h);
      // A question about one socket is answered by one message.
      if ((h->nlmsg_flags & NLM_F_MULTI) == 0) return true;
    }
  }
}

std::optional<WaitingAtSockets::Socket> WaitingAtSockets::connectedTo(int peerFd, const std::string& path) {
  struct stat peer {};
  struct stat file {};
  if (::fstat(peerFd, &peer) != 0 || ::lstat(path.c_str(), &file) != 0) return std::nullopt;
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = AF_UNIX;
  request.body.udiag_states = 1u << kConnectedState;
  request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_VFS;
  std::optional<Socket> found;
  const auto each = [&](const unix_diag_msg* message, const nlmsghdr* header) {
    bool named = false;
    bool peered = false;
    bool atFile = false;
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto* a = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type == UNIX_DIAG_NAME) named = name_of(a) == path;
      if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t inode = 0;
        std::memcpy(&inode, RTA_DATA(a), sizeof inode);
        peered = inode == static_cast<uint32_t>(peer.st_ino);
      }
      // A socket still bound at a name whose file was removed and made again by another is not
      // the one bound at the path now.
      if (a->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(a) >= sizeof(unix_diag_vfs)) {
        unix_diag_vfs vfs{};
        std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
        atFile = vfs.udiag_vfs_ino == static_cast<uint32_t>(file.st_ino) &&
                 vfs.udiag_vfs_dev == system_device(file.st_dev);
      }
    }
    if (named && peered && atFile) {
      Socket s;
      s.inode = message->udiag_ino;
      std::memcpy(s.cookie, message->udiag_cookie, sizeof s.cookie);
      found = s;
    }
  };
  if (!ask(&request, sizeof request, each)) return std::nullopt;
  return found;
}

std::optional<uint32_t> WaitingAtSockets::firstWaiting(const Socket& socket) {
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_UNIX;
  request.body.udiag_states = ~0u;
  request.body.udiag_ino = socket.inode;
  request.body.udiag_show = UDIAG_SHOW_RQLEN;
  std::memcpy(request.body.udiag_cookie, socket.cookie, sizeof socket.cookie);
  std::optional<uint32_t> first;
  const auto each = [&](const unix_diag_msg* message, const nlmsghdr* header) {
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto* a = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
        unix_diag_rqlen lengths{};
        std::memcpy(&lengths, RTA_DATA(a), sizeof lengths);
        // For a datagram socket: the first datagram's length, not what all of them hold.
        first = lengths.udiag_rqueue;
      }
    }
  };
  if (!ask(&request, sizeof request, each)) return std::nullopt;
  return first;
}

#else

WaitingAtSockets::WaitingAtSockets() = default;
WaitingAtSockets::~WaitingAtSockets() = default;
std::optional<WaitingAtSockets::Socket> WaitingAtSockets::connectedTo(int, const std::string&) { return std::nullopt; }
std::optional<uint32_t> WaitingAtSockets::firstWaiting(const Socket&) { return std::nullopt; }

#endif

}  // namespace auralith_osc_net::uds
