#include "lanes/OutNotices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BoundStorage.h"
#include "lanes/HeldAnswers.h"
#include "lanes/OutRing.h"

namespace {

using OutNotices = BoundStorage;

const uint32_t kTwoSubscribers[] = {5, 6};

// A payload of `bytes` bytes (a multiple of 4) that starts with its number.
std::vector<uint8_t> Numbered(uint32_t number, size_t bytes) {
  std::vector<uint8_t> payload(bytes, 0x5A);
  std::memcpy(payload.data(), &number, sizeof number);
  return payload;
}

uint32_t NumberOf(const DrainedRecord& record) { return WordAt(record.payload.data()); }

bool Notice(uint32_t number, size_t bytes = 40) {
  const std::vector<uint8_t> payload = Numbered(number, bytes);
  return al_egress_rt_notice(kTwoSubscribers, 2, payload.data(), payload.size());
}

// Synths that trigger faster than the notices go out fill the notices' storage; commands are still
// taken (the reply ring keeps the room for a command's answers) and answered at once, and only
// the notices that found no room are lost, once for each subscriber.
TEST_F(OutNotices, AFullNoticeStorageNeverStopsACommandBeingTakenOrAnswered) {
  uint32_t given = 0;
  while (Notice(given)) ++given;
  EXPECT_GT(given, HeldAnswers::kBytes / 64) << "the storage and the notices' part of the ring were filled";
  EXPECT_FALSE(g_out_notices.empty());
  EXPECT_EQ(metrics->messagesDropped, 2u) << "the refused notice, for each of its two subscribers";
  EXPECT_EQ(al_egress_rt_notices_lost_take(), 2u);
  EXPECT_EQ(al_egress_rt_notices_lost_take(), 0u);

  EXPECT_TRUE(al_egress_rt_reply_fits(kCommandAnswerRoom)) << "a command is taken";
  ASSERT_TRUE(al_egress_rt_write(0, 7, "/synced", 8));
  EXPECT_TRUE(g_out_held.empty()) << "its answer went to the ring at once";
  ASSERT_TRUE(al_egress_rt_write(0, 7, std::string(kCommandAnswerRoom, 'a').data(), kCommandAnswerRoom));
  EXPECT_TRUE(g_out_held.empty()) << "as does one of all the room a command is given";

  std::vector<DrainedRecord> got;
  al_egress_rt_drain(CollectRecord, &got);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0].route, kEgressRouteWorldSubscribers);
  EXPECT_EQ(got[0].payload, std::vector<uint8_t>({5, 0, 0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(got[got.size() - 2].callerId, 7u);
  uint32_t noticeBytes = 0;
  for (const DrainedRecord& record : got) {
    if (record.route != kEgressRouteWorldNotice) continue;
    noticeBytes += static_cast<uint32_t>(align4(record.payload.size() + kEgressHeaderSize));
  }
  EXPECT_LE(noticeBytes, kNoticeRingShare);
}

// Blocks that give answers too large for the ring and notices beyond it, with a gateway that takes
// only part of the ring at each pass: every answer reaches its caller in the order given, every
// notice arrives in the order given, and the subscribers' list goes before the notices it names.
TEST_F(OutNotices, AnswersAndNoticesEachKeepTheirOrderWhileTheyWait) {
  constexpr uint32_t kBlocks = 60;
  constexpr uint32_t kAnswersPerBlock = 3;
  constexpr uint32_t kNoticesPerBlock = 400;
  std::vector<DrainedRecord> got;
  uint32_t answers = 0;
  uint32_t notices = 0;
  for (uint32_t block = 0; block < kBlocks; ++block) {
    al_egress_rt_release_held();
    al_egress_rt_release_notices();
    for (uint32_t i = 0; i < kAnswersPerBlock; ++i, ++answers) {
      const std::vector<uint8_t> answer = Numbered(answers, 12000);
      ASSERT_TRUE(al_egress_rt_write(0, 7, answer.data(), answer.size()));
    }
    for (uint32_t i = 0; i < kNoticesPerBlock; ++i, ++notices) ASSERT_TRUE(Notice(notices));
    al_egress_rt_drain(CollectRecord, &got, 500);
  }
  for (int pass = 0; pass < 1000 && !(g_out_held.empty() && g_out_notices.empty() && got.size() > 0); ++pass) {
    al_egress_rt_release_held();
    al_egress_rt_release_notices();
    al_egress_rt_drain(CollectRecord, &got, 500);
  }
  al_egress_rt_drain(CollectRecord, &got);

  uint32_t nextAnswer = 0;
  uint32_t nextNotice = 0;
  bool subscribersNamed = false;
  for (const DrainedRecord& record : got) {
    if (record.route == kEgressRouteWorldSubscribers) {
      EXPECT_EQ(nextNotice, 0u) << "named once, before the first notice";
      subscribersNamed = true;
    } else if (record.route == kEgressRouteWorldNotice) {
      ASSERT_TRUE(subscribersNamed);
      ASSERT_EQ(NumberOf(record), nextNotice++);
    } else {
      ASSERT_EQ(record.callerId, 7u);
      ASSERT_EQ(NumberOf(record), nextAnswer++);
    }
  }
  EXPECT_EQ(nextAnswer, answers);
  EXPECT_EQ(nextNotice, notices);
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

// The gateway learns the subscribers from the stream: the list goes again whenever the notice
// that follows reaches others than the one before, and after the rings were emptied.
TEST_F(OutNotices, TheSubscribersAreNamedBeforeTheFirstNoticeThatReachesOthers) {
  const uint32_t one[] = {5};
  const uint32_t two[] = {5, 6};
  const char notice[] = "/tr\0";
  const auto give = [&](const uint32_t* subscribers, uint32_t count) {
    ASSERT_TRUE(al_egress_rt_notice(subscribers, count, notice, 4));
  };
  give(one, 1);
  give(one, 1);
  give(two, 2);
  give(two, 0);
  give(two, 2);
  std::vector<DrainedRecord> got;
  al_egress_rt_drain(CollectRecord, &got);
  al_lanes_reset_rings();
  give(two, 2);
  al_egress_rt_drain(CollectRecord, &got);

  std::vector<std::string> stream;
  for (const DrainedRecord& record : got) {
    if (record.route == kEgressRouteWorldNotice) {
      stream.push_back("notice");
    } else {
      std::string list = "to";
      for (size_t i = 0; i < record.payload.size(); i += 4) list += " " + std::to_string(WordAt(&record.payload[i]));
      stream.push_back(list);
    }
  }
  EXPECT_EQ(stream, (std::vector<std::string>{"to 5", "notice", "notice", "to 5 6", "notice", "notice", "to 5 6",
                                              "notice"}));
}

}  // namespace
