#pragma once

// Binned boundary-tag allocator for memory taken while audio runs.
//
// The pool carves large areas, obtained from two callbacks, into chunks. It never calls the
// system allocator itself and takes no locks; callers that share a pool between threads wrap it
// in their own lock. Every chunk is a 32-byte header followed by the caller's memory; chunk sizes
// include the header, are multiples of 64 and are at least 128, so every caller pointer is
// 64-byte aligned.

#include <cstddef>
#include <cstdint>

struct AllocChunk {
    AllocChunk* next;   // next chunk of its bin (free chunks only)
    AllocChunk* prev;   // previous chunk of its bin (free chunks only)
    size_t prevSize;    // copy of the preceding chunk's size word; 1 for the first chunk of an area
    size_t size;        // this chunk's size OR in-use bit
};

struct AllocArea {
    AllocArea* prev;
    AllocArea* next;
    size_t size;        // size of the area's first chunk
    void* rawBlock;     // the block as the area callback returned it
    // the first chunk follows
};

using AllocPoolAreaAllocFunc = void* (*)(size_t size);
using AllocPoolAreaFreeFunc = void (*)(void* block);

class AllocPool {
public:
    static constexpr size_t kChunkHeaderSize = sizeof(AllocChunk);  // 32
    static constexpr size_t kMinChunkSize = 128;
    static constexpr size_t kChunkGranule = 64;
    // alignment slack + area header + fence
    static constexpr size_t kAreaOverhead = 160;
    static constexpr int kNumBins = 128;

    AllocPool(AllocPoolAreaAllocFunc areaAlloc, AllocPoolAreaFreeFunc areaFree, size_t initialAreaSize,
              size_t growthAreaSize);
    ~AllocPool();

    AllocPool(const AllocPool&) = delete;
    AllocPool& operator=(const AllocPool&) = delete;

    void* Alloc(size_t size);
    void Free(void* ptr);
    void* Realloc(void* ptr, size_t size);

    size_t TotalFree() const;
    size_t LargestFreeChunk() const;
    void FreeAllInternal();

    void NewArea(size_t size);

    // Chunk size that a request of n bytes occupies (header included).
    static size_t ChunkSizeFor(size_t n);
    static int BinIndex(size_t chunkSize);
    // Size of the chunk behind a pointer this pool handed out (header included).
    static size_t ChunkSizeOf(const void* ptr);

    AllocChunk mBins[kNumBins];
    AllocArea* mAreas;
    AllocPoolAreaAllocFunc mAreaAlloc;
    AllocPoolAreaFreeFunc mAreaFree;
    size_t mInitialAreaSize;
    size_t mGrowthAreaSize;
    uint64_t mBinMap[4];

private:
    void InitBins();
    void MarkBin(int bin);
    void FileChunk(AllocChunk* chunk);
    void UnfileChunk(AllocChunk* chunk);
    int FindNonEmptyBin(int startBin) const;
    void* TakeChunk(AllocChunk* chunk, size_t size);
    void* NewAreaFor(size_t size);
    static void SetChunkSize(AllocChunk* chunk, size_t sizeWord);
};
