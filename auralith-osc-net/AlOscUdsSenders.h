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
//
// Clients connected to the bound path share its send buffer: one that never reads fills it, and
// then the others' replies wait in their queues and are dropped once those are full too. Such a
// loss is logged naming the connected client that holds the buffer: among those that may still
// hold all they were sent since the buffer last held nothing, the one that was sent the most.
//
// A client is the socket bound at its path, not the path: its own socket is connected to that
// socket, so that once it closes nothing meant for it reaches a socket bound at the same path
// later. Such a client is gone: what waits for it goes, and the owner hears of it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

  // Clients that keep a socket of their own while nothing waits for them; past these, the one
  // used longest ago with nothing waiting makes room for a new one. A client for which anything
  // waits keeps its place however many there are, up to kMostClients: only past those does the
  // one used longest ago give its place up with what waits for it (counted and logged).
  static constexpr size_t kMaxClients = 64;
  static constexpr size_t kMostClients = 1024;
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

  // Told, outside any lock, of a client found gone: its socket closed, or its path taken by
  // another socket. Runs on the thread that found it (a sender's or this one's own).
  using GoneFn = std::function<void(const std::string& path, uint64_t owner)>;

  // boundFd is the bound socket's send descriptor, which the caller owns and keeps open until
  // after stop.
  explicit ClientSenders(int boundFd) : ClientSenders(boundFd, kMaxClients, kMostClients) {}
  // With other numbers of places (kMaxClients, kMostClients), as tests need.
  ClientSenders(int boundFd, size_t kept, size_t most) : boundFd_(boundFd), kept_(kept), most_(most) {}
  ~ClientSenders();
  ClientSenders(const ClientSenders&) = delete;
  ClientSenders& operator=(const ClientSenders&) = delete;

  // Set before start.
  void setOnGone(GoneFn fn) { onGone_ = std::move(fn); }
  // Starts the thread that offers waiting replies again; false when it cannot be started.
  bool start();
  // Ends the thread; replies still waiting are let go. Idempotent.
  void stop();

  // Sends one datagram to the client bound at `to`, named `path`, without waiting. `owner`
  // (socket_owner, AlOscUdsPath.h) names the socket the datagram is for; another one bound at the
  // path now is not sent to. 0: whichever socket is bound there.
  Result send(const std::string& path, uint64_t owner, const sockaddr_un& to, socklen_t toLen,
              const uint8_t* data, uint32_t len);

  // Datagrams dropped so far because a client's queue was full or the client lost its place.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Clients that have a place now.
  size_t clientCount() const;

 private:
  struct Client {
    uint64_t owner = 0;
    sockaddr_un to{};
    socklen_t toLen = 0;
    int fd = -1;  // connected to the client; -1: sent to from the bound socket
    // Sent from the bound socket since it last held nothing unread.
    uint64_t sharedBytes = 0;
    std::deque<std::vector<uint8_t>> waiting;
    size_t waitingBytes = 0;
    uint64_t lastUse = 0;
    Clock::time_point retryAt{};
    std::chrono::milliseconds retry = kFirstRetry;
  };
  enum class Attempt { Sent, Full, Gone, Refused };
  struct GoneClient {
    std::string path;
    uint64_t owner;
  };
  using Clients = std::unordered_map<std::string, Client>;

  // The client's place, made if it has none; null when the socket it names is gone (noted in
  // gone_).
  Client* placeFor(const std::string& path, uint64_t owner, const sockaddr_un& to, socklen_t toLen);
  // Makes room for one more client when the kept ones are all taken.
  void makeRoom();
  Attempt attempt(Client& c, const uint8_t* data, size_t len);
  // Sends from the bound socket, keeping the count of what each client sent to so may hold.
  Attempt attemptShared(Client& c, const uint8_t* data, size_t len);
  // The connected client that likely holds the bound socket's buffer, if any but `dropping`.
  const std::string* holderOfSharedBuffer(const std::string& dropping) const;
  // Offers each due client its waiting replies; the earliest time another try is due, if any.
  bool offerWaiting(Clock::time_point now, Clock::time_point* next);
  // Closes the client's socket and lets what waits for it go; the owner is told it is gone.
  Clients::iterator forgetGone(Clients::iterator it);
  // Counts datagrams dropped for a client; logged when `logged` says so of the total (not
  // reading) or of the number of such events (lost places).
  void countDropped(const std::string& path, uint64_t datagrams, size_t bytes, const char* why,
                    bool logged);
  // Tells the owner of the clients found gone; called with the lock not held.
  void reportGone(std::vector<GoneClient> gone);
  void run();

  const int boundFd_;
  const size_t kept_;
  const size_t most_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Clients clients_;
  std::vector<GoneClient> gone_;  // found under the lock, told outside it
  GoneFn onGone_;
  uint64_t uses_ = 0;
  uint64_t evictions_ = 0;  // places given up with replies waiting
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace auralith_osc_net::uds
