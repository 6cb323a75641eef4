#include "lanes/OutRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BoundStorage.h"

namespace {

using OutRing = BoundStorage;

TEST_F(OutRing, ReplyIsDrainedWithItsCallerRouteAndCounters) {
  ASSERT_TRUE(al_egress_rt_write(0, 77, "/done", 5));
  ASSERT_TRUE(al_egress_rt_write(2, 0, "/n_go", 5));
  EXPECT_EQ(metrics->outPeak, 56u);

  std::vector<DrainedRecord> got;
  EXPECT_EQ(al_egress_rt_drain(CollectRecord, &got), 2u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].callerId, 77u);
  EXPECT_EQ(got[0].route, 0u);
  EXPECT_EQ(got[1].route, 2u);
  EXPECT_EQ(metrics->outMessages, 2u);
  EXPECT_EQ(metrics->outBytes, 18u);
  EXPECT_EQ(metrics->sequenceGaps, 0u);
}

TEST_F(OutRing, DrainRefusesWithoutCallbackOrMemory) {
  ASSERT_TRUE(al_egress_rt_write(0, 1, "x", 1));
  EXPECT_EQ(al_egress_rt_drain(nullptr, nullptr), 0u);
  memory_initialized.store(false);
  std::vector<DrainedRecord> got;
  EXPECT_EQ(al_egress_rt_drain(CollectRecord, &got), 0u);
  EXPECT_FALSE(al_egress_rt_write(0, 1, "x", 1));
  memory_initialized.store(true);
  EXPECT_EQ(al_egress_rt_drain(CollectRecord, &got), 1u);
}

TEST_F(OutRing, FullRingDropsRepliesAndLogLinesDifferently) {
  std::vector<uint8_t> big(kOutRingSize - 64, 0);
  ASSERT_TRUE(al_egress_rt_write(0, 1, big.data(), big.size()));
  const uint32_t peak = metrics->outPeak;

  EXPECT_FALSE(al_egress_rt_write(0, 1, big.data(), 100));
  EXPECT_EQ(metrics->messagesDropped, 1u);
  EXPECT_EQ(control->statusFlags & kStatusOutDropped, kStatusOutDropped);

  control->statusFlags = 0;
  EXPECT_FALSE(al_egress_rt_log_write(big.data(), 100, AlOutWriter::OtherThread));
  EXPECT_FALSE(al_egress_rt_log_write(big.data(), 100, AlOutWriter::AudioThread));
  EXPECT_EQ(metrics->messagesDropped, 1u) << "log lines that do not fit are not counted as drops";
  EXPECT_EQ(control->statusFlags & kStatusOutDropped, kStatusOutDropped);
  EXPECT_EQ(metrics->outPeak, peak);
}

// Log lines from several threads at once (before the gateway drains the NRT lane) share the
// single-writer OUT ring: each must arrive whole and in one unbroken sequence.
TEST_F(OutRing, LogLinesFromSeveralThreadsArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::atomic<bool> abandon{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t, &abandon, &finished] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                 std::string(static_cast<size_t>(i % 61), '.');
        while (!al_egress_rt_log_write(line.data(), line.size(), AlOutWriter::OtherThread)) {
          if (abandon.load()) return;
          std::this_thread::yield();
        }
      }
      finished.fetch_add(1);
    });
  }

  int next[kThreads] = {};
  size_t total = 0;
  std::vector<DrainedRecord> got;
  bool intact = true;
  while (intact && metrics->corruptEvents == 0) {
    const bool writersDone = finished.load() == kThreads;
    got.clear();
    al_egress_rt_drain(CollectRecord, &got);
    if (got.empty() && writersDone) break;
    for (const DrainedRecord& r : got) {
      const std::string text(r.payload.begin(), r.payload.end());
      const int t = text.size() > 7 ? text[7] - '0' : -1;
      intact = t >= 0 && t < kThreads;
      if (!intact) {
        ADD_FAILURE() << "foreign record: " << text;
        break;
      }
      EXPECT_EQ(text, "thread " + std::to_string(t) + " line " + std::to_string(next[t]) +
                          std::string(static_cast<size_t>(next[t] % 61), '.'));
      EXPECT_EQ(r.route, 2u);
      ++next[t];
    }
    total += got.size();
    if (got.empty()) std::this_thread::yield();
  }
  abandon.store(true);
  for (auto& th : loggers) th.join();
  EXPECT_EQ(total, size_t{kThreads} * kLines);
  EXPECT_EQ(metrics->corruptEvents, 0u);
  // No sequence-gap check: a log line refused by a full ring still consumes its number.
}

}  // namespace
