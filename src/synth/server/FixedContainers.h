#pragma once

// Containers whose storage is taken once, by `reserve`, off the audio thread, and never again:
// adding to a full one is refused instead of growing it, and removing gives nothing back, so the
// audio thread can change them without reaching the system allocator. They hold few items (the
// World's notification clients), so inserting and erasing shift the items after the place.
//
// FixedArray<T> keeps its items in the order they were put in. FixedSortedSet<Key> and
// FixedSortedMap<Key, Value> keep theirs ordered by `Key`'s operator<, each key at most once (two
// keys are the same when neither is less than the other); iterating visits them in that order.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

template <class T>
class FixedArray {
public:
    FixedArray() = default;
    FixedArray(const FixedArray&) = delete;
    FixedArray& operator=(const FixedArray&) = delete;

    // Takes storage for `capacity` items, keeping the items held. Never on the audio thread.
    void reserve(size_t capacity) {
        if (capacity <= mCapacity) return;
        std::unique_ptr<T[]> items(new T[capacity]());
        std::move(begin(), end(), items.get());
        mItems = std::move(items);
        mCapacity = capacity;
    }

    size_t size() const { return mSize; }
    size_t capacity() const { return mCapacity; }
    bool empty() const { return mSize == 0; }
    bool full() const { return mSize == mCapacity; }

    T* begin() { return mItems.get(); }
    T* end() { return mItems.get() + mSize; }
    const T* begin() const { return mItems.get(); }
    const T* end() const { return mItems.get() + mSize; }
    T& operator[](size_t i) { return mItems[i]; }
    const T& operator[](size_t i) const { return mItems[i]; }
    T& front() { return mItems[0]; }

    // Puts `value` before `position`; false, and nothing changed, when the array is full.
    bool insert(T* position, const T& value) {
        if (full()) return false;
        const T copy = value;  // `value` may be one of the items that move
        for (T* to = end(); to != position; --to)
            *to = std::move(to[-1]);
        *position = copy;
        ++mSize;
        return true;
    }
    bool push_back(const T& value) { return insert(end(), value); }

    void erase(T* position) {
        std::move(position + 1, end(), position);
        --mSize;
    }
    void pop_front() { erase(begin()); }

    // Takes out every item equal to `value`, the others keeping their order; how many went.
    size_t remove(const T& value) {
        const T unwanted = value;  // `value` may be one of the items that move
        T* kept = std::remove(begin(), end(), unwanted);
        const size_t removed = static_cast<size_t>(end() - kept);
        mSize -= removed;
        return removed;
    }

private:
    std::unique_ptr<T[]> mItems;
    size_t mSize = 0;
    size_t mCapacity = 0;
};

// An ordered array of entries, each with a key that `KeyOf` reads from it: the one implementation
// behind FixedSortedSet and FixedSortedMap.
template <class Entry, class KeyOf>
class FixedSortedArray {
public:
    using Key = std::remove_cvref_t<decltype(KeyOf{}(std::declval<const Entry&>()))>;

    void reserve(size_t capacity) { mEntries.reserve(capacity); }

    size_t size() const { return mEntries.size(); }
    size_t capacity() const { return mEntries.capacity(); }
    bool empty() const { return mEntries.empty(); }

    const Entry* begin() const { return mEntries.begin(); }
    const Entry* end() const { return mEntries.end(); }

    // The entry of `key`, or end().
    const Entry* find(const Key& key) const {
        const size_t i = placeOf(key);
        return holds(i, key) ? begin() + i : end();
    }
    size_t count(const Key& key) const { return find(key) != end() ? 1 : 0; }

    // Adds `entry` in its place; false, and nothing changed, when its key is there already or the
    // container is full.
    bool insert(const Entry& entry) {
        const Key& key = KeyOf{}(entry);
        const size_t i = placeOf(key);
        return !holds(i, key) && mEntries.insert(mEntries.begin() + i, entry);
    }

    // Takes out the entry of `key`; false when there is none.
    bool erase(const Key& key) {
        const size_t i = placeOf(key);
        if (!holds(i, key)) return false;
        mEntries.erase(mEntries.begin() + i);
        return true;
    }

private:
    // Index of the first entry whose key is not less than `key`.
    size_t placeOf(const Key& key) const {
        const Entry* place = std::lower_bound(begin(), end(), key,
                                              [](const Entry& entry, const Key& k) { return KeyOf{}(entry) < k; });
        return static_cast<size_t>(place - begin());
    }
    bool holds(size_t i, const Key& key) const { return i < size() && !(key < KeyOf{}(mEntries[i])); }

    FixedArray<Entry> mEntries;
};

struct EntryIsKey {
    template <class T>
    const T& operator()(const T& entry) const {
        return entry;
    }
};

struct FirstIsKey {
    template <class Pair>
    const auto& operator()(const Pair& entry) const {
        return entry.first;
    }
};

template <class Key>
using FixedSortedSet = FixedSortedArray<Key, EntryIsKey>;

// Entries are (key, value) pairs: `find(key)->second` is the value.
template <class Key, class Value>
using FixedSortedMap = FixedSortedArray<std::pair<Key, Value>, FirstIsKey>;
