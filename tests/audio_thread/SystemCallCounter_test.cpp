// The counter sees what a watched thread does and nothing else: each kind of call is counted on
// the watched thread, the same calls on another thread are not, and nothing is counted once the
// watch stops.

#include "tests/audio_thread/SystemCallCounter.h"

#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace audio_thread_test {
namespace {

// What a real-time thread must never do, once each: two allocations (malloc, operator new), two
// frees, and three calls that can block (a mutex, a read-write lock, a semaphore wait).
void MisbehaveOnce() {
    void* block = std::malloc(64);
    asm volatile("" : : "r"(block) : "memory");  // kept: an unused block's malloc and free may be left out
    std::free(block);
    auto owned = std::make_unique<int[]>(16);
    asm volatile("" : : "r"(owned.get()) : "memory");
    owned.reset();
    static std::mutex mutex;
    { std::lock_guard<std::mutex> lock(mutex); }
    static std::shared_mutex shared;
    { std::shared_lock<std::shared_mutex> lock(shared); }
    sem_t semaphore;
    sem_init(&semaphore, 0, 1);
    sem_wait(&semaphore);
    sem_destroy(&semaphore);
}

TEST(SystemCallCounter, CountsEachKindOfCallOnTheWatchedThreadOnly) {
    SystemCalls onWatched, onOther, afterStop;
    std::thread watched([&] {
        SystemCallCounter_Watch(pthread_self());
        MisbehaveOnce();
        onWatched = SystemCallCounter_Read();
        SystemCallCounter_Stop();
        MisbehaveOnce();
        afterStop = SystemCallCounter_Read();
    });
    watched.join();

    // Started before the watch (starting a thread allocates), it begins once this thread watches.
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load()) std::this_thread::yield();
        MisbehaveOnce();
    });
    SystemCallCounter_Watch(pthread_self());  // this thread, which only waits
    go.store(true);
    other.join();  // a join can block: counted on this thread
    onOther = SystemCallCounter_Read();
    SystemCallCounter_Stop();

    EXPECT_EQ(onWatched.allocations, 2u);
    EXPECT_EQ(onWatched.frees, 2u);
    EXPECT_EQ(onWatched.blockingLocks, 3u);
    EXPECT_EQ(afterStop.allocations, onWatched.allocations) << "nothing counted after the stop";
    EXPECT_EQ(afterStop.blockingLocks, onWatched.blockingLocks);
    EXPECT_EQ(onOther.allocations, 0u) << "another thread's allocations are not counted";
    EXPECT_EQ(onOther.frees, 0u);
    EXPECT_EQ(onOther.blockingLocks, 1u) << "only this thread's own join";
}

}  // namespace
}  // namespace audio_thread_test
