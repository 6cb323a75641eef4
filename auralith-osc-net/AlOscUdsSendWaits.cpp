#include "auralith-osc-net/AlOscUdsSendWaits.h"

#include <algorithm>

namespace auralith_osc_net::uds {

SendWaits::Micros SendWaits::reserve(const std::string& path, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(stalled_.begin(), stalled_.end(), path) != stalled_.end()) return Micros{0};
  if (now - windowStart_ >= kWindow) {
    windowStart_ = now;
    used_ = Micros{0};
  }
  const Micros granted = std::min(kPerReceiver, kBudget - used_);
  if (granted <= Micros{0}) return Micros{0};
  used_ += granted;
  return granted;
}

void SendWaits::settle(const std::string& path, Micros granted, Micros spent, bool stillFull) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A wait that overran its grant (the thread was scheduled late) is charged as granted: the
  // budget bounds what is asked of the system, and a negative refund would only shift the
  // overrun onto the next receiver.
  used_ = std::max(Micros{0}, used_ - std::max(Micros{0}, granted - spent));
  if (!stillFull || granted < kPerReceiver) return;
  if (std::find(stalled_.begin(), stalled_.end(), path) != stalled_.end()) return;
  if (stalled_.size() >= kMaxStalled) stalled_.pop_front();
  stalled_.push_back(path);
}

void SendWaits::delivered(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stalled_.empty()) return;
  const auto it = std::find(stalled_.begin(), stalled_.end(), path);
  if (it != stalled_.end()) stalled_.erase(it);
}

size_t SendWaits::stalledCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stalled_.size();
}

}  // namespace auralith_osc_net::uds
