#include "synth/server/Node.h"

#include "synth/server/Group.h"
#include "synth/server/NameKey.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "synth/common/AlLog.h"

int32_t Node_New(World* world, NodeDef* def, int32_t id, Node** outNode)
{
    if (id < 0) {
        if (id != -1) {
            al_log("[Node_New] ERROR: Reserved node ID: %d", id);
            return 17;
        }
        // Server-chosen IDs step down by 8 and keep bit 31 so they stay negative when they wrap.
        const uint32_t next = (static_cast<uint32_t>(world->hw->mHiddenNodeId) - 8u) | 0x80000000u;
        world->hw->mHiddenNodeId = static_cast<int32_t>(next);
        id = world->hw->mHiddenNodeId;
    }
    if (World_GetNode(world, id)) {
        al_log("[Node_New] ERROR: Duplicate node ID: %d", id);
        return 16;
    }
    auto* node = static_cast<Node*>(World_Alloc(world, def->mAllocSize));
    if (!node) {
        al_log("[Node_New] FATAL: World_Alloc returned NULL - OUT OF MEMORY!");
        return 19;
    }
    node->mWorld = world;
    node->mDef = def;
    node->mPrev = nullptr;
    node->mNext = nullptr;
    node->mParent = nullptr;
    node->mIsGroup = 0;
    node->mID = id;
    node->mHash = IntHash(id);
    if (!World_AddNode(world, node)) {
        al_log("[Node_New] ERROR: World_AddNode failed - too many nodes");
        World_Free(world, node);
        return 15;
    }
    world->hw->mLastNodeId = id;
    *outNode = node;
    return 0;
}

void Node_Delete(Node* node)
{
    if (node->mID == 0)
        return;
    if (node->mIsGroup)
        Group_Dtor(reinterpret_cast<Group*>(node));
    else
        Node_Dtor(node);
}

namespace {

void Node_Unlink(Node* node)
{
    Group* parent = node->mParent;
    if (!parent)
        return;
    if (node->mPrev)
        node->mPrev->mNext = node->mNext;
    else
        parent->mHead = node->mNext;
    if (node->mNext)
        node->mNext->mPrev = node->mPrev;
    else
        parent->mTail = node->mPrev;
    node->mPrev = nullptr;
    node->mNext = nullptr;
    node->mParent = nullptr;
}

} // namespace

void Node_Dtor(Node* node)
{
    World* world = node->mWorld;
    Node_Unlink(node);
    World_RemoveNode(world, node);
    World_Free(world, node);
}
