/*
 * Serves requests from bins of free chunks, found through a bitmap and split or merged by means of
 * the size words at their borders. Alloc turns a request into a chunk size, searches the bins
 * upward and hands out what fits; when nothing does, NewAreaFor decides whether the pool may grow.
 * Free joins a chunk with its free neighbours before filing it, so no two free chunks lie side by
 * side, and Realloc uses the same borders to grow in place. Bin lists, bitmap and both copies of a
 * size word have to change together.
 */
#include "synth/common/AllocPool.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr size_t kInUse = 1;
// Bins below this one hold a single chunk size each; from 1024 bytes on a bin covers a range, so
// its list is kept sorted.
constexpr int kFirstSortedBin = 64;
constexpr int kLastSmallRequestBin = 62;

// Larger requests could not be given a chunk size (n + header + rounding) without wrapping
// around, nor an area of that size plus its overhead.
constexpr size_t kMaxRequest = std::numeric_limits<size_t>::max() >> 1;

inline size_t SizeOf(const AllocChunk* chunk) { return chunk->size & ~kInUse; }
inline bool IsInUse(size_t sizeWord) { return (sizeWord & kInUse) != 0; }

inline AllocChunk* ChunkAt(void* base, size_t offset) {
    return reinterpret_cast<AllocChunk*>(static_cast<char*>(base) + offset);
}
inline AllocChunk* NextChunk(AllocChunk* chunk) { return ChunkAt(chunk, SizeOf(chunk)); }
inline AllocChunk* PrevChunk(AllocChunk* chunk) {
    return reinterpret_cast<AllocChunk*>(reinterpret_cast<char*>(chunk) - (chunk->prevSize & ~kInUse));
}
inline AllocChunk* ChunkOfPointer(void* ptr) {
    return reinterpret_cast<AllocChunk*>(static_cast<char*>(ptr) - AllocPool::kChunkHeaderSize);
}
inline void* PointerOfChunk(AllocChunk* chunk) {
    return reinterpret_cast<char*>(chunk) + AllocPool::kChunkHeaderSize;
}
inline AllocChunk* FirstChunkOf(AllocArea* area) { return reinterpret_cast<AllocChunk*>(area + 1); }
inline AllocArea* AreaOfFirstChunk(AllocChunk* chunk) { return reinterpret_cast<AllocArea*>(chunk) - 1; }

// The fence after an area's only free chunk marks the whole area as unused.
inline bool IsWholeArea(AllocChunk* chunk) { return chunk->prevSize == kInUse && NextChunk(chunk)->size == kInUse; }

}  // namespace

// A result of 0 means the request is too large. With the 32-byte header, 96 bytes give 128, while
// 97 need 129 and round up to 192.
size_t AllocPool::ChunkSizeFor(size_t n) {
    if (n > kMaxRequest) return 0;
    size_t needed = n + kChunkHeaderSize;
    if (needed <= kMinChunkSize) return kMinChunkSize;
    return (needed + kChunkGranule - 1) & ~(kChunkGranule - 1);
}

// From 1024 on, each power of two is split into eight bins. For 1088, k is 10, so the bin is 8 * 7
// + (1088 >> 7) = 64. Sizes of 262144 and more share the last bin with those from 245760.
int AllocPool::BinIndex(size_t s) {
    if (s < 1024) return static_cast<int>(s >> 4);
    if (s >= 262144) return kNumBins - 1;
    int k = 63 - __builtin_clzll(static_cast<unsigned long long>(s));
    return 8 * (k - 3) + static_cast<int>(s >> (k - 3));
}

size_t AllocPool::ChunkSizeOf(const void* ptr) {
    return SizeOf(ChunkOfPointer(const_cast<void*>(ptr)));
}

AllocPool::AllocPool(AllocPoolAreaAllocFunc areaAlloc, AllocPoolAreaFreeFunc areaFree, size_t initialAreaSize,
                     size_t growthAreaSize)
    : mAreas(nullptr),
      mAreaAlloc(areaAlloc),
      mAreaFree(areaFree),
      mInitialAreaSize(initialAreaSize),
      mGrowthAreaSize(growthAreaSize) {
    InitBins();
    if (initialAreaSize != 0) {
        NewArea(initialAreaSize);
        FileChunk(FirstChunkOf(mAreas));
    }
}

AllocPool::~AllocPool() {
    if (mAreas) {
        AllocArea* area = mAreas;
        do {
            AllocArea* next = area->next;
            mAreaFree(area->rawBlock);
            area = next;
        } while (area != mAreas);
    }
    mAreas = nullptr;
    InitBins();
}

void AllocPool::InitBins() {
    for (AllocChunk& bin : mBins) {
        bin.next = &bin;
        bin.prev = &bin;
        bin.prevSize = 0;
        bin.size = 0;
    }
    std::memset(mBinMap, 0, sizeof(mBinMap));
}

void AllocPool::MarkBin(int bin) { mBinMap[bin >> 5] |= uint64_t{1} << (bin & 31); }

// Writes the size word twice, in the chunk and in the header after it, so that the following chunk
// can tell whether this one is in use and where it starts.
void AllocPool::SetChunkSize(AllocChunk* chunk, size_t sizeWord) {
    chunk->size = sizeWord;
    ChunkAt(chunk, sizeWord & ~kInUse)->prevSize = sizeWord;
}

void AllocPool::FileChunk(AllocChunk* chunk) {
    size_t size = SizeOf(chunk);
    int bin = BinIndex(size);
    AllocChunk* head = &mBins[bin];
    AllocChunk* before;  // the chunk goes in front of this one along `next`
    if (bin < kFirstSortedBin) {
        before = head->next;  // newest first, so allocation from the back takes the oldest
    } else {
        // The walk stops at an equal size, so a new chunk goes in front of its equals and a search
        // from the back meets the smallest, oldest chunk first.
        before = head->next;  // decreasing size along `next`
        while (before != head && SizeOf(before) > size) before = before->next;
    }
    chunk->next = before;
    chunk->prev = before->prev;
    before->prev->next = chunk;
    before->prev = chunk;
    MarkBin(bin);
}

// The bin is derived from the chunk's size, so this must run before the size word changes.
void AllocPool::UnfileChunk(AllocChunk* chunk) {
    chunk->prev->next = chunk->next;
    chunk->next->prev = chunk->prev;
    int bin = BinIndex(SizeOf(chunk));
    if (mBins[bin].next == &mBins[bin]) mBinMap[bin >> 5] &= ~(uint64_t{1} << (bin & 31));
}

// Each map word carries 32 bins. For a start of 70 the search begins in word 2 with bits 0 to 5
// masked off; a start of 128 skips the loop and gives -1.
int AllocPool::FindNonEmptyBin(int startBin) const {
    for (int word = startBin >> 5; word < 4; ++word) {
        uint64_t bits = mBinMap[word] & 0xffffffffu;
        if (word == startBin >> 5) bits &= ~uint64_t{0} << (startBin & 31);
        if (bits) return (word << 5) + __builtin_ctzll(bits);
    }
    return -1;
}

// The chunk is already out of its bin. A rest of less than the minimum chunk stays with it.
void* AllocPool::TakeChunk(AllocChunk* chunk, size_t size) {
    size_t have = SizeOf(chunk);
    // Taking 192 from 1088 files a rest of 896; taking 192 from 256 would leave only 64, so all
    // 256 are handed out.
    if (have - size >= kMinChunkSize) {
        AllocChunk* rest = ChunkAt(chunk, size);
        SetChunkSize(rest, have - size);
        SetChunkSize(chunk, size | kInUse);
        FileChunk(rest);
    } else {
        SetChunkSize(chunk, have | kInUse);
    }
    return PointerOfChunk(chunk);
}

// Leaves the area's chunk out of the bins: the caller files it or takes it. Throws when the
// callback yields no memory, so Alloc can throw as well as return null.
void AllocPool::NewArea(size_t size) {
    // An odd size would collide with the in-use bit and break the alignment of later chunks.
    size &= ~(kChunkGranule - 1);
    void* raw = mAreaAlloc(size + kAreaOverhead);
    if (!raw) throw std::runtime_error("Could not allocate new area");
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t{63};
    AllocArea* area = reinterpret_cast<AllocArea*>(aligned);
    area->rawBlock = raw;
    area->size = size;
    if (mAreas) {
        area->next = mAreas;
        area->prev = mAreas->prev;
        mAreas->prev->next = area;
        mAreas->prev = area;
    } else {
        area->next = area;
        area->prev = area;
    }
    mAreas = area;

    AllocChunk* chunk = FirstChunkOf(area);
    // The first chunk's prevSize and the fence both read as in use, so merging in Free stops at
    // the area's ends.
    chunk->prevSize = kInUse;
    SetChunkSize(chunk, size);
    NextChunk(chunk)->size = kInUse;  // the fence
}

void* AllocPool::NewAreaFor(size_t size) {
    if (mGrowthAreaSize) {
        NewArea(size > mGrowthAreaSize ? size : mGrowthAreaSize);
    } else {
        if (mAreas || size > mInitialAreaSize) return nullptr;
        NewArea(mInitialAreaSize);
    }
    AllocChunk* chunk = FirstChunkOf(mAreas);
    if (SizeOf(chunk) < size) {  // an initial size that was rounded down below the request
        FileChunk(chunk);
        return nullptr;
    }
    return TakeChunk(chunk, size);
}

void* AllocPool::Alloc(size_t n) {
    size_t size = ChunkSizeFor(n);
    if (size == 0) return nullptr;
    int bin = BinIndex(size);
    int searchFrom;

    if (bin <= kLastSmallRequestBin) {
        // A chunk in these two bins exceeds the size by less than a minimum chunk, so it is taken
        // from the back without a size check or a split.
        for (int b = bin; b <= bin + 1; ++b) {
            AllocChunk* head = &mBins[b];
            if (head->prev != head) {
                AllocChunk* oldest = head->prev;
                UnfileChunk(oldest);
                SetChunkSize(oldest, SizeOf(oldest) | kInUse);
                return PointerOfChunk(oldest);
            }
        }
        searchFrom = bin + 2;
    } else {
        AllocChunk* head = &mBins[bin];
        searchFrom = bin + 1;
        for (AllocChunk* c = head->prev; c != head; c = c->prev) {
            if (SizeOf(c) < size) continue;
            if (SizeOf(c) < size + kMinChunkSize) {
                UnfileChunk(c);
                SetChunkSize(c, SizeOf(c) | kInUse);
                return PointerOfChunk(c);
            }
            // The chunk is large enough to split, so the search below starts at this bin again and
            // finds it there.
            searchFrom = bin;
            break;
        }
    }

    for (int b = FindNonEmptyBin(searchFrom); b >= 0; b = FindNonEmptyBin(b + 1)) {
        AllocChunk* head = &mBins[b];
        for (AllocChunk* c = head->prev; c != head; c = c->prev) {
            if (SizeOf(c) >= size) {
                UnfileChunk(c);
                return TakeChunk(c, size);
            }
        }
    }
    return NewAreaFor(size);
}

void AllocPool::Free(void* ptr) {
    if (!ptr) return;
    AllocChunk* chunk = ChunkOfPointer(ptr);
    AllocChunk* next = NextChunk(chunk);
    size_t size = SizeOf(chunk);

    if (!IsInUse(chunk->prevSize)) {
        AllocChunk* prev = PrevChunk(chunk);
        UnfileChunk(prev);
        size += SizeOf(prev);
        chunk = prev;
    }
    if (!IsInUse(next->size)) {
        UnfileChunk(next);
        size += SizeOf(next);
    }
    SetChunkSize(chunk, size);

    // A pool that can grow returns an area once it is empty. The merged chunk is in no bin yet, so
    // no list points into the block when it goes.
    if (mGrowthAreaSize && IsWholeArea(chunk)) {
        AllocArea* area = AreaOfFirstChunk(chunk);
        if (area->next == area) {
            mAreas = nullptr;
        } else {
            area->prev->next = area->next;
            area->next->prev = area->prev;
            if (mAreas == area) mAreas = area->next;
        }
        mAreaFree(area->rawBlock);
        return;
    }
    FileChunk(chunk);
}

// Failure throws and leaves the old block as it was. A size of 0 still keeps a minimum chunk; a
// null pointer gets whatever Alloc returns, null included.
void* AllocPool::Realloc(void* ptr, size_t n) {
    if (!ptr) return Alloc(n);
    static const char* const kFailure =
        "realloc failed, increase server's memory allocation (e.g. with the -m option)";
    size_t size = ChunkSizeFor(n);
    if (size == 0) throw std::runtime_error(kFailure);

    AllocChunk* chunk = ChunkOfPointer(ptr);
    size_t old = SizeOf(chunk);
    size_t have = old;

    if (old < size) {
        AllocChunk* next = NextChunk(chunk);
        size_t nextFree = IsInUse(next->size) ? 0 : SizeOf(next);
        size_t prevFree = IsInUse(chunk->prevSize) ? 0 : SizeOf(PrevChunk(chunk));
        // The following chunk is tried first because the caller's data then stays in place.
        if (nextFree && old + nextFree >= size) {
            UnfileChunk(next);
            have = old + nextFree;
        } else if (prevFree && ((nextFree && prevFree + old + nextFree >= size) || prevFree + old >= size)) {
            AllocChunk* prev = PrevChunk(chunk);
            UnfileChunk(prev);
            have = prevFree + old;
            if (nextFree) {  // both neighbours reach the size together
                UnfileChunk(next);
                have += nextFree;
            }
            // The ranges can overlap, and the move may overwrite this chunk's old header, so its
            // size was read beforehand.
            std::memmove(PointerOfChunk(prev), ptr, old - kChunkHeaderSize);
            chunk = prev;
        } else {
            void* moved = Alloc(n);
            if (!moved) throw std::runtime_error(kFailure);
            std::memcpy(moved, ptr, old - kChunkHeaderSize);
            Free(ptr);
            return moved;
        }
    }

    if (have - size >= kMinChunkSize) {
        AllocChunk* tail = ChunkAt(chunk, size);
        // The tail is marked in use so that it can pass through Free, which joins it with a free
        // chunk behind it. The front chunk's word must be set before that call, because Free reads
        // it as the tail's prevSize.
        SetChunkSize(tail, (have - size) | kInUse);
        SetChunkSize(chunk, size | kInUse);
        Free(PointerOfChunk(tail));
    } else {
        SetChunkSize(chunk, have | kInUse);
    }
    return PointerOfChunk(chunk);
}

size_t AllocPool::TotalFree() const {
    size_t total = 0;
    for (const AllocChunk& bin : mBins) {
        for (const AllocChunk* c = bin.next; c != &bin; c = c->next) total += SizeOf(c);
    }
    return total;
}

// Bins rise with size, so the highest non-empty one holds the largest chunk. The result includes
// the header: 1088 serves a request of up to 1056 bytes.
size_t AllocPool::LargestFreeChunk() const {
    for (int word = 3; word >= 0; --word) {
        uint64_t bits = mBinMap[word] & 0xffffffffu;
        if (!bits) continue;
        int bin = (word << 5) + 63 - __builtin_clzll(bits);
        size_t largest = 0;
        for (const AllocChunk* c = mBins[bin].next; c != &mBins[bin]; c = c->next) {
            if (SizeOf(c) > largest) largest = SizeOf(c);
        }
        return largest;
    }
    return 0;
}

// Keeps the areas but turns each back into one free chunk, so every pointer handed out before
// becomes invalid.
void AllocPool::FreeAllInternal() {
    InitBins();
    if (!mAreas) return;
    AllocArea* area = mAreas;
    do {
        AllocChunk* chunk = FirstChunkOf(area);
        chunk->prevSize = kInUse;
        SetChunkSize(chunk, area->size);
        NextChunk(chunk)->size = kInUse;
        FileChunk(chunk);
        area = area->next;
    } while (area != mAreas);
}
