/*
 * Holds one replaceable function pointer, stored with release and loaded with acquire order, and
 * calls it anew for every query instead of caching the base.
 */
#include "synth/server/StorageBase.h"

#include <atomic>

uint8_t* g_shm_audio_buffers = nullptr;

namespace {

std::atomic<AlStorageBaseSource> gStorageBaseSource{nullptr};

}  // namespace

void World_SetStorageBaseSource(AlStorageBaseSource source) {
    gStorageBaseSource.store(source, std::memory_order_release);
}

uint8_t* World_StorageBase() {
    const AlStorageBaseSource source = gStorageBaseSource.load(std::memory_order_acquire);
    return source ? source() : nullptr;
}
