/*
 * Simulates a MIDI system in memory, with one mutex over the endpoints, open connections, watches,
 * captured sends and counters. Clients, watches and connections are handles that share ownership
 * of the backend, so it outlives them, and their destructors undo their counts. Endpoint changes
 * go through one notification path that bumps a counter, wakes waiting watches and runs their
 * callbacks. Injected packets go on the caller's thread straight to the matching input callbacks,
 * while sends land in a list to read back. A shared_ptr must own the backend before it makes a
 * client or watch.
 */
#include "auralith-midi/FakeMidiBackend.h"

#include <algorithm>

namespace auralith_midi::device {

class FakeInput : public InputConnection {
 public:
  FakeInput(std::shared_ptr<FakeMidiBackend> backend, int id) : backend_(std::move(backend)), id_(id) {}
  ~FakeInput() override {
    // Waits for a delivery in progress, so that no packet arrives after the port is gone.
    std::lock_guard delivery(backend_->deliveryMutex_);
    // Taken after the delivery mutex, the same order as in inject(); the reverse order could
    // deadlock with a delivery.
    std::unique_lock lock(backend_->mutex_);
    backend_->waitWhileStalled(lock);
    std::erase_if(backend_->inputs_, [&](const auto& r) { return r.id == id_; });
    --backend_->counts_.inputPortsOpen;
  }

 private:
  std::shared_ptr<FakeMidiBackend> backend_;
  int id_;
};

class FakeOutput : public OutputConnection {
 public:
  FakeOutput(std::shared_ptr<FakeMidiBackend> backend, std::string key)
      : backend_(std::move(backend)), key_(std::move(key)) {}
  ~FakeOutput() override {
    std::unique_lock lock(backend_->mutex_);
    backend_->waitWhileStalled(lock);
    --backend_->counts_.outputPortsOpen;
  }
  void send(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(backend_->mutex_);
    const auto it = std::find_if(backend_->endpoints_.begin(), backend_->endpoints_.end(),
                                 [&](const auto& e) { return e.endpoint.key == key_; });
    // Sending returns nothing, so the caller is not told and nothing is captured.
    if (it == backend_->endpoints_.end()) return;  // the destination has gone
    backend_->sent_.push_back({it->endpoint.displayName, {bytes.begin(), bytes.end()}, hostNanosNow()});
  }

 private:
  std::shared_ptr<FakeMidiBackend> backend_;
  std::string key_;
};

class FakeClient : public Client {
 public:
  explicit FakeClient(std::shared_ptr<FakeMidiBackend> backend) : backend_(std::move(backend)) {
    // Liveness is a comparison with the drop count at creation: a client made at 0 is dead once a
    // drop makes it 1, while one made after that stores 1 and is alive.
    madeAfter_ = backend_->drops_;  // the caller holds the backend's mutex
  }
  ~FakeClient() override {
    std::lock_guard lock(backend_->mutex_);
    --backend_->counts_.clientsAlive;
  }
  bool alive() const override {
    std::lock_guard lock(backend_->mutex_);
    return backend_->drops_ == madeAfter_;
  }
  std::optional<std::vector<Endpoint>> sources() override { return backend_->list(true); }
  std::optional<std::vector<Endpoint>> destinations() override { return backend_->list(false); }
  std::unique_ptr<InputConnection> connectSource(const Endpoint& source, const std::string& portName,
                                                 PacketFn onPacket) override {
    std::unique_lock lock(backend_->mutex_);
    backend_->waitWhileStalled(lock);
    // Tested after the stall, because the wait lets go of the mutex and a test may change the
    // flags or endpoints meanwhile.
    if (backend_->refusePorts_) return nullptr;
    const bool exists = std::any_of(backend_->endpoints_.begin(), backend_->endpoints_.end(),
                                    [&](const auto& e) { return e.endpoint.key == source.key; });
    if (!exists) return nullptr;
    // Watches draw from the same counter, so an id is unique across both kinds of record.
    const int id = backend_->nextId_++;
    backend_->inputs_.push_back({id, source.key, std::move(onPacket)});
    backend_->published_.push_back(portName);
    ++backend_->counts_.inputPortsOpen;
    return std::make_unique<FakeInput>(backend_, id);
  }
  std::unique_ptr<OutputConnection> openDestination(const Endpoint& destination,
                                                    const std::string& portName) override {
    std::unique_lock lock(backend_->mutex_);
    backend_->waitWhileStalled(lock);
    if (backend_->refusePorts_) return nullptr;
    // Unlike connectSource(), the destination is not looked up here: opening one that has been
    // removed succeeds, and its sends are dropped.
    backend_->published_.push_back(portName);
    ++backend_->counts_.outputPortsOpen;
    return std::make_unique<FakeOutput>(backend_, destination.key);
  }

 private:
  std::shared_ptr<FakeMidiBackend> backend_;
  int madeAfter_ = 0;
};

class FakeWatch : public Watch {
 public:
  FakeWatch(std::shared_ptr<FakeMidiBackend> backend, int id) : backend_(std::move(backend)), id_(id) {
    // Starts from the current count, so runFor() reports only what comes after the watch was made.
    // No lock is taken here because createWatch() already holds the mutex.
    seen_ = backend_->notifications_;
    madeAfter_ = backend_->drops_;
  }
  bool alive() const override {
    std::lock_guard lock(backend_->mutex_);
    return backend_->drops_ == madeAfter_;
  }
  ~FakeWatch() override {
    std::lock_guard lock(backend_->mutex_);
    std::erase_if(backend_->watches_, [&](const auto& r) { return r.id == id_; });
    --backend_->counts_.watchesAlive;
  }
  bool runFor(std::chrono::milliseconds slice) override {
    std::unique_lock lock(backend_->mutex_);
    // The condition variable also signals held calls, so the counter decides whether this wake-up
    // was a notification. One that came between two calls is seen at once, without waiting.
    backend_->notified_.wait_for(lock, slice, [&] { return backend_->notifications_ != seen_; });
    const bool handled = backend_->notifications_ != seen_;
    // Several notifications collapse into one result: from 2 to 5 gives a single true, and the
    // next call waits again.
    seen_ = backend_->notifications_;
    return handled;
  }

 private:
  std::shared_ptr<FakeMidiBackend> backend_;
  int id_;
  uint64_t seen_ = 0;
  int madeAfter_ = 0;
};

std::string FakeMidiBackend::addSource(const std::string& displayName) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    // Sources and destinations share the counter, so a first source is src-1 and a destination
    // added next is dst-2. Keys are not reused, and equal display names still get distinct keys.
    key = "src-" + std::to_string(nextKey_++);
    endpoints_.push_back({{key, displayName}, true});
  }
  fireNotifications();
  return key;
}

std::string FakeMidiBackend::addDestination(const std::string& displayName) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    key = "dst-" + std::to_string(nextKey_++);
    endpoints_.push_back({{key, displayName}, false});
  }
  fireNotifications();
  return key;
}

void FakeMidiBackend::removeEndpoint(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // Input connections on this key stay registered until their handles are destroyed. An unknown
    // key removes nothing but still notifies.
    std::erase_if(endpoints_, [&](const auto& e) { return e.endpoint.key == key; });
  }
  fireNotifications();
}

void FakeMidiBackend::notify() { fireNotifications(); }

void FakeMidiBackend::dropEveryClient() {
  {
    std::lock_guard lock(mutex_);
    // Raised before the notification, so a watch woken by it already finds itself no longer alive.
    ++drops_;
  }
  fireNotifications();
}

void FakeMidiBackend::fireNotifications() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    ++notifications_;
    // Copied so that the callbacks run without the mutex, which is not recursive: a callback that
    // lists endpoints would otherwise block on its own thread.
    for (const auto& w : watches_) callbacks.push_back(w.onNotification);
  }
  notified_.notify_all();
  for (auto& cb : callbacks) cb();
}

void FakeMidiBackend::inject(const std::string& sourceKey, std::vector<uint8_t> packet,
                             uint64_t hostNanos) {
  // Held until the last callback returns, so a callback must not destroy an input connection or
  // inject another packet on this thread: both take this mutex.
  std::lock_guard delivery(deliveryMutex_);
  std::vector<PacketFn> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : inputs_) {
      if (r.sourceKey == sourceKey) targets.push_back(r.onPacket);
    }
  }
  for (auto& fn : targets) fn(packet, hostNanos);
}

std::vector<FakeMidiBackend::Sent> FakeMidiBackend::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FakeMidiBackend::clearSent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

FakeMidiBackend::Counts FakeMidiBackend::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void FakeMidiBackend::refuseClients(bool refuse) {
  std::lock_guard lock(mutex_);
  refuseClients_ = refuse;
}

void FakeMidiBackend::refuseWatches(bool refuse) {
  std::lock_guard lock(mutex_);
  refuseWatches_ = refuse;
}

void FakeMidiBackend::refusePorts(bool refuse) {
  std::lock_guard lock(mutex_);
  refusePorts_ = refuse;
}

void FakeMidiBackend::failListing(bool fail) {
  std::lock_guard lock(mutex_);
  failListing_ = fail;
}

void FakeMidiBackend::stall(bool on) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = on;
  }
  // Wakes all held calls, as several threads may be waiting.
  unstalled_.notify_all();
}

bool FakeMidiBackend::waitUntilCallHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Shares its condition variable with the watches; the predicate ignores their notifications.
  return notified_.wait_for(lock, timeout, [&] { return counts_.callsWaiting > 0; });
}

void FakeMidiBackend::waitWhileStalled(std::unique_lock<std::mutex>& lock) {
  if (!stalled_) return;
  ++counts_.callsWaiting;
  notified_.notify_all();  // a test waiting for the call to be held hears of it
  // Lets go of the mutex while waiting, which is what allows stall(false), sends and notifications
  // to go on.
  unstalled_.wait(lock, [&] { return !stalled_; });
  --counts_.callsWaiting;
}

std::vector<std::string> FakeMidiBackend::publishedNames() const {
  std::lock_guard lock(mutex_);
  return published_;
}

std::optional<std::vector<Endpoint>> FakeMidiBackend::list(bool sources) {
  std::unique_lock lock(mutex_);
  waitWhileStalled(lock);
  // Counted before the failure test, so failed listings count too, but a stalled one only once it
  // is let through.
  ++counts_.listings;
  // No value means the system could not be asked; an empty list means it has no such endpoints.
  if (failListing_) return std::nullopt;
  std::vector<Endpoint> out;
  for (const auto& e : endpoints_) {
    if (e.source == sources) out.push_back(e.endpoint);
  }
  return out;
}

std::unique_ptr<Client> FakeMidiBackend::createClient(const std::string& name) {
  std::unique_lock lock(mutex_);
  waitWhileStalled(lock);
  if (refuseClients_) return nullptr;
  published_.push_back(name);
  ++counts_.clientsCreated;
  ++counts_.clientsAlive;
  return std::make_unique<FakeClient>(shared_from_this());
}

std::unique_ptr<Watch> FakeMidiBackend::createWatch(const std::string& name,
                                                    std::function<void()> onNotification) {
  // Making a watch does not wait for a stall, unlike making a client.
  std::lock_guard lock(mutex_);
  if (refuseWatches_) return nullptr;
  published_.push_back(name);
  ++counts_.watchesCreated;
  ++counts_.watchesAlive;
  const int id = nextId_++;
  watches_.push_back({id, std::move(onNotification)});
  return std::make_unique<FakeWatch>(shared_from_this(), id);
}

}  // namespace auralith_midi::device
