#include "auralith-osc-net/AlOscUdsSenders.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "auralith-osc-net/AlOscUdsPath.h"
#include "auralith-osc-net/OscNetLog.h"

namespace auralith_osc_net::uds {

namespace {

// The client's queue (or what it left unread) is full, or the send was interrupted: later.
bool try_later(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR; }

// No socket takes datagrams at the path any more (none is bound there, it closed, or the file is
// no datagram socket): the client is gone. Any other failure loses the one datagram.
bool client_gone(int err) {
  return err == ENOENT || err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET || err == EPIPE ||
         err == ENOTDIR || err == EPROTOTYPE || err == ENOTSOCK;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// What a socket has sent that its receivers have not read yet, in the system's own bookkeeping;
// false where the system does not tell.
bool unread_sent(int fd, int* bytes) {
#if defined(SIOCOUTQ)
  return ::ioctl(fd, SIOCOUTQ, bytes) == 0;
#else
  (void)fd;
  (void)bytes;
  return false;
#endif
}

// The send buffer the system gives a socket, as it counts it against what the socket holds unread.
int send_buffer_of(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 ? size : 0;
}

}  // namespace

void ClientSenders::widenSharedRoom() {
  // The system keeps twice what it is asked for, for its own bookkeeping. Forced where the
  // program may (CAP_NET_ADMIN), else within what `net.core.wmem_max` allows; never made smaller.
  const int asked = static_cast<int>(kSharedRoomBytes / 2);
  if (send_buffer_of(boundFd_) < static_cast<int>(kSharedRoomBytes) &&
      ::setsockopt(boundFd_, SOL_SOCKET, SO_SNDBUFFORCE, &asked, sizeof asked) != 0) {
    ::setsockopt(boundFd_, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
  }
  room_ = static_cast<size_t>(std::max(send_buffer_of(boundFd_), 0));
}

ClientSenders::~ClientSenders() {
  stop();
  for (auto& [path, client] : clients_) {
    if (client.fd >= 0) ::close(client.fd);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool ClientSenders::start() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void ClientSenders::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void ClientSenders::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // A full counter wakes the thread as well as one more would.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

size_t ClientSenders::clientCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

void ClientSenders::countDropped(const std::string& path, uint64_t datagrams, size_t bytes,
                                 const char* why, bool logged) {
  const uint64_t total = dropped_.fetch_add(datagrams, std::memory_order_relaxed) + datagrams;
  if (!logged) return;
  osc_log("UDS dgram client %s %s: dropped %llu datagram(s) of %zu bytes (%llu dropped)",
          osc_printable(bytes_of(path), path.size()).c_str(), why,
          static_cast<unsigned long long>(datagrams), bytes, static_cast<unsigned long long>(total));
}

void ClientSenders::makeRoom() {
  if (clients_.size() < kept_) return;
  // A client for which nothing waits loses nothing with its socket: its next reply makes it a
  // new one.
  auto oldest = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (!it->second.waits() && (oldest == clients_.end() || it->second.lastUse < oldest->second.lastUse)) {
      oldest = it;
    }
  }
  if (oldest == clients_.end()) {
    if (clients_.size() < most_) return;
    oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    // Its notices are counted apart; its answers are said.
    const Client& c = oldest->second;
    size_t answerBytes = 0;
    for (const std::vector<uint8_t>& answer : c.answers) answerBytes += answer.size();
    noticesDropped_.fetch_add(c.notices.size(), std::memory_order_relaxed);
    if (!c.answers.empty()) {
      countDropped(oldest->first, c.answers.size(), answerBytes, "lost its place to a newer client",
                   osc_worth_logging(++evictions_));
    }
  }
  erase(oldest);
}

ClientSenders::Clients::iterator ClientSenders::erase(Clients::iterator it) {
  if (it->second.fd >= 0) {
    ::close(it->second.fd);
  } else {
    --sharedClients_;
  }
  return clients_.erase(it);
}

void ClientSenders::shareBoundSocket(Client& c, Clock::time_point now) {
  c.fd = -1;
  ++sharedClients_;
  c.socket = waiting_.connectedTo(boundFd_, c.to.sun_path);
  int unread = 0;
  unread_sent(boundFd_, &unread);
  c.boundUnreadSeen = unread;
  c.boundSentSeen = boundSent_;
  c.lookedAt = now;
  const std::optional<uint32_t> first = c.socket ? waiting_.firstWaiting(*c.socket) : std::nullopt;
  if (first && *first > 0) {
    // What waits there may be what it was sent before its place went: it holds its whole share
    // until it reads it.
    c.held.push_back(Held{*first, share()});
    c.heldCost = share();
    c.firstWaiting = *first;
  }
}

ClientSenders::Client* ClientSenders::placeFor(const std::string& path, uint64_t owner,
                                               const sockaddr_un& to, socklen_t toLen) {
  auto it = clients_.find(path);
  if (it != clients_.end()) {
    if (owner == 0 || it->second.owner == owner) return &it->second;
    // Another socket than the one this client was made for: the datagram is for whichever of the
    // two is bound at the path now.
    if (socket_owner(path) != owner) {
      gone_.push_back({path, owner});
      return nullptr;
    }
    forgetGone(it);
  }
  makeRoom();
  Client c;
  c.to = to;
  c.toLen = toLen;
  // Without a socket of its own (out of descriptors) the client is sent to from the bound socket.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool fromBound = fd < 0;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), toLen) != 0) {
    const int err = errno;
    ::close(fd);
    // EPERM: the client's socket is connected to the bound path and takes datagrams from there
    // alone.
    if (err != EPERM) {
      if (client_gone(err)) gone_.push_back({path, owner});
      return nullptr;
    }
    fromBound = true;
  }
  // Asked after the connection: a socket bound at the path since the datagram's owner closed is
  // not the client.
  c.owner = socket_owner(path);
  if (c.owner == 0 || (owner != 0 && c.owner != owner)) {
    if (!fromBound) ::close(fd);
    gone_.push_back({path, owner});
    return nullptr;
  }
  if (fromBound) {
    shareBoundSocket(c, Clock::now());
  } else {
    c.fd = fd;
    c.sendBuffer = send_buffer_of(fd);
  }
  return &clients_.insert_or_assign(path, std::move(c)).first->second;
}

ClientSenders::Attempt ClientSenders::attempt(Client& c, const uint8_t* data, size_t len, Clock::time_point now) {
  if (c.fd >= 0) {
    if (::send(c.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      // What it reads from now on is told by the count falling below this.
      unread_sent(c.fd, &c.unread);
      // A queue that refused and now takes more was read from.
      if (c.queueFull) noteTook(c, now);
      c.queueFull = false;
      return Attempt::Sent;
    }
    const int err = errno;
    if (try_later(err)) {
      // The system refuses a send for want of room on this side only once what this socket holds
      // unread reaches its send buffer; short of that, the client's queue is full.
      int unread = 0;
      c.queueFull = err != ENOBUFS && unread_sent(c.fd, &unread) && unread < c.sendBuffer;
      return Attempt::Full;
    }
    if (client_gone(err)) return Attempt::Gone;
    if (err != EPERM) return Attempt::Refused;
    // The client's socket has since been connected to the bound path: it takes datagrams from
    // there alone.
    ::close(c.fd);
    c.unread = 0;
    c.queueFull = false;
    shareBoundSocket(c, now);
  }
  return attemptShared(c, data, len, now);
}

size_t ClientSenders::share() const { return room_ / std::max({kept_, sharedClients_, size_t{1}}); }

bool ClientSenders::hasRoomFor(const Client& c, size_t len) const {
  // What the next one will cost is known once it is sent; its length is the least it can: what a
  // client holds passes its share by one datagram at most.
  return c.held.empty() || (c.held.size() < c.mayHold && c.heldCost + len <= share());
}

ClientSenders::Attempt ClientSenders::attemptShared(Client& c, const uint8_t* data, size_t len,
                                                    Clock::time_point now) {
  if (!hasRoomFor(c, len)) {
    // What it read since the last look is room again.
    lookShared(c, now);
    if (!hasRoomFor(c, len)) return Attempt::Full;
  }
  int before = 0;
  const bool counted = unread_sent(boundFd_, &before);
  if (::sendto(boundFd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&c.to),
               c.toLen) >= 0) {
    // What the system charged for it; a client that read meanwhile makes it seem less, never more.
    int after = 0;
    size_t cost = len;
    if (counted && unread_sent(boundFd_, &after) && after - before > static_cast<int>(len)) {
      cost = static_cast<size_t>(after - before);
    }
    c.held.push_back(Held{static_cast<uint32_t>(len), cost});
    c.heldCost += cost;
    boundSent_ += cost;
    return Attempt::Sent;
  }
  const int err = errno;
  if (try_later(err)) return Attempt::Full;
  return client_gone(err) ? Attempt::Gone : Attempt::Refused;
}

ClientSenders::Clients::iterator ClientSenders::forgetGone(Clients::iterator it) {
  // What waited for it goes with it, as a reply to a client that is gone does.
  gone_.push_back({it->first, it->second.owner});
  return erase(it);
}

void ClientSenders::reportGone(std::vector<GoneClient> gone) {
  if (!onGone_) return;
  for (const GoneClient& client : gone) onGone_(client.path, client.owner);
}

void ClientSenders::noteTook(Client& c, Clock::time_point now) {
  c.tookAt = now;
  c.tookWhileWaiting = true;
  ++c.takes;
}

bool ClientSenders::look(Client& c, Clock::time_point now) {
  if (c.fd < 0) return lookShared(c, now);
  int unread = 0;
  if (!unread_sent(c.fd, &unread)) return false;
  // Holding none of what it was sent, it has read it all and waits for more, unless its queue
  // refused more: then what fills it came from elsewhere, and only its taking more tells.
  const bool took = unread < c.unread || (unread == 0 && !c.queueFull);
  c.unread = unread;
  if (took) noteTook(c, now);
  return took;
}

void ClientSenders::forgetHeld(Client& c, size_t count) {
  for (; count > 0 && !c.held.empty(); --count) {
    c.heldCost -= c.held.front().cost;
    c.held.pop_front();
  }
}

bool ClientSenders::lookShared(Client& c, Clock::time_point now) {
  c.lookedAt = now;
  const std::optional<uint32_t> first = c.socket ? waiting_.firstWaiting(*c.socket) : std::nullopt;
  bool took = false;
  if (first) {
    if (*first == 0) {
      // It has read all it held, or holds nothing and waits for more: it reads, and may hold more.
      if (!c.held.empty()) c.mayHold = std::min(c.mayHold * 2, kMostHeld);
      forgetHeld(c, c.held.size());
      took = true;
    } else {
      // Another datagram first than at the last look: the one before was taken. Of those it was
      // sent, those before the first of this length are read (none when it is none of them).
      took = c.firstWaiting != 0 && *first != c.firstWaiting;
      const auto waiting = std::find_if(c.held.begin(), c.held.end(), [&](const Held& h) { return h.length == *first; });
      if (waiting != c.held.end() && waiting != c.held.begin()) {
        forgetHeld(c, static_cast<size_t>(waiting - c.held.begin()));
        took = true;
      }
    }
    c.firstWaiting = *first;
  } else {
    // The system does not tell of its socket: what the bound socket holds unread fell by what
    // somebody read since the last look, which may have been this client.
    int unread = 0;
    if (!unread_sent(boundFd_, &unread)) return false;
    const int64_t read =
        int64_t{c.boundUnreadSeen} + static_cast<int64_t>(boundSent_ - c.boundSentSeen) - int64_t{unread};
    c.boundUnreadSeen = unread;
    c.boundSentSeen = boundSent_;
    if (unread == 0) {
      forgetHeld(c, c.held.size());
      took = true;
    } else if (read > 0) {
      size_t left = static_cast<size_t>(read);
      size_t count = 0;
      for (; count < c.held.size() && c.held[count].cost <= left; ++count) left -= c.held[count].cost;
      forgetHeld(c, count);
      took = true;
    }
  }
  if (took) noteTook(c, now);
  return took;
}

size_t ClientSenders::sameLengthAhead(const Client& c) {
  if (c.fd >= 0 || !c.socket || c.held.empty() || c.held.front().length != c.firstWaiting) return 1;
  size_t run = 1;
  while (run < c.held.size() && c.held[run].length == c.held.front().length) ++run;
  return run;
}

ClientSenders::Clock::time_point ClientSenders::notReadingFrom(const Client& c) const {
  return c.tookAt + notReadingAfter_ * static_cast<int>(sameLengthAhead(c));
}

bool ClientSenders::reads(Client& c, Clock::time_point now) {
  if (!c.waits()) return true;
  if (c.fd >= 0 || c.lookedAt != now) look(c, now);
  // Its queue is full of others' datagrams and holds none of ours: it reads, for all anyone can
  // tell.
  if (c.fd >= 0 && c.queueFull && c.unread == 0) return true;
  return now < notReadingFrom(c);
}

void ClientSenders::dropNotices(Client& c, size_t bytes) {
  size_t freed = 0;
  uint64_t notices = 0;
  for (; freed < bytes && !c.notices.empty(); ++notices) {
    freed += c.notices.front().size();
    c.notices.pop_front();
  }
  c.waitingBytes -= freed;
  noticesDropped_.fetch_add(notices, std::memory_order_relaxed);
}

ClientSenders::Result ClientSenders::queue(const std::string& path, Client& c, const uint8_t* data, uint32_t len,
                                           Kind kind, Clock::time_point now) {
  if (kind == Kind::Notice) {
    // Dropped as it is given: the caller counts it.
    if (c.waitingBytes + len > kQueueLimitBytes) return Result::Dropped;
  } else {
    // The notices that wait make room.
    if (c.waitingBytes + len > kQueueLimitBytes) dropNotices(c, c.waitingBytes + len - kQueueLimitBytes);
    const bool reading = reads(c, now);
    if (c.waitingBytes + len > (reading ? kReadingQueueLimitBytes : kQueueLimitBytes)) {
      countAnswersDropped(path, c, 1, len, reading);
      return Result::Dropped;
    }
  }
  if (!c.waits()) {
    // Waited on from now; how long it takes nothing is counted from now too, and what it takes
    // from what its socket holds unread now.
    look(c, now);
    c.tookAt = now;
    c.tookWhileWaiting = false;
    c.retry = kFirstRetry;
    c.retryAt = c.fd < 0 ? now + c.retry : Clock::time_point{};
    c.writable = false;
    wake();
  }
  // Past kQueueLimitBytes the thread looks out for the client not reading any more.
  if (c.waitingBytes <= kQueueLimitBytes && c.waitingBytes + len > kQueueLimitBytes) wake();
  (kind == Kind::Notice ? c.notices : c.answers).emplace_back(data, data + len);
  c.waitingBytes += len;
  return Result::Sent;
}

void ClientSenders::cutNotReading(const std::string& path, Client& c) {
  if (c.waitingBytes <= kQueueLimitBytes) return;
  dropNotices(c, c.waitingBytes - kQueueLimitBytes);
  // What came last goes: what it keeps is what it was sent first, in order.
  uint64_t answers = 0;
  size_t bytes = 0;
  while (c.waitingBytes > kQueueLimitBytes && !c.answers.empty()) {
    bytes += c.answers.back().size();
    c.waitingBytes -= c.answers.back().size();
    c.answers.pop_back();
    ++answers;
  }
  if (answers > 0) countAnswersDropped(path, c, answers, bytes, false);
}

void ClientSenders::countAnswersDropped(const std::string& path, Client& c, uint64_t answers, size_t bytes,
                                        bool reading) {
  // Each client that loses answers is named at least once, however many lines another's losses
  // took.
  const bool logged = osc_worth_logging(++answerDrops_) || !c.named;
  c.named = true;
  // A client that took nothing since its answers began to wait may be reading no more.
  countDropped(path, answers, bytes,
               c.tookWhileWaiting && reading ? "reads more slowly than its answers come" : "is not reading", logged);
}

ClientSenders::Result ClientSenders::send(const std::string& path, uint64_t owner, const sockaddr_un& to,
                                          socklen_t toLen, const uint8_t* data, uint32_t len, Kind kind) {
  Result result = Result::Sent;
  std::vector<GoneClient> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Client* c = placeFor(path, owner, to, toLen);
    if (c == nullptr) {
      result = Result::Failed;
    } else {
      c->lastUse = ++uses_;
      const Clock::time_point now = Clock::now();
      // An answer goes ahead of the notices that wait, a notice behind anything.
      Attempt a = Attempt::Full;
      if (kind == Kind::Answer ? c->answers.empty() : !c->waits()) a = attempt(*c, data, len, now);
      if (a == Attempt::Sent) {
        c->tookAt = now;
        result = Result::Sent;
      } else if (a == Attempt::Gone) {
        forgetGone(clients_.find(path));
        result = Result::Failed;
      } else if (a == Attempt::Refused) {
        result = Result::Failed;
      } else {
        result = queue(path, *c, data, len, kind, now);
      }
    }
    gone.swap(gone_);
  }
  reportGone(std::move(gone));
  return result;
}

ClientSenders::Attempt ClientSenders::offer(Client& c, Clock::time_point now, bool* sent) {
  Attempt a = Attempt::Sent;
  *sent = false;
  while (c.waits()) {
    std::deque<std::vector<uint8_t>>& queue = c.answers.empty() ? c.notices : c.answers;
    const std::vector<uint8_t>& head = queue.front();
    a = attempt(c, head.data(), head.size(), now);
    // A datagram the system refuses for good is not offered again.
    if (a != Attempt::Sent && a != Attempt::Refused) break;
    if (a == Attempt::Sent) {
      *sent = true;
      // Its own socket took it, having room once more; the bound socket's sends within a share
      // say nothing of what the client read.
      if (c.fd >= 0) noteTook(c, now);
    }
    c.waitingBytes -= head.size();
    queue.pop_front();
  }
  return a;
}

ClientSenders::Clock::time_point ClientSenders::serve(Clock::time_point now,
                                                      std::vector<std::pair<std::string, int>>* polled) {
  Clock::time_point next = Clock::time_point::max();
  polled->clear();
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = it->second;
    const bool timed = c.retryAt != Clock::time_point{};
    // A socket that took something has room again, though the system tells so only once what it
    // holds unread falls to a quarter of its send buffer.
    if (c.waits() && !timed && !c.writable) c.writable = look(c, now);
    if (c.waits() && (timed ? c.retryAt <= now : c.writable)) {
      const uint64_t takes = c.takes;
      bool sent = false;
      const Attempt a = offer(c, now, &sent);
      if (a == Attempt::Gone) {
        it = forgetGone(it);
        continue;
      }
      c.writable = false;
      if (a == Attempt::Full) {
        if (sent || c.takes != takes) {
          // It reads: sent to again as soon as it takes more (from the bound socket, soon).
          c.retry = kFirstRetry;
          c.retryAt = c.fd < 0 ? now + c.retry : Clock::time_point{};
        } else if (c.fd >= 0 && c.queueFull) {
          // Its queue is full: the system tells the moment the client reads.
          c.retry = kFirstRetry;
          c.retryAt = Clock::time_point{};
        } else {
          // Nothing taken although it was due: offered less and less often.
          c.retry = timed ? std::min(c.retry * 2, kLongestRetry) : kFirstRetry;
          c.retryAt = now + c.retry;
        }
      }
    }
    if (!c.waits()) {
      if (clients_.size() > kept_) {
        // A place kept past the usual number only while something waited for it.
        it = erase(it);
        continue;
      }
      c.retryAt = Clock::time_point{};
      ++it;
      continue;
    }
    if (!reads(c, now)) {
      cutNotReading(it->first, c);
    } else if (c.waitingBytes > kQueueLimitBytes) {
      next = std::min(next, notReadingFrom(c));
    }
    if (c.retryAt != Clock::time_point{}) {
      next = std::min(next, c.retryAt);
    } else {
      polled->emplace_back(it->first, c.fd);
    }
    ++it;
  }
  return next;
}

void ClientSenders::run() {
  osc_name_current_thread("al-osc-uds-send");
  std::vector<std::pair<std::string, int>> polled;
  std::vector<pollfd> fds;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point next = serve(now, &polled);
    if (!gone_.empty()) {
      std::vector<GoneClient> gone;
      gone.swap(gone_);
      lock.unlock();
      reportGone(std::move(gone));
      lock.lock();
      continue;
    }
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    for (const auto& [path, fd] : polled) fds.push_back(pollfd{fd, POLLOUT, 0});
    int timeoutMs = -1;
    if (next != Clock::time_point::max()) {
      // Rounded up, so that the thread wakes once the time has come, not just before.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeoutMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
    }
    lock.unlock();
    // A socket closed meanwhile by a send that found its client gone is only looked at again.
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    lock.lock();
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Its socket takes more, or has an error that the next send tells. A queue that was full
      // takes more only once the client has read from it.
      const auto it = clients_.find(polled[i - 1].first);
      if (it == clients_.end() || it->second.fd != fds[i].fd) continue;
      it->second.writable = true;
      if ((fds[i].revents & POLLOUT) != 0 && it->second.queueFull) {
        it->second.queueFull = false;
        noteTook(it->second, Clock::now());
      }
    }
  }
}

}  // namespace auralith_osc_net::uds
