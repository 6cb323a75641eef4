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

// The operations keep every entry's links equal to the tree's, also where a link names a node the
// mirror does not hold: a node that does not fit still has its neighbours and parent pointed at
// it, and a node that leaves its place has them joined past it, whether or not it is held.

// Adds a node just placed in the tree and points its neighbours and parent at it. False when no
// entry was free: the node is then not held, but the links of the others still name it.
bool NodeTree_Add(const NodeTreeNode* node, NodeTreeHeader* header, NodeEntry* entries);
// Removes the node's entry; neighbours and parent that still name it are joined past it. Nothing
// for an id the mirror does not hold.
void NodeTree_Remove(int32_t nodeId, NodeTreeHeader* header, NodeEntry* entries);
// A node is about to leave its place (it is described where it still is): its neighbours and
// parent are joined as the tree will join them, and its own entry, when it has one, is left with
// no parent and no siblings until NodeTree_Update places it again. An id of -1 leaves every entry
// but the neighbours' and the parent's alone.
void NodeTree_Unlink(const NodeTreeNode* node, NodeTreeHeader* header, NodeEntry* entries);
// Re-links a moved node and points its new neighbours and parent at it; adds it when the mirror
// does not hold it. False when the node is not held (no entry was free).
bool NodeTree_Update(const NodeTreeNode* node, NodeTreeHeader* header, NodeEntry* entries);
// Publishes how many nodes of the tree the mirror lacks; the owner, which knows the tree, counts
// them.
void NodeTree_SetDroppedCount(NodeTreeHeader* header, uint32_t dropped);

int NodeTree_FindIndex(int32_t nodeId, const NodeEntry* entries);
int NodeTree_FindEmptySlot(const NodeEntry* entries);
