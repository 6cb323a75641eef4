/*
 * Tests the process-wide engine heap through its auralith_heap functions: init builds a first
 * area, alloc adds areas when a request does not fit, and destroy drops everything so that a later
 * init starts anew. Two counters, total allocated bytes and growth count, show which of these
 * steps took place. The last two tests cover the lock, first with threads sharing the heap, then
 * with a request that the system refuses.
 */
#include "EngineHeap.h"

#include "synth/common/AllocPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kOverhead = AllocPool::kAreaOverhead;

// Each test starts without a heap and calls init itself with the size it needs; the heap is
// global, so one left behind would carry its areas and counters into the next test.
class EngineHeap : public ::testing::Test {
protected:
    void SetUp() override { auralith_heap_destroy(); }
    void TearDown() override { auralith_heap_destroy(); }
};

TEST_F(EngineHeap, WithoutAHeapNothingIsHandedOutAndNothingBreaks)
{
    EXPECT_EQ(auralith_heap_alloc(64), nullptr);
    int notFromTheHeap = 0;
    auralith_heap_free(nullptr);
    // With no heap, free must leave an address it does not own alone, here one on the stack.
    auralith_heap_free(&notFromTheHeap);
    auralith_heap_destroy();
    auralith_heap_destroy();
    EXPECT_EQ(auralith_heap_total_allocated(), 0u);
    EXPECT_EQ(auralith_heap_growth_count(), 0u);
}

TEST_F(EngineHeap, FirstAreaServesRequestsUntilItIsFull)
{
    auralith_heap_init(1 * kMiB);
    // The total counts what was taken from the system, area overhead included, not what callers
    // have been given.
    EXPECT_EQ(auralith_heap_total_allocated(), 1 * kMiB + kOverhead);
    EXPECT_EQ(auralith_heap_growth_count(), 0u);

    void* a = auralith_heap_alloc(1000);
    void* b = auralith_heap_alloc(500 * 1024);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    std::memset(b, 0xAB, 500 * 1024);
    EXPECT_EQ(auralith_heap_growth_count(), 0u);
    auralith_heap_free(a);
    auralith_heap_free(b);
}

TEST_F(EngineHeap, GrowsByGrowthAreasAndGivesLargeRequestsAnAreaOfTheirOwn)
{
    auralith_heap_init(1 * kMiB);
    size_t expectedTotal = 1 * kMiB + kOverhead;

    void* first = auralith_heap_alloc(700 * 1024);
    void* second = auralith_heap_alloc(700 * 1024);  // no longer fits the first area
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // 700 + 700 KiB exceeds the 1024 KiB of the first area, so one area of the growth size is
    // added, although the request is smaller.
    expectedTotal += kEngineHeapGrowthAreaSize + kOverhead;
    EXPECT_EQ(auralith_heap_growth_count(), 1u);
    EXPECT_EQ(auralith_heap_total_allocated(), expectedTotal);

    const size_t large = 20 * kMiB;  // above the growth size: an area of exactly its chunk
    void* big = auralith_heap_alloc(large);
    ASSERT_NE(big, nullptr);
    std::memset(big, 1, large);
    expectedTotal += AllocPool::ChunkSizeFor(large) + kOverhead;
    EXPECT_EQ(auralith_heap_growth_count(), 2u);
    EXPECT_EQ(auralith_heap_total_allocated(), expectedTotal);

    auralith_heap_free(big);
    auralith_heap_free(second);
    auralith_heap_free(first);
}

TEST_F(EngineHeap, SecondInitKeepsAreasAndGrowthButForgetsAllocations)
{
    auralith_heap_init(1 * kMiB);
    void* first = auralith_heap_alloc(700 * 1024);
    void* grown = auralith_heap_alloc(700 * 1024);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(grown, nullptr);
    const size_t total = auralith_heap_total_allocated();
    const size_t growth = auralith_heap_growth_count();

    // 64 MiB would show in the total if init built or resized an area here.
    auralith_heap_init(64 * kMiB);  // size is ignored when the heap exists
    EXPECT_EQ(auralith_heap_total_allocated(), total);
    EXPECT_EQ(auralith_heap_growth_count(), growth);
    // The first area is one free chunk again, so the same request lands at the same place.
    EXPECT_EQ(auralith_heap_alloc(700 * 1024), first);
}

TEST_F(EngineHeap, DestroyedHeapIsBuiltAfresh)
{
    auralith_heap_init(1 * kMiB);
    ASSERT_NE(auralith_heap_alloc(700 * 1024), nullptr);
    ASSERT_NE(auralith_heap_alloc(700 * 1024), nullptr);
    auralith_heap_destroy();
    EXPECT_EQ(auralith_heap_total_allocated(), 0u);
    EXPECT_EQ(auralith_heap_growth_count(), 0u);
    // Destroy does not leave a heap that rebuilds itself on demand: alloc gives null until the
    // next init.
    EXPECT_EQ(auralith_heap_alloc(16), nullptr);

    auralith_heap_init(2 * kMiB);
    EXPECT_EQ(auralith_heap_total_allocated(), 2 * kMiB + kOverhead);
    EXPECT_NE(auralith_heap_alloc(16), nullptr);
}

TEST_F(EngineHeap, ThreadsSharingTheHeapNeverSeeEachOthersBlocks)
{
    auralith_heap_init(4 * kMiB);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> corrupted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &corrupted] {
            std::vector<unsigned char*> held;
            for (int r = 0; r < kRounds; ++r) {
                // Sizes run from 64 to 3063 bytes, so old[63] below is always inside the block.
                // For t = 1, r = 100: 3711 % 3000 = 711, giving 775 bytes.
                const size_t n = 64 + static_cast<size_t>((r * 37 + t * 11) % 3000);
                auto* p = static_cast<unsigned char*>(auralith_heap_alloc(n));
                if (!p)
                    continue;
                // Each thread fills its blocks with its own value, 1 to 4, so a block handed to
                // two threads shows a foreign byte.
                std::memset(p, t + 1, n);
                held.push_back(p);
                // The ninth block pushes out the oldest, so blocks stay held while other threads
                // allocate, and frees mix with allocations throughout.
                if (held.size() > 8) {
                    unsigned char* old = held.front();
                    held.erase(held.begin());
                    if (old[0] != t + 1 || old[63] != t + 1)
                        corrupted++;
                    auralith_heap_free(old);
                }
            }
            for (unsigned char* p : held)
                auralith_heap_free(p);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(corrupted.load(), 0);
}

// The system refusing a new area must reach the caller as null, and must not leave the heap's
// spin lock held. Runs in a child process so that the sanitizer's allocator can be told to
// return null for an impossible request instead of stopping the program.
void ExhaustAndExpectNullThenRecover()
{
    auralith_heap_init(1 * kMiB);
    const size_t impossible = size_t{1} << 42;  // 4 TiB: no system supplies it
    // Each failure has its own exit code, since the parent process sees only how this one ended.
    if (auralith_heap_alloc(impossible) != nullptr)
        std::_Exit(3);
    // The launch policy forces a second thread; a deferred call would never become ready in
    // wait_for. If the lock were still held, that thread would spin while this one can still time
    // out.
    auto next = std::async(std::launch::async, [] { return auralith_heap_alloc(256); });
    if (next.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        std::_Exit(4);  // the lock was left held
    void* p = next.get();
    if (!p)
        std::_Exit(5);
    auralith_heap_free(p);
    auralith_heap_destroy();
    // The death test needs the process to exit with code 0; merely returning would count as a
    // failure.
    std::exit(0);
}

TEST_F(EngineHeap, ExhaustedSystemGivesNullAndReleasesTheLock)
{
    // The threadsafe style starts the test program again for the child, so the sanitizer there
    // reads the environment set below at its start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* old = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front, parted by a colon: "a=1" becomes
    // "a=1:allocator_may_return_null=1".
    std::string options = old ? std::string(old) + ":" : std::string();
    options += "allocator_may_return_null=1";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    EXPECT_EXIT(ExhaustAndExpectNullThenRecover(), ::testing::ExitedWithCode(0), "");
    if (old)
        setenv("ASAN_OPTIONS", old, 1);
    else
        unsetenv("ASAN_OPTIONS");
}

} // namespace
