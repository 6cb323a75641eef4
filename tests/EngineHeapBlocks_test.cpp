/*
 * Checks that the lookups of heap blocks by address recognise only blocks in use. The pool test
 * puts good and bad addresses to an AllocPool of its own and expects the usable size or 0. The
 * fixture tests ask the same of the one heap behind the auralith_heap functions, and also map a
 * sample pointer back to the block that holds it. That heap is shared by all tests in the process,
 * so the fixture destroys it around every test.
 */
#include "EngineHeapBlocks.h"

#include "EngineHeap.h"
#include "synth/common/AllocPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kMiB = 1024 * 1024;

const char* Offset(const void* p, std::ptrdiff_t bytes) { return static_cast<const char*>(p) + bytes; }

TEST(AllocPoolLiveBlocks, OnlyTheStartOfABlockInUseCounts)
{
    AllocPool pool(std::malloc, std::free, 64 * 1024, 64 * 1024);
    void* a = pool.Alloc(100);
    void* b = pool.Alloc(1000);
    void* freed = pool.Alloc(200);
    void* c = pool.Alloc(300);
    // Freed only after c was allocated, so the new chunk for c could not reuse this space.
    pool.Free(freed);
    void* grown = pool.Alloc(100 * 1024);  // larger than the first area: an area of its own
    int onStack = 0;
    std::vector<char> elsewhere(64);

    struct Case {
        std::string what;
        const void* address;
        size_t size;
    };
    // Expected sizes come from the chunk itself, since a chunk may be larger than the request; the
    // header is taken off because callers cannot use it.
    const std::vector<Case> cases = {
        {"first block", a, AllocPool::ChunkSizeOf(a) - AllocPool::kChunkHeaderSize},
        {"middle block", b, AllocPool::ChunkSizeOf(b) - AllocPool::kChunkHeaderSize},
        {"block after a free one", c, AllocPool::ChunkSizeOf(c) - AllocPool::kChunkHeaderSize},
        {"block in a later area", grown, AllocPool::ChunkSizeOf(grown) - AllocPool::kChunkHeaderSize},
        {"freed block", freed, 0},
        {"inside a block", Offset(b, 4), 0},
        {"a block's header", Offset(b, -static_cast<std::ptrdiff_t>(AllocPool::kChunkHeaderSize)), 0},
        {"one byte before a block", Offset(a, -1), 0},
        {"null", nullptr, 0},
        {"stack", &onStack, 0},
        {"system heap", elsewhere.data(), 0},
        {"highest address", reinterpret_cast<const void*>(UINTPTR_MAX), 0},
    };
    // Inside the loop c is the case and hides the block pointer of the same name.
    for (const Case& c : cases)
        EXPECT_EQ(AllocPool_LiveBlockSize(pool, c.address), c.size) << c.what;
    EXPECT_GE(AllocPool_LiveBlockSize(pool, b), 1000u);

    pool.FreeAllInternal();
    EXPECT_EQ(AllocPool_LiveBlockSize(pool, a), 0u) << "an emptied pool has no live blocks";
}

class EngineHeapBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An existing heap would make init ignore its size, so any leftover goes first.
        auralith_heap_destroy();
        auralith_heap_init(1 * kMiB);
    }
    void TearDown() override { auralith_heap_destroy(); }
};

TEST_F(EngineHeapBlocks, TheHeapAnswersForItsOwnBlocksAndNothingWithoutAHeap)
{
    void* block = auralith_heap_alloc(4000);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(auralith_heap_live_block_size(block), 4000u);
    auralith_heap_free(block);
    EXPECT_EQ(auralith_heap_live_block_size(block), 0u);

    // From here block is a stale address, used for lookup only and never read through.
    auralith_heap_destroy();
    EXPECT_EQ(auralith_heap_live_block_size(block), 0u);
    EXPECT_EQ(auralith_heap_block_of_samples(static_cast<float*>(block), 1), nullptr);
}

TEST_F(EngineHeapBlocks, TheBlockOfSamplesIsFoundAlsoBehindGuardFrames)
{
    auto* block = static_cast<float*>(auralith_heap_alloc(64 * sizeof(float)));
    std::vector<float> elsewhere(64);
    struct Case {
        std::string what;
        const float* samples;
        int32_t channels;
        void* block;
    };
    // Three guard frames take 3 * channels floats: 3 for mono, 6 for stereo. With block + 6 and
    // one channel, stepping back 3 floats gives block + 3, which is no block's start, hence null.
    // Address 8 is less than the 12 bytes of three mono frames, so stepping back would go below
    // zero.
    const std::vector<Case> cases = {
        {"samples at the block's start", block, 2, block},
        {"mono samples behind 3 guard frames", block + 3, 1, block},
        {"stereo samples behind 3 guard frames", block + 6, 2, block},
        {"guard frames of another channel count", block + 6, 1, nullptr},
        {"inside the block elsewhere", block + 5, 1, nullptr},
        {"no channels", block + 3, 0, nullptr},
        {"no samples", nullptr, 1, nullptr},
        {"memory the heap did not hand out", elsewhere.data() + 3, 1, nullptr},
        {"address below the guard frames", reinterpret_cast<const float*>(8), 1, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(auralith_heap_block_of_samples(c.samples, c.channels), c.block) << c.what;
    auralith_heap_free(block);
}

} // namespace
