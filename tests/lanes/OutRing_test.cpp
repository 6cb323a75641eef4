#include "lanes/OutRing.h"

#include <gtest/gtest.h>

#include <vector>

#include "BoundStorage.h"
#include "tests/support/OscBuilder.h"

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

TEST_F(OutRing, LargestReplyThatFitsIsAcceptedAndOneByteMoreRefused) {
  constexpr uint32_t kLargest = kOutRingSize - 4 - kEgressHeaderSize;  // one byte kept free, padded
  std::vector<uint8_t> payload(kLargest + 1, 0x42);
  EXPECT_FALSE(al_egress_rt_write(0, 1, payload.data(), kLargest + 1));
  EXPECT_EQ(metrics->messagesDropped, 1u);
  ASSERT_TRUE(al_egress_rt_write(0, 1, payload.data(), kLargest));
  EXPECT_EQ(control->outHead, kOutRingSize - 4);
  EXPECT_EQ(metrics->outPeak, kOutRingSize - 4);

  std::vector<DrainedRecord> got;
  ASSERT_EQ(al_egress_rt_drain(CollectRecord, &got), 1u);
  EXPECT_EQ(got[0].payload.size(), kLargest);
  EXPECT_EQ(got[0].sequence, 1u) << "the refused reply consumed number 0";
  EXPECT_EQ(metrics->sequenceGaps, 0u) << "no number seen before it, so no gap yet";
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
// single-writer OUT ring: each must arrive whole and in order.
TEST_F(OutRing, LogLinesFromSeveralThreadsArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  ConcurrentWriters loggers(kThreads, kLines, [](int, const std::string& line) {
    return al_egress_rt_log_write(line.data(), line.size(), AlOutWriter::OtherThread);
  });

  int next[kThreads] = {};
  size_t total = 0;
  std::vector<DrainedRecord> got;
  bool intact = true;
  while (intact && metrics->corruptEvents == 0) {
    const bool writersDone = loggers.done();
    got.clear();
    al_egress_rt_drain(CollectRecord, &got);
    if (got.empty() && writersDone) break;
    for (const DrainedRecord& r : got) {
      const std::string text(r.payload.begin(), r.payload.end());
      const int t = text.size() > 1 ? text[1] - '0' : -1;
      intact = t >= 0 && t < kThreads && text == ConcurrentWriters::Message(t, next[t]) &&
               r.route == 2;
      if (!intact) {
        ADD_FAILURE() << "damaged or out-of-order line: " << text;
        break;
      }
      ++next[t];
    }
    total += got.size();
    if (got.empty()) std::this_thread::yield();
  }
  EXPECT_EQ(total, size_t{kThreads} * kLines);
  EXPECT_EQ(metrics->corruptEvents, 0u);
  // No sequence-gap check: a log line refused by a full ring still consumes its number.
}

// Replies that fill the ring within one block are refused for the caller they are for, once the
// last 8 KiB would be reached; another caller's short reply still gets through.
TEST_F(OutRing, ACallerWhoseRepliesFillTheRingLosesOnlyItsOwn) {
  const std::vector<uint8_t> reply(4096, 0x42);
  int flood = 0;
  while (al_egress_rt_write(0, 7, reply.data(), reply.size())) ++flood;
  EXPECT_GT(control->outHead + 4096u + kEgressHeaderSize + 8192u, kOutRingSize);
  EXPECT_EQ(metrics->messagesDropped, 1u);
  EXPECT_EQ(control->statusFlags & kStatusOutDropped, kStatusOutDropped);

  const osc_test::Bytes synced = osc_test::message("/synced", {1});
  EXPECT_TRUE(al_egress_rt_write(0, 8, synced.data(), synced.size()));
  EXPECT_FALSE(al_egress_rt_write(0, 7, reply.data(), reply.size()));

  std::vector<DrainedRecord> got;
  ASSERT_EQ(al_egress_rt_drain(CollectRecord, &got), static_cast<uint32_t>(flood) + 1);
  EXPECT_EQ(got.back().callerId, 8u);
  EXPECT_EQ(metrics->sequenceGaps, 1u) << "the refused reply left a gap, as one that does not fit";
  EXPECT_TRUE(al_egress_rt_write(0, 7, reply.data(), reply.size())) << "drained: room again";
}

}  // namespace
