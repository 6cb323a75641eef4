/*
 * Checks the real clock against the system's monotonic clock and real sleeps, and the fake one
 * against exact numbers. Sleeps are held only to a lower bound, so a late wake on a busy machine
 * passes and an early one fails.
 */
#include "native/platform/HostClock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <ctime>
#include <thread>

#include "native/platform/FakeHostClock.h"

namespace {

using auralith::platform::FakeHostClock;
using auralith::platform::LinuxHostClock;

std::int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

TEST(LinuxHostClock, ReadsTheMonotonicClockInNanoseconds) {
    LinuxHostClock clock;
    const std::int64_t before = monotonicNanos();
    const std::int64_t reading = clock.nowNanos();
    const std::int64_t after = monotonicNanos();
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);
}

TEST(LinuxHostClock, SleepsUntilTheDeadlineAndNotForAPastOne) {
    LinuxHostClock clock;
    const std::int64_t deadline = clock.nowNanos() + 20'000'000;
    clock.sleepUntil(deadline);
    EXPECT_GE(clock.nowNanos(), deadline);
    clock.sleepUntil(deadline);  // already past: returns
    clock.sleepUntil(-1);
}

extern "C" void ignoreSignal(int) {}

TEST(LinuxHostClock, ASignalDuringTheSleepDoesNotEndItEarly) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: the sleep is interrupted with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    LinuxHostClock clock;
    const pthread_t sleeper = pthread_self();
    // Five signals about 10 ms apart land well inside this 100 ms sleep, so one that returned on
    // EINTR would wake early.
    const std::int64_t deadline = clock.nowNanos() + 100'000'000;
    std::thread interrupter([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pthread_kill(sleeper, SIGUSR2);
        }
    });
    clock.sleepUntil(deadline);
    // Read before the join, so that time spent waiting for the thread cannot hide an early wake.
    const std::int64_t woke = clock.nowNanos();
    interrupter.join();
    // Put back only after the join: the default action of SIGUSR2 ends the process, so a late
    // signal must still find the handler.
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_GE(woke, deadline);
}

TEST(FakeHostClock, TimeMovesOnlyByAdvancingOrSleepingForward) {
    FakeHostClock clock(1000);
    clock.sleepUntil(5000);
    EXPECT_EQ(clock.nowNanos(), 5000);
    clock.sleepUntil(2000);  // a past deadline does not turn the clock back
    EXPECT_EQ(clock.nowNanos(), 5000);
    clock.advance(250);
    EXPECT_EQ(clock.nowNanos(), 5250);
    // Each sleep records the deadline it was given, even 2000, which left the clock at 5000;
    // advancing records nothing.
    EXPECT_EQ(clock.wakes, (std::vector<std::int64_t>{5000, 2000}));
}

}  // namespace
