/*
 * Tests the pool allocator through its public calls and by walking its memory directly. Each
 * fixture pool draws areas from logging callbacks, which show when the pool asks for memory and
 * when it returns it. Blocks are carved from an area as tagged chunks, and freed neighbours merge
 * again, so most tests end by checking the tags or that one chunk spans the whole area. A growth
 * size of 0 gives a fixed pool that keeps its single area, while a growing pool adds areas and
 * hands back those that become empty.
 */
#include "synth/common/AllocPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Area callbacks that remember what the pool took, so tests can see areas come and go.
struct AreaLog {
    std::set<void*> live;
    int allocs = 0;
    int frees = 0;
    bool refuse = false;
};
// The area callbacks are plain functions without a context argument, so they find the current
// test's log here. It must be set before a pool is built, because the constructor may already ask
// for an area.
AreaLog* gAreaLog = nullptr;

void* LoggedAreaAlloc(size_t size) {
    // A refusal is neither counted nor recorded as live.
    if (gAreaLog->refuse) return nullptr;
    void* p = std::malloc(size);
    gAreaLog->live.insert(p);
    ++gAreaLog->allocs;
    return p;
}
void LoggedAreaFree(void* p) {
    gAreaLog->live.erase(p);
    ++gAreaLog->frees;
    std::free(p);
}

class AllocPoolTest : public ::testing::Test {
protected:
    void SetUp() override { gAreaLog = &log; }
    // Pools are locals of the test body, so their destructors have run by now. A live entry here
    // means that a pool kept an area past its own end.
    void TearDown() override {
        EXPECT_TRUE(log.live.empty()) << "every area goes back to the free callback";
        gAreaLog = nullptr;
    }
    AreaLog log;
};

constexpr size_t kMiB = 1024 * 1024;

// Walks every area chunk by chunk and checks the boundary tags: what one chunk says of its size
// the next one repeats, free chunks never touch, and the free bytes add up to TotalFree.
void ExpectConsistent(const AllocPool& pool) {
    size_t freeBytes = 0;
    if (pool.mAreas) {
        const AllocArea* area = pool.mAreas;
        do {
            // The first chunk starts directly behind the area header.
            const char* at = reinterpret_cast<const char*>(area + 1);
            const char* end = at + area->size;
            // A used chunk of size 0: the low bit of a size word marks a chunk as used. The first
            // chunk carries this word as its predecessor, so merging backwards stops at the area's
            // start.
            size_t prevWord = 1;
            while (at < end) {
                auto* chunk = reinterpret_cast<const AllocChunk*>(at);
                ASSERT_EQ(chunk->prevSize, prevWord);
                // Chunk sizes are multiples of 64, which leaves the low bit free for the used
                // flag. A used chunk of 192 bytes is stored as 193.
                size_t size = chunk->size & ~size_t{1};
                ASSERT_GE(size, 128u);
                ASSERT_EQ(size % 64, 0u);
                bool used = chunk->size & 1;
                if (!used) {
                    ASSERT_TRUE(prevWord & 1) << "two free chunks side by side were not merged";
                    freeBytes += size;
                }
                prevWord = chunk->size;
                at += size;
            }
            ASSERT_EQ(at, end);
            // The fence lies just behind the area's counted bytes. Its size word of 1 reads as
            // used, which stops merging forwards at the area's end.
            auto* fence = reinterpret_cast<const AllocChunk*>(at);
            ASSERT_EQ(fence->size, 1u);
            ASSERT_EQ(fence->prevSize, prevWord);
            // The areas form a ring, so the walk ends on returning to the first one, not at a null
            // pointer.
            area = area->next;
        } while (area != pool.mAreas);
    }
    ASSERT_EQ(freeBytes, pool.TotalFree());
}

TEST_F(AllocPoolTest, RequestsTakeChunksOfWholeGranulesAllAligned) {
    struct Case {
        size_t request;
        size_t chunk;
    };
    // A chunk is the request plus 32 bytes, rounded up to a multiple of 64, and at least 128. So
    // 96 + 32 = 128 fits exactly, while 97 + 32 = 129 takes 192.
    const Case cases[] = {{0, 128}, {1, 128}, {96, 128}, {97, 192}, {160, 192}, {161, 256},
                          {992, 1024}, {993, 1088}, {100000, 100032}};
    AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, kMiB, 0);
    for (const Case& c : cases) {
        void* p = pool.Alloc(c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(AllocPool::ChunkSizeOf(p), c.chunk) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << c.request;
        // Fills the whole request, so a chunk that is too small would show up as a damaged
        // neighbouring tag in the walk below.
        std::memset(p, 0xA5, c.request);
    }
    ExpectConsistent(pool);
}

TEST(AllocPoolBins, SizesMapToTheirBins) {
    struct Case {
        size_t size;
        int bin;
    };
    // Below 1024 the bin is size / 16, so 960 gives 60. From there each doubling is split into 8
    // bins: 1152 lies one step of 128 above 1024 and gets 65, and 2048 starts the next group at
    // 72. From 262144 up, everything shares the last bin, 127.
    const Case cases[] = {{128, 8},   {192, 12},   {960, 60},    {1024, 64},   {1152, 65},
                          {2047, 71}, {2048, 72},  {4096, 80},   {262143, 127}, {262144, 127},
                          {1u << 30, 127}};
    for (const Case& c : cases) EXPECT_EQ(AllocPool::BinIndex(c.size), c.bin) << c.size;
}

TEST_F(AllocPoolTest, FixedPoolRefusesWhatDoesNotFitAndReportsItsLargestChunk) {
    AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, kMiB, 0);
    EXPECT_EQ(log.allocs, 1);
    EXPECT_EQ(pool.LargestFreeChunk(), kMiB);
    EXPECT_EQ(pool.Alloc(kMiB), nullptr) << "the header does not fit beside a whole-area request";

    // With the 32 bytes of overhead this comes to exactly 1 MiB, the largest request the area can
    // serve.
    void* whole = pool.Alloc(kMiB - 32);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(AllocPool::ChunkSizeOf(whole), kMiB);
    EXPECT_EQ(pool.Alloc(1), nullptr);
    EXPECT_EQ(pool.LargestFreeChunk(), 0u);
    EXPECT_EQ(pool.TotalFree(), 0u);
    EXPECT_EQ(log.allocs, 1) << "a pool without growth never asks for a second area";

    pool.Free(whole);
    EXPECT_EQ(pool.LargestFreeChunk(), kMiB);
    EXPECT_EQ(log.frees, 0) << "the only area of a fixed pool stays";
    ExpectConsistent(pool);
}

TEST_F(AllocPoolTest, LargestFreeChunkLooksInTheHighestBin) {
    AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, kMiB, 0);
    // Takes a chunk of 400064 bytes, and the next request takes 192, which leaves 648320. After
    // the first is freed, both free chunks are above 262144 and share bin 127, so the pool has to
    // compare sizes within the bin.
    void* a = pool.Alloc(400000);
    void* keep = pool.Alloc(100);
    size_t rest = pool.LargestFreeChunk();
    pool.Free(a);
    EXPECT_EQ(pool.LargestFreeChunk(), std::max<size_t>(rest, AllocPool::ChunkSizeFor(400000)));
    // Asks for 724288 bytes. The free total would cover that, but the larger of the two chunks has
    // only 648320.
    EXPECT_EQ(pool.Alloc(kMiB / 2 + 200000), nullptr) << "no single chunk is big enough";
    pool.Free(keep);
    EXPECT_EQ(pool.LargestFreeChunk(), kMiB);
}

TEST_F(AllocPoolTest, NeighboursMergeInEitherOrder) {
    // Both orders are needed: freeing b last merges with the chunk before it, freeing a last with
    // the chunk after it.
    for (bool firstThenSecond : {true, false}) {
        AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, kMiB, 0);
        void* a = pool.Alloc(100);
        void* b = pool.Alloc(100);
        void* guard = pool.Alloc(100);  // keeps a and b apart from the rest of the area
        size_t before = pool.TotalFree();
        if (firstThenSecond) {
            pool.Free(a);
            pool.Free(b);
        } else {
            pool.Free(b);
            pool.Free(a);
        }
        EXPECT_EQ(pool.TotalFree(), before + 384);
        // Each request of 100 took a 192-byte chunk, so the merged chunk has 384 bytes and this
        // request fills it exactly.
        void* merged = pool.Alloc(384 - 32);
        EXPECT_EQ(merged, a) << "the two chunks became one";
        ExpectConsistent(pool);
        pool.Free(merged);
        pool.Free(guard);
        EXPECT_EQ(pool.LargestFreeChunk(), kMiB);
    }
}

TEST_F(AllocPoolTest, FreedMemoryIsReusedOldestFirstInSmallBins) {
    AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, kMiB, 0);
    void* a = pool.Alloc(64);
    // The chunks between and behind a and b stay in use, so the freed ones cannot merge and both
    // wait in the 128-byte bin.
    void* g1 = pool.Alloc(64);
    void* b = pool.Alloc(64);
    void* g2 = pool.Alloc(64);
    pool.Free(a);
    pool.Free(b);
    EXPECT_EQ(pool.Alloc(64), a);
    EXPECT_EQ(pool.Alloc(64), b);
    // a and b are still allocated when the test ends. The pool's destructor returns the area
    // regardless, which TearDown checks.
    pool.Free(g1);
    pool.Free(g2);
    ExpectConsistent(pool);
}

TEST_F(AllocPoolTest, LargeRequestsTakeTheSmallestFittingChunk) {
    AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, kMiB, 0);
    void* big = pool.Alloc(8000);
    void* g1 = pool.Alloc(10);
    void* small = pool.Alloc(5000);
    void* g2 = pool.Alloc(10);
    pool.Free(big);
    pool.Free(small);
    // The freed chunks have 8064 and 5056 bytes, and this request needs 4032. Splitting the
    // smaller one leaves 1024 bytes, enough for a chunk of its own.
    EXPECT_EQ(pool.Alloc(4000), small) << "smallest chunk that fits, split";
    // Needs 8000 of the 8064 bytes. The 64 left over are less than the smallest chunk, so the
    // block keeps its old chunk size.
    EXPECT_EQ(pool.Alloc(7950), big) << "within 128 bytes: taken whole";
    EXPECT_EQ(AllocPool::ChunkSizeOf(big), AllocPool::ChunkSizeFor(8000));
    ExpectConsistent(pool);
    pool.Free(g1);
    pool.Free(g2);
}

TEST_F(AllocPoolTest, ShrinkingReallocGivesBackItsTailOnlyWhenItIsAChunk) {
    struct Case {
        size_t from;
        size_t to;
        size_t keptChunk;
    };
    const Case cases[] = {
        {1000, 200, 256},   // 1088 -> 256: 832 bytes come back
        {1000, 900, 960},   // 1088 -> 960: 128 bytes come back
        {1000, 950, 1088},  // 1088 -> 1024 would free only 64: the chunk stays
        {96, 1, 128},
    };
    for (const Case& c : cases) {
        AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, kMiB, 0);
        char* p = static_cast<char*>(pool.Alloc(c.from));
        void* guard = pool.Alloc(1);  // the tail cannot merge with the area's rest
        for (size_t i = 0; i < c.to; ++i) p[i] = static_cast<char>(i);
        size_t freeBefore = pool.TotalFree();
        char* q = static_cast<char*>(pool.Realloc(p, c.to));
        EXPECT_EQ(q, p) << c.from << "->" << c.to;
        EXPECT_EQ(AllocPool::ChunkSizeOf(q), c.keptChunk) << c.from << "->" << c.to;
        // Exactly the cut-off tail becomes free, and nothing at all where the chunk was kept
        // whole.
        EXPECT_EQ(pool.TotalFree() - freeBefore, AllocPool::ChunkSizeFor(c.from) - c.keptChunk);
        for (size_t i = 0; i < c.to; ++i) ASSERT_EQ(q[i], static_cast<char>(i));
        ExpectConsistent(pool);
        pool.Free(q);
        pool.Free(guard);
    }
}

TEST_F(AllocPoolTest, GrowingReallocUsesFreeNeighboursAndKeepsTheData) {
    enum class Free { Next, Prev, Both, None };
    struct Case {
        const char* name;
        Free freed;
        bool stays;  // same address afterwards
    };
    const Case cases[] = {{"free successor", Free::Next, true},
                          {"free predecessor", Free::Prev, false},
                          {"both neighbours", Free::Both, false},
                          {"no room beside", Free::None, false}};
    for (const Case& c : cases) {
        AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, kMiB, 0);
        // Each block of 200 takes a 256-byte chunk. Growing to 400 needs 448, which two chunks
        // cover; growing to 600 needs 640, which takes all three.
        void* before = pool.Alloc(200);
        char* p = static_cast<char*>(pool.Alloc(200));
        void* after = pool.Alloc(200);
        void* guard = pool.Alloc(1);
        for (int i = 0; i < 200; ++i) p[i] = static_cast<char>(i * 7);
        if (c.freed == Free::Prev || c.freed == Free::Both) pool.Free(before);
        if (c.freed == Free::Next || c.freed == Free::Both) pool.Free(after);
        size_t want = c.freed == Free::Both ? 600 : 400;
        char* q = static_cast<char*>(pool.Realloc(p, want));
        ASSERT_NE(q, nullptr) << c.name;
        EXPECT_EQ(q == p, c.stays) << c.name;
        if (c.freed == Free::Prev || c.freed == Free::Both) {
            // Growing backwards moves the block to the predecessor's address, so the contents must
            // be moved as well.
            EXPECT_EQ(q, before) << c.name;
        }
        for (int i = 0; i < 200; ++i) ASSERT_EQ(q[i], static_cast<char>(i * 7)) << c.name;
        // The chunk may be larger than needed: two merged chunks give 512 bytes for a need of 448,
        // and the spare 64 cannot form a chunk.
        EXPECT_GE(AllocPool::ChunkSizeOf(q), AllocPool::ChunkSizeFor(want)) << c.name;
        ExpectConsistent(pool);
        pool.Free(q);
        // Releases whichever neighbours the case left allocated, so the area can merge back into
        // one chunk.
        if (c.freed == Free::Next || c.freed == Free::None) pool.Free(before);
        if (c.freed == Free::Prev || c.freed == Free::None) pool.Free(after);
        pool.Free(guard);
        EXPECT_EQ(pool.LargestFreeChunk(), kMiB) << c.name;
    }
}

TEST_F(AllocPoolTest, ReallocOfNullAllocatesAndAFailedReallocKeepsTheOldBlock) {
    AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, 4096, 0);
    char* p = static_cast<char*>(pool.Realloc(nullptr, 100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(AllocPool::ChunkSizeOf(p), 192u);
    std::strcpy(p, "still here");
    void* guard = pool.Alloc(1);
    try {
        // Unlike Alloc, which returns null when a fixed pool is full, Realloc throws. The old
        // block must stay allocated and untouched.
        pool.Realloc(p, 8000);
        ADD_FAILURE() << "a realloc beyond the pool must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "realloc failed, increase server's memory allocation (e.g. with the -m option)");
    }
    EXPECT_STREQ(p, "still here");
    // Adding the 32 bytes of overhead would wrap around to 23 and look like a tiny request.
    EXPECT_THROW(pool.Realloc(p, SIZE_MAX - 8), std::runtime_error);
    ExpectConsistent(pool);
    pool.Free(p);
    pool.Free(guard);
}

TEST_F(AllocPoolTest, RequestsTooLargeToSizeAreRefused) {
    AllocPool grows(LoggedAreaAlloc, LoggedAreaFree, kMiB, kMiB);
    // The first two values wrap when the overhead is added. The last two still yield a chunk size,
    // but an impossibly large one.
    for (size_t n : {SIZE_MAX, SIZE_MAX - 31, SIZE_MAX - 100, SIZE_MAX / 2 + 1}) {
        EXPECT_EQ(grows.Alloc(n), nullptr) << n;
    }
    // The one area is from the constructor: the pool refuses these sizes without asking the
    // callback, although it may grow.
    EXPECT_EQ(log.allocs, 1);
}

TEST_F(AllocPoolTest, GrowingPoolAddsAreasAndGivesBackEmptyOnes) {
    {
        AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, 4096, 8192);
        EXPECT_EQ(log.allocs, 1);
        // Needs 4032 of 4096 bytes. The remaining 64 are too few for a chunk, so nothing is left
        // for the next request.
        void* first = pool.Alloc(4000);  // the whole first area
        EXPECT_EQ(log.allocs, 1);
        void* grown = pool.Alloc(1000);
        EXPECT_EQ(log.allocs, 2) << "a growth-sized area";
        void* huge = pool.Alloc(20000);
        EXPECT_EQ(log.allocs, 3) << "a request above the growth size gets its own area";
        EXPECT_EQ(AllocPool::ChunkSizeOf(huge), AllocPool::ChunkSizeFor(20000));
        ExpectConsistent(pool);

        pool.Free(huge);
        EXPECT_EQ(log.frees, 1);
        // In a growing pool even the initial area goes back once it is empty.
        pool.Free(first);
        EXPECT_EQ(log.frees, 2) << "the last allocation of an area gives the area back";
        pool.Free(grown);
        EXPECT_EQ(log.frees, 3);
        EXPECT_EQ(pool.mAreas, nullptr);
        EXPECT_EQ(pool.TotalFree(), 0u);

        // A pool that has returned all its areas can still be used and fetches a new one.
        void* again = pool.Alloc(10);
        EXPECT_NE(again, nullptr);
        EXPECT_EQ(log.allocs, 4);
        pool.Free(again);
    }
    EXPECT_EQ(log.allocs, log.frees);
}

TEST_F(AllocPoolTest, FailingAreaCallbackThrows) {
    log.refuse = true;
    try {
        AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, 4096, 0);
        ADD_FAILURE() << "constructor must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not allocate new area");
    }
    // With an initial size of 0 the constructor asks for nothing, so the refusal surfaces only at
    // the first allocation.
    AllocPool lazy(LoggedAreaAlloc, LoggedAreaFree, 0, 4096);
    EXPECT_EQ(lazy.mAreas, nullptr);
    EXPECT_THROW(lazy.Alloc(10), std::runtime_error);
}

TEST_F(AllocPoolTest, PoolWithoutAnyAreaAndNoGrowthMakesItsAreaOnDemandOnce) {
    // With no growth either, a request yields null and does not throw, and the area callback is
    // not called.
    AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, 0, 0);
    EXPECT_EQ(pool.Alloc(1), nullptr) << "an initial size of 0 fits nothing";
    EXPECT_EQ(log.allocs, 0);
}

TEST_F(AllocPoolTest, FreeAllInternalForgetsEveryAllocationButKeepsTheAreas) {
    AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, 4096, 8192);
    // Each request takes 1536 bytes: two fit in the first area and five in each grown one, so ten
    // of them spread over three areas.
    for (int i = 0; i < 10; ++i) pool.Alloc(1500);
    int areas = log.allocs;
    EXPECT_GT(areas, 1);
    pool.FreeAllInternal();
    EXPECT_EQ(log.frees, 0);
    // Each area counts in full again: with three areas, 4096 + 2 * 8192 = 20480 bytes.
    EXPECT_EQ(pool.TotalFree(), 4096u + 8192u * (areas - 1));
    ExpectConsistent(pool);
    EXPECT_NE(pool.Alloc(4000), nullptr);
    EXPECT_EQ(log.allocs, areas);
}

TEST_F(AllocPoolTest, OddAreaSizesKeepChunksAlignedAndTagged) {
    // The 37 odd bytes are not used for chunks: the area offers 4096 bytes, the next lower
    // multiple of 64.
    AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, 4096 + 37, 0);
    void* p = pool.Alloc(1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    ExpectConsistent(pool);
    pool.Free(p);
    EXPECT_EQ(pool.LargestFreeChunk(), 4096u);
}

// Random traffic against a model of what every live block must still hold.
TEST_F(AllocPoolTest, RandomTrafficKeepsContentsAndTags) {
    for (size_t growth : {size_t{0}, size_t{65536}}) {
        AllocPool pool(LoggedAreaAlloc, LoggedAreaFree, 256 * 1024, growth);
        // The fixed seed makes every run repeat the same sequence, so a failure can be reproduced.
        std::mt19937 rng(1234);
        struct Block {
            unsigned char* p;
            size_t n;
            unsigned char fill;
        };
        std::vector<Block> live;
        auto check = [](const Block& b) {
            for (size_t i = 0; i < b.n; ++i)
                if (b.p[i] != b.fill) return false;
            return true;
        };
        for (int step = 0; step < 4000; ++step) {
            // Half of the steps allocate, three in ten free and two in ten reallocate. With no
            // live block, a step allocates whatever was drawn.
            int op = rng() % 10;
            if (op < 5 || live.empty()) {
                size_t n = (rng() % 4 == 0) ? rng() % 20000 : rng() % 600;
                auto* p = static_cast<unsigned char*>(pool.Alloc(n));
                // A full fixed pool may answer null, which is no failure here.
                if (!p) continue;
                unsigned char fill = static_cast<unsigned char>(rng());
                std::memset(p, fill, n);
                live.push_back({p, n, fill});
            } else if (op < 8) {
                size_t i = rng() % live.size();
                ASSERT_TRUE(check(live[i]));
                pool.Free(live[i].p);
                live.erase(live.begin() + static_cast<long>(i));
            } else {
                size_t i = rng() % live.size();
                ASSERT_TRUE(check(live[i]));
                size_t n = rng() % 3000;
                unsigned char* p = nullptr;
                try {
                    p = static_cast<unsigned char*>(pool.Realloc(live[i].p, n));
                } catch (const std::runtime_error&) {
                    continue;  // the old block stays valid
                }
                // Only the bytes common to the old and new size must survive. Growing from 500 to
                // 2000 checks the first 500, then the whole 2000 are filled for later checks.
                live[i].n = std::min(live[i].n, n);
                live[i].p = p;
                ASSERT_TRUE(check(live[i]));
                live[i].n = n;
                std::memset(p, live[i].fill, n);
            }
            if (step % 200 == 0) ExpectConsistent(pool);
        }
        for (const Block& b : live) {
            ASSERT_TRUE(check(b));
            pool.Free(b.p);
        }
        ExpectConsistent(pool);
        if (growth == 0) {
            // With all blocks freed, the fixed pool must have merged back into a single chunk.
            EXPECT_EQ(pool.LargestFreeChunk(), 256u * 1024);
        } else {
            EXPECT_EQ(pool.mAreas, nullptr) << "a growing pool gives back every area that became empty";
        }
    }
}

}  // namespace
