#include "NodeTreeMirror.h"

#include <array>
#include <atomic>
#include <cstring>

#include "SharedWord.h"

namespace {

constexpr int kHashSlots = 2 * kNodeTreeEntryCount;  // twice the entries: probe chains stay short
constexpr uint32_t kHashMask = kHashSlots - 1;
constexpr int32_t kEmptyId = static_cast<int32_t>(0x80000000u);
static_assert((kHashSlots & (kHashSlots - 1)) == 0);

struct HashSlot {
    int32_t nodeId;
    // -1 marks the slot empty. Emptiness is not read from the id because server-chosen node ids
    // wrap through the whole negative range and do reach 0x80000000.
    int16_t entry;
};

constexpr std::array<HashSlot, kHashSlots> emptyHash() {
    std::array<HashSlot, kHashSlots> slots{};
    for (auto& slot : slots) slot = HashSlot{kEmptyId, -1};
    return slots;
}

constexpr std::array<int16_t, kNodeTreeEntryCount> chainedFreeList() {
    std::array<int16_t, kNodeTreeEntryCount> next{};
    for (int i = 0; i < static_cast<int>(kNodeTreeEntryCount); ++i) {
        next[i] = static_cast<int16_t>(i + 1 < static_cast<int>(kNodeTreeEntryCount) ? i + 1 : -1);
    }
    return next;
}

// The index lives only in this process; the shared region is what peers see. Both are touched
// only by the audio thread and always change together.
constinit std::array<HashSlot, kHashSlots> nt_hash = emptyHash();
constinit std::array<int16_t, kNodeTreeEntryCount> nt_free_next = chainedFreeList();
constinit int16_t nt_free_head = 0;

uint32_t homeSlot(int32_t nodeId) {
    uint32_t h = static_cast<uint32_t>(nodeId);
    h = (h ^ (h >> 16)) * 0x45D9F3Bu;
    return (h ^ (h >> 16)) & kHashMask;
}

int findHashSlot(int32_t nodeId) {
    uint32_t i = homeSlot(nodeId);
    for (int probes = 0; probes < kHashSlots; ++probes, i = (i + 1) & kHashMask) {
        if (nt_hash[i].entry < 0) return -1;
        if (nt_hash[i].nodeId == nodeId) return static_cast<int>(i);
    }
    return -1;
}

int findEntry(int32_t nodeId) {
    const int slot = findHashSlot(nodeId);
    return slot < 0 ? -1 : nt_hash[slot].entry;
}

void insertHash(int32_t nodeId, int16_t entry) {
    uint32_t i = homeSlot(nodeId);
    // There are twice as many slots as entries, so an empty one is always found.
    for (int probes = 0; probes < kHashSlots; ++probes, i = (i + 1) & kHashMask) {
        if (nt_hash[i].entry < 0) {
            nt_hash[i] = HashSlot{nodeId, entry};
            return;
        }
    }
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void eraseHashSlot(uint32_t hole) {
    nt_hash[hole] = HashSlot{kEmptyId, -1};
    for (uint32_t j = (hole + 1) & kHashMask; nt_hash[j].entry >= 0; j = (j + 1) & kHashMask) {
        const uint32_t home = homeSlot(nt_hash[j].nodeId);
        const bool homeBetween = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (homeBetween) continue;
        nt_hash[hole] = nt_hash[j];
        nt_hash[j] = HashSlot{kEmptyId, -1};
        hole = j;
    }
}

// Every word a peer may be reading is written with a relaxed atomic store; the version protocol
// below orders them.
template <typename T>
void put(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T>
T get(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// A change is framed by two version increments: odd while it is being written, even again once
// it is complete. A reader that copies while a change is in progress sees an odd version or two
// different versions, never the same even one.
void beginChange(NodeTreeHeader* header) {
    put(header->version, get(header->version) + 1);
    std::atomic_thread_fence(std::memory_order_release);
}

void endChange(NodeTreeHeader* header) {
    SharedWord_Store(header->version, get(header->version) + 1);
}

void putName(NodeEntry& entry, const char* name) {
    size_t i = 0;
    for (; i + 1 < kNodeTreeDefNameBytes && name[i] != '\0'; ++i) put(entry.defName[i], name[i]);
    for (; i < kNodeTreeDefNameBytes; ++i) put(entry.defName[i], '\0');
}

void clearReserved(NodeEntry& entry) {
    for (auto& byte : entry.reserved) put(byte, uint8_t{0});
}

// One link of another node's entry, or null when that node is not in the mirror.
int32_t* linkOf(NodeEntry* entries, int32_t nodeId, int32_t NodeEntry::*field) {
    if (nodeId == -1) return nullptr;
    const int index = findEntry(nodeId);
    return index < 0 ? nullptr : &(entries[index].*field);
}

// Sets one link of another node's entry, when that node is in the mirror.
void linkField(NodeEntry* entries, int32_t nodeId, int32_t NodeEntry::*field, int32_t value) {
    if (int32_t* link = linkOf(entries, nodeId, field)) put(*link, value);
}

// Re-points one link of another node's entry that still points at `from`. A synth freed while an
// asynchronous command held it leaves the tree before its entry leaves the mirror; nodes placed
// next to its old neighbours meanwhile own those links now, and its late removal must keep them.
void relinkField(NodeEntry* entries, int32_t nodeId, int32_t NodeEntry::*field, int32_t from, int32_t to) {
    int32_t* link = linkOf(entries, nodeId, field);
    if (link != nullptr && get(*link) == from) put(*link, to);
}

// Points the new neighbours and parent of `node` at it.
void linkIntoPosition(const NodeTreeNode* node, NodeEntry* entries) {
    linkField(entries, node->prevId, &NodeEntry::nextId, node->id);
    linkField(entries, node->nextId, &NodeEntry::prevId, node->id);
    if (node->prevId == -1) linkField(entries, node->parentId, &NodeEntry::headId, node->id);
}

}  // namespace

NodeTreeRegion NodeTree_Region(void* base, size_t size) {
    if (base == nullptr || size < kNodeTreeSize || reinterpret_cast<uintptr_t>(base) % alignof(NodeEntry) != 0) {
        return NodeTreeRegion{nullptr, nullptr};
    }
    auto* header = static_cast<NodeTreeHeader*>(base);
    return NodeTreeRegion{header, reinterpret_cast<NodeEntry*>(header + 1)};
}

void NodeTree_ResetRegion(NodeTreeHeader* header) {
    if (header == nullptr) return;
    // Odd while the entries are rewritten, so a reader does not take the half-reset region.
    SharedWord_Store(header->version, 1);
    std::atomic_thread_fence(std::memory_order_release);
    put(header->nodeCount, 0u);
    put(header->droppedCount, 0u);
    put(header->reserved, 0xFFFFFFFFu);
    auto* entries = reinterpret_cast<NodeEntry*>(header + 1);
    for (uint32_t e = 0; e < kNodeTreeEntryCount; ++e) {
        NodeEntry& entry = entries[e];
        for (int32_t NodeEntry::*field : {&NodeEntry::id, &NodeEntry::parentId, &NodeEntry::isGroup,
                                          &NodeEntry::prevId, &NodeEntry::nextId, &NodeEntry::headId}) {
            put(entry.*field, int32_t{-1});
        }
        for (auto& c : entry.defName) put(c, static_cast<char>(0xFF));
        for (auto& byte : entry.reserved) put(byte, uint8_t{0xFF});
    }
    SharedWord_Store(header->version, 0);
}

void NodeTree_InitIndices() {
    nt_hash = emptyHash();
    nt_free_next = chainedFreeList();
    nt_free_head = 0;
}

bool NodeTree_Add(const NodeTreeNode* node, NodeTreeHeader* header, NodeEntry* entries) {
    if (node == nullptr || header == nullptr || entries == nullptr) return false;
    if (nt_free_head < 0) {
        // The tree links its neighbours to the node whether or not the mirror can hold it.
        beginChange(header);
        linkIntoPosition(node, entries);
        endChange(header);
        return false;
    }
    const int16_t index = nt_free_head;
    nt_free_head = nt_free_next[index];

    beginChange(header);
    NodeEntry& entry = entries[index];
    const bool isGroup = node->isGroup != 0;
    put(entry.id, node->id);
    put(entry.parentId, node->parentId);
    put(entry.isGroup, int32_t{isGroup});
    put(entry.prevId, node->prevId);
    put(entry.nextId, node->nextId);
    put(entry.headId, isGroup ? node->headId : -1);
    putName(entry, isGroup ? "group" : (node->defName != nullptr ? node->defName : "unknown"));
    clearReserved(entry);
    insertHash(node->id, index);
    linkIntoPosition(node, entries);
    put(header->nodeCount, get(header->nodeCount) + 1);
    endChange(header);
    return true;
}

void NodeTree_Remove(int32_t nodeId, NodeTreeHeader* header, NodeEntry* entries) {
    if (header == nullptr || entries == nullptr) return;
    const int hashSlot = findHashSlot(nodeId);
    if (hashSlot < 0) return;
    const int16_t index = nt_hash[hashSlot].entry;
    NodeEntry& entry = entries[index];
    const int32_t prev = get(entry.prevId);
    const int32_t next = get(entry.nextId);
    const int32_t parent = get(entry.parentId);

    beginChange(header);
    relinkField(entries, prev, &NodeEntry::nextId, nodeId, next);
    relinkField(entries, next, &NodeEntry::prevId, nodeId, prev);
    if (prev == -1) relinkField(entries, parent, &NodeEntry::headId, nodeId, next);
    eraseHashSlot(static_cast<uint32_t>(hashSlot));
    put(entry.id, int32_t{-1});
    clearReserved(entry);
    nt_free_next[index] = nt_free_head;
    nt_free_head = index;
    const uint32_t count = get(header->nodeCount);
    if (count > 0) put(header->nodeCount, count - 1);
    endChange(header);
}

bool NodeTree_Update(const NodeTreeNode* node, NodeTreeHeader* header, NodeEntry* entries) {
    if (node == nullptr || header == nullptr || entries == nullptr) return false;
    const int index = findEntry(node->id);
    if (index < 0) return NodeTree_Add(node, header, entries);
    NodeEntry& entry = entries[index];
    const int32_t oldParent = get(entry.parentId);
    const int32_t oldPrev = get(entry.prevId);
    const int32_t oldNext = get(entry.nextId);

    beginChange(header);
    put(entry.parentId, node->parentId);
    put(entry.prevId, node->prevId);
    put(entry.nextId, node->nextId);
    if (get(entry.isGroup) != 0) put(entry.headId, node->headId);

    // The old place, unless NodeTree_Unlink has already closed it (the entry then names none).
    relinkField(entries, oldPrev, &NodeEntry::nextId, node->id, oldNext);
    relinkField(entries, oldNext, &NodeEntry::prevId, node->id, oldPrev);
    if (oldPrev == -1) relinkField(entries, oldParent, &NodeEntry::headId, node->id, oldNext);
    linkIntoPosition(node, entries);
    endChange(header);
    return true;
}

void NodeTree_Unlink(const NodeTreeNode* node, NodeTreeHeader* header, NodeEntry* entries) {
    if (node == nullptr || header == nullptr || entries == nullptr || node->parentId == -1) return;
    beginChange(header);
    linkField(entries, node->prevId, &NodeEntry::nextId, node->nextId);
    linkField(entries, node->nextId, &NodeEntry::prevId, node->prevId);
    if (node->prevId == -1) linkField(entries, node->parentId, &NodeEntry::headId, node->nextId);
    if (node->id != -1) {
        const int index = findEntry(node->id);
        if (index >= 0) {
            for (int32_t NodeEntry::*field : {&NodeEntry::parentId, &NodeEntry::prevId, &NodeEntry::nextId}) {
                put(entries[index].*field, int32_t{-1});
            }
        }
    }
    endChange(header);
}

void NodeTree_SetDroppedCount(NodeTreeHeader* header, uint32_t dropped) {
    if (header == nullptr || get(header->droppedCount) == dropped) return;
    beginChange(header);
    put(header->droppedCount, dropped);
    endChange(header);
}

int NodeTree_FindIndex(int32_t nodeId, const NodeEntry* entries) {
    if (entries == nullptr) return -1;
    return findEntry(nodeId);
}

int NodeTree_FindEmptySlot(const NodeEntry* entries) {
    if (entries == nullptr) return -1;
    return nt_free_head;
}
