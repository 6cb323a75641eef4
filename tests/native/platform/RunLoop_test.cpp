#include "native/platform/RunLoop.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "native/platform/FakeRunLoop.h"
#include "native/platform/HostClock.h"

namespace {

using auralith::platform::clearMessageGate;
using auralith::platform::FakeRunLoop;
using auralith::platform::holdMessages;
using auralith::platform::releaseMessages;
using auralith::platform::setMessageGate;
using auralith::platform::LinuxHostClock;
using auralith::platform::LinuxRunLoop;
using auralith::platform::pumpUntil;
using namespace std::chrono_literals;

TEST(PumpUntil, RunsSlicesOf100MsUntilStopIsSet) {
    std::atomic<bool> stop{false};
    FakeRunLoop loop;
    loop.onSlice = [&](std::size_t slices) {
        if (slices == 4) stop = true;
    };
    std::vector<unsigned> reported;
    pumpUntil(loop, stop, [&](unsigned slices) { reported.push_back(slices); });
    EXPECT_EQ(loop.slices, std::vector<std::chrono::milliseconds>(4, 100ms));
    EXPECT_EQ(reported, (std::vector<unsigned>{1, 2, 3, 4}));
}

TEST(PumpUntil, AStopAlreadySetRunsNoSlice) {
    std::atomic<bool> stop{true};
    FakeRunLoop loop;
    pumpUntil(loop, stop);
    EXPECT_TRUE(loop.slices.empty());
}

TEST(LinuxRunLoop, DeliversMessagesPostedToTheMessageThread) {
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    std::atomic<int> delivered{0};
    juce::MessageManager::callAsync([&] { ++delivered; });
    juce::MessageManager::callAsync([&] { ++delivered; });
    LinuxRunLoop loop;
    loop.runFor(100ms);
    EXPECT_EQ(delivered.load(), 2);
}

// The loop sleeps between messages instead of polling; a message posted from another thread still
// wakes it at once, not at the end of the slice.
TEST(LinuxRunLoop, AMessagePostedDuringASliceIsDeliveredWithoutWaitingForItsEnd) {
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    LinuxHostClock clock;
    LinuxRunLoop loop;
    loop.runFor(10ms);  // the loop is set up and asleep between slices from here on
    std::atomic<int64_t> posted{0};
    std::atomic<int64_t> delivered{0};
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        posted = clock.nowNanos();
        juce::MessageManager::callAsync([&] { delivered = clock.nowNanos(); });
    });
    loop.runFor(3000ms);
    poster.join();
    ASSERT_NE(delivered.load(), 0);
    EXPECT_LT(delivered.load() - posted.load(), 1'000'000'000) << "delivered only when the slice ended";
}

// A slice that returned early would make the main loop spin; these are lower bounds only.
TEST(LinuxRunLoop, ASliceLastsItsLengthWithOrWithoutAMessageLoop) {
    LinuxHostClock clock;
    LinuxRunLoop loop;
    {
        const auto start = clock.nowNanos();
        loop.runFor(50ms);
        EXPECT_GE(clock.nowNanos() - start, 50'000'000) << "without JUCE's message loop";
    }
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    {
        const auto start = clock.nowNanos();
        loop.runFor(50ms);
        EXPECT_GE(clock.nowNanos() - start, 50'000'000) << "with JUCE's message loop";
    }
    // Once the message loop has been told to quit it returns at once; the slice must not.
    juce::MessageManager::getInstance()->stopDispatchLoop();
    loop.runFor(20ms);
    const auto start = clock.nowNanos();
    loop.runFor(50ms);
    EXPECT_GE(clock.nowNanos() - start, 50'000'000) << "after a quit request";
}

// JUCE changes the devices on the message thread by itself: its messages wait while device work
// holds the gate (on another thread), or while messages are held for a device closed aside, and
// are handled once either is let go.
TEST(LinuxRunLoop, MessagesWaitWhileTheGateOrAHoldIsHeld) {
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    std::recursive_mutex gate;
    setMessageGate(&gate);
    LinuxRunLoop loop;
    enum class Held { gate, messages };
    for (const Held held : {Held::gate, Held::messages}) {
        SCOPED_TRACE(held == Held::gate ? "gate" : "messages");
        std::atomic<bool> taken{false};
        std::atomic<bool> letGo{false};
        std::thread deviceWork([&] {
            std::unique_lock<std::recursive_mutex> lock(gate, std::defer_lock);
            if (held == Held::gate) {
                lock.lock();
            } else {
                holdMessages(1000ms);
            }
            taken = true;
            while (!letGo.load()) std::this_thread::sleep_for(1ms);
            if (held == Held::messages) releaseMessages();
        });
        while (!taken.load()) std::this_thread::sleep_for(1ms);
        std::atomic<int> delivered{0};
        juce::MessageManager::callAsync([&] { ++delivered; });
        loop.runFor(100ms);
        EXPECT_EQ(delivered.load(), 0);
        letGo = true;
        deviceWork.join();
        loop.runFor(100ms);
        EXPECT_EQ(delivered.load(), 1);
    }
    clearMessageGate(&gate);
}

// A hold taken while a message is being handled waits for that message to end.
TEST(LinuxRunLoop, AHoldWaitsForTheMessageBeingHandled) {
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    LinuxRunLoop loop;
    std::atomic<bool> handling{false};
    std::atomic<bool> holdAsked{false};
    std::atomic<bool> ended{false};
    juce::MessageManager::callAsync([&] {
        handling = true;
        while (!holdAsked.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        ended = true;
    });
    std::atomic<bool> endedWhenHeld{false};
    std::thread deviceWork([&] {
        while (!handling.load()) std::this_thread::sleep_for(1ms);
        holdAsked = true;
        EXPECT_TRUE(holdMessages(5000ms));
        endedWhenHeld = ended.load();
        releaseMessages();
    });
    loop.runFor(200ms);
    deviceWork.join();
    EXPECT_TRUE(endedWhenHeld.load());
}

}  // namespace
