#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "native/platform/HostClock.h"

namespace auralith::platform {

// Time moves only when a test advances it or a sleep reaches its deadline, so timer logic can be
// checked without waiting.
class FakeHostClock final : public HostClock {
public:
    explicit FakeHostClock(std::int64_t startNanos = 0) : now(startNanos) {}

    std::int64_t nowNanos() const override { return now; }
    void sleepUntil(std::int64_t deadlineNanos) override {
        wakes.push_back(deadlineNanos);
        now = std::max(now, deadlineNanos);
    }
    void advance(std::int64_t nanos) { now += nanos; }

    std::int64_t now;
    std::vector<std::int64_t> wakes;
};

}  // namespace auralith::platform
