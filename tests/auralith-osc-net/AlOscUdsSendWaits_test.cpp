// The waiting rules of the Unix datagram socket's sends, on a clock the test moves itself.
#include "auralith-osc-net/AlOscUdsSendWaits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using auralith_osc_net::uds::SendWaits;
using Micros = SendWaits::Micros;
using namespace std::chrono_literals;

std::string receiver(int i) { return "/tmp/client-" + std::to_string(i); }

// A receiver that never reads: granted a wait, it stays full through all of it.
void waitInVain(SendWaits& waits, const std::string& path, SendWaits::Clock::time_point now) {
  const Micros granted = waits.reserve(path, now);
  waits.settle(path, granted, granted, granted > Micros{0});
}

TEST(UdsSendWaits, AReceiverThatStaysFullIsNotWaitedForAgainUntilItReads) {
  SendWaits waits;
  const auto t0 = SendWaits::Clock::now();
  waitInVain(waits, receiver(0), t0);
  EXPECT_EQ(waits.stalledCount(), 1u);
  EXPECT_EQ(waits.reserve(receiver(0), t0 + 10s), Micros{0}) << "remembered, even in a later window";

  waits.delivered(receiver(0));
  EXPECT_EQ(waits.stalledCount(), 0u);
  EXPECT_EQ(waits.reserve(receiver(0), t0 + 20s), SendWaits::kPerReceiver);
}

TEST(UdsSendWaits, AllWaitsOfAWindowShareOneBudget) {
  SendWaits waits;
  const auto t0 = SendWaits::Clock::now();
  // A client a few replies behind reads after a moment: what it did not use goes back.
  const Micros first = waits.reserve(receiver(0), t0);
  EXPECT_EQ(first, SendWaits::kPerReceiver);
  waits.settle(receiver(0), first, 100ms, false);
  const Micros second = waits.reserve(receiver(1), t0 + 100ms);
  EXPECT_EQ(second, SendWaits::kBudget - 100ms);

  // That one never reads: it was cut short by the budget, so it is not taken for stalled, and no
  // one else is waited for until the window ends.
  waits.settle(receiver(1), second, second, true);
  EXPECT_EQ(waits.stalledCount(), 0u);
  for (int i = 2; i < 50; ++i) EXPECT_EQ(waits.reserve(receiver(i), t0 + 600ms), Micros{0}) << i;
  EXPECT_EQ(waits.reserve(receiver(1), t0 + SendWaits::kWindow), SendWaits::kPerReceiver);

  // A wait that overran its grant costs its grant, not more.
  const Micros late = waits.reserve(receiver(2), t0 + 3 * SendWaits::kWindow);
  waits.settle(receiver(2), late, late + 40ms, false);
  EXPECT_EQ(waits.reserve(receiver(3), t0 + 3 * SendWaits::kWindow), Micros{0});
}

TEST(UdsSendWaits, TheOldestStalledReceiversAreForgottenFirst) {
  SendWaits waits;
  const auto t0 = SendWaits::Clock::now();
  const int many = static_cast<int>(SendWaits::kMaxStalled) + 36;
  for (int i = 0; i < many; ++i) waitInVain(waits, receiver(i), t0 + i * SendWaits::kWindow);
  EXPECT_EQ(waits.stalledCount(), SendWaits::kMaxStalled);

  const auto later = t0 + many * SendWaits::kWindow;
  EXPECT_EQ(waits.reserve(receiver(many - 1), later), Micros{0}) << "the newest is remembered";
  EXPECT_EQ(waits.reserve(receiver(0), later), SendWaits::kPerReceiver) << "the oldest is not";
}

}  // namespace
