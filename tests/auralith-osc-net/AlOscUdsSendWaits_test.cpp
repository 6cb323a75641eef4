// The waiting rules of the Unix datagram socket's sends, on a clock the test moves itself.
#include "auralith-osc-net/AlOscUdsSendWaits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

TEST(UdsSendWaits, AllWaitsOfTheLastWindowShareOneBudget) {
  SendWaits waits;
  const auto t0 = SendWaits::Clock::now();
  // A client a few replies behind reads after a moment: what it did not use goes back.
  const Micros first = waits.reserve(receiver(0), t0);
  EXPECT_EQ(first, SendWaits::kPerReceiver);
  waits.settle(receiver(0), first, 100ms, false);
  const Micros second = waits.reserve(receiver(1), t0 + 100ms);
  EXPECT_EQ(second, SendWaits::kBudget - 100ms);

  // That one never reads: the budget cut its wait short, and it is remembered as stalled all the
  // same, so that it does not cost the budget again. No one else is waited for until the waits
  // of the last second are less than the budget.
  waits.settle(receiver(1), second, second, true);
  EXPECT_EQ(waits.stalledCount(), 1u);
  for (int i = 2; i < 50; ++i) EXPECT_EQ(waits.reserve(receiver(i), t0 + 600ms), Micros{0}) << i;
  EXPECT_EQ(waits.reserve(receiver(2), t0 + SendWaits::kWindow), Micros{0})
      << "the second before still holds 500 ms of waiting";
  EXPECT_EQ(waits.reserve(receiver(1), t0 + 10 * SendWaits::kWindow), Micros{0})
      << "the stalled one is not waited for, however much later";
  const Micros freed = waits.reserve(receiver(2), t0 + SendWaits::kWindow + 100ms);
  EXPECT_EQ(freed, 100ms) << "the first wait has left the last second";
  waits.settle(receiver(2), freed, 0ms, false);

  // A wait that overran its grant costs its grant, not more.
  const auto later = t0 + 3 * SendWaits::kWindow;
  const Micros late = waits.reserve(receiver(3), later);
  EXPECT_EQ(late, SendWaits::kPerReceiver);
  waits.settle(receiver(3), late, late + 40ms, false);
  EXPECT_EQ(waits.reserve(receiver(4), later + late), Micros{0});
  EXPECT_EQ(waits.reserve(receiver(4), later + SendWaits::kWindow + 10ms), 10ms);
}

// One receiver stalls just before a second turns, another just after: the two may not wait
// 500 ms each within one second.
TEST(UdsSendWaits, WaitsOnBothSidesOfASecondStillShareOneBudget) {
  SendWaits waits;
  const auto t0 = SendWaits::Clock::now();
  waits.settle(receiver(0), waits.reserve(receiver(0), t0), 0ms, false);  // read at once
  waitInVain(waits, receiver(1), t0 + 490ms);
  EXPECT_EQ(waits.reserve(receiver(2), t0 + 1000ms), Micros{0});
  EXPECT_EQ(waits.reserve(receiver(2), t0 + 1300ms), Micros{0});
  const Micros some = waits.reserve(receiver(2), t0 + 1690ms);
  EXPECT_EQ(some, 200ms) << "only as the stalled wait leaves the last second";
}

// Receivers stall one after another at uneven times over ten seconds; however the waits fall, no
// span of one second holds more than the budget of waiting.
TEST(UdsSendWaits, NoSpanOfAWindowHoldsMoreThanTheBudget) {
  SendWaits waits;
  const auto t0 = SendWaits::Clock::now();
  struct Span {
    Micros start;
    Micros length;
  };
  std::vector<Span> waited;
  Micros now{0};
  int next = 0;
  while (now < 10s) {
    const std::string path = receiver(next++);
    const Micros granted = waits.reserve(path, t0 + now);
    // Some read after a part of their wait, the rest never do.
    const Micros spent = next % 3 == 0 ? granted / 4 : granted;
    if (granted > Micros{0}) {
      waits.settle(path, granted, spent, spent == granted);
      waited.push_back({now, spent});
    }
    now += spent + Micros{1000 + (next * 7919) % 37000};
  }
  ASSERT_GT(waited.size(), 20u);
  Micros total{0};
  for (const Span& w : waited) total += w.length;
  EXPECT_GT(total, 4s) << "the budget is used, not only kept";
  // The waiting within a span is largest when the span starts where a wait starts.
  for (const Span& from : waited) {
    Micros inSpan{0};
    for (const Span& w : waited) {
      const Micros a = std::max(w.start, from.start);
      const Micros b = std::min(w.start + w.length, from.start + SendWaits::kWindow);
      if (b > a) inSpan += b - a;
    }
    EXPECT_LE(inSpan, SendWaits::kBudget) << "the second from " << from.start.count() << " us";
  }
}

// Many short waits are kept as few records without letting more through.
TEST(UdsSendWaits, ManyShortWaitsStillCountWhole) {
  SendWaits waits;
  const auto t0 = SendWaits::Clock::now();
  for (int i = 0; i < 1000; ++i) {
    const Micros granted = waits.reserve(receiver(i), t0 + i * 400us);
    ASSERT_GT(granted, Micros{0}) << i;
    waits.settle(receiver(i), granted, 100us, false);
  }
  // 1000 waits of 100 us within 400 ms: 100 ms of the budget taken.
  EXPECT_EQ(waits.reserve(receiver(-1), t0 + 400ms), SendWaits::kBudget - 100ms);
}

TEST(UdsSendWaits, TheOldestStalledReceiversAreForgottenFirst) {
  SendWaits waits;
  const auto t0 = SendWaits::Clock::now();
  const int many = static_cast<int>(SendWaits::kMaxStalled) + 36;
  // Two seconds apart, so that each is waited for in full.
  for (int i = 0; i < many; ++i) waitInVain(waits, receiver(i), t0 + i * 2 * SendWaits::kWindow);
  EXPECT_EQ(waits.stalledCount(), SendWaits::kMaxStalled);

  const auto later = t0 + many * 2 * SendWaits::kWindow;
  EXPECT_EQ(waits.reserve(receiver(many - 1), later), Micros{0}) << "the newest is remembered";
  EXPECT_EQ(waits.reserve(receiver(0), later), SendWaits::kPerReceiver) << "the oldest is not";
}

}  // namespace
