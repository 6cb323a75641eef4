#include "auralith-osc-net/AlOscUdsSenders.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "auralith-osc-net/OscNetLog.h"

namespace auralith_osc_net::uds {

namespace {

// The client's queue (or what it left unread) is full, or the send was interrupted: later.
bool try_later(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR; }

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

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
                                 const char* why) {
  const uint64_t before = dropped_.fetch_add(datagrams, std::memory_order_relaxed);
  bool log = false;
  for (uint64_t nth = before + 1; nth <= before + datagrams && !log; ++nth) log = osc_worth_logging(nth);
  if (!log) return;
  osc_log("UDS dgram client %s %s: dropped %llu datagram(s) of %zu bytes (%llu dropped)",
          osc_printable(bytes_of(path), path.size()).c_str(), why,
          static_cast<unsigned long long>(datagrams), bytes,
          static_cast<unsigned long long>(before + datagrams));
}

ClientSenders::Client* ClientSenders::placeFor(const std::string& path, const sockaddr_un& to,
                                               socklen_t toLen) {
  auto it = clients_.find(path);
  if (it != clients_.end()) return &it->second;
  if (clients_.size() >= kMaxClients) {
    auto oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    if (!oldest->second.waiting.empty()) {
      countDropped(oldest->first, oldest->second.waiting.size(), oldest->second.waitingBytes,
                   "lost its place to a newer client");
    }
    if (oldest->second.fd >= 0) ::close(oldest->second.fd);
    clients_.erase(oldest);
  }
  Client& c = clients_[path];
  c.to = to;
  c.toLen = toLen;
  // Without a socket of its own (out of descriptors) the client is sent to from the bound socket.
  c.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return &c;
}

ClientSenders::Attempt ClientSenders::attempt(Client& c, const uint8_t* data, size_t len) {
  const auto* to = reinterpret_cast<const sockaddr*>(&c.to);
  if (c.fd >= 0) {
    if (::sendto(c.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, to, c.toLen) >= 0) return Attempt::Sent;
    const int err = errno;
    if (try_later(err)) return Attempt::Full;
    if (err != EPERM) return Attempt::Gone;
    // The client's socket is connected to the bound path: it takes datagrams from there alone.
    ::close(c.fd);
    c.fd = -1;
  }
  if (::sendto(boundFd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, to, c.toLen) >= 0) return Attempt::Sent;
  return try_later(errno) ? Attempt::Full : Attempt::Gone;
}

void ClientSenders::forget(const std::string& path) {
  auto it = clients_.find(path);
  if (it == clients_.end()) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  clients_.erase(it);
}

ClientSenders::Result ClientSenders::send(const std::string& path, const sockaddr_un& to,
                                          socklen_t toLen, const uint8_t* data, uint32_t len) {
  bool woke = false;
  Result result = Result::Sent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Client& c = *placeFor(path, to, toLen);
    c.lastUse = ++uses_;
    if (c.waiting.empty()) {
      switch (attempt(c, data, len)) {
        case Attempt::Sent: return Result::Sent;
        case Attempt::Gone: forget(path); return Result::Failed;
        case Attempt::Full: break;
      }
    }
    if (c.waitingBytes + len > kQueueLimitBytes) {
      countDropped(path, 1, len, "is not reading");
      result = Result::Dropped;
    } else {
      if (c.waiting.empty()) {
        c.retry = kFirstRetry;
        c.retryAt = Clock::now() + c.retry;
        woke = true;
      }
      c.waiting.emplace_back(data, data + len);
      c.waitingBytes += len;
    }
  }
  if (woke) wake_.notify_one();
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
        if (a != Attempt::Sent) break;
        c.waitingBytes -= head.size();
        c.waiting.pop_front();
        progressed = true;
      }
      if (a == Attempt::Gone) {
        // The client went away; what waited for it goes with it, as a reply to a client that is
        // gone does.
        if (c.fd >= 0) ::close(c.fd);
        it = clients_.erase(it);
        continue;
      }
      if (a == Attempt::Full) {
        // A client that reads, however slowly, is offered more soon; one that took nothing
        // is offered its replies less and less often.
        c.retry = progressed ? kFirstRetry : std::min(c.retry * 2, kLongestRetry);
        c.retryAt = now + c.retry;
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
    if (offerWaiting(Clock::now(), &next)) {
      wake_.wait_until(lock, next);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace auralith_osc_net::uds
