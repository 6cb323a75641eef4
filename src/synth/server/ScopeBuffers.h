#pragma once

// Scope slots in the shared storage block: up to 32 scope units each stream one or two signals
// to a co-located peer. A unit claims a slot in its constructor and releases it in its
// destructor, both on the audio thread; the peer watches the region's counters to notice claims
// and releases.

#include <cstdint>

#include "StorageLayout.h"

struct World;

struct ScopeRegionHeader {
    uint32_t slotCount;      // always 32
    uint32_t activeCount;    // claims minus releases, never below 0
    uint32_t framesPerSlot;  // always 16384
    uint32_t changeCounter;  // +1 per claim and per release of an owned slot
    uint8_t zero[16];
};
static_assert(sizeof(ScopeRegionHeader) == kScopeHeaderSize);

struct ScopeSlotHeader {
    int32_t inUse;  // 1 while claimed; written last on a claim
    uint32_t channels;
    uint32_t maxFrames;
    uint32_t zero;
    uint64_t framesWritten;  // advanced by the scope writer
    uint64_t startFrame;     // engine frame of the writer's first write
};
static_assert(sizeof(ScopeSlotHeader) == kScopeSlotHeaderSize);

// What a scope unit keeps of its claim.
struct ScopeBufferHnd {
    void* internalData;  // the claimed slot's header, null when nothing is claimed
    float* data;         // always null: the writer addresses the slot itself
    uint64_t reserved;   // cleared by a claim
};

// The handle that claimed each slot last, or null. Another claim of the same slot takes it over,
// and the earlier handle's release then leaves the slot alone.
extern ScopeBufferHnd* gScopeSlotOwners[kScopeSlotCount];

// Claims slot index for 1 or 2 channels (any other count means 2) of 16384 frames, whatever
// maxFrames asks. False, with the handle's slot cleared, for an index outside 0..31 or when no
// storage block is bound. A slot already in use is taken over.
bool getScopeBuffer(World* world, int32_t index, int32_t channels, int32_t maxFrames, ScopeBufferHnd& hnd);

// The writer updates the slot as it goes, so there is nothing to push.
void pushScopeBuffer(World* world, ScopeBufferHnd& hnd, int32_t frames);

// Releases the handle's slot (when the handle still owns it) and clears the handle; a handle
// without a slot is left alone.
void releaseScopeBuffer(World* world, ScopeBufferHnd& hnd);
