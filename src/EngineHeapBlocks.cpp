#include "EngineHeapBlocks.h"

#include "synth/common/AllocPool.h"

namespace {

constexpr size_t kInUseBit = 1;
// Frames that a caller-prepared buffer keeps in front of its samples.
constexpr uintptr_t kGuardFrames = 3;

const AllocChunk* FirstChunk(const AllocArea* area) { return reinterpret_cast<const AllocChunk*>(area + 1); }
uintptr_t Payload(const AllocChunk* chunk) { return reinterpret_cast<uintptr_t>(chunk) + AllocPool::kChunkHeaderSize; }
size_t ChunkSize(const AllocChunk* chunk) { return chunk->size & ~kInUseBit; }

} // namespace

size_t AllocPool_LiveBlockSize(const AllocPool& pool, const void* ptr)
{
    const auto wanted = reinterpret_cast<uintptr_t>(ptr);
    const AllocArea* area = pool.mAreas;
    if (!area || wanted == 0)
        return 0;
    do {
        const AllocChunk* chunk = FirstChunk(area);
        const uintptr_t begin = reinterpret_cast<uintptr_t>(chunk);
        // Only the area that contains the address is walked, and only up to the address: the
        // walk follows the pool's own size words from the area's first chunk to its fence.
        if (wanted > begin && wanted < begin + area->size) {
            for (; ChunkSize(chunk) != 0; chunk = reinterpret_cast<const AllocChunk*>(
                                              reinterpret_cast<uintptr_t>(chunk) + ChunkSize(chunk))) {
                const uintptr_t payload = Payload(chunk);
                if (payload > wanted)
                    return 0;
                if (payload == wanted)
                    return (chunk->size & kInUseBit) ? ChunkSize(chunk) - AllocPool::kChunkHeaderSize : 0;
            }
            return 0;
        }
        area = area->next;
    } while (area != pool.mAreas);
    return 0;
}

void* auralith_heap_block_of_samples(const float* samples, int32_t channels)
{
    if (!samples)
        return nullptr;
    if (auralith_heap_live_block_size(samples))
        return const_cast<float*>(samples);
    if (channels <= 0)
        return nullptr;
    // Integer arithmetic: the address in front of the samples may lie outside any object.
    const uintptr_t guard = kGuardFrames * static_cast<uintptr_t>(channels) * sizeof(float);
    const auto address = reinterpret_cast<uintptr_t>(samples);
    if (address <= guard)
        return nullptr;
    void* base = reinterpret_cast<void*>(address - guard);
    return auralith_heap_live_block_size(base) ? base : nullptr;
}
