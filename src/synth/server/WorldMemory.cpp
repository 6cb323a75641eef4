#include "synth/server/World.h"

#include "EngineHeap.h"
#include "EngineHeapRawMemory.h"
#include "synth/server/WorldInternals.h"

#include <cstring>
#include <exception>
#include <limits>

#include <unistd.h>

// The block World_New prepares for its pool, handed over at the pool's first area request.
void* g_rt_pool_pending = nullptr;

void* auralith_rt_pool_area_alloc(size_t size)
{
    if (g_rt_pool_pending) {
        void* block = g_rt_pool_pending;
        g_rt_pool_pending = nullptr;
        return block;
    }
    return auralith::mem::alloc(auralith::mem::Tier::Bulk, size, true);
}

void auralith_rt_pool_area_free(void* block)
{
    auralith::mem::free(block);
}

// Units call these through the interface table from their calc functions, where an exception
// would leave the audio thread; the pool's errors therefore arrive as null, which every caller
// already handles as an exhausted pool.
void* World_Alloc(World* world, size_t size)
{
    try {
        return world->hw->mAllocPool->Alloc(size);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// On failure the old block stays valid and owned by the caller.
void* World_Realloc(World* world, void* ptr, size_t size)
{
    try {
        return world->hw->mAllocPool->Realloc(ptr, size);
    } catch (const std::exception&) {
        return nullptr;
    }
}

void World_Free(World* world, void* ptr)
{
    world->hw->mAllocPool->Free(ptr);
}

size_t World_TotalFree(World* world)
{
    return world->hw->mAllocPool->TotalFree();
}

size_t World_LargestFreeChunk(World* world)
{
    return world->hw->mAllocPool->LargestFreeChunk();
}

void* zalloc(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        return nullptr;
    // Counts come from clients (buffer sizes); a product that wraps would hand out a short block.
    if (count > std::numeric_limits<size_t>::max() / size)
        return nullptr;
    const size_t bytes = count * size;
    if (bytes > World_MachineMemoryBytes())
        return nullptr;
    void* block = auralith_heap_alloc(bytes);
    if (block)
        std::memset(block, 0, bytes);
    return block;
}

uint64_t World_MachineMemoryBytes()
{
    static const uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        // Unknown: no bound beyond what the allocators themselves refuse.
        if (pages <= 0 || pageSize <= 0)
            return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    }();
    return bytes;
}

void zfree(void* ptr)
{
    auralith_heap_free(ptr);
}
