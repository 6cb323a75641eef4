#include "synth/server/HeldFiles.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>

namespace {

// One held file. `key` claims the slot; `version` is odd while its other fields change, so that a
// reader can tell a slot let go and taken again under it.
struct Slot {
    std::atomic<const void*> key{nullptr};
    std::atomic<uint32_t> version{0};
    std::atomic<uint64_t> device{0};
    std::atomic<uint64_t> inode{0};
    std::atomic<int32_t> holder{0};
};

Slot gSlots[kHeldFilesCapacity];
// One past the highest slot ever claimed: readers look no further.
std::atomic<int> gUsed{0};

// The key of a slot claimed for a file not written yet.
const char gClaimed = 0;

void Publish(Slot& slot, uint64_t device, uint64_t inode, int32_t holder)
{
    slot.version.fetch_add(1, std::memory_order_acq_rel);
    slot.device.store(device, std::memory_order_relaxed);
    slot.inode.store(inode, std::memory_order_relaxed);
    slot.holder.store(holder, std::memory_order_relaxed);
    slot.version.fetch_add(1, std::memory_order_release);
}

bool IsSlot(int slot) { return slot >= 0 && slot < kHeldFilesCapacity; }

} // namespace

int HeldFiles_Claim(int32_t holder)
{
    for (int i = 0; i < kHeldFilesCapacity; ++i) {
        const void* free = nullptr;
        if (!gSlots[i].key.compare_exchange_strong(free, &gClaimed, std::memory_order_acq_rel))
            continue;
        int used = gUsed.load(std::memory_order_relaxed);
        while (used < i + 1 && !gUsed.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
        }
        // No inode is 0: a claimed slot names no file until it holds one.
        Publish(gSlots[i], 0, 0, holder);
        return i;
    }
    return -1;
}

void HeldFiles_Hold(int slot, const void* key, int fd)
{
    struct stat info;
    if (!IsSlot(slot) || !key || ::fstat(fd, &info) != 0)
        return;
    Slot& held = gSlots[slot];
    Publish(held, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
            held.holder.load(std::memory_order_relaxed));
    held.key.store(key, std::memory_order_release);
}

void HeldFiles_Release(int slot)
{
    if (!IsSlot(slot))
        return;
    Publish(gSlots[slot], 0, 0, 0);
    gSlots[slot].key.store(nullptr, std::memory_order_release);
}

int HeldFiles_SlotOf(const void* key)
{
    if (!key)
        return -1;
    const int used = gUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        if (gSlots[i].key.load(std::memory_order_acquire) == key)
            return i;
    }
    return -1;
}

void HeldFiles_DescribeHolder(int32_t holder, char* why, size_t whyCapacity)
{
    if (holder == kHeldByRecording)
        std::snprintf(why, whyCapacity, "a recording is being written to it");
    else
        std::snprintf(why, whyCapacity, "buffer %d holds it open for writing (/b_write left it open until /b_close)",
                      static_cast<int>(holder));
}

bool HeldFiles_HolderOf(const char* path, int32_t* holder)
{
    struct stat info;
    if (::stat(path, &info) != 0)
        return false;
    const auto device = static_cast<uint64_t>(info.st_dev);
    const auto inode = static_cast<uint64_t>(info.st_ino);
    const int used = gUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        const Slot& slot = gSlots[i];
        // A slot whose holder is storing it (an odd version, or one that changed while it was
        // read) is taken or let go at this moment, alongside this question: no answer is owed to
        // a write that runs at the same moment as the other. Never waited for: the audio thread asks.
        const uint32_t before = slot.version.load(std::memory_order_acquire);
        if (before & 1u)
            continue;
        const bool same = slot.key.load(std::memory_order_relaxed) != nullptr &&
                          slot.device.load(std::memory_order_relaxed) == device &&
                          slot.inode.load(std::memory_order_relaxed) == inode;
        const int32_t by = slot.holder.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (same && slot.version.load(std::memory_order_relaxed) == before) {
            *holder = by;
            return true;
        }
    }
    return false;
}
