#pragma once

// Table of items keyed by a 32-bit ID (the nodes): T has `mID` and `mHash` = IntHash(mID).

#include "synth/server/HashTable.h"

template <class T>
struct IntKeyTraits {
    using Key = int32_t;
    static Key KeyOf(const T* item) { return item->mID; }
    static int32_t HashOfKey(Key key) { return IntHash(key); }
    static bool SameKey(Key a, Key b) { return a == b; }
};

template <class T, class Allocator>
using IntHashTable = OpenHashTable<T, Allocator, IntKeyTraits<T>>;
