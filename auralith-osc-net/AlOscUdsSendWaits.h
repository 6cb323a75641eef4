// How long the sends of one Unix datagram socket may wait for receivers whose queue is full.
//
// The system keeps only a few unread datagrams per receiving socket (net.unix.max_dgram_qlen, 10
// by default), so a client that falls a few replies behind for a moment is waited for rather than
// dropped. A client that never reads must not hold up the sending thread, which carries every
// reply and notification: one whose queue stayed full through a whole wait is remembered as
// stalled and not waited for again until a send to it gets through; at most kMaxStalled of them
// are remembered, the oldest forgotten first; and all waits together take at most kBudget in any
// kWindow, however many receivers stall.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace auralith_osc_net::uds {

class SendWaits {
 public:
  using Clock = std::chrono::steady_clock;
  using Micros = std::chrono::microseconds;

  static constexpr Micros kPerReceiver{500000};
  static constexpr Micros kBudget{500000};
  static constexpr Micros kWindow{1000000};
  static constexpr size_t kMaxStalled = 64;

  // The time a send to `path`, whose queue is full, may wait now, taken from the budget: at most
  // kPerReceiver, and zero for a receiver remembered as stalled or when the window's budget is
  // spent.
  Micros reserve(const std::string& path, Clock::time_point now);

  // After a wait that was granted `granted` and took `spent`: the unspent time goes back to the
  // budget. A receiver still full after a whole kPerReceiver is remembered as stalled; one whose
  // wait the budget cut short is not, as it may only have been slow.
  void settle(const std::string& path, Micros granted, Micros spent, bool stillFull);

  // A send to `path` got through: it reads again, and is waited for again when it falls behind.
  void delivered(const std::string& path);

  size_t stalledCount() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> stalled_;  // oldest first
  Clock::time_point windowStart_{};
  Micros used_{0};  // waiting granted in the current window, less what went unspent
};

}  // namespace auralith_osc_net::uds
