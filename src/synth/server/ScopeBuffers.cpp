#include "synth/server/ScopeBuffers.h"

#include "SharedWord.h"
#include "synth/server/StorageBase.h"

ScopeBufferHnd* gScopeSlotOwners[kScopeSlotCount] = {};

namespace {

// Slot pointers from a claim lie at exact slot offsets; this wider window is the one in which a
// slot pointer is still mapped back to a slot number (rounding toward zero puts the part below
// slot 0 on slot 0).
constexpr int64_t kSlotLookupLow = 0x259211;
constexpr int64_t kSlotLookupEnd = kNativeStatsOffset;
constexpr int64_t kFirstSlotOffset = kScopeOffset + kScopeHeaderSize;

ScopeRegionHeader* RegionOf(uint8_t* base) {
    return reinterpret_cast<ScopeRegionHeader*>(base + kScopeOffset);
}

ScopeSlotHeader* SlotOf(uint8_t* base, uint32_t index) {
    return reinterpret_cast<ScopeSlotHeader*>(base + kFirstSlotOffset + uint64_t{index} * kScopeSlotSize);
}

// The peer reads the counters from another process, so they change only by locked operations.
void DecrementUnlessZero(uint32_t& word) {
    std::atomic_ref<uint32_t> ref(word);
    uint32_t seen = ref.load(std::memory_order_relaxed);
    while (seen != 0 && !ref.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
    }
}

void StoreInUse(ScopeSlotHeader* slot, int32_t value) {
    std::atomic_ref<int32_t>(slot->inUse).store(value, std::memory_order_release);
}

void ClearHandle(ScopeBufferHnd& hnd) {
    hnd.internalData = nullptr;
    hnd.data = nullptr;
}

}  // namespace

bool getScopeBuffer(World*, int32_t index, int32_t channels, int32_t, ScopeBufferHnd& hnd) {
    uint8_t* base = World_StorageBase();
    if (base == nullptr || static_cast<uint32_t>(index) >= kScopeSlotCount) {
        hnd.internalData = nullptr;
        return false;
    }
    ScopeSlotHeader* slot = SlotOf(base, static_cast<uint32_t>(index));
    slot->channels = (channels == 1 || channels == 2) ? static_cast<uint32_t>(channels) : 2;
    slot->maxFrames = kScopeFramesPerSlot;
    slot->framesWritten = 0;
    slot->startFrame = 0;
    // In use last, so a peer that sees the claim also sees the header it describes.
    StoreInUse(slot, 1);

    ScopeRegionHeader* region = RegionOf(base);
    SharedWord_Add(region->activeCount, 1);
    SharedWord_Add(region->changeCounter, 1);

    hnd.data = nullptr;
    hnd.reserved = 0;
    hnd.internalData = slot;
    gScopeSlotOwners[index] = &hnd;
    return true;
}

void pushScopeBuffer(World*, ScopeBufferHnd&, int32_t) {}

void releaseScopeBuffer(World*, ScopeBufferHnd& hnd) {
    if (hnd.internalData == nullptr) return;
    auto* slot = static_cast<ScopeSlotHeader*>(hnd.internalData);
    uint8_t* base = World_StorageBase();
    if (base == nullptr) {
        StoreInUse(slot, 0);
        ClearHandle(hnd);
        return;
    }

    ScopeRegionHeader* region = RegionOf(base);
    const auto offset = static_cast<int64_t>(reinterpret_cast<uintptr_t>(slot) - reinterpret_cast<uintptr_t>(base));
    if (offset >= kSlotLookupLow && offset < kSlotLookupEnd) {
        const int64_t number = (offset - kFirstSlotOffset) / kScopeSlotSize;
        if (gScopeSlotOwners[number] == &hnd) {
            StoreInUse(slot, 0);
            gScopeSlotOwners[number] = nullptr;
            SharedWord_Add(region->changeCounter, 1);
        }
    } else {
        StoreInUse(slot, 0);
        SharedWord_Add(region->changeCounter, 1);
    }
    DecrementUnlessZero(region->activeCount);
    ClearHandle(hnd);
}
