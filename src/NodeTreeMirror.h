#pragma once

// A flat copy of the node tree in shared memory, kept current on the audio thread so that a
// co-located peer can draw the tree without asking the server.
//
// Reading the region from another thread or process: load `version` (acquire), copy the header
// and the entries, load `version` again; the copy is consistent when both loads give the same
// EVEN value. The version is odd while a change is being written and grows by 2 per change, so
// a copy that overlaps an unfinished change is always detected.

#include <cstddef>
#include <cstdint>

#include "StorageLayout.h"

struct NodeTreeHeader {
    uint32_t nodeCount;
    uint32_t version;
    uint32_t droppedCount;
    uint32_t reserved;
};

struct NodeEntry {
    int32_t id;  // -1 for a free entry
    int32_t parentId;
    int32_t isGroup;
    int32_t prevId;
    int32_t nextId;
    int32_t headId;
    char defName[kNodeTreeDefNameBytes];
    uint8_t reserved[16];
};

static_assert(sizeof(NodeTreeHeader) == kNodeTreeHeaderSize);
static_assert(sizeof(NodeEntry) == kNodeTreeEntrySize);
static_assert(kNodeTreeHeaderSize + kNodeTreeEntryCount * kNodeTreeEntrySize == kNodeTreeSize);

// What the mirror needs of a node: its id, where it sits, and what it is. -1 means "none" for
// every link. `defName` is the SynthDef name of a synth (null when it has none); groups are
// always shown as "group".
struct NodeTreeNode {
    int32_t id;
    int32_t parentId;
    int32_t isGroup;
    int32_t prevId;
    int32_t nextId;
    int32_t headId;
    const char* defName;
};

// The header and the entries inside a region given by its base and size; both null when the
// region is too small or not 4-byte aligned.
struct NodeTreeRegion {
    NodeTreeHeader* header;
    NodeEntry* entries;
};
NodeTreeRegion NodeTree_Region(void* base, size_t size);

// Empties the shared region: counters 0, every other byte 0xFF, so every entry reads as free.
// The index must be reset with it (NodeTree_InitIndices).
void NodeTree_ResetRegion(NodeTreeHeader* header);

// Resets the process-side index that maps node ids to entries.
void NodeTree_InitIndices();

void NodeTree_Add(const NodeTreeNode* node, NodeTreeHeader* header, NodeEntry* entries);
void NodeTree_Remove(int32_t nodeId, NodeTreeHeader* header, NodeEntry* entries);
// Re-links a moved node; adds it when the mirror does not hold it.
void NodeTree_Update(const NodeTreeNode* node, NodeTreeHeader* header, NodeEntry* entries);

int NodeTree_FindIndex(int32_t nodeId, const NodeEntry* entries);
int NodeTree_FindEmptySlot(const NodeEntry* entries);
