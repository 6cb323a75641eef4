// How long the sends of one Unix datagram socket may wait for receivers whose queue is full.
//
// The system keeps only a few unread datagrams per receiving socket (net.unix.max_dgram_qlen, 10
// by default), so a client that falls a few replies behind for a moment is waited for rather than
// dropped. A client that never reads must not hold up the sending thread, which carries every
// reply and notification: one whose queue stayed full through the whole wait it was granted is
// remembered as stalled and not waited for again until a send to it gets through; at most
// kMaxStalled of them are remembered, the oldest forgotten first; and all waits together take at
// most kBudget within any span of kWindow, however many receivers stall and whenever they do.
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
  // Waits kept to reckon the last kWindow; beyond this many the two oldest are counted as one,
  // placed at the later one's end, which can only overstate what the window holds.
  static constexpr size_t kMaxWaitsKept = 64;

  // The time a send to `path`, whose queue is full, may wait now, taken from the budget: at most
  // kPerReceiver, and zero for a receiver remembered as stalled or when the waits of the last
  // kWindow have spent the budget. The grant counts as waited from `now` until it is settled.
  Micros reserve(const std::string& path, Clock::time_point now);

  // After a wait that was granted `granted` and took `spent`: what went unspent is given back. A
  // receiver still full when its wait ran out, whether after kPerReceiver or cut short by the
  // budget, is remembered as stalled.
  void settle(const std::string& path, Micros granted, Micros spent, bool stillFull);

  // A send to `path` got through: it reads again, and is waited for again when it falls behind.
  void delivered(const std::string& path);

  size_t stalledCount() const;

 private:
  struct Wait {
    Clock::time_point start;
    Micros length;      // granted until settled, then what it took (at most the grant)
    std::string path;   // whose wait it is, until settled
    bool settled;
  };

  // Waiting within [now - kWindow, now], with grants not yet settled counted whole.
  Micros usedSince(Clock::time_point now) const;

  mutable std::mutex mutex_;
  std::deque<std::string> stalled_;  // oldest first
  std::deque<Wait> waits_;           // oldest first; none ends before the last kWindow
};

}  // namespace auralith_osc_net::uds
