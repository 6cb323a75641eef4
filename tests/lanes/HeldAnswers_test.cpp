#include "lanes/HeldAnswers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// The answer numbered `index`: its length varies, so that answers end anywhere in the storage and
// wrap at every offset; its bytes say which it is.
std::vector<uint8_t> NumberedAnswer(uint32_t index) {
  std::vector<uint8_t> bytes(4 + (index * 7919u) % 9000u, static_cast<uint8_t>(index));
  std::memcpy(bytes.data(), &index, sizeof index);
  return bytes;
}

// Answers go out in the order they were held, whole and with their route and caller, however the
// storage fills and empties around its end; one it has no room for is refused, and `hasRoomFor`
// foretells that.
TEST(HeldAnswers, AnswersGoOutInTheOrderHeldAcrossTheEndOfTheStorage) {
  auto held = std::make_unique<HeldAnswers>();
  uint32_t next = 0;
  uint32_t expected = 0;
  for (int round = 0; round < 40; ++round) {
    // Fill up to the refusal, then let a varying number go out.
    for (;;) {
      const std::vector<uint8_t> answer = NumberedAnswer(next);
      const bool room = held->hasRoomFor(answer.size());
      const bool kept = held->hold(next % 3, next, answer.data(), answer.size());
      if (room) {
        ASSERT_TRUE(kept) << "foretold room, answer " << next;
      }
      if (!kept) break;
      ++next;
    }
    const uint32_t letOut = 1 + static_cast<uint32_t>(round * 37) % (next - expected);
    for (uint32_t i = 0; i < letOut; ++i) {
      ASSERT_TRUE(held->releaseOldest([&](const HeldAnswers::Answer& answer) {
        const std::vector<uint8_t> want = NumberedAnswer(expected);
        EXPECT_EQ(answer.callerId, expected);
        EXPECT_EQ(answer.route, expected % 3);
        EXPECT_EQ(std::vector<uint8_t>(answer.data, answer.data + answer.length), want);
        return true;
      }));
      ++expected;
    }
  }
  EXPECT_GT(next, 2000u) << "the storage was filled and emptied many times";

  // A writer that refuses keeps the answer where it is.
  EXPECT_FALSE(held->releaseOldest([](const HeldAnswers::Answer&) { return false; }));
  while (held->releaseOldest([&](const HeldAnswers::Answer& answer) { return answer.callerId == expected++; })) {
  }
  EXPECT_TRUE(held->empty());
  EXPECT_EQ(expected, next);
  EXPECT_FALSE(held->releaseOldest([](const HeldAnswers::Answer&) { return true; }));
}

// What a bundle may answer is held room for before it runs: whenever `hasRoomForAll` says a run of
// answers fits, every one of them is kept, wherever the storage stands and wraps; an empty storage
// takes all of its `kMostKept` bytes, and no more.
TEST(HeldAnswers, RoomForAllOfARunOfAnswersIsNeverForetoldWrongly) {
  auto held = std::make_unique<HeldAnswers>();
  constexpr size_t kLargest = 9004;  // NumberedAnswer's longest
  const auto runBytes = [](uint32_t first, uint32_t count) {
    uint64_t bytes = 0;
    for (uint32_t i = first; i < first + count; ++i) bytes += (NumberedAnswer(i).size() + 3) & ~size_t{3};
    return HeldAnswers::bytesFor(count, bytes);
  };
  uint32_t next = 0;
  uint32_t runs = 0;
  for (int round = 0; round < 60; ++round) {
    // The longest run of the next answers that is foretold to fit, to the edge of the room.
    uint32_t count = 0;
    while (held->hasRoomForAll(runBytes(next, count + 1), kLargest)) ++count;
    runs += count > 0;
    for (uint32_t i = 0; i < count; ++i, ++next) {
      const std::vector<uint8_t> answer = NumberedAnswer(next);
      ASSERT_TRUE(held->hold(0, next, answer.data(), answer.size())) << "round " << round << ", answer " << i;
    }
    // Some go out, so that the storage wraps at varying offsets.
    for (int i = 0; i < 10 + (round * 29) % 150; ++i) {
      held->releaseOldest([](const HeldAnswers::Answer&) { return true; });
    }
  }
  EXPECT_GT(runs, 20u);

  held->clear();
  EXPECT_TRUE(held->hasRoomForAll(HeldAnswers::kMostKept, kLargest));
  EXPECT_FALSE(held->hasRoomForAll(HeldAnswers::kMostKept + 4, kLargest));
  const std::vector<uint8_t> most(HeldAnswers::kMostKept - HeldAnswers::kHeaderBytes + 1, 1);
  EXPECT_FALSE(held->hold(0, 1, most.data(), most.size()));
  EXPECT_TRUE(held->hold(0, 1, most.data(), most.size() - 1));
}

// Answers that name memory about to go (the notices of freed buffers) can be forgotten wherever
// they stand; the others go out in their order, and storage holding only forgotten ones is empty.
TEST(HeldAnswers, ForgottenAnswersArePassedOver) {
  auto held = std::make_unique<HeldAnswers>();
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(held->hold(i % 2 ? 7 : 0, i, &i, sizeof i));
  held->forgetRoute(7);
  std::vector<uint32_t> out;
  while (held->releaseOldest([&](const HeldAnswers::Answer& answer) {
    out.push_back(answer.callerId);
    return true;
  })) {
  }
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 2, 4, 6, 8}));

  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(held->hold(7, i, &i, sizeof i));
  held->forgetRoute(7);
  EXPECT_TRUE(held->empty());
}

}  // namespace
