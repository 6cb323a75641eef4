#include "auralith-osc-net/AlOscUdsSenders.h"

#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>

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

}  // namespace

ClientSenders::~ClientSenders() {
  stop();
  for (auto& [path, client] : clients_) {
    if (client.fd >= 0) ::close(client.fd);
  }
}

bool ClientSenders::start() {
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
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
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
    if (it->second.waiting.empty() && (oldest == clients_.end() || it->second.lastUse < oldest->second.lastUse)) {
      oldest = it;
    }
  }
  if (oldest == clients_.end()) {
    if (clients_.size() < most_) return;
    oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    countDropped(oldest->first, oldest->second.waiting.size(), oldest->second.waitingBytes,
                 "lost its place to a newer client", osc_worth_logging(++evictions_));
  }
  if (oldest->second.fd >= 0) ::close(oldest->second.fd);
  clients_.erase(oldest);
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
  c.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c.fd >= 0 && ::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), toLen) != 0) {
    const int err = errno;
    ::close(c.fd);
    c.fd = -1;
    // EPERM: the client's socket is connected to the bound path and takes datagrams from there
    // alone.
    if (err != EPERM) {
      if (client_gone(err)) gone_.push_back({path, owner});
      return nullptr;
    }
  }
  // Asked after the connection: a socket bound at the path since the datagram's owner closed is
  // not the client.
  c.owner = socket_owner(path);
  if (c.owner == 0 || (owner != 0 && c.owner != owner)) {
    if (c.fd >= 0) ::close(c.fd);
    gone_.push_back({path, owner});
    return nullptr;
  }
  return &clients_.insert_or_assign(path, std::move(c)).first->second;
}

ClientSenders::Attempt ClientSenders::attempt(Client& c, const uint8_t* data, size_t len) {
  if (c.fd >= 0) {
    if (::send(c.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return Attempt::Sent;
    const int err = errno;
    if (try_later(err)) return Attempt::Full;
    if (client_gone(err)) return Attempt::Gone;
    if (err != EPERM) return Attempt::Refused;
    // The client's socket has since been connected to the bound path: it takes datagrams from
    // there alone.
    ::close(c.fd);
    c.fd = -1;
  }
  return attemptShared(c, data, len);
}

ClientSenders::Attempt ClientSenders::attemptShared(Client& c, const uint8_t* data, size_t len) {
  int unread = 0;
  if (unread_sent(boundFd_, &unread) && unread == 0) {
    for (auto& [path, client] : clients_) client.sharedBytes = 0;
  }
  if (::sendto(boundFd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&c.to),
               c.toLen) >= 0) {
    c.sharedBytes += len;
    return Attempt::Sent;
  }
  const int err = errno;
  if (try_later(err)) return Attempt::Full;
  return client_gone(err) ? Attempt::Gone : Attempt::Refused;
}

const std::string* ClientSenders::holderOfSharedBuffer(const std::string& dropping) const {
  // The system counts what the bound socket holds unread with its bookkeeping, so more than the
  // bytes sent: a client sent more than that since the buffer was empty has read some, and is
  // not the one that holds it up.
  int unread = 0;
  if (!unread_sent(boundFd_, &unread)) return nullptr;
  const std::string* holder = nullptr;
  uint64_t most = 0;
  for (const auto& [path, client] : clients_) {
    if (client.fd < 0 && client.sharedBytes > most && client.sharedBytes <= static_cast<uint64_t>(unread)) {
      most = client.sharedBytes;
      holder = &path;
    }
  }
  return holder != nullptr && *holder != dropping ? holder : nullptr;
}

ClientSenders::Clients::iterator ClientSenders::forgetGone(Clients::iterator it) {
  // What waited for it goes with it, as a reply to a client that is gone does.
  if (it->second.fd >= 0) ::close(it->second.fd);
  gone_.push_back({it->first, it->second.owner});
  return clients_.erase(it);
}

void ClientSenders::reportGone(std::vector<GoneClient> gone) {
  if (!onGone_) return;
  for (const GoneClient& client : gone) onGone_(client.path, client.owner);
}

ClientSenders::Result ClientSenders::send(const std::string& path, uint64_t owner, const sockaddr_un& to,
                                          socklen_t toLen, const uint8_t* data, uint32_t len) {
  bool woke = false;
  Result result = Result::Sent;
  std::vector<GoneClient> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Client* c = placeFor(path, owner, to, toLen);
    if (c == nullptr) {
      result = Result::Failed;
    } else {
      c->lastUse = ++uses_;
      Attempt a = Attempt::Full;
      if (c->waiting.empty()) a = attempt(*c, data, len);
      if (a == Attempt::Sent) {
        result = Result::Sent;
      } else if (a == Attempt::Gone) {
        forgetGone(clients_.find(path));
        result = Result::Failed;
      } else if (a == Attempt::Refused) {
        result = Result::Failed;
      } else if (c->waitingBytes + len > kQueueLimitBytes) {
        const bool logged = osc_worth_logging(dropped_.load(std::memory_order_relaxed) + 1);
        const std::string* holder = c->fd < 0 ? holderOfSharedBuffer(path) : nullptr;
        if (holder == nullptr) {
          countDropped(path, 1, len, "is not reading", logged);
        } else {
          // The client whose reply is lost reads; the one that does not holds the socket they share.
          const std::string why = "is not reading and holds up the clients connected to the server's path: for " +
                                  osc_printable(bytes_of(path), path.size());
          countDropped(*holder, 1, len, why.c_str(), logged);
        }
        result = Result::Dropped;
      } else {
        if (c->waiting.empty()) {
          c->retry = kFirstRetry;
          c->retryAt = Clock::now() + c->retry;
          woke = true;
        }
        c->waiting.emplace_back(data, data + len);
        c->waitingBytes += len;
      }
    }
    gone.swap(gone_);
  }
  if (woke) wake_.notify_one();
  reportGone(std::move(gone));
  return result;
}

bool ClientSenders::offerWaiting(Clock::time_point now, Clock::time_point* next) {
  bool any = false;
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = it->second;
    if (!c.waiting.empty() && c.retryAt <= now) {
      Attempt a = Attempt::Sent;
      bool progressed = false;
      while (!c.waiting.empty()) {
        const std::vector<uint8_t>& head = c.waiting.front();
        a = attempt(c, head.data(), head.size());
        // A datagram the system refuses for good is not offered again.
        if (a != Attempt::Sent && a != Attempt::Refused) break;
        c.waitingBytes -= head.size();
        c.waiting.pop_front();
        progressed = true;
      }
      if (a == Attempt::Gone) {
        it = forgetGone(it);
        continue;
      }
      if (a == Attempt::Full) {
        // A client that reads, however slowly, is offered more soon; one that took nothing
        // is offered its replies less and less often.
        c.retry = progressed ? kFirstRetry : std::min(c.retry * 2, kLongestRetry);
        c.retryAt = now + c.retry;
      }
      if (c.waiting.empty() && clients_.size() > kept_) {
        // A place kept past the usual number only while something waited for it.
        if (c.fd >= 0) ::close(c.fd);
        it = clients_.erase(it);
        continue;
      }
    }
    if (!c.waiting.empty()) {
      if (!any || c.retryAt < *next) *next = c.retryAt;
      any = true;
    }
    ++it;
  }
  return any;
}

void ClientSenders::run() {
  osc_name_current_thread("al-osc-uds-send");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Clock::time_point next;
    const bool waiting = offerWaiting(Clock::now(), &next);
    if (!gone_.empty()) {
      std::vector<GoneClient> gone;
      gone.swap(gone_);
      lock.unlock();
      reportGone(std::move(gone));
      lock.lock();
      continue;
    }
    if (waiting) {
      wake_.wait_until(lock, next);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace auralith_osc_net::uds
