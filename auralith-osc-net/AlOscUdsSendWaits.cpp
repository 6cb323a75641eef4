#include "auralith-osc-net/AlOscUdsSendWaits.h"

#include <algorithm>

namespace auralith_osc_net::uds {

namespace {

bool isStalled(const std::deque<std::string>& stalled, const std::string& path) {
  return std::find(stalled.begin(), stalled.end(), path) != stalled.end();
}

}  // namespace

SendWaits::Micros SendWaits::usedSince(Clock::time_point now) const {
  const Clock::time_point from = now - kWindow;
  Micros used{0};
  for (const Wait& w : waits_) {
    const Clock::time_point end = w.start + w.length;
    if (end > from) used += std::chrono::duration_cast<Micros>(end - std::max(w.start, from));
  }
  return used;
}

SendWaits::Micros SendWaits::reserve(const std::string& path, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isStalled(stalled_, path)) return Micros{0};
  while (!waits_.empty() && waits_.front().start + waits_.front().length <= now - kWindow) {
    waits_.pop_front();
  }
  // A new wait lies after every earlier one (the sends wait one at a time), so any span of
  // kWindow that holds part of it holds no more of the others than the last kWindow does.
  const Micros granted = std::min(kPerReceiver, kBudget - usedSince(now));
  if (granted <= Micros{0}) return Micros{0};
  waits_.push_back({now, granted, path, false});
  if (waits_.size() > kMaxWaitsKept && waits_[0].settled && waits_[1].settled) {
    const Micros both = waits_[0].length + waits_[1].length;
    waits_[1].start = waits_[1].start + waits_[1].length - both;
    waits_[1].length = both;
    waits_.pop_front();
  }
  return granted;
}

void SendWaits::settle(const std::string& path, Micros granted, Micros spent, bool stillFull) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A wait that overran its grant (the thread was scheduled late) is charged as granted: the
  // budget bounds what is asked of the system, and charging the overrun would only shift it onto
  // the next receiver.
  for (auto w = waits_.rbegin(); w != waits_.rend(); ++w) {
    if (w->settled || w->path != path) continue;
    w->length = std::clamp(spent, Micros{0}, granted);
    w->settled = true;
    w->path.clear();
    break;
  }
  // A receiver that did not read through all the time it was given is taken for stalled, also
  // when the budget cut its wait short: waiting for it again would spend the budget on it again.
  if (!stillFull || isStalled(stalled_, path)) return;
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
