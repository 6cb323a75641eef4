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
// A client's socket may hear other peers too (a second server's triggers), whose datagrams fill its
// queue as well. A send it refuses while this side has room is refused for its full queue: what
// waits for it is then sent as soon as its socket takes more, which the system tells the moment the
// client reads any datagram, whoever sent it; that it took more is itself a sign that it reads. A
// peer that fills the queue again faster than the sending thread runs hides the client's reading:
// a client that holds none of what it was sent while its queue, full of others' datagrams, takes
// nothing more is kept as one that reads (its answers wait, up to kReadingQueueLimitBytes), for
// the system cannot tell that it takes nothing.
//
// A client whose socket is connected to the bound path takes datagrams from that socket alone, so
// it is sent to from there, and all such clients share its send buffer: what one leaves unread in
// it is room the others lack. The bound socket asks for kSharedRoomBytes (the system grants up to
// twice `net.core.wmem_max` unless the program may force more), and each such client is given a
// fair share of it: the room divided among kMaxClients clients, or among all such clients when
// there are more. A client is sent no more than its share, nor more than it may hold unread
// (kFirstHeld datagrams at first, twice as many each time it is seen to have read all it held, up
// to kMostHeld), until it is seen to read some; a client that holds nothing may always be sent one.
// So one that never reads keeps its share and no more, and the others are sent to as they read,
// held up by nobody. One that comes back to a new place with datagrams still waiting at its
// socket is taken to hold its whole share until it is seen to read them.
// What each holds the bound socket does not tell (it counts what all of them hold unread together);
// the system's socket diagnostics do (AlOscUdsWaiting.h): the length of the first datagram waiting
// at its socket, 0 once it has read all. A first datagram whose length differs from the one seen
// before shows the client took that one; among those it was sent, the first one of that length is
// taken to be the one now waiting, so that what it may hold is never counted short. A client that
// reads one of several datagrams of the same length shows nothing, so one that holds a run of n
// of them is not reading only once it has shown nothing for n times kNotReadingAfter: one that
// took a datagram a second would have taken them all by then. Where the system does not tell (no
// diagnostics; a client in another network namespace), any fall of what the bound socket holds
// unread counts as read by each such client, and what such a client holds is counted down by it:
// it is never cut while any of them reads.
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
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auralith-osc-net/AlOscUdsWaiting.h"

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
  // A client sent to from the bound socket is offered what waits for it again after this (the
  // system tells nobody when such a client reads), as is one whose socket said it takes more and
  // then took nothing (the system short of memory); after a try that sent nothing, twice as long,
  // up to kLongestRetry.
  static constexpr std::chrono::milliseconds kFirstRetry{1};
  static constexpr std::chrono::milliseconds kLongestRetry{64};
  // The bound socket's send buffer that clients connected to its path share, as the system counts
  // it (with its own bookkeeping, some 2 KB more than a 100-byte datagram holds, 8 KB more for
  // 4 KB); 128 KiB each for kMaxClients.
  static constexpr size_t kSharedRoomBytes = 8 * 1024 * 1024;
  // Datagrams a client connected to the bound path may hold unread: at first, and at most.
  static constexpr size_t kFirstHeld = 2;
  static constexpr size_t kMostHeld = 16;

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
      : boundFd_(boundFd), kept_(kept), most_(most), notReadingAfter_(notReadingAfter) {
    widenSharedRoom();
  }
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
  // A datagram sent from the bound socket that its client may not have read yet.
  struct Held {
    uint32_t length;
    size_t cost;  // as the system charges it to the bound socket
  };
  struct Client {
    uint64_t owner = 0;
    sockaddr_un to{};
    socklen_t toLen = 0;
    int fd = -1;  // connected to the client; -1: sent to from the bound socket
    int sendBuffer = 0;  // the send buffer of its own socket
    // What waits for it: answers, sent first, and notices.
    std::deque<std::vector<uint8_t>> answers;
    std::deque<std::vector<uint8_t>> notices;
    size_t waitingBytes = 0;  // of both
    bool waits() const { return !answers.empty() || !notices.empty(); }
    uint64_t lastUse = 0;
    // When it was last seen to take a datagram, or what waits for it began to wait; how often.
    Clock::time_point tookAt{};
    uint64_t takes = 0;
    // What its own socket had sent that it had not read, at the last look or send.
    int unread = 0;
    // Its socket's last send was refused for want of room in the client's queue, not ours.
    bool queueFull = false;
    // Sent from the bound socket, oldest first, and maybe not read yet; what they cost; how many
    // it may hold.
    std::deque<Held> held;
    size_t heldCost = 0;
    size_t mayHold = kFirstHeld;
    // Its socket as the system's diagnostics know it (none where they do not), and the length of
    // the first datagram waiting there at the last look (0: none).
    std::optional<WaitingAtSockets::Socket> socket;
    uint32_t firstWaiting = 0;
    // Where they do not: what the bound socket held unread, and had sent, at the last look.
    int boundUnreadSeen = 0;
    uint64_t boundSentSeen = 0;
    Clock::time_point lookedAt{};
    // Set: not waited on, offered what waits at this time instead (a client sent to from the
    // bound socket, or one whose socket said it takes more and then took nothing).
    Clock::time_point retryAt{};
    std::chrono::milliseconds retry = kFirstRetry;
    bool writable = false;  // its socket said it takes more
    bool tookWhileWaiting = false;  // its socket took something since what waits began to wait
    bool named = false;  // a loss of its answers was logged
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
  // Lets the client's place go, closing its socket.
  Clients::iterator erase(Clients::iterator it);
  // Makes the client one sent to from the bound socket: its socket is connected to the bound path
  // (or no socket of its own could be made).
  void shareBoundSocket(Client& c, Clock::time_point now);
  Attempt attempt(Client& c, const uint8_t* data, size_t len, Clock::time_point now);
  // Sends from the bound socket within the client's share of it.
  Attempt attemptShared(Client& c, const uint8_t* data, size_t len, Clock::time_point now);
  // What one client connected to the bound path may hold of its buffer.
  size_t share() const;
  bool hasRoomFor(const Client& c, size_t len) const;
  // Notes that the client was seen to take something.
  static void noteTook(Client& c, Clock::time_point now);
  // Looks at what the client's socket holds unread: true when it is seen to have taken something
  // since the last look or send (noted as taken now). For a client with a socket of its own: what
  // that socket sent is less than before, or none of it is left while its queue takes more. For
  // one sent to from the bound socket, what the system tells of its socket's queue, or else of
  // the bound socket's.
  bool look(Client& c, Clock::time_point now);
  bool lookShared(Client& c, Clock::time_point now);
  // Lets go of what the client held of the bound socket's buffer and has read, the first
  // `count`, or all.
  static void forgetHeld(Client& c, size_t count);
  // The datagrams of the same length at the head of what the client holds of the bound socket's
  // buffer, whose reading shows only once all are read; 1 for any other client.
  static size_t sameLengthAhead(const Client& c);
  // When the client counts as not reading if it takes nothing more meanwhile.
  Clock::time_point notReadingFrom(const Client& c) const;
  // Whether the client reads: nothing waits for it, or its socket took something lately (looked
  // at now), or the system cannot tell that it takes nothing.
  bool reads(Client& c, Clock::time_point now);
  // Places a datagram the client's socket did not take in its queue, or drops it (or notices
  // before it) where there is no room.
  Result queue(const std::string& path, Client& c, const uint8_t* data, uint32_t len, Kind kind,
               Clock::time_point now);
  // Drops the oldest notices waiting for the client until `bytes` are freed or none is left.
  void dropNotices(Client& c, size_t bytes);
  // Cuts what waits for a client that does not read to kQueueLimitBytes.
  void cutNotReading(const std::string& path, Client& c);
  // Sends the client what waits for it as far as its socket takes it; `sent`: something went.
  Attempt offer(Client& c, Clock::time_point now, bool* sent);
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
  // Counts answers dropped for a client, and logs them naming it (the first time for each client,
  // else as osc_worth_logging says of all such times); `reading`: the client reads.
  void countAnswersDropped(const std::string& path, Client& c, uint64_t answers, size_t bytes, bool reading);
  // Asks the system for kSharedRoomBytes of send buffer for the bound socket; notes what it gave.
  void widenSharedRoom();
  // Wakes the thread to look at the clients again.
  void wake();
  // Tells the owner of the clients found gone; called with the lock not held.
  void reportGone(std::vector<GoneClient> gone);
  void run();

  const int boundFd_;
  const size_t kept_;
  const size_t most_;
  const std::chrono::milliseconds notReadingAfter_;
  // The bound socket's send buffer, what was sent from it so far (as the system charges it), and
  // the clients sent to from it.
  size_t room_ = 0;
  uint64_t boundSent_ = 0;
  size_t sharedClients_ = 0;
  WaitingAtSockets waiting_;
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
