/*
 * Reads and sleeps on one monotonic clock, so a deadline computed from nowNanos can go straight to
 * sleepUntil.
 */
#include "native/platform/HostClock.h"

#include <cerrno>
#include <ctime>

namespace auralith::platform {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
}

std::int64_t LinuxHostClock::nowNanos() const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

void LinuxHostClock::sleepUntil(std::int64_t deadlineNanos) {
    // A negative remainder would make tv_nsec invalid.
    if (deadlineNanos < 0) return;
    timespec deadline{};
    // 2,500,000,000 splits into 2 s and 500,000,000 ns, keeping tv_nsec below one second.
    deadline.tv_sec = static_cast<time_t>(deadlineNanos / kNanosPerSecond);
    deadline.tv_nsec = static_cast<long>(deadlineNanos % kNanosPerSecond);
    // An absolute deadline survives interruption by a signal without drifting.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace auralith::platform
