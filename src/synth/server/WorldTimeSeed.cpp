#include "synth/server/World.h"

#include <atomic>
#include <cstdint>
#include <time.h>

namespace {

// Taken from the clock once, so that two runs of the program seed apart.
uint32_t clockBase()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t nanos = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    return static_cast<uint32_t>(nanos) ^ static_cast<uint32_t>(nanos >> 32);
}

// A bijection of 32-bit words that scatters neighbouring inputs: distinct inputs give distinct
// seeds, and consecutive counts give unrelated ones.
uint32_t scatter(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

std::atomic<uint32_t> gTimeSeedCounter{0};

} // namespace

// The clock alone cannot keep seeds apart (the clock's seconds, nanoseconds and a counter mixed
// by XOR repeat now and then between two calls); a counter added to one clock reading and
// scattered differs on every call, 2^32 calls in a row.
int32_t server_timeseed()
{
    static const uint32_t base = clockBase();
    const uint32_t count = gTimeSeedCounter.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int32_t>(scatter(base + count));
}
