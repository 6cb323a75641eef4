#include "lanes/CallerShare.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr uint32_t kRingSize = 768 * 1024;
constexpr uint32_t kLight = 16 * 1024;
constexpr uint32_t kRecord = 1024;
constexpr uint32_t kFlooder = 5;
constexpr uint32_t kOther = 7;

// A command ring of 768 KiB shared as the IN ring is (the last eighth kept for callers holding at
// most 16 KiB), whose commands are answered through a ring shared as the OUT ring is (light up to
// 2 KiB of answers not yet drained); `used` follows what the writers add and the reader takes.
struct Rings {
  std::unique_ptr<CallerShare> answers = std::make_unique<CallerShare>(8 * 1024, 2 * 1024);
  std::unique_ptr<CallerShare> commands = std::make_unique<CallerShare>(kRingSize / 8, kLight, answers.get());
  uint32_t used = 0;

  bool add(uint32_t caller) {
    if (!commands->admit(caller, kRecord, used, kRingSize)) return false;
    used += kRecord;
    return true;
  }
  // The reader runs one command of the caller's, which answers with `answerBytes`.
  void run(uint32_t caller, uint32_t answerBytes) {
    answers->count(caller, answerBytes);
    used -= kRecord;
    commands->taken(caller, kRecord);
  }
  // Adds the caller's commands until one is refused; the bytes it then holds.
  uint32_t fill(uint32_t caller) {
    while (add(caller)) {
    }
    return commands->held(caller);
  }
};

// What a command is answered with is known only once it has run. A caller may hold more than its
// light share of the command ring only while its last command that ran left it holding little of
// the answers; otherwise it would stand, with each command it adds, in front of everybody else.
// Held to its light share, it waits for its own commands to run, while another caller still gets
// in.
TEST(CallerShare, OnlyACallerWhoseLastCommandRanWithLightAnswersHoldsMoreThanItsLightShare) {
  enum class Before { Nothing, LightAnswers, AnswersBackUp, AnswersDrainedSince, AllTaken };
  const struct {
    const char* name;
    uint32_t caller;
    Before before;
    bool holdsMore;
  } cases[] = {
      {"new to the ring: nothing of it has run", kFlooder, Before::Nothing, false},
      {"its last command answered with 100 bytes, more of its commands wait", kFlooder, Before::LightAnswers, true},
      {"its last command answered with 52 KB that wait to go out", kFlooder, Before::AnswersBackUp, false},
      {"its answers went out since, but no command of it ran since", kFlooder, Before::AnswersDrainedSince, false},
      {"its last command answered lightly, and none of it was left", kFlooder, Before::AllTaken, false},
      {"caller 0, no client, is not judged", 0, Before::AnswersBackUp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rings rings;
    switch (c.before) {
      case Before::Nothing: break;
      case Before::LightAnswers:
        ASSERT_TRUE(rings.add(c.caller) && rings.add(c.caller));
        rings.run(c.caller, 100);
        break;
      case Before::AnswersBackUp:
      case Before::AnswersDrainedSince:
        ASSERT_TRUE(rings.add(c.caller) && rings.add(c.caller));
        rings.run(c.caller, 52000);
        if (c.before == Before::AnswersDrainedSince) rings.answers->release(c.caller, 52000);
        break;
      case Before::AllTaken:
        ASSERT_TRUE(rings.add(c.caller));
        rings.run(c.caller, 100);
        break;
    }
    const uint32_t held = rings.fill(c.caller);
    if (c.holdsMore) {
      EXPECT_GT(rings.used + kRecord + kRingSize / 8, kRingSize) << "refused only on reaching the reserve";
    } else {
      EXPECT_EQ(held, kLight + kRecord) << "its light share, and one record that reaches past it";
    }
    EXPECT_TRUE(rings.add(kOther)) << "another caller still gets in";
    if (!c.holdsMore) {
      rings.run(c.caller, 52000);
      EXPECT_TRUE(rings.add(c.caller)) << "slowed, not shut out: as its commands run, it goes on";
      EXPECT_FALSE(rings.add(c.caller));
    }
  }
}

}  // namespace
