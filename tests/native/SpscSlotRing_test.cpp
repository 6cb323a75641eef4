/*
 * Exercises a fixed-size ring whose entries are written and read in place: slotToFill then push on
 * one side, front then pop on the other, first on one thread, then on two.
 */
#include "native/SpscSlotRing.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(SpscSlotRing, HoldsOneLessThanItsSlotsInOrderAcrossLaps) {
    auralith::SpscSlotRing<int, 4> ring;
    int next = 0, expected = 0;
    // Each lap drains the ring, so 5 laps of 3 entries reuse the four slots and end at 15.
    for (int lap = 0; lap < 5; ++lap) {
        for (int i = 0; i < 3; ++i) {
            int* slot = ring.slotToFill();
            ASSERT_NE(slot, nullptr) << lap << ":" << i;
            *slot = next++;
            ring.push();
        }
        EXPECT_EQ(ring.slotToFill(), nullptr) << "the fourth slot stays empty";
        while (int* front = ring.front()) {
            EXPECT_EQ(*front, expected++);
            ring.pop();
        }
    }
    EXPECT_EQ(expected, 15);
}

// A producer and a consumer on their own threads: every value arrives once, in order, whole.
TEST(SpscSlotRing, PassesEveryEntryBetweenTwoThreads) {
    struct Entry {
        int value;
        // Holds the complement of value, so an entry mixed from two writes shows up as a mismatch.
        int check;
    };
    constexpr int kCount = 200000;
    auralith::SpscSlotRing<Entry, 64> ring;
    std::thread producer([&] {
        for (int i = 0; i < kCount;) {
            if (Entry* slot = ring.slotToFill()) {
                *slot = {i, ~i};
                ring.push();
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    // A wrong entry is counted, not waited on, so the producer always finishes.
    int received = 0, wrong = 0;
    while (received < kCount) {
        const Entry* front = ring.front();
        if (!front) {
            std::this_thread::yield();
            continue;
        }
        if (front->value != received || front->check != ~received) ++wrong;
        // Comes after the checks because popping gives the slot back to the producer, which may
        // overwrite it.
        ring.pop();
        ++received;
    }
    producer.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ring.front(), nullptr);
}

}  // namespace
