// Answers owed to clients: each given once, by the work when it takes it in time, else by its
// fallback once its time is up, and every one still owed at the stop.

#include "native/devices/OwedAnswers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the fallbacks gave, in order, with when and on which thread.
struct Given {
    struct One {
        std::string name;
        Clock::time_point at;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<One> ones;

    std::function<void()> fallback(const std::string& name) {
        return [this, name] {
            const std::lock_guard<std::mutex> lock(mutex);
            ones.push_back({name, Clock::now(), std::this_thread::get_id()});
            changed.notify_all();
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return ones.size() >= count; });
    }
    std::vector<std::string> names() {
        const std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> n;
        for (const One& o : ones) n.push_back(o.name);
        return n;
    }
};

TEST(OwedAnswers, AnAnswerNotTakenInTimeIsGivenOnceByItsFallbackNeverBeforeItsTime) {
    Given given;
    OwedAnswers answers;
    const Clock::time_point owedAt = Clock::now();
    const auto owed = answers.owe(100ms, given.fallback("late"));
    ASSERT_TRUE(given.waitFor(1));
    EXPECT_FALSE(owed->take()) << "the work that ends afterwards answers no more";
    answers.stop();
    ASSERT_EQ(given.names(), std::vector<std::string>{"late"});
    EXPECT_GE(given.ones[0].at - owedAt, 100ms);
    EXPECT_NE(given.ones[0].thread, std::this_thread::get_id()) << "given on the keeper's thread";
}

TEST(OwedAnswers, AnAnswerTheWorkTakesInTimeIsNotGivenAgain) {
    Given given;
    OwedAnswers answers;
    const auto taken = answers.owe(10ms, given.fallback("taken"));
    EXPECT_TRUE(taken->take());
    const auto other = answers.owe(20ms, given.fallback("other"));
    ASSERT_TRUE(given.waitFor(1));
    answers.stop();
    EXPECT_EQ(given.names(), std::vector<std::string>{"other"});
}

TEST(OwedAnswers, AnswersFallingDueTogetherAreGivenInTheOrderOfTheirTimes) {
    Given given;
    OwedAnswers answers;
    // A fallback that is slow to return holds the keeper up until the three below are all due.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    answers.owe(0ms, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    answers.owe(30ms, given.fallback("third"));
    answers.owe(10ms, given.fallback("first"));
    answers.owe(20ms, given.fallback("second"));
    std::this_thread::sleep_for(40ms);  // all three are due from here on
    {
        const std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(given.waitFor(3));
    EXPECT_EQ(given.names(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(OwedAnswers, TheStopGivesEveryAnswerStillOwedAtOnceAndEveryLaterOneAsItIsOwed) {
    Given given;
    OwedAnswers answers;
    answers.owe(1h, given.fallback("owed"));
    const auto taken = answers.owe(1h, given.fallback("taken"));
    EXPECT_TRUE(taken->take());
    answers.stop();
    EXPECT_EQ(given.names(), std::vector<std::string>{"owed"});
    EXPECT_EQ(given.ones[0].thread, std::this_thread::get_id());

    const auto late = answers.owe(1h, given.fallback("after the stop"));
    EXPECT_EQ(given.names(), (std::vector<std::string>{"owed", "after the stop"}));
    EXPECT_FALSE(late->take());
}

}  // namespace
