#include "NodeTreeHook.h"

#include "StorageBlock.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/Notifications.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

namespace {

int32_t IdOf(const Node* node) { return node ? node->mID : -1; }

// The node the World's table holds under this node's ID. The table is asked directly: the lookup
// of the World reads -1 as "the node created last".
const Node* TableHolder(const Node* node) { return node->mWorld->hw->mNodeTable->Get(node->mID); }

NodeTreeRegion BoundRegion() {
  uint8_t* base = shared_memory;
  return base ? NodeTree_Region(base + kNodeTreeOffset, kNodeTreeSize) : NodeTreeRegion{nullptr, nullptr};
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
}

void NodeTreeHook_OnNodeState(Node* node, int32_t state) {
  const NodeTreeRegion region = BoundRegion();
  if (node == nullptr || region.header == nullptr) return;
  const NodeTreeNode described = NodeTreeHook_Describe(node);
  switch (state) {
    case kNode_Go:
      // A synth freed while an asynchronous command still held it left the tree and gave up its
      // ID, but keeps its entry until it is released; a new node may take the ID meanwhile. The
      // mirror holds one entry per ID, so the new node's entry takes the stale one's place.
      if (NodeTree_FindIndex(node->mID, region.entries) >= 0) {
        NodeTree_Remove(node->mID, region.header, region.entries);
      }
      NodeTree_Add(&described, region.header, region.entries);
      break;
    case kNode_End: {
      // The late end of such a synth must not take the entry of the node that now has its ID.
      const Node* holder = TableHolder(node);
      if (holder != nullptr && holder != node) break;
      NodeTree_Remove(node->mID, region.header, region.entries);
      break;
    }
    case kNode_Move: NodeTree_Update(&described, region.header, region.entries); break;
    default: break;
  }
}
