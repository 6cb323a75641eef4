/*
 * Copies a World buffer's record and samples into a block the caller owns, tracking freshness with
 * a pair of counters per buffer. The write count is loaded first, the samples are copied, and that
 * same count is stored as the read count last.
 */
#include "synth/server/BufferCopy.h"

#include <atomic>
#include <cstring>

#include "synth/server/BufferRecords.h"
#include "synth/server/World.h"

int32_t World_CopySndBuf(World* world, uint32_t bufnum, SndBuf* dest, bool onlyIfChanged, bool* didChange)
{
    if (didChange)
        *didChange = false;
    if (!World_HasBuffers(world) || bufnum >= world->mNumBuffers)
        return kCopySndBufNoSuchBuffer;

    SndBufUpdateCounter& counters = world->mBufferUpdates[bufnum];
    // Taken before the samples: a change made while they are copied leaves the counters apart,
    // so the next copy sees it.
    const uint32_t writes = std::atomic_ref<uint32_t>(counters.writes).load(std::memory_order_acquire);
    if (onlyIfChanged && std::atomic_ref<uint32_t>(counters.reads).load(std::memory_order_relaxed) == writes)
        return 0;

    const SndBuf source = world->mBuffers[bufnum];
    const int32_t samples = SndBuf_UsableSamples(&source);
    float* data = dest->data;
    // Only the total counts: 1024 samples fit the same block as 1 x 1024 or 2 x 512.
    if (!data || dest->samples != samples) {
        zfree(data);
        data = samples > 0 ? static_cast<float*>(zalloc(static_cast<size_t>(samples), sizeof(float))) : nullptr;
    }
    *dest = source;
    dest->sndFile = nullptr;
    // The record assignment put the World's own pointer here; restoring dest's block keeps the two
    // from sharing memory.
    dest->data = data;
    if (data)
        std::memcpy(data, source.data, static_cast<size_t>(samples) * sizeof(float));
    else
        dest->samples = dest->frames = 0;

    // If writes goes from 5 to 6 during the copy, reads becomes 5, still unequal.
    std::atomic_ref<uint32_t>(counters.reads).store(writes, std::memory_order_release);
    if (didChange)
        *didChange = true;
    return 0;
}
