#include "synth/server/HeldFiles.h"

#include <sys/stat.h>

#include <atomic>

namespace {

// Every held file holds a descriptor, so the process's descriptor limit bounds them long before
// this does in practice.
constexpr int kSlots = 4096;

// One held file. `key` claims the slot; `version` is odd while its other fields change, so that a
// reader can tell a slot let go and taken again under it.
struct Slot {
    std::atomic<const void*> key{nullptr};
    std::atomic<uint32_t> version{0};
    std::atomic<uint64_t> device{0};
    std::atomic<uint64_t> inode{0};
    std::atomic<int32_t> holder{0};
};

Slot gSlots[kSlots];
// One past the highest slot ever claimed: readers look no further.
std::atomic<int> gUsed{0};

void Publish(Slot& slot, uint64_t device, uint64_t inode, int32_t holder)
{
    slot.version.fetch_add(1, std::memory_order_acq_rel);
    slot.device.store(device, std::memory_order_relaxed);
    slot.inode.store(inode, std::memory_order_relaxed);
    slot.holder.store(holder, std::memory_order_relaxed);
    slot.version.fetch_add(1, std::memory_order_release);
}

} // namespace

bool HeldFiles_Hold(const void* key, int fd, int32_t holder)
{
    struct stat info;
    if (!key || ::fstat(fd, &info) != 0)
        return false;
    for (int i = 0; i < kSlots; ++i) {
        const void* free = nullptr;
        if (!gSlots[i].key.compare_exchange_strong(free, key, std::memory_order_acq_rel))
            continue;
        int used = gUsed.load(std::memory_order_relaxed);
        while (used < i + 1 && !gUsed.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
        }
        Publish(gSlots[i], static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), holder);
        return true;
    }
    return false;
}

void HeldFiles_Release(const void* key)
{
    if (!key)
        return;
    const int used = gUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        Slot& slot = gSlots[i];
        if (slot.key.load(std::memory_order_acquire) != key)
            continue;
        // No inode is 0: a slot let go names no file while it waits for its next holder.
        Publish(slot, 0, 0, 0);
        slot.key.store(nullptr, std::memory_order_release);
        return;
    }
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
