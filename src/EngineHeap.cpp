#include "EngineHeap.h"

#include "EngineHeapBlocks.h"
#include "EngineHeapRawMemory.h"
#include "synth/common/AllocPool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

AllocPool* g_heap_pool = nullptr;
void* g_heap_backing = nullptr;
std::vector<void*> g_heap_extra_areas;
void* g_pending_area = nullptr;
size_t g_total_allocated = 0;
size_t g_growth_count = 0;
std::atomic<int> g_heap_lock{0};

// A busy wait without sleeping: the audio thread allocates sample memory here too, and every
// holder keeps the lock only for one pool operation.
class HeapLock {
public:
    HeapLock()
    {
        while (g_heap_lock.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    ~HeapLock() { g_heap_lock.store(0, std::memory_order_release); }
    HeapLock(const HeapLock&) = delete;
    HeapLock& operator=(const HeapLock&) = delete;
};

// Area callback of the heap's pool; runs inside a pool call, so the heap lock is held.
void* heap_new_area(size_t size)
{
    if (g_pending_area) {
        void* first = g_pending_area;
        g_pending_area = nullptr;
        return first;
    }
    void* area = auralith::mem::alloc(auralith::mem::Tier::Bulk, size, true);
    if (!area)
        return nullptr;
    try {
        g_heap_extra_areas.push_back(area);
    } catch (const std::exception&) {
        // An area the heap can't remember could never be given back: refuse it instead.
        auralith::mem::free(area);
        return nullptr;
    }
    g_total_allocated += size;
    g_growth_count += 1;
    return area;
}

void heap_free_area(void* area)
{
    if (area == g_heap_backing)
        return;
    auto it = std::find(g_heap_extra_areas.begin(), g_heap_extra_areas.end(), area);
    if (it == g_heap_extra_areas.end())
        return;
    g_heap_extra_areas.erase(it);
    auralith::mem::free(area);
}

void release_areas()
{
    for (void* area : g_heap_extra_areas)
        auralith::mem::free(area);
    g_heap_extra_areas.clear();
    g_heap_extra_areas.shrink_to_fit();
    auralith::mem::free(g_heap_backing);
    g_heap_backing = nullptr;
    g_pending_area = nullptr;
    g_total_allocated = 0;
    g_growth_count = 0;
}

} // namespace

void auralith_heap_init(size_t size)
{
    HeapLock lock;
    if (g_heap_pool) {
        g_heap_pool->FreeAllInternal();
        return;
    }

    const size_t overhead = AllocPool::kAreaOverhead;
    const size_t fastFree = auralith::mem::largest_free(auralith::mem::Tier::Fast);
    const size_t usable = fastFree > overhead ? fastFree - overhead : 0;
    const size_t poolSize = std::min(size, usable);
    const size_t areaBytes = poolSize + overhead;

    void* first = auralith::mem::alloc(auralith::mem::Tier::Fast, areaBytes, false);
    if (!first) {
        std::fprintf(stderr, "auralith_heap_init: %zu bytes did not fit Fast, falling back to Bulk\n", areaBytes);
        first = auralith::mem::alloc(auralith::mem::Tier::Bulk, areaBytes, true);
        if (!first) {
            std::fprintf(stderr, "auralith_heap_init: failed to allocate %zu bytes\n", areaBytes);
            return;
        }
    }

    g_heap_backing = first;
    g_pending_area = first;
    g_total_allocated = areaBytes;
    g_growth_count = 0;
    try {
        g_heap_pool = new AllocPool(heap_new_area, heap_free_area, poolSize, kEngineHeapGrowthAreaSize);
    } catch (const std::exception&) {
        g_heap_pool = nullptr;
        release_areas();
    }
}

void* auralith_heap_alloc(size_t size)
{
    HeapLock lock;
    if (!g_heap_pool)
        return nullptr;
    try {
        return g_heap_pool->Alloc(size);
    } catch (const std::exception&) {
        // The pool reports a failed area request by throwing. Catching it here keeps the error
        // from ending the calling thread, the guard still releases the lock, and every caller
        // of the heap already treats null as an exhausted heap.
        return nullptr;
    }
}

void auralith_heap_free(void* ptr)
{
    if (!ptr)
        return;
    HeapLock lock;
    if (!g_heap_pool)
        return;
    g_heap_pool->Free(ptr);
}

void auralith_heap_destroy()
{
    HeapLock lock;
    delete g_heap_pool;
    g_heap_pool = nullptr;
    release_areas();
}

size_t auralith_heap_total_allocated()
{
    HeapLock lock;
    return g_total_allocated;
}

size_t auralith_heap_growth_count()
{
    HeapLock lock;
    return g_growth_count;
}

size_t auralith_heap_live_block_size(const void* ptr)
{
    HeapLock lock;
    return g_heap_pool ? AllocPool_LiveBlockSize(*g_heap_pool, ptr) : 0;
}
