// How the replies of one Unix datagram socket reach its clients without one client's unread
// replies standing in the way of another's.
//
// The system charges a Unix datagram to the socket that sent it until the receiver reads it, and
// a socket whose send buffer is full sends to nobody: were every reply sent from the bound socket,
// a client that stopped reading would, after a few large replies, silence the server towards
// every other client. So each client is sent to from a socket of its own (unbound; the client
// sees no sender path), and a client's replies that its socket queue cannot take at once (the
// system keeps `net.unix.max_dgram_qlen`, often 10, unread datagrams) wait in a queue of its own,
// up to kQueueLimitBytes, as a UDP client's wait in its receive buffer. A thread of its own offers
// them again, so no send ever waits for a client. What does not fit is dropped for that client
// alone, counted and logged. A client whose socket is connected to the bound path takes
// datagrams from that socket alone, so it is sent to from there, sharing its buffer with the
// other clients that do so.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace auralith_osc_net::uds {

class ClientSenders {
 public:
  using Clock = std::chrono::steady_clock;

  // Clients with a socket and a queue of their own; the one used longest ago makes room for a
  // new one (its waiting replies are dropped).
  static constexpr size_t kMaxClients = 64;
  // Reply bytes that may wait for one client.
  static constexpr size_t kQueueLimitBytes = 256 * 1024;
  // A client whose socket queue is full is offered its waiting replies again after this; after a
  // try that sent nothing, twice as long, up to kLongestRetry.
  static constexpr std::chrono::milliseconds kFirstRetry{1};
  static constexpr std::chrono::milliseconds kLongestRetry{64};

  enum class Result {
    Sent,     // taken by the system, or waiting in the client's queue
    Dropped,  // the client's queue was full: counted and logged
    Failed,   // no socket is bound at the path (any more), or the send failed otherwise
  };

  // boundFd is the bound socket's send descriptor, which the caller owns and keeps open until
  // after stop.
  explicit ClientSenders(int boundFd) : boundFd_(boundFd) {}
  ~ClientSenders();
  ClientSenders(const ClientSenders&) = delete;
  ClientSenders& operator=(const ClientSenders&) = delete;

  // Starts the thread that offers waiting replies again; false when it cannot be started.
  bool start();
  // Ends the thread; replies still waiting are let go. Idempotent.
  void stop();

  // Sends one datagram to the client bound at `to`, named `path`, without waiting.
  Result send(const std::string& path, const sockaddr_un& to, socklen_t toLen,
              const uint8_t* data, uint32_t len);

  // Datagrams dropped so far because a client's queue was full or the client lost its place.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Clients that have a place now.
  size_t clientCount() const;

 private:
  struct Client {
    sockaddr_un to{};
    socklen_t toLen = 0;
    int fd = -1;  // -1: sent to from the bound socket
    std::deque<std::vector<uint8_t>> waiting;
    size_t waitingBytes = 0;
    uint64_t lastUse = 0;
    Clock::time_point retryAt{};
    std::chrono::milliseconds retry = kFirstRetry;
  };
  enum class Attempt { Sent, Full, Gone };

  Client* placeFor(const std::string& path, const sockaddr_un& to, socklen_t toLen);
  Attempt attempt(Client& c, const uint8_t* data, size_t len);
  // Offers each due client its waiting replies; the earliest time another try is due, if any.
  bool offerWaiting(Clock::time_point now, Clock::time_point* next);
  void forget(const std::string& path);
  void countDropped(const std::string& path, uint64_t datagrams, size_t bytes, const char* why);
  void run();

  const int boundFd_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Client> clients_;
  uint64_t uses_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace auralith_osc_net::uds
