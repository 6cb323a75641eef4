// Packets that arrive before the engine is up: held in order up to the queue's size, dropped
// beyond it with one warning, and passed straight through once the queue is flushed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/transport/BootQueue.h"

namespace {

// The mutex guards both vectors because packets can arrive from the flushing thread and from a
// sending thread. The tests read them without it once no other thread is running.
struct Received {
    std::mutex mutex;
    std::vector<uint32_t> numbers;  // the number each packet carries
    std::vector<uint32_t> callers;
};

// The queue's callbacks capture this and write to received and lines. The queue is therefore
// declared last: it is built after them and destroyed before them.
struct Rig {
    Rig()
        : queue(
              [this](const uint8_t* data, uint32_t length, uint32_t callerId) {
                  EXPECT_EQ(length, 4u);
                  uint32_t n;
                  // Copying the bytes avoids reading a uint32_t through a pointer that may not be
                  // aligned for one.
                  std::memcpy(&n, data, 4);
                  const std::lock_guard<std::mutex> lock(received.mutex);
                  received.numbers.push_back(n);
                  received.callers.push_back(callerId);
                  return true;
              },
              [this](const std::string& line) { lines.push_back(line); }) {}

    void offer(uint32_t n, uint32_t caller = 7) {
        // The bytes belong to this call's parameter and are gone when it returns, so a held packet
        // can come out right later only if the queue copied it.
        queue.offer(reinterpret_cast<const uint8_t*>(&n), 4, caller);
    }

    Received received;
    std::vector<std::string> lines;
    BootQueue queue;
};

TEST(BootQueue, PacketsBeforeStartUpAreHeldInOrderAndTheSurplusDroppedWithOneWarning) {
    // The limit lies at 1024: one packet more loses 1, and 1500 lose 476 but still give a single
    // warning.
    const struct {
        uint32_t sent;
        size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {1024, 1024}, {1025, 1024}, {1500, 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Rig rig;
        // Caller ids cycle through 1, 2, 3, so a held packet paired with the wrong caller is
        // noticed.
        for (uint32_t i = 0; i < c.sent; ++i) rig.offer(i, i % 3 + 1);
        EXPECT_TRUE(rig.received.numbers.empty()) << "nothing reaches the engine before flush";
        EXPECT_TRUE(rig.queue.flush());
        ASSERT_EQ(rig.received.numbers.size(), c.kept);
        for (uint32_t i = 0; i < c.kept; ++i) {
            ASSERT_EQ(rig.received.numbers[i], i);
            ASSERT_EQ(rig.received.callers[i], i % 3 + 1);
        }
        EXPECT_EQ(rig.queue.droppedCount(), c.sent - c.kept);
        std::vector<std::string> expected;
        if (c.sent > c.kept) {
            expected.push_back(
                "[auralith] boot command queue full \u2014 dropping further packets until init "
                "completes\n");
        }
        // Flushing an empty queue writes no line, so the case with 0 packets expects none at all.
        if (c.kept > 0) {
            expected.push_back("[auralith] flushed " + std::to_string(c.kept) +
                               " command packet(s) queued during boot\n");
        }
        EXPECT_EQ(rig.lines, expected);
    }
}

TEST(BootQueue, AfterTheFlushPacketsGoStraightThrough) {
    Rig rig;
    rig.offer(1);
    rig.queue.flush();
    rig.offer(2);
    EXPECT_EQ(rig.received.numbers, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(rig.queue.flush()) << "a second flush changes nothing";
    EXPECT_EQ(rig.received.numbers, (std::vector<uint32_t>{1, 2}));
}

TEST(BootQueue, PacketsOfferedDuringTheFlushFollowTheQueuedOnes) {
    Rig rig;
    for (uint32_t i = 0; i < 600; ++i) rig.offer(i);
    std::atomic<bool> go{false};
    // The sender is released just before the flush, so its packets may arrive before, during or
    // after it. In each case they must come behind 0 to 599, which were queued first.
    std::thread sender([&] {
        while (!go.load()) std::this_thread::yield();
        for (uint32_t i = 600; i < 1000; ++i) rig.offer(i);
    });
    go.store(true);
    rig.queue.flush();
    // After the join the results can be read without the lock.
    sender.join();
    ASSERT_EQ(rig.received.numbers.size(), 1000u) << "nothing dropped: the queue never held 1024";
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(rig.received.numbers[i], i);
}

}  // namespace
