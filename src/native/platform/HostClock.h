#pragma once

#include <cstdint>

namespace auralith::platform {

// Monotonic host time in nanoseconds: the time base of the headless render timer and of the
// audio callback's host time stamps.
class HostClock {
public:
    virtual ~HostClock() = default;
    virtual std::int64_t nowNanos() const = 0;
    // Sleeps until the clock reads at least `deadlineNanos`; returns at once for a past deadline.
    virtual void sleepUntil(std::int64_t deadlineNanos) = 0;
};

// CLOCK_MONOTONIC: never steps with wall-clock changes.
class LinuxHostClock final : public HostClock {
public:
    std::int64_t nowNanos() const override;
    void sleepUntil(std::int64_t deadlineNanos) override;
};

}  // namespace auralith::platform
