#include "synth/server/World.h"

#include <atomic>
#include <cstdint>
#include <time.h>

namespace {

// Changes on every call, so two seeds taken within one clock tick still differ.
std::atomic<uint32_t> gTimeSeedCounter{0};

} // namespace

int32_t server_timeseed()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t nanos = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    const uint32_t seconds = static_cast<uint32_t>(nanos / 1000000000ull);
    const uint32_t fraction = static_cast<uint32_t>(nanos % 1000000000ull);
    const uint32_t counter = gTimeSeedCounter.fetch_sub(1, std::memory_order_relaxed);
    return static_cast<int32_t>(seconds ^ counter ^ fraction);
}
