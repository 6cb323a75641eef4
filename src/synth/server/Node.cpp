#include "synth/server/Node.h"

#include "synth/common/AlLog.h"
#include "synth/common/ErrorCodes.h"
#include "synth/server/Graph.h"
#include "synth/server/Group.h"
#include "synth/server/NameKey.h"
#include "synth/server/Notifications.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

#include <stdexcept>

namespace {

// Server-chosen IDs step down by 8 and keep bit 31 so they stay negative when they wrap.
int32_t NextHiddenNodeId(World* world)
{
    const uint32_t next = (static_cast<uint32_t>(world->hw->mHiddenNodeId) - 8u) | 0x80000000u;
    world->hw->mHiddenNodeId = static_cast<int32_t>(next);
    return world->hw->mHiddenNodeId;
}

Graph* AsGraph(Node* node)
{
    return reinterpret_cast<Graph*>(node);
}

// The operations that differ by kind of node: a group's own, or a synth's.
template <class OnGroup, class OnGraph>
void ByKind(Node* node, OnGroup onGroup, OnGraph onGraph)
{
    if (node->mIsGroup)
        onGroup(reinterpret_cast<Group*>(node));
    else
        onGraph(AsGraph(node));
}

// A negative index becomes one no synth has, so it is passed over like any index out of range.
uint32_t ControlIndex(int32_t index)
{
    return static_cast<uint32_t>(index);
}

// Whether `ancestor` is the node itself or a group that holds it, however deep.
bool IsSelfOrWithin(const Node* node, const Node* ancestor)
{
    for (const Node* at = node; at; at = at->mParent ? &at->mParent->mNode : nullptr)
        if (at == ancestor)
            return true;
    return false;
}

bool IsRoot(const Node* node)
{
    return node->mID == 0;
}

// Joins the neighbours of a linked node, moving its group's head or tail when it was first or
// last, and leaves the node unlinked.
void Unlink(Node* node)
{
    if (gNodeMirrorHook)
        gNodeMirrorHook(node, kNode_MirrorUnlink);
    Group* parent = node->mParent;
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

int32_t Node_New(World* world, NodeDef* def, int32_t id, Node** outNode)
{
    if (id < 0) {
        if (id != -1) {
            al_log("[Node_New] ERROR: Reserved node ID: %d", id);
            return kAL_Err_ReservedNodeID;
        }
        id = NextHiddenNodeId(world);
    }
    if (World_GetNode(world, id)) {
        al_log("[Node_New] ERROR: Duplicate node ID: %d", id);
        return kAL_Err_DuplicateNodeID;
    }
    auto* node = static_cast<Node*>(World_Alloc(world, def->mAllocSize));
    if (!node) {
        al_log("[Node_New] FATAL: World_Alloc returned NULL - OUT OF MEMORY!");
        return kAL_Err_OutOfRealTimeMemory;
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
        return kAL_Err_TooManyNodes;
    }
    world->hw->mLastNodeId = id;
    *outNode = node;
    return kAL_Err_None;
}

int32_t Node_CheckPlacement(const Node* node, const Node* target, int32_t addAction)
{
    const Node* newParent = nullptr;
    switch (addAction) {
    case kAddToHead:
    case kAddToTail:
        if (!target->mIsGroup)
            return kAL_Err_Failed;
        newParent = target;
        break;
    case kAddReplace:
        if (IsRoot(target))
            return kAL_Err_ReplaceRootGroup;
        // The target is freed after the swap; a node inside it would be freed with it.
        if (IsSelfOrWithin(node, target))
            return kAL_Err_Failed;
        [[fallthrough]];
    case kAddBefore:
    case kAddAfter:
        if (!target->mParent || node == target)
            return kAL_Err_Failed;
        newParent = &target->mParent->mNode;
        break;
    default:
        return kAL_Err_Failed;
    }
    // The root has no place in a group, and a group inside itself would be a cycle.
    if (IsRoot(node) || IsSelfOrWithin(newParent, node))
        return kAL_Err_Failed;
    return kAL_Err_None;
}

bool Node_AddBefore(Node* node, Node* target)
{
    if (Node_CheckPlacement(node, target, kAddBefore))
        return false;
    Group* parent = target->mParent;
    node->mParent = parent;
    node->mPrev = target->mPrev;
    if (target->mPrev)
        target->mPrev->mNext = node;
    else
        parent->mHead = node;
    node->mNext = target;
    target->mPrev = node;
    return true;
}

bool Node_AddAfter(Node* node, Node* target)
{
    if (Node_CheckPlacement(node, target, kAddAfter))
        return false;
    Group* parent = target->mParent;
    node->mParent = parent;
    node->mNext = target->mNext;
    if (target->mNext)
        target->mNext->mPrev = node;
    else
        parent->mTail = node;
    node->mPrev = target;
    target->mNext = node;
    return true;
}

bool Node_Replace(Node* node, Node* target)
{
    if (Node_CheckPlacement(node, target, kAddReplace))
        return false;
    Group* parent = target->mParent;
    node->mParent = parent;
    node->mPrev = target->mPrev;
    node->mNext = target->mNext;
    if (node->mPrev)
        node->mPrev->mNext = node;
    else
        parent->mHead = node;
    if (node->mNext)
        node->mNext->mPrev = node;
    else
        parent->mTail = node;
    target->mPrev = nullptr;
    target->mNext = nullptr;
    target->mParent = nullptr;
    ByKind(target, Group_Dtor, Graph_Delete);
    return true;
}

void Node_Remove(Node* node)
{
    if (node->mParent)
        Unlink(node);
}

void Node_RemoveID(Node* node)
{
    if (IsRoot(node))
        return;
    World* world = node->mWorld;
    Node_StateMsg(node, kNode_End);
    if (!World_RemoveNode(world, node))
        throw std::runtime_error("Node_RemoveID: node not in the node table");
    node->mID = NextHiddenNodeId(world);
    node->mHash = IntHash(node->mID);
    if (!World_AddNode(world, node)) {
        al_log("mysterious failure in Node_RemoveID\n");
        Node_Delete(node);
        throw std::runtime_error("Node_RemoveID: node could not be entered again");
    }
    // The node still plays where it was: the mirror shows it under its new ID. A server-chosen ID
    // sends no "/n_go", so only the mirror hears of it.
    Node_StateMsg(node, kNode_Go);
}

void Node_Delete(Node* node)
{
    if (!IsRoot(node))
        ByKind(node, Group_Dtor, Graph_Delete);
}

void Node_Dtor(Node* node)
{
    World* world = node->mWorld;
    // A node refused by Node_RemoveID carries a server-chosen ID that wrapped onto one the table
    // gives to another node: its end would remove that other node's mirror entry. Its own entry
    // went with its old ID, and server-chosen IDs send no notifications, so it ends silently.
    // (A client ID may also be held by another node, a successor of a synth freed while held;
    // that synth still ends with its notification.)
    const Node* owner = world->hw->mNodeTable->Get(node->mID);
    if (node->mID >= 0 || !owner || owner == node)
        Node_StateMsg(node, kNode_End);
    Node_Remove(node);
    World_RemoveNode(world, node);
    World_Free(world, node);
}

void Node_NullCalc(Node*) {}

void Node_SetRun(Node* node, int run)
{
    if (run) {
        if (node->mCalcFunc != Node_NullCalc)
            return;
        node->mCalcFunc = node->mIsGroup ? Group_Calc : Graph_Calc;
        Node_StateMsg(node, kNode_On);
    } else {
        if (node->mCalcFunc == Node_NullCalc)
            return;
        // A synth not yet constructed still constructs its units at its next calculation.
        node->mCalcFunc = node->mCalcFunc == Graph_FirstCalc ? Graph_NullFirstCalc : Node_NullCalc;
        Node_StateMsg(node, kNode_Off);
    }
}

void Node_End(Node* node)
{
    // Ending the root would stop every node for good: its deferred free never frees it.
    if (IsRoot(node))
        return;
    node->mCalcFunc = Node_Delete;
}

void Node_Trace(Node* node)
{
    ByKind(node, Group_Trace, Graph_Trace);
}

void Node_SetControl(Node* node, int32_t index, float value)
{
    ByKind(
        node, [&](Group* group) { Group_SetControl(group, index, value); },
        [&](Graph* graph) { Graph_SetControl(graph, ControlIndex(index), value); });
}

void Node_SetControl(Node* node, int32_t hash, const int32_t* name, int32_t index, float value)
{
    ByKind(
        node, [&](Group* group) { Group_SetControl(group, hash, name, index, value); },
        [&](Graph* graph) { Graph_SetControl(graph, hash, name, ControlIndex(index), value); });
}

void Node_MapControl(Node* node, int32_t index, int32_t bus)
{
    ByKind(
        node, [&](Group* group) { Group_MapControl(group, index, bus); },
        [&](Graph* graph) { Graph_MapControl(graph, ControlIndex(index), bus); });
}

void Node_MapControl(Node* node, int32_t hash, const int32_t* name, int32_t index, int32_t bus)
{
    ByKind(
        node, [&](Group* group) { Group_MapControl(group, hash, name, index, bus); },
        [&](Graph* graph) { Graph_MapControl(graph, hash, name, ControlIndex(index), bus); });
}

void Node_MapAudioControl(Node* node, int32_t index, int32_t bus)
{
    ByKind(
        node, [&](Group* group) { Group_MapAudioControl(group, index, bus); },
        [&](Graph* graph) { Graph_MapAudioControl(graph, ControlIndex(index), bus); });
}

void Node_MapAudioControl(Node* node, int32_t hash, const int32_t* name, int32_t index, int32_t bus)
{
    ByKind(
        node, [&](Group* group) { Group_MapAudioControl(group, hash, name, index, bus); },
        [&](Graph* graph) { Graph_MapAudioControl(graph, hash, name, ControlIndex(index), bus); });
}
