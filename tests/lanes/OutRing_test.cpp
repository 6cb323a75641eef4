#include "lanes/OutRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "BoundStorage.h"
#include "lanes/CallerShare.h"
#include "lanes/HeldAnswers.h"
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
  // Held, it would stand before every later answer for good.
  EXPECT_FALSE(al_egress_rt_write(0, 1, payload.data(), kLargest + 1));
  EXPECT_TRUE(g_out_held.empty());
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

// A reply the full ring has no room for is held, not lost: nothing counts it as dropped, no answer
// is given room before it, and it goes out once the ring has room. A log line that does not fit is
// refused as before: a lost log line (status bit 0), never a dropped message.
TEST_F(OutRing, AFullRingHoldsRepliesAndRefusesLogLines) {
  al_egress_rt_lost_take();
  std::vector<uint8_t> big(kOutRingSize - 64, 0);
  ASSERT_TRUE(al_egress_rt_write(0, 1, big.data(), big.size()));
  const uint32_t peak = metrics->outPeak;

  EXPECT_TRUE(al_egress_rt_write(0, 1, big.data(), 100));
  EXPECT_FALSE(g_out_held.empty());
  EXPECT_FALSE(al_egress_rt_reply_fits(16)) << "no command is taken while an answer waits";
  EXPECT_TRUE(al_egress_rt_answer_kept(kLargestAnswer));
  EXPECT_FALSE(al_egress_rt_release_held()) << "the ring has no room yet";

  EXPECT_FALSE(al_egress_rt_log_write(big.data(), 100, AlOutWriter::OtherThread));
  EXPECT_FALSE(al_egress_rt_log_write(big.data(), 100, AlOutWriter::AudioThread));
  EXPECT_EQ(metrics->messagesDropped, 0u);
  EXPECT_EQ(al_egress_rt_lost_take(), 0u);
  EXPECT_EQ(control->statusFlags & kStatusOutDropped, kStatusOutDropped) << "the log lines";
  EXPECT_EQ(metrics->outPeak, peak);

  std::vector<DrainedRecord> got;
  ASSERT_EQ(al_egress_rt_drain(CollectRecord, &got), 1u);
  EXPECT_TRUE(al_egress_rt_release_held());
  EXPECT_TRUE(al_egress_rt_reply_fits(16));
  got.clear();
  ASSERT_EQ(al_egress_rt_drain(CollectRecord, &got), 1u);
  EXPECT_EQ(got[0].payload.size(), 100u);
  EXPECT_EQ(metrics->sequenceGaps, 0u) << "a held reply takes its number when it is written";
}

// The last resort: with the held answers filling their storage too, an answer is lost, and never
// without a word: counted as a dropped message, with status bit 0, a gap in the numbers and the
// count the gateway logs.
TEST_F(OutRing, AnAnswerIsLostOnlyWhenNothingCanKeepItAndIsThenCounted) {
  al_egress_rt_lost_take();
  const std::vector<uint8_t> reply(60000, 0x42);
  int kept = 0;
  while (al_egress_rt_write(0, 1, reply.data(), reply.size())) ++kept;
  EXPECT_GT(kept, static_cast<int>(HeldAnswers::kBytes / reply.size()) - 2);
  EXPECT_FALSE(al_egress_rt_answer_kept(reply.size()));
  EXPECT_EQ(metrics->messagesDropped, 1u);
  EXPECT_EQ(control->statusFlags & kStatusOutDropped, kStatusOutDropped);
  EXPECT_EQ(al_egress_rt_lost_take(), 1u);
  EXPECT_EQ(al_egress_rt_lost_take(), 0u) << "taken once";

  std::vector<DrainedRecord> got;
  for (int pass = 0; pass < 100 && got.size() < static_cast<size_t>(kept); ++pass) {
    al_egress_rt_drain(CollectRecord, &got);
    al_egress_rt_release_held();
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kept)) << "every answer kept goes out";
  EXPECT_EQ(metrics->sequenceGaps, 1u) << "the lost one's number";
}

// A caller's answers count in its share of the ring from the moment they are given until the
// gateway takes them, also while they are held for want of room, whatever the ring holds then: the
// command ring judges a caller by them (g_in_shares). An answer lost, and held answers forgotten,
// give their count back.
TEST_F(OutRing, AnswersCountInTheirCallersShareFromWhenTheyAreGivenUntilTheGatewayTakesThem) {
  const std::vector<uint8_t> reply(60000, 0x42);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(al_egress_rt_write(0, 7, reply.data(), reply.size()));
  ASSERT_FALSE(g_out_held.empty()) << "the third has no room";
  ASSERT_TRUE(al_egress_rt_write(9, 8, reply.data(), 100));
  EXPECT_EQ(g_out_shares.held(7), 180000u);
  EXPECT_EQ(g_out_shares.held(8), 100u);
  const std::vector<uint8_t> tooLarge(kOutRingSize, 0);
  EXPECT_FALSE(al_egress_rt_write(0, 7, tooLarge.data(), tooLarge.size()));
  EXPECT_EQ(g_out_shares.held(7), 180000u) << "lost";
  al_egress_rt_forget_held(9);
  EXPECT_EQ(g_out_shares.held(8), 0u) << "forgotten";

  std::vector<DrainedRecord> got;
  ASSERT_EQ(al_egress_rt_drain(CollectRecord, &got), 2u);
  EXPECT_EQ(g_out_shares.held(7), 60000u) << "the ring is empty, the held answer still counts";
  EXPECT_TRUE(al_egress_rt_release_held());
  EXPECT_EQ(g_out_shares.held(7), 60000u);
  ASSERT_EQ(al_egress_rt_drain(CollectRecord, &got), 1u);
  EXPECT_EQ(g_out_shares.held(7), 0u);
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

// Replies that fill the ring within one block wait, in order, from the first the ring does not take:
// the flooding caller's once the part kept for light callers would be reached, and every answer
// given after it, another caller's too, behind it. None is lost, none overtakes another, and the
// sequence numbers have no gap.
TEST_F(OutRing, RepliesBeyondTheRingWaitInTheOrderTheyWereGiven) {
  const auto reply = [](uint32_t index) {
    std::vector<uint8_t> bytes(4096, 0x42);
    std::memcpy(bytes.data(), &index, sizeof index);
    return bytes;
  };
  uint32_t given = 0;
  for (; g_out_held.empty(); ++given) ASSERT_TRUE(al_egress_rt_write(0, 7, reply(given).data(), 4096));
  EXPECT_GT(control->outHead + 4096u + kEgressHeaderSize + 8192u, kOutRingSize)
      << "held only once the part kept for light callers would be reached";
  for (int i = 0; i < 40; ++i, ++given) ASSERT_TRUE(al_egress_rt_write(0, 7, reply(given).data(), 4096));
  const osc_test::Bytes synced = osc_test::message("/synced", {1});
  ASSERT_TRUE(al_egress_rt_write(0, 8, synced.data(), synced.size()));

  std::vector<DrainedRecord> got;
  for (int pass = 0; pass < 100 && got.size() < given + 1; ++pass) {
    al_egress_rt_drain(CollectRecord, &got);
    al_egress_rt_release_held();
  }
  ASSERT_EQ(got.size(), given + 1);
  for (uint32_t i = 0; i < given; ++i) {
    uint32_t index = 0;
    std::memcpy(&index, got[i].payload.data(), sizeof index);
    ASSERT_EQ(index, i);
    ASSERT_EQ(got[i].callerId, 7u);
  }
  EXPECT_EQ(got.back().callerId, 8u);
  EXPECT_EQ(metrics->messagesDropped, 0u);
  EXPECT_EQ(metrics->sequenceGaps, 0u);
}

}  // namespace
