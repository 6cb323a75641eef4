#include "workers/Doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Doorbell, ARingWakesASleeperAndCountsOne) {
  Doorbell counter(7);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    while (counter.load() == 7) Doorbell_Wait(counter, 7);
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load()) << "the sleeper returned before any ring";
  Doorbell_Ring(counter);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(counter.load(), 8u);
}

TEST(Doorbell, AWaitOnAStaleValueOrPastItsTimeoutReturns) {
  Doorbell counter(3);
  Doorbell_Wait(counter, 2);  // already moved on: returns at once
  Doorbell_Wait(counter, 3, 1'000'000);  // nobody rings: returns after its millisecond
  EXPECT_EQ(counter.load(), 3u);
}

// Two threads hand a turn back and forth through two doorbells, so that every ring races the
// other side's going to sleep. A ring that found no sleeper where one was about to sleep would
// leave that side asleep until its timeout: no wait may last that long.
TEST(Doorbell, RingsRacingSleepersAreNeverLost) {
  Doorbell ping;
  Doorbell pong;
  constexpr uint32_t kTurns = 20'000;
  constexpr int64_t kSecond = 1'000'000'000;
  std::atomic<int> stalls{0};
  // A stall ends the exchange: one side stops taking turns, and the other's waits time out too.
  auto awaitCount = [&](const Doorbell& bell, uint32_t seen) {
    while (bell.load() == seen && stalls.load() == 0) {
      const auto before = std::chrono::steady_clock::now();
      Doorbell_Wait(bell, seen, kSecond);
      if (std::chrono::steady_clock::now() - before >= 1s) stalls.fetch_add(1);
    }
  };
  std::thread other([&] {
    for (uint32_t turn = 0; turn < kTurns && stalls.load() == 0; ++turn) {
      awaitCount(ping, turn);
      Doorbell_Ring(pong);
    }
  });
  for (uint32_t turn = 0; turn < kTurns && stalls.load() == 0; ++turn) {
    Doorbell_Ring(ping);
    awaitCount(pong, turn);
  }
  other.join();
  EXPECT_EQ(stalls.load(), 0) << "a ring was lost and a sleeper waited for its timeout";
  EXPECT_EQ(pong.load(), kTurns);
  EXPECT_EQ(ping.sleepers.load(), 0u);
}

}  // namespace
