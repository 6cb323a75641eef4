#include "auralith-osc-net/AlOscUds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auralith-osc-net/AlOscUdsPath.h"
#include "auralith-osc-net/AlOscUdsSenders.h"
#include "auralith-osc-net/OscNetLog.h"

using auralith_osc_net::osc_log;
using auralith_osc_net::osc_os_error_text;
namespace uds = auralith_osc_net::uds;

struct AlOscUds {
  explicit AlOscUds(int fd) : sendFd(fd), clients(fd) {}
  ~AlOscUds() {
    clients.stop();
    ::close(sendFd);
  }
  AlOscUds(const AlOscUds&) = delete;
  AlOscUds& operator=(const AlOscUds&) = delete;

  std::string socketPath;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<std::thread> receiveThread;
  int sendFd;  // a duplicate of the bound socket
  uds::ClientSenders clients;
};

namespace {

constexpr size_t kReceiveBufferBytes = 65536;
constexpr suseconds_t kReceiveTimeoutMicros = 100000;

void run_receive(std::shared_ptr<std::atomic<bool>> stop, AlOscUdsDatagramFn onDatagram, void* ctx,
                 int fd) {
  auralith_osc_net::osc_name_current_thread("al-osc-uds");
  timeval tv{0, kReceiveTimeoutMicros};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  try {
    std::vector<uint8_t> buffer(kReceiveBufferBytes);
    while (!stop->load()) {
      sockaddr_un from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) continue;
        break;
      }
      const std::string source = uds::sender_path(from, fromLen);
      if (onDatagram != nullptr) {
        onDatagram(ctx, reinterpret_cast<const uint8_t*>(source.data()),
                   static_cast<uint32_t>(source.size()), buffer.data(), static_cast<uint32_t>(n));
      }
    }
  } catch (...) {
    // Out of memory for the buffer or a path: the thread ends, as after a receive error.
  }
  ::close(fd);
}

}  // namespace

extern "C" {

AlOscUds* al_osc_uds_dgram_start(void* ctx, AlOscUdsDatagramFn onDatagram, const uint8_t* path,
                                 uint32_t pathLen) {
  try {
    const std::optional<std::string> socketPath = uds::nonempty_utf8(path, pathLen);
    if (!socketPath) return nullptr;
    const char* shown = socketPath->c_str();

    std::string error;
    sockaddr_un addr;
    socklen_t addrLen = 0;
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
    if (::chmod(shown, 0600) != 0) {
      osc_log("UDS dgram chmod %s failed: %s", shown, osc_os_error_text(errno).c_str());
      ::close(fd);
      return nullptr;
    }
    const int sendFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (sendFd < 0) {
      osc_log("UDS dgram clone failed: %s", osc_os_error_text(errno).c_str());
      ::close(fd);
      return nullptr;
    }
    std::unique_ptr<AlOscUds> handle;
    try {
      handle = std::make_unique<AlOscUds>(sendFd);
    } catch (...) {
      ::close(fd);
      ::close(sendFd);
      return nullptr;
    }
    handle->socketPath = *socketPath;
    handle->stop = std::make_shared<std::atomic<bool>>(false);
    if (!handle->clients.start()) {
      ::close(fd);
      return nullptr;
    }
    try {
      handle->receiveThread.emplace(run_receive, handle->stop, onDatagram, ctx, fd);
    } catch (...) {
      ::close(fd);
      return nullptr;
    }
    return handle.release();
  } catch (...) {
    return nullptr;
  }
}

bool al_osc_uds_dgram_send(AlOscUds* handle, const uint8_t* path, uint32_t pathLen,
                           const uint8_t* data, uint32_t len) {
  if (handle == nullptr || data == nullptr) return false;
  try {
    const std::optional<std::string> target = uds::nonempty_utf8(path, pathLen);
    if (!target) return false;
    sockaddr_un addr;
    socklen_t addrLen = 0;
    std::string error;
    if (!uds::make_unix_address(*target, &addr, &addrLen, &error)) return false;
    return handle->clients.send(*target, addr, addrLen, data, len) ==
           uds::ClientSenders::Result::Sent;
  } catch (...) {
    return false;
  }
}

uint64_t al_osc_uds_dropped(const AlOscUds* handle) {
  return handle == nullptr ? 0 : handle->clients.dropped();
}

void al_osc_uds_stop(AlOscUds* handle) {
  if (handle == nullptr) return;
  handle->stop->store(true);
  if (handle->receiveThread && handle->receiveThread->joinable()) handle->receiveThread->join();
  ::unlink(handle->socketPath.c_str());
  delete handle;
}

}  // extern "C"
