/*
 * Serves both tiers from malloc and free and keeps no accounts, so the queries return constants.
 */
#include "EngineHeapRawMemory.h"

#include <cstdlib>
#include <limits>

namespace auralith::mem {

void* alloc(Tier, size_t size, bool)
{
    // malloc(0) may return a non-null pointer.
    if (size == 0)
        return nullptr;
    return std::malloc(size);
}

void free(void* block)
{
    std::free(block);
}

size_t in_use(Tier)
{
    return 0;
}

size_t largest_free(Tier)
{
    // No size_t request can exceed this.
    return std::numeric_limits<size_t>::max();
}

size_t spill_count()
{
    return 0;
}

} // namespace auralith::mem
