#pragma once

#include <atomic>
#include <cstdint>

namespace auralith {

// A fixed ring of N slots between exactly one producer thread and one consumer thread. One slot
// always stays empty so that equal indices mean "empty": at most N - 1 entries wait. Neither side
// allocates, locks or waits, so either side may be the audio thread.
template <typename T, int32_t N>
class SpscSlotRing {
    static_assert(N >= 2, "one slot always stays empty");

public:
    static constexpr int32_t kSlots = N;

    // Producer: the slot to fill next, or null when the ring is full. Nothing is published until
    // push().
    T* slotToFill() {
        const int32_t w = write_.load(std::memory_order_relaxed);
        if (next(w) == read_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[w];
    }
    // Producer: publishes the slot returned by slotToFill().
    void push() { write_.store(next(write_.load(std::memory_order_relaxed)), std::memory_order_release); }

    // Consumer: the oldest waiting entry, or null when the ring is empty. It stays in place
    // until pop().
    T* front() {
        const int32_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[r];
    }
    // Consumer: releases the entry returned by front() to the producer.
    void pop() { read_.store(next(read_.load(std::memory_order_relaxed)), std::memory_order_release); }

private:
    static int32_t next(int32_t index) { return (index + 1) % N; }

    T slots_[N]{};
    std::atomic<int32_t> write_{0};  // written by the producer only
    std::atomic<int32_t> read_{0};   // written by the consumer only
};

}  // namespace auralith
