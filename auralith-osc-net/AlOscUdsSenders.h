// How the replies of one Unix datagram socket reach its clients without one client's unread
// replies standing in the way of another's.
//
// The system charges a Unix datagram to the socket that sent it until the receiver reads it, and
// a socket whose send buffer is full sends to nobody: were every reply sent from the bound socket,
// a client that stopped reading would, after a few large replies, silence the server towards
// every other client. So each client is sent to from a socket of its own (unbound; the client
// sees no sender path), and a client's replies that its socket queue cannot take at once (the
// system keeps `net.unix.max_dgram_qlen`, often 10, unread datagrams) wait in a queue of its own,
// as a UDP client's wait in its receive buffer. A thread of its own sends them as soon as the
// client's socket takes more (it waits for the client's socket to be writable, which the system
// tells once the client reads), so no send ever waits for a client and a client that reads is
// sent to as fast as it reads.
//
// A client that reads gets every answer: what waits for it may grow to kReadingQueueLimitBytes
// while it reads more slowly than its answers come. A client whose socket has taken nothing for
// kNotReadingAfter while something waited does not read: what waits for it is cut to
// kQueueLimitBytes, and what does not fit is dropped for that client alone, counted and logged
// naming it. What its socket took is what the system says it read: the count of what the
// client's own socket sent that is still unread falls as the client reads. That the sending
// thread could not send meanwhile says nothing of the client: the system tells a socket that it
// takes more only once what it holds unread falls to a quarter of its send buffer, and a thread
// short of processor time may send late.
//
// Notices to subscribers give way to answers: what waits for a client is sent answers first
// (notices are not in order with answers), a notice that finds kQueueLimitBytes waiting is
// dropped (its sender counts it), and an answer that finds no room makes some by dropping the
// oldest notices that wait (counted here).
//
// A client whose socket is connected to the bound path takes datagrams from that socket alone, so
// it is sent to from there, sharing its buffer with the other clients that do so; such a client is
// offered what waits for it again after a short time (the bound socket does not tell which client
// took something). Clients connected to the bound path share its send buffer: one that never reads
// fills it, and then the others' replies wait in their queues and are dropped once those are full
// too. Such a loss is logged naming the connected client that holds the buffer: among those that
// may still hold all they were sent since the buffer last held nothing, the one that was sent the
// most.
//
// A client is the socket bound at its path, not the path: its own socket is connected to that
// socket, so that once it closes nothing meant for it reaches a socket bound at the same path
// later. Such a client is gone: what waits for it goes, and the owner hears of it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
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
  // Bytes that may wait for a client that does not read, and for notices to any client.
  static constexpr size_t kQueueLimitBytes = 256 * 1024;
  // Bytes of answers that may wait for a client that reads more slowly than its answers come: as
  // many as a stream connection's send queue holds.
  static constexpr size_t kReadingQueueLimitBytes = 4 * 1024 * 1024;
  // A client for which something waits and whose socket has taken nothing for this long does not
  // read.
  static constexpr std::chrono::milliseconds kNotReadingAfter{1000};
  // A client sent to from the bound socket is offered what waits for it again after this, as is
  // one whose socket said it takes more and then took nothing (the system short of memory); after
  // a try that sent nothing, twice as long, up to kLongestRetry.
  static constexpr std::chrono::milliseconds kFirstRetry{1};
  static constexpr std::chrono::milliseconds kLongestRetry{64};

  enum class Result {
    Sent,     // taken by the system, or waiting in the client's queue
    Dropped,  // no room for it in the client's queue: counted and logged (a notice: by the caller)
    Failed,   // no socket is bound at the path (any more), or the send failed otherwise
  };
  // An answer is owed to a client; a notice to a subscriber gives way to answers.
  enum class Kind { Answer, Notice };

  // Told, outside any lock, of a client found gone: its socket closed, or its path taken by
  // another socket. Runs on the thread that found it (a sender's or this one's own).
  using GoneFn = std::function<void(const std::string& path, uint64_t owner)>;

  // boundFd is the bound socket's send descriptor, which the caller owns and keeps open until
  // after stop.
  explicit ClientSenders(int boundFd) : ClientSenders(boundFd, kMaxClients, kMostClients) {}
  // With other numbers of places (kMaxClients, kMostClients) and another kNotReadingAfter, as
  // tests need.
  ClientSenders(int boundFd, size_t kept, size_t most,
                std::chrono::milliseconds notReadingAfter = kNotReadingAfter)
      : boundFd_(boundFd), kept_(kept), most_(most), notReadingAfter_(notReadingAfter) {}
  ~ClientSenders();
  ClientSenders(const ClientSenders&) = delete;
  ClientSenders& operator=(const ClientSenders&) = delete;

  // Set before start.
  void setOnGone(GoneFn fn) { onGone_ = std::move(fn); }
  // Starts the thread that sends what waits; false when it cannot be started.
  bool start();
  // Ends the thread; replies still waiting are let go. Idempotent.
  void stop();

  // Sends one datagram to the client bound at `to`, named `path`, without waiting. `owner`
  // (socket_owner, AlOscUdsPath.h) names the socket the datagram is for; another one bound at the
  // path now is not sent to. 0: whichever socket is bound there.
  Result send(const std::string& path, uint64_t owner, const sockaddr_un& to, socklen_t toLen,
              const uint8_t* data, uint32_t len, Kind kind = Kind::Answer);

  // Answers dropped so far because a client's queue had no room for them or the client lost its
  // place.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Notices dropped so far after they waited: to make room for answers, or cut from a client that
  // does not read, or with a client's place.
  uint64_t noticesDropped() const { return noticesDropped_.load(std::memory_order_relaxed); }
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
    // What waits for it: answers, sent first, and notices.
    std::deque<std::vector<uint8_t>> answers;
    std::deque<std::vector<uint8_t>> notices;
    size_t waitingBytes = 0;  // of both
    bool waits() const { return !answers.empty() || !notices.empty(); }
    uint64_t lastUse = 0;
    // When its socket was last seen to take a datagram, or what waits for it began to wait.
    Clock::time_point tookAt{};
    // What its own socket had sent that it had not read, at the last look or send.
    int unread = 0;
    // Its socket's last send was refused for want of room while it held none of what it was
    // sent: its queue is full of datagrams from elsewhere.
    bool refusedHoldingNone = false;
    // Set: not waited on, offered what waits at this time instead (a client sent to from the
    // bound socket, or one whose socket said it takes more and then took nothing).
    Clock::time_point retryAt{};
    std::chrono::milliseconds retry = kFirstRetry;
    bool writable = false;  // its socket said it takes more
    bool tookWhileWaiting = false;  // its socket took something since what waits began to wait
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
  // Looks at what the client's own socket holds unread: true when it is less than at the last
  // look or send, the client having read meanwhile, or when it is nothing, the client having read
  // all it was sent; either is noted as taken now. False for a client sent to from the bound
  // socket, which keeps no count of its own.
  bool look(Client& c, Clock::time_point now);
  // Whether the client reads: nothing waits for it, or its socket took something lately (looked
  // at now).
  bool reads(Client& c, Clock::time_point now);
  // Places a datagram the client's socket did not take in its queue, or drops it (or notices
  // before it) where there is no room.
  Result queue(const std::string& path, Client& c, const uint8_t* data, uint32_t len, Kind kind,
               Clock::time_point now);
  // Drops the oldest notices waiting for the client until `bytes` are freed or none is left.
  void dropNotices(Client& c, size_t bytes);
  // Cuts what waits for a client that does not read to kQueueLimitBytes.
  void cutNotReading(const std::string& path, Client& c);
  // Sends the client what waits for it as far as its socket takes it; `took`: it took something.
  Attempt offer(Client& c, Clock::time_point now, bool* took);
  // Offers what waits to the clients whose socket said it takes more or whose time has come, and
  // cuts the queues of those that do not read. Fills `polled` with the clients to wait on and
  // returns when the thread is next due without being woken (max(): never).
  Clock::time_point serve(Clock::time_point now, std::vector<std::pair<std::string, int>>* polled);
  // Closes the client's socket and lets what waits for it go; the owner is told it is gone.
  Clients::iterator forgetGone(Clients::iterator it);
  // Counts datagrams dropped for a client; logged when `logged` says so of the total (not
  // reading) or of the number of such events (lost places).
  void countDropped(const std::string& path, uint64_t datagrams, size_t bytes, const char* why,
                    bool logged);
  // Counts answers dropped for a client, and logs them naming the client that does not read (for
  // a client sent to from the bound socket, maybe another one); `reading`: the client reads.
  void countAnswersDropped(const std::string& path, const Client& c, uint64_t answers, size_t bytes, bool reading);
  // Wakes the thread to look at the clients again.
  void wake();
  // Tells the owner of the clients found gone; called with the lock not held.
  void reportGone(std::vector<GoneClient> gone);
  void run();

  const int boundFd_;
  const size_t kept_;
  const size_t most_;
  const std::chrono::milliseconds notReadingAfter_;
  int wakeFd_ = -1;  // an eventfd the thread waits on besides the clients' sockets
  mutable std::mutex mutex_;
  Clients clients_;
  std::vector<GoneClient> gone_;  // found under the lock, told outside it
  GoneFn onGone_;
  uint64_t uses_ = 0;
  uint64_t evictions_ = 0;  // places given up with replies waiting
  uint64_t answerDrops_ = 0;  // times answers were dropped because a client did not read
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> noticesDropped_{0};
};

}  // namespace auralith_osc_net::uds
