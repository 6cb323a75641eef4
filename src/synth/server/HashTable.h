#pragma once

// Open-addressing tables with linear probing, sized to twice their capacity so that probe
// sequences stay short. The table stores pointers; the items belong to their owners.
//
// HashTable<T, Allocator> keys items by name: T has `mName` (the name key, NameKey.h) and
// `mHash` (NameHash of it). IntHashTable<T, Allocator> (IntHashTable.h) keys items by `mID` with
// `mHash` = IntHash(mID). The slot array comes from the allocator: gMalloc or an AllocPool, both
// of which offer Alloc(size) and Free(pointer).
//
// Capacities are raised to a power of two: the probe mask (table size - 1) then reaches every
// slot, and with at most half the slots in use every probe meets an empty slot and ends.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "synth/server/NameKey.h"

// The system allocator, for tables that may grow outside the audio thread.
struct HashTableMalloc {
    void* Alloc(size_t size) { return std::malloc(size); }
    void Free(void* ptr) { std::free(ptr); }
};
inline HashTableMalloc gMalloc;

inline constexpr const char* kHashTableAllocFailure = "FAILURE IN SERVER: HashTable allocation failed: out of memory!\n";

template <class T>
struct NameKeyTraits {
    using Key = const int32_t*;
    static Key KeyOf(const T* item) { return reinterpret_cast<const int32_t*>(item->mName); }
    static int32_t HashOfKey(Key key) { return NameHash(key); }
    static bool SameKey(Key a, Key b) { return NameKeyEqual(a, b); }
};

template <class T, class Allocator, class Traits>
class OpenHashTable {
public:
    using Key = typename Traits::Key;

    // Largest capacity whose slot count still fits the int32 fields.
    static constexpr int32_t kMaxCapacity = int32_t{1} << 29;

    OpenHashTable(Allocator* allocator, int32_t capacity, bool isGrowable)
        : mAllocator(allocator), mNumItems(0), mIsGrowable(isGrowable) {
        int32_t rounded = 1;
        while (rounded < capacity && rounded < kMaxCapacity) rounded <<= 1;
        if (capacity > kMaxCapacity) throw std::runtime_error(kHashTableAllocFailure);
        mMaxItems = rounded;
        mTableSize = rounded * 2;
        mHashMask = mTableSize - 1;
        mItems = NewSlots(mTableSize);
    }

    ~OpenHashTable() { mAllocator->Free(mItems); }

    OpenHashTable(const OpenHashTable&) = delete;
    OpenHashTable& operator=(const OpenHashTable&) = delete;

    // True when the item is stored or was already stored; false when the table is full and can't
    // grow, or another item holds the key. A growth that can't get memory throws.
    bool Add(T* item) {
        if (mNumItems >= mMaxItems) {
            if (!mIsGrowable) return false;
            Grow();
        }
        return Insert(item);
    }

    T* Get(Key key) const { return Get(Traits::HashOfKey(key), key); }

    T* Get(int32_t hash, Key key) const {
        int32_t index = SlotOf(hash, key);
        return index < 0 ? nullptr : mItems[index];
    }

    // Empties the item's slot and moves the rest of its probe cluster back where a lookup starting
    // from each item's own hash would now stop short of it.
    bool Remove(T* item) {
        int32_t index = SlotOf(item->mHash, Traits::KeyOf(item));
        if (index < 0 || mItems[index] != item) return false;
        mItems[index] = nullptr;
        for (int32_t next = (index + 1) & mHashMask; mItems[next]; next = (next + 1) & mHashMask) {
            T* moving = mItems[next];
            int32_t home = moving->mHash & mHashMask;
            while (home != next && mItems[home]) home = (home + 1) & mHashMask;
            if (home != next) {
                mItems[home] = moving;
                mItems[next] = nullptr;
            }
        }
        --mNumItems;
        return true;
    }

    Allocator* mAllocator;
    int32_t mNumItems;
    int32_t mMaxItems;
    int32_t mTableSize;
    int32_t mHashMask;
    T** mItems;
    bool mIsGrowable;

private:
    T** NewSlots(int32_t count) {
        void* slots = mAllocator->Alloc(sizeof(T*) * static_cast<size_t>(count));
        if (!slots) throw std::runtime_error(kHashTableAllocFailure);
        std::memset(slots, 0, sizeof(T*) * static_cast<size_t>(count));
        return static_cast<T**>(slots);
    }

    void Grow() {
        if (mTableSize > kMaxCapacity) throw std::runtime_error(kHashTableAllocFailure);
        int32_t newSize = mTableSize * 2 <= 32 ? 32 : mTableSize * 2;
        T** oldItems = mItems;
        int32_t oldSize = mTableSize;
        mItems = NewSlots(newSize);
        mTableSize = newSize;
        mMaxItems = newSize / 2;
        mHashMask = newSize - 1;
        mNumItems = 0;
        for (int32_t i = 0; i < oldSize; ++i) {
            if (oldItems[i]) Insert(oldItems[i]);
        }
        mAllocator->Free(oldItems);
    }

    // Index of the slot holding the key, or -1.
    int32_t SlotOf(int32_t hash, Key key) const {
        for (int32_t index = hash & mHashMask;; index = (index + 1) & mHashMask) {
            T* item = mItems[index];
            if (!item) return -1;
            if (item->mHash == hash && Traits::SameKey(Traits::KeyOf(item), key)) return index;
        }
    }

    bool Insert(T* item) {
        int32_t hash = item->mHash;
        Key key = Traits::KeyOf(item);
        for (int32_t index = hash & mHashMask;; index = (index + 1) & mHashMask) {
            T* there = mItems[index];
            if (!there) {
                mItems[index] = item;
                ++mNumItems;
                return true;
            }
            if (there->mHash == hash && Traits::SameKey(Traits::KeyOf(there), key)) return there == item;
        }
    }
};

template <class T, class Allocator>
using HashTable = OpenHashTable<T, Allocator, NameKeyTraits<T>>;
