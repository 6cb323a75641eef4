#include "lanes/NrtEgressLane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BoundStorage.h"

namespace {

using NrtEgressLane = BoundStorage;

TEST_F(NrtEgressLane, PayloadLengthLimits) {
  std::vector<uint8_t> payload(kNrtMaxPayload + 1, 0x33);
  EXPECT_FALSE(al_egress_nrt_write(2, 0, payload.data(), 0));
  EXPECT_FALSE(al_egress_nrt_write(2, 0, nullptr, 4));
  EXPECT_FALSE(al_egress_nrt_write(2, 0, payload.data(), kNrtMaxPayload + 1));
  EXPECT_EQ(control->nrtSequence, 0u);
  ASSERT_TRUE(al_egress_nrt_write(3, 9, payload.data(), kNrtMaxPayload));
  EXPECT_EQ(control->nrtHead, 8208u);
  EXPECT_EQ(WordAt(nrt_lane() + 4), kNrtMaxPayload + kEgressHeaderSize);
  EXPECT_EQ(WordAt(nrt_lane() + 16), 3u);

  std::vector<DrainedRecord> got;
  EXPECT_EQ(al_egress_nrt_drain(CollectRecord, &got), 1u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, std::vector<uint8_t>(kNrtMaxPayload, 0x33));
  EXPECT_EQ(got[0].callerId, 9u);
  EXPECT_EQ(metrics->outMessages, 0u) << "the NRT drain keeps no counters";
}

TEST_F(NrtEgressLane, FullLaneRefusesWithoutCountingOrNumbering) {
  std::vector<uint8_t> payload(kNrtMaxPayload, 1);
  int accepted = 0;
  while (al_egress_nrt_write(2, 0, payload.data(), payload.size())) ++accepted;
  EXPECT_EQ(accepted, 7);  // 7 x 8208 bytes; an eighth would leave no free byte
  EXPECT_EQ(control->nrtSequence, 7u);
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

TEST_F(NrtEgressLane, WritersOnManyThreadsAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 2000;
  std::atomic<bool> abandon{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &abandon, &finished] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string msg = std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'm');
        while (!al_egress_nrt_write(static_cast<uint32_t>(t + 1), static_cast<uint32_t>(t),
                                    msg.data(), msg.size())) {
          if (abandon.load()) return;
          std::this_thread::yield();
        }
      }
      finished.fetch_add(1);
    });
  }
  int next[kThreads] = {};
  uint32_t expectedSequence = 0;
  size_t total = 0;
  std::vector<DrainedRecord> got;
  bool intact = true;
  while (intact) {
    const bool writersDone = finished.load() == kThreads;
    got.clear();
    al_egress_nrt_drain(CollectRecord, &got);
    if (got.empty() && writersDone) break;
    for (const DrainedRecord& r : got) {
      intact = r.callerId < static_cast<uint32_t>(kThreads);
      if (!intact) {
        ADD_FAILURE() << "foreign caller id " << r.callerId;
        break;
      }
      const int t = static_cast<int>(r.callerId);
      EXPECT_EQ(r.route, r.callerId + 1);
      EXPECT_EQ(r.sequence, expectedSequence++);
      EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()),
                std::to_string(next[t]) + std::string(static_cast<size_t>(next[t] % 37), 'm'));
      ++next[t];
    }
    total += got.size();
    if (got.empty()) std::this_thread::yield();
  }
  abandon.store(true);
  for (auto& th : writers) th.join();
  EXPECT_EQ(total, size_t{kThreads} * kMessages);
}

}  // namespace
