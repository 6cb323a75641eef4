#pragma once

// The time-tag scheduler: OSC packets waiting for a future NTP time, held in fixed storage and
// touched only by the audio thread (but for the per-caller counts, read from any thread). Events
// come out in time order, ties in insertion order.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "StorageLayout.h"

namespace EngineScheduler {

struct EngineMeta {
    uint32_t callerId;
    // Null while the event is to run; once a clear dropped it, what its sender is told instead.
    const char* dropReason = nullptr;
};

// Each event carries the FNV-1a hash of a family name so that one family can be flushed without
// touching the others. 0 is kept out of the tag space so that a tag always names a family.
constexpr uint32_t tagForName(std::string_view name) {
    uint32_t h = 0x811C9DC5u;
    for (char c : name) {
        h ^= static_cast<uint8_t>(c);
        h *= 16777619u;
    }
    return h == 0 ? 1u : h;
}

inline constexpr uint32_t kDefaultTag = tagForName("default");  // "/schedule" packets
inline constexpr uint32_t kSynthTag = tagForName("synth");      // time-tagged bundles
inline constexpr uint32_t kClockTag = tagForName("clock");      // MIDI clock ticks

inline constexpr int kCapacity = static_cast<int>(kSchedulerCapacity);
inline constexpr uint32_t kPoolBytes = kScheduledMessageMax;

// NTP 32.32 from seconds. Whole seconds wrap modulo 2^32 like the NTP era; a value that is not a
// number or infinite gives 0 rather than an undefined conversion.
uint64_t ntpFromSeconds(double seconds);

}  // namespace EngineScheduler

template <typename Meta, int Capacity, uint32_t PoolBytes>
struct Scheduler {
    // Slot and heap indices are stored as i16.
    static_assert(Capacity > 0 && Capacity <= 32767);

    struct Slot {
        int64_t time;
        int64_t seq;
        uint32_t tag;
        uint32_t offset;
        uint32_t size;
        Meta meta;
        uint8_t active;
        // Set while the event has an entry in the heap. The block loop pops an event, dispatches
        // it and only then frees it; a flush during that dispatch rebuilds the heap, and without
        // this mark the event in flight would be queued again and run twice.
        uint8_t queued;
        int16_t next;
    };

    struct HeapEntry {
        int64_t time;
        int64_t seq;
        int16_t slot;
    };

    struct Live {
        int16_t slot;
        uint32_t offset;
        uint32_t size;
    };

    Slot slots[Capacity];
    HeapEntry heap[Capacity];
    Live live[Capacity];
    // How many events of each caller wait (callers told apart by their id modulo kCallerSlots;
    // caller 0, the server's own, is not counted): a stream connection whose client has stopped
    // writing stays open while a bundle it timed for later waits. Written by the audio thread.
    static constexpr uint32_t kCallerSlots = 1024;
    std::atomic<uint16_t> waitingOf[kCallerSlots] = {};
    uint32_t poolUsed;
    int32_t heapCount;
    int32_t liveCount;
    int64_t nextSeq = 0;
    int16_t freeHead;
    uint32_t dropCount = 0;
    alignas(8) unsigned char pool[PoolBytes];

    Scheduler() { reset(); }

    // Discards every event without running it. The insertion counter keeps counting so that
    // ties stay ordered across resets.
    void reset() {
        for (std::atomic<uint16_t>& waiting : waitingOf) waiting.store(0, std::memory_order_release);
        poolUsed = 0;
        heapCount = 0;
        liveCount = 0;
        for (int i = 0; i < Capacity; ++i) {
            slots[i].active = 0;
            slots[i].queued = 0;
            slots[i].size = 0;
            slots[i].next = static_cast<int16_t>(i + 1 < Capacity ? i + 1 : -1);
        }
        freeHead = 0;
    }

    // Copies the payload; a refusal leaves the set of events unchanged.
    bool add(int64_t time, uint32_t tag, const Meta& meta, const void* data, size_t len) {
        if (len > PoolBytes || heapCount >= Capacity) return false;
        if (len > 0 && data == nullptr) return false;
        const uint32_t need = static_cast<uint32_t>((len + 3) & ~size_t{3});
        if (uint64_t{poolUsed} + need > PoolBytes) {
            compact();
            if (uint64_t{poolUsed} + need > PoolBytes) return false;
        }
        if (freeHead < 0) return false;
        const int16_t s = freeHead;
        Slot& slot = slots[s];
        freeHead = slot.next;
        ++liveCount;

        if (len > 0) std::memcpy(pool + poolUsed, data, len);
        slot.time = time;
        slot.tag = tag;
        slot.meta = meta;
        slot.offset = poolUsed;
        slot.size = static_cast<uint32_t>(len);
        slot.seq = nextSeq++;
        slot.active = 1;
        slot.queued = 1;
        poolUsed += need;
        countWaiting(meta, 1);

        heap[heapCount] = HeapEntry{time, slot.seq, s};
        siftUp(heapCount);
        ++heapCount;
        return true;
    }

    bool empty() const { return heapCount == 0; }

    // Whether an event of the caller (or of one whose id shares its count) waits. Any thread.
    bool holdsEventsOf(uint32_t callerId) const {
        return callerId != 0 && waitingOf[callerId % kCallerSlots].load(std::memory_order_acquire) != 0;
    }

    // The next event due; only valid while the heap is not empty.
    const HeapEntry& top() const { return heap[0]; }

    const unsigned char* payload(int16_t slot) const { return pool + slots[slot].offset; }

    // Removes the root entry. The event's slot stays held until freeSlot, so the caller can
    // dispatch its payload first.
    void heapPop() {
        if (heapCount <= 0) return;
        slots[heap[0].slot].queued = 0;
        --heapCount;
        if (heapCount == 0) return;
        heap[0] = heap[heapCount];
        siftDown(0);
    }

    // Safe to call twice for one slot: only an active slot goes back to the free list.
    void freeSlot(int16_t s) {
        if (s < 0 || s >= Capacity) return;
        Slot& slot = slots[s];
        if (!slot.active) return;
        countWaiting(slot.meta, -1);
        slot.active = 0;
        slot.size = 0;
        slot.next = freeHead;
        freeHead = s;
        --liveCount;
        if (liveCount == 0) poolUsed = 0;
    }

    void rebuildHeap() {
        heapCount = 0;
        for (int i = 0; i < Capacity; ++i) {
            if (slots[i].active && slots[i].queued) {
                heap[heapCount++] = HeapEntry{slots[i].time, slots[i].seq, static_cast<int16_t>(i)};
            }
        }
        for (int i = heapCount / 2 - 1; i >= 0; --i) siftDown(i);
    }

    // Frees every event of one family; returns how many were freed.
    int removeTag(uint32_t tag) {
        int freed = 0;
        for (int i = 0; i < Capacity; ++i) {
            if (slots[i].active && slots[i].tag == tag) {
                freeSlot(static_cast<int16_t>(i));
                ++freed;
            }
        }
        if (freed > 0) rebuildHeap();
        return freed;
    }

private:
    void countWaiting(const Meta& meta, int change) {
        if (meta.callerId == 0) return;
        std::atomic<uint16_t>& waiting = waitingOf[meta.callerId % kCallerSlots];
        if (change > 0) {
            waiting.fetch_add(1, std::memory_order_release);
        } else {
            waiting.fetch_sub(1, std::memory_order_release);
        }
    }

    // NTP times are unsigned: today's times have the top bit set, so a signed comparison would
    // put every time since 1968 after them and a bundle tagged in the past would never run.
    static bool before(const HeapEntry& a, const HeapEntry& b) {
        const uint64_t ta = static_cast<uint64_t>(a.time), tb = static_cast<uint64_t>(b.time);
        return ta < tb || (ta == tb && a.seq < b.seq);
    }

    void siftUp(int i) {
        while (i > 0) {
            const int parent = (i - 1) / 2;
            if (!before(heap[i], heap[parent])) break;
            std::swap(heap[i], heap[parent]);
            i = parent;
        }
    }

    void siftDown(int i) {
        for (;;) {
            const int left = 2 * i + 1;
            if (left >= heapCount) break;
            int first = left;
            if (left + 1 < heapCount && before(heap[left + 1], heap[left])) first = left + 1;
            if (!before(heap[first], heap[i])) break;
            std::swap(heap[i], heap[first]);
            i = first;
        }
    }

    // Payloads are only ever appended, so freed events leave holes; sliding the live payloads
    // down in offset order closes them without a second buffer.
    void compact() {
        int n = 0;
        for (int i = 0; i < Capacity; ++i) {
            if (slots[i].active && slots[i].size != 0) {
                live[n++] = Live{static_cast<int16_t>(i), slots[i].offset, slots[i].size};
            }
        }
        std::sort(live, live + n, [](const Live& a, const Live& b) { return a.offset < b.offset; });
        uint32_t write = 0;
        for (int i = 0; i < n; ++i) {
            if (live[i].offset != write) std::memmove(pool + write, pool + live[i].offset, live[i].size);
            slots[live[i].slot].offset = write;
            write += (live[i].size + 3) & ~uint32_t{3};
        }
        poolUsed = write;
    }
};

using EngineSchedulerType = Scheduler<EngineScheduler::EngineMeta, EngineScheduler::kCapacity, EngineScheduler::kPoolBytes>;

// The one scheduler of the process, driven by the audio thread.
extern EngineSchedulerType g_scheduler;

EngineSchedulerType* get_scheduler();

struct AlScheduleParse {
    bool ok;
    uint64_t time;
    const unsigned char* payload;
    uint32_t payloadSize;
    // Why a message addressed "/schedule" runs nothing, as its sender is told: a form it does not
    // take (no type tags, no time first, no blob after the time), or a blob that holds no packet
    // that may run at a time (none, another "/schedule"). Empty when it runs, and for any other
    // address. A message cut short is refused for what it lacks before this is looked at.
    char refusal[128];
};

// Recognises a "/schedule" message: a time ('h' or 't' NTP, 'd' or 'f' seconds) and a blob holding
// the packet to run at that time, read after the type tags; arguments after the blob are passed
// over. Reads nothing outside [data, data + size).
AlScheduleParse al_parse_schedule(const void* data, size_t size);

// Why a "/schedule" found inside a bundle, a completion message or another "/schedule" runs
// nothing: it is the drain's, which takes it only as a packet of its own.
inline constexpr char kScheduleRunsOnlyAlone[] =
    "a /schedule runs only as a packet of its own, not inside a bundle, a completion message or another /schedule";

// Tag named by a "/sched/flush" message: its first argument when that is a non-empty string,
// else the tag of "default". False for a message that cannot be read within its size.
bool al_parse_sched_flush(const void* data, size_t size, uint32_t* tag);

// Performs "/sched/flush" on the process scheduler: frees every event of the named family and
// returns how many; -1 for a malformed message, which changes nothing. The family "clock" also
// drops the ticks the MIDI clock output still holds.
int al_sched_flush(const void* data, size_t size);

// Inserts an event at a time in NTP seconds (the MIDI clock output's ticks). A refusal counts
// as a drop in the scheduler and in the metrics and logs nothing.
extern "C" bool al_defer_schedule(uint32_t tag, uint32_t callerId, const void* data, uint32_t len, double timeSeconds);
