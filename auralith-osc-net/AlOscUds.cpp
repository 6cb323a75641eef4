/*
 * Receives datagrams from a bound Unix socket on a thread of its own and sends answers and notices
 * back to clients by socket path. al_osc_uds_dgram_start binds the socket, starts the client
 * senders and starts the receive thread last. That thread works out the path and owner of each
 * sender and passes them to the callbacks; a caller gives the same pair back when it sends, and
 * send_to_client passes it to the senders. The receive thread closes one descriptor of the socket,
 * the handle the other. al_osc_uds_stop must be the last call on a handle, with no send still
 * running.
 */
#include "auralith-osc-net/AlOscUds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auralith-osc-net/AlOscStreamFrame.h"
#include "auralith-osc-net/AlOscUdsPath.h"
#include "auralith-osc-net/AlOscUdsSenders.h"
#include "auralith-osc-net/OscNetLog.h"

using auralith_osc_net::osc_log;
using auralith_osc_net::osc_os_error_text;
namespace uds = auralith_osc_net::uds;

struct AlOscUds {
  explicit AlOscUds(int fd) : sendFd(fd), clients(fd) {}
  ~AlOscUds() {
    // The senders were given the same descriptor number, so they stop before it is closed;
    // otherwise the number could be reused under them.
    clients.stop();
    ::close(sendFd);
  }
  AlOscUds(const AlOscUds&) = delete;
  AlOscUds& operator=(const AlOscUds&) = delete;

  std::string socketPath;
  std::shared_ptr<std::atomic<bool>> stop;
  // Empty until the last step of a start. Once set it must be joined before the handle is deleted,
  // since destroying a joinable thread ends the process.
  std::optional<std::thread> receiveThread;
  int sendFd;  // a duplicate of the bound socket
  uds::ClientSenders clients;
  std::atomic<uint64_t> tooLarge{0};  // datagrams not read whole
};

namespace {

// An idle recvmsg returns after 100000 microseconds, so the loop sees the stop flag within about a
// tenth of a second.
constexpr suseconds_t kReceiveTimeoutMicros = 100000;
static_assert(kAlOscUdsLargestDatagram == auralith_osc_net::stream::kMaxFrameLength,
              "a packet too large for the server is refused alike over either Unix socket");

// A datagram cut to the buffer is not run in part: what its messages would do is unknown. Its
// sender is still told, from what was read, what did not run (AlOscUdsTooLargeFn).
void log_too_large(AlOscUds* handle, const std::string& source, size_t size) {
  // fetch_add returns the count before this datagram, so the first one is number 1. Counting comes
  // before the logging decision, so unlogged drops are counted too.
  const uint64_t nth = handle->tooLarge.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!auralith_osc_net::osc_worth_logging(nth)) return;
  const std::string sender =
      source.empty() ? "an unbound socket"
                     : auralith_osc_net::osc_printable(reinterpret_cast<const uint8_t*>(source.data()), source.size());
  osc_log("UDS dgram datagram of %zu bytes from %s not run: at most %u bytes are read whole (%llu dropped)",
          size, sender.c_str(), kAlOscUdsLargestDatagram, static_cast<unsigned long long>(nth));
}

// Which socket at the sender's path sent the datagram, by the time of its send the system
// stamped on it (SO_TIMESTAMPNS).
uint64_t owner_of(const std::string& source, msghdr& message) {
  if (source.empty()) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec sentAt;
      std::memcpy(&sentAt, CMSG_DATA(c), sizeof sentAt);
      // A socket file made at second 12 cannot have sent a datagram stamped at second 10, so that
      // datagram gets kEarlierSocket; one stamped at second 13 gets the owner value of the file.
      return uds::datagram_owner(source, sentAt);
    }
  }
  // Without the time of the send: the socket bound there now, if any.
  const uint64_t now = uds::socket_owner(source);
  // socket_owner gives 0 when no socket file is there; that becomes kEarlierSocket, as in
  // datagram_owner.
  return now != 0 ? now : uds::kEarlierSocket;
}

// Where the receive thread hands what it reads.
struct Receivers {
  void* ctx;
  AlOscUdsDatagramFn onDatagram;
  AlOscUdsTooLargeFn onTooLarge;
};

// Owns fd and closes it however the loop ends. The callbacks run on this thread, so a slow one
// delays the datagrams behind it, and the handle must outlive the thread.
void run_receive(AlOscUds* handle, Receivers to, int fd) {
  auralith_osc_net::osc_name_current_thread("al-osc-uds");
  timeval tv{0, kReceiveTimeoutMicros};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const std::shared_ptr<std::atomic<bool>> stop = handle->stop;
  try {
    std::vector<uint8_t> buffer(kAlOscUdsLargestDatagram);
    while (!stop->load()) {
      sockaddr_un from{};
      iovec data{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      // Built anew for each call, because recvmsg overwrites the name and control lengths with
      // what it filled in.
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // MSG_TRUNC: the datagram's own length, also when the buffer took only part of it.
      const ssize_t n = ::recvmsg(fd, &message, MSG_TRUNC);
      // A result of 0 is an empty datagram, not an end of input, and is handed on with length 0.
      if (n < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) continue;
        break;
      }
      const std::string source = uds::sender_path(from, message.msg_namelen);
      const auto* sourceBytes = reinterpret_cast<const uint8_t*>(source.data());
      const auto sourceLen = static_cast<uint32_t>(source.size());
      // With MSG_TRUNC n may exceed the buffer: 262144 bytes are handed on whole, while 262145 go
      // to onTooLarge with a head of 262144 and a size of 262145.
      if (static_cast<size_t>(n) > buffer.size()) {
        log_too_large(handle, source, static_cast<size_t>(n));
        if (to.onTooLarge != nullptr) {
          to.onTooLarge(to.ctx, sourceBytes, sourceLen, owner_of(source, message), buffer.data(),
                        static_cast<uint32_t>(buffer.size()), static_cast<uint64_t>(n));
        }
        continue;
      }
      if (to.onDatagram != nullptr) {
        to.onDatagram(to.ctx, sourceBytes, sourceLen, owner_of(source, message), buffer.data(),
                      static_cast<uint32_t>(n));
      }
    }
  } catch (...) {
    // Out of memory for the buffer or a path: the thread ends, as after a receive error.
  }
  ::close(fd);
}

// One datagram to a client: an answer, or a notice that gives way to answers. Failed also for
// what cannot be sent at all.
uds::ClientSenders::Result send_to_client(AlOscUds* handle, const uint8_t* path, uint32_t pathLen, uint64_t owner,
                                          const uint8_t* data, uint32_t len, uds::ClientSenders::Kind kind) {
  using Result = uds::ClientSenders::Result;
  if (handle == nullptr || data == nullptr) return Result::Failed;
  try {
    // An unbound sender is reported with an empty path, so an attempt to answer it ends here as
    // Failed.
    const std::optional<std::string> target = uds::nonempty_utf8(path, pathLen);
    if (!target) return Result::Failed;
    sockaddr_un addr;
    socklen_t addrLen = 0;
    std::string error;
    if (!uds::make_unix_address(*target, &addr, &addrLen, &error)) return Result::Failed;
    return handle->clients.send(*target, owner, addr, addrLen, data, len, kind);
  } catch (...) {
    return Result::Failed;
  }
}

}  // namespace

extern "C" {

AlOscUds* al_osc_uds_dgram_start(void* ctx, AlOscUdsDatagramFn onDatagram, AlOscUdsTooLargeFn onTooLarge,
                                 AlOscUdsGoneFn onGone, const uint8_t* path, uint32_t pathLen) {
  try {
    const std::optional<std::string> socketPath = uds::nonempty_utf8(path, pathLen);
    if (!socketPath) return nullptr;
    const char* shown = socketPath->c_str();

    std::string error;
    sockaddr_un addr;
    socklen_t addrLen = 0;
    // A leftover socket file would make bind fail even with its server gone, so it is cleared
    // first.
    if (!uds::clear_stale_socket(*socketPath, SOCK_DGRAM, &error) ||
        !uds::make_unix_address(*socketPath, &addr, &addrLen, &error)) {
      osc_log("UDS dgram bind %s failed: %s", shown, error.c_str());
      return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      osc_log("UDS dgram bind %s failed: %s", shown, osc_os_error_text(errno).c_str());
      return nullptr;
    }
    if (const int err = uds::bind_owner_only(fd, addr, addrLen); err != 0) {
      osc_log("UDS dgram bind %s failed: %s", shown, osc_os_error_text(err).c_str());
      ::close(fd);
      return nullptr;
    }
    // The mode was set on the descriptor before bind, so the file is never open to others; bind
    // applies the umask, which may take bits away, and this sets exactly 0600.
    if (::chmod(shown, 0600) != 0) {
      osc_log("UDS dgram chmod %s failed: %s", shown, osc_os_error_text(errno).c_str());
      ::close(fd);
      return nullptr;
    }
    // A second descriptor for the same socket, numbered 3 or higher, lets sending go on
    // independently of when the receive thread closes fd.
    const int sendFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (sendFd < 0) {
      osc_log("UDS dgram clone failed: %s", osc_os_error_text(errno).c_str());
      ::close(fd);
      return nullptr;
    }
    std::unique_ptr<AlOscUds> handle;
    try {
      // From here the handle's destructor closes sendFd, so later failures close fd alone. If
      // construction throws, that destructor does not run and both are closed here.
      handle = std::make_unique<AlOscUds>(sendFd);
    } catch (...) {
      ::close(fd);
      ::close(sendFd);
      return nullptr;
    }
    handle->socketPath = *socketPath;
    handle->stop = std::make_shared<std::atomic<bool>>(false);
    // Set before the senders start, so that a client found gone is reported from the beginning.
    // ctx must stay valid until al_osc_uds_stop returns.
    if (onGone != nullptr) {
      handle->clients.setOnGone([ctx, onGone](const std::string& client, uint64_t owner) {
        onGone(ctx, reinterpret_cast<const uint8_t*>(client.data()), static_cast<uint32_t>(client.size()), owner);
      });
    }
    if (!handle->clients.start()) {
      ::close(fd);
      return nullptr;
    }
    try {
      // Once the thread runs, fd is its own to close. A datagram may already be waiting, so
      // onDatagram can be called before the caller has received the handle.
      handle->receiveThread.emplace(run_receive, handle.get(), Receivers{ctx, onDatagram, onTooLarge}, fd);
    } catch (...) {
      ::close(fd);
      return nullptr;
    }
    return handle.release();
  } catch (...) {
    return nullptr;
  }
}

bool al_osc_uds_dgram_send(AlOscUds* handle, const uint8_t* path, uint32_t pathLen, uint64_t owner,
                           const uint8_t* data, uint32_t len) {
  return send_to_client(handle, path, pathLen, owner, data, len, uds::ClientSenders::Kind::Answer) ==
         uds::ClientSenders::Result::Sent;
}

AlOscUdsNotice al_osc_uds_dgram_send_notice(AlOscUds* handle, const uint8_t* path, uint32_t pathLen, uint64_t owner,
                                            const uint8_t* data, uint32_t len) {
  switch (send_to_client(handle, path, pathLen, owner, data, len, uds::ClientSenders::Kind::Notice)) {
    case uds::ClientSenders::Result::Sent: return AL_OSC_UDS_NOTICE_SENT;
    case uds::ClientSenders::Result::Dropped: return AL_OSC_UDS_NOTICE_DROPPED;
    case uds::ClientSenders::Result::Failed: break;
  }
  return AL_OSC_UDS_NOTICE_NOT_SENT;
}

uint64_t al_osc_uds_dropped(const AlOscUds* handle) {
  // Two separate counters added up: 3 drops by the senders and 2 oversized datagrams give 5.
  return handle == nullptr ? 0 : handle->clients.dropped() + handle->tooLarge.load(std::memory_order_relaxed);
}

uint64_t al_osc_uds_notices_dropped(const AlOscUds* handle) {
  return handle == nullptr ? 0 : handle->clients.noticesDropped();
}

void al_osc_uds_stop(AlOscUds* handle) {
  if (handle == nullptr) return;
  // The thread uses the handle, so it is joined before the delete; a callback must therefore not
  // call this function. The file is removed while sendFd still keeps the socket alive: after a
  // close, another server could take the path and lose its new file to this unlink.
  handle->stop->store(true);
  if (handle->receiveThread && handle->receiveThread->joinable()) handle->receiveThread->join();
  ::unlink(handle->socketPath.c_str());
  delete handle;
}

}  // extern "C"
