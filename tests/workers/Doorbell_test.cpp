#include "workers/Doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Doorbell, ARingWakesASleeperAndCountsOne) {
  std::atomic<uint32_t> counter{7};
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
  std::atomic<uint32_t> counter{3};
  Doorbell_Wait(counter, 2);  // already moved on: returns at once
  Doorbell_Wait(counter, 3, 1'000'000);  // nobody rings: returns after its millisecond
  EXPECT_EQ(counter.load(), 3u);
}

}  // namespace
