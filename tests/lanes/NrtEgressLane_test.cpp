/*
 * Checks the NRT lane's writer and drain on the bound storage block: payload limits, a full lane,
 * and several writer threads against one drain. A refused write takes no sequence number here, so
 * the records that do go in are numbered without holes, and the threaded test relies on that to
 * check their order.
 */
#include "lanes/NrtEgressLane.h"

#include <gtest/gtest.h>

#include <string>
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
  // The largest payload plus its header, rounded up to 4 bytes.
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
  // Nothing drains meanwhile, so the loop ends when the lane is full.
  int accepted = 0;
  while (al_egress_nrt_write(2, 0, payload.data(), payload.size())) ++accepted;
  EXPECT_EQ(accepted, 7);  // 7 x 8208 bytes; an eighth would leave no free byte
  // The refused eighth write took no number; its false return is the sign of the loss, as the
  // dropped counter stays at 0 too.
  EXPECT_EQ(control->nrtSequence, 7u);
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

TEST_F(NrtEgressLane, WritersOnManyThreadsAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 2000;
  ConcurrentWriters writers(kThreads, kMessages, [](int t, const std::string& m) {
    return al_egress_nrt_write(static_cast<uint32_t>(t + 1), static_cast<uint32_t>(t), m.data(),
                               m.size());
  });

  int next[kThreads] = {};
  uint32_t expectedSequence = 0;
  size_t total = 0;
  std::vector<DrainedRecord> got;
  bool intact = true;
  while (intact) {
    // Read before the drain, not after: a writer could otherwise add its last records between an
    // empty drain and the check, and the loop would end without them.
    const bool writersDone = writers.done();
    got.clear();
    al_egress_nrt_drain(CollectRecord, &got);
    if (got.empty() && writersDone) break;
    for (const DrainedRecord& r : got) {
      const int t = static_cast<int>(r.callerId);
      // The range test on `t` comes first because `next[t]` is indexed further on. Each writer
      // sends route `t + 1` with caller `t`, so a mismatch shows fields mixed from two records.
      intact = t >= 0 && t < kThreads && r.route == r.callerId + 1 &&
               r.sequence == expectedSequence &&
               std::string(r.payload.begin(), r.payload.end()) ==
                   ConcurrentWriters::Message(t, next[t]);
      if (!intact) {
        ADD_FAILURE() << "record " << total << " from caller " << r.callerId;
        break;
      }
      ++expectedSequence;
      ++next[t];
    }
    total += got.size();
    if (got.empty()) std::this_thread::yield();
  }
  EXPECT_EQ(total, size_t{kThreads} * kMessages);
}

}  // namespace
