#include "auralith-midi/JackClients.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "auralith-midi/JackMidiBackend.h"

namespace auralith_midi::device::jack_clients {

using Clock = std::chrono::steady_clock;

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Hold*> holds;
  bool anyLoss = false;
  Clock::time_point lossAt{};  // when the last loss was first reported

  // Caller holds `mutex`.
  bool othersLetGo(const Hold* except) const {
    return std::none_of(holds.begin(), holds.end(),
                        [&](const Hold* h) { return h != except && h->lost_ && !h->released_; });
  }
  Clock::time_point noticesDelivered() const { return anyLoss ? lossAt + kLastNoticesDelivered : Clock::time_point{}; }
};

namespace {

Registry& registry() {
  static Registry r;
  return r;
}

jack_client_t* openNow(const std::string& name) {
  silenceJackDiagnostics();
  jack_status_t status{};
  return jack_client_open(name.c_str(), JackNoStartServer, &status);
}

}  // namespace

Hold::Hold() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.holds.push_back(this);
}

Hold::~Hold() {
  release();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.holds, this);
}

void Hold::serverGone() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (lost_) return;  // this loss was already told
    for (Hold* h : r.holds) h->lost_ = true;
    r.anyLoss = true;
    r.lossAt = Clock::now();
  }
  r.changed.notify_all();
}

bool Hold::lost() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return lost_;
}

void Hold::close(jack_client_t* client) {
  Clock::time_point until{};
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (lost_) until = r.noticesDelivered();
  }
  std::this_thread::sleep_until(until);
  // On a gone server both fail harmlessly, as long as no other opening has freed the client:
  // none can while this hold is lost and not released.
  jack_deactivate(client);
  jack_client_close(client);
  release();
}

void Hold::release() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (released_) return;
    released_ = true;
  }
  r.changed.notify_all();
}

bool mayOpen() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.othersLetGo(nullptr) && Clock::now() >= r.noticesDelivered();
}

jack_client_t* open(const std::string& name) {
  if (!mayOpen()) return nullptr;
  return openNow(name);
}

bool sweep(const Hold& caller, std::chrono::milliseconds timeout) {
  Registry& r = registry();
  const Clock::time_point deadline = Clock::now() + timeout;
  bool settled = false;
  {
    std::unique_lock lock(r.mutex);
    for (;;) {
      const Clock::time_point delivered = r.noticesDelivered();
      const Clock::time_point now = Clock::now();
      settled = r.othersLetGo(&caller) && now >= delivered;
      if (settled || now >= deadline) break;
      // Woken when a hold lets go; the notices' time passes without a wake-up.
      r.changed.wait_until(lock, delivered > now ? std::min(delivered, deadline) : deadline);
    }
  }
  if (jack_client_t* client = openNow("auralith-sweep")) jack_client_close(client);
  return settled;
}

}  // namespace auralith_midi::device::jack_clients
