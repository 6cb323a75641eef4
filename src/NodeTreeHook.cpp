#include "NodeTreeHook.h"

#include "StorageBlock.h"
#include "synth/common/AlLog.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/Notifications.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

namespace {

int32_t IdOf(const Node* node) { return node ? node->mID : -1; }

// Whether the World's table holds this node under its ID. The table is asked directly: the lookup
// of the World reads -1 as "the node created last". It does not for a synth that was freed while
// held and ends late, nor for a node whose server-chosen ID wrapped onto another node's.
bool HoldsItsId(const Node* node) { return node->mWorld->hw->mNodeTable->Get(node->mID) == node; }

// Whether the last new node was one the mirror had no room for (audio thread only).
bool gRefusingNewNodes = false;

NodeTreeRegion BoundRegion() {
  uint8_t* base = shared_memory;
  return base ? NodeTree_Region(base + kNodeTreeOffset, kNodeTreeSize) : NodeTreeRegion{nullptr, nullptr};
}

// How many nodes of the tree the mirror lacks: every node of the World's table (less the one
// leaving it now) that has no entry. Every entry is a node of the table, so this is a difference
// of counts and stays right however nodes come, go, move or change their IDs.
uint32_t PublishDropped(const Node* node, const NodeTreeRegion& region, bool leaving) {
  const int32_t items = node->mWorld->hw->mNodeTable->mNumItems - (leaving ? 1 : 0);
  const uint32_t inTree = items > 0 ? static_cast<uint32_t>(items) : 0u;
  const uint32_t held = region.header->nodeCount;
  const uint32_t dropped = inTree > held ? inTree - held : 0u;
  NodeTree_SetDroppedCount(region.header, dropped);
  return dropped;
}

}  // namespace

NodeTreeNode NodeTreeHook_Describe(const Node* node) {
  NodeTreeNode described{node->mID, node->mParent ? node->mParent->mNode.mID : -1, node->mIsGroup ? 1 : 0,
                         IdOf(node->mPrev), IdOf(node->mNext), -1, nullptr};
  if (node->mIsGroup) {
    described.headId = IdOf(reinterpret_cast<const Group*>(node)->mHead);
  } else if (node->mDef != nullptr) {
    described.defName = Node_DefName(node);
  }
  return described;
}

void NodeTreeHook_Add(const Node* node) {
  const NodeTreeRegion region = BoundRegion();
  if (node == nullptr || region.header == nullptr) return;
  const NodeTreeNode described = NodeTreeHook_Describe(node);
  NodeTree_Add(&described, region.header, region.entries);
  if (node->mWorld != nullptr && node->mWorld->hw != nullptr) PublishDropped(node, region, false);
}

void NodeTreeHook_OnNodeState(Node* node, int32_t state) {
  const NodeTreeRegion region = BoundRegion();
  if (node == nullptr || region.header == nullptr) return;
  NodeTreeNode described = NodeTreeHook_Describe(node);
  switch (state) {
    case kNode_Go:
    case kNode_Move: {
      // A start of a node already held (a "/g_new" that repeats the one that made the group)
      // only re-links it; a move of a node the mirror lacks adds it when there is room now.
      const bool held = NodeTree_Update(&described, region.header, region.entries);
      const uint32_t dropped = PublishDropped(node, region, false);
      // One line for each run of new nodes the mirror cannot hold, until one fits again: a line
      // per node would let thousands of them, made in one block, crowd the replies out of the
      // OUT ring they share. The dropped count in the segment says how many are missing.
      if (state == kNode_Go) {
        if (!held && !gRefusingNewNodes) {
          al_log("[NodeTree] Mirror full! Node %d dropped, total dropped: %u", node->mID, dropped);
        }
        gRefusingNewNodes = !held;
      }
      break;
    }
    case kNode_End:
      // The late end of a synth that left the tree while held: its entry went when it left.
      if (!HoldsItsId(node)) break;
      NodeTree_Remove(node->mID, region.header, region.entries);
      PublishDropped(node, region, true);
      break;
    case kNode_MirrorUnlink:
      // A node whose ID is another node's must leave that node's entry alone.
      if (!HoldsItsId(node)) described.id = -1;
      NodeTree_Unlink(&described, region.header, region.entries);
      break;
    default: break;
  }
}
