#pragma once

// The native statistics words of the shared storage block: nine counters about the World, the
// audio callback and the non-real-time gateway, read by a co-located peer as they stand. Each
// word has one writer thread; nothing is written while no storage block is bound.

#include <cstdint>

#include "StorageLayout.h"

struct World;

struct NativeStatsWords {
    uint32_t synthDefCount;
    uint32_t bufferCount;  // buffers holding sample data
    uint32_t bufferBytes;  // their samples x 4, held at 0xFFFFFFFF rather than wrapping
    uint32_t averageLoadPercent;
    uint32_t peakLoadPercent;
    uint32_t overrunCount;
    uint32_t nrtMaxPass;
    uint32_t nrtInFlightUs;
    uint32_t nrtRecentMaxPassUs;
};
static_assert(sizeof(NativeStatsWords) <= kNativeStatsSize);

// Refreshes the SynthDef count and the buffer words; the bridge calls it every 64th block.
void World_UpdateNativeStats(World* world);

// The audio callback's load (x 100, rounded by the caller) and overrun count.
void World_PublishAudioLoad(int32_t averageLoad, int32_t peakLoad, int32_t overruns);

// The gateway's pass times, as the watchdog reads them from the ring reader.
void World_PublishNrtBlocking(int32_t maxPass, int32_t recentMaxPassUs, int32_t inFlightUs);
