/*
 * Publishes counters as separate 32-bit words in the shared storage block, looking up its base on
 * each call and doing nothing while there is none. The stores are relaxed and independent, so a
 * reader may see one word of an update beside an older value of another.
 */
#include "synth/server/NativeStats.h"

#include <algorithm>
#include <atomic>

#include "synth/server/StorageBase.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

namespace {

NativeStatsWords* StatsWords() {
    uint8_t* base = World_StorageBase();
    return base ? reinterpret_cast<NativeStatsWords*>(base + kNativeStatsOffset) : nullptr;
}

// Whole-word stores, so the peer never reads half of one.
void Publish(uint32_t& word, uint32_t value) {
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_relaxed);
}

}  // namespace

void World_UpdateNativeStats(World* world) {
    if (world == nullptr || world->hw == nullptr) return;
    NativeStatsWords* stats = StatsWords();
    if (stats == nullptr) return;

    uint32_t buffers = 0;
    uint64_t bytes = 0;
    // Without a buffer array both sums stay 0 and are still published, replacing the earlier
    // figures.
    if (world->mBuffers != nullptr) {
        for (uint32_t i = 0; i < world->mNumBuffers; ++i) {
            const SndBuf& buf = world->mBuffers[i];
            if (buf.data == nullptr || buf.samples <= 0) continue;
            ++buffers;
            // Widened before multiplying, as one buffer's bytes can exceed 32 bits. Two buffers of
            // 600,000,000 samples add up to 4,800,000,000 bytes, published as 4,294,967,295.
            bytes += uint64_t(uint32_t(buf.samples)) * sizeof(float);
        }
    }
    const GraphDefTable* defs = world->hw->mGraphDefTable;
    Publish(stats->synthDefCount, defs ? static_cast<uint32_t>(defs->mNumItems) : 0);
    Publish(stats->bufferCount, buffers);
    // Past 4 GiB a wrapped sum would report a small, plausible figure; the largest one says more.
    Publish(stats->bufferBytes, static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)));
}

void World_PublishAudioLoad(int32_t averageLoad, int32_t peakLoad, int32_t overruns) {
    NativeStatsWords* stats = StatsWords();
    if (stats == nullptr) return;
    Publish(stats->averageLoadPercent, static_cast<uint32_t>(averageLoad));
    Publish(stats->peakLoadPercent, static_cast<uint32_t>(peakLoad));
    Publish(stats->overrunCount, static_cast<uint32_t>(overruns));
}

// The recent maximum comes before the in-flight time here, but after it in NativeStatsWords. All
// three are int32_t, so swapped arguments would compile unnoticed.
void World_PublishNrtBlocking(int32_t maxPass, int32_t recentMaxPassUs, int32_t inFlightUs) {
    NativeStatsWords* stats = StatsWords();
    if (stats == nullptr) return;
    Publish(stats->nrtMaxPass, static_cast<uint32_t>(maxPass));
    Publish(stats->nrtInFlightUs, static_cast<uint32_t>(inFlightUs));
    Publish(stats->nrtRecentMaxPassUs, static_cast<uint32_t>(recentMaxPassUs));
}
