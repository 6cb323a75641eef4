#include "synth/server/NodeCommands.h"

#include "synth/common/AlLog.h"
#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/Group.h"
#include "synth/server/NameKey.h"
#include "synth/server/Node.h"
#include "synth/server/Notifications.h"
#include "synth/server/Replies.h"
#include "synth/server/ServerCommands.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

#include <cstring>

namespace {

// The name in SynthDef-key form is looked up; a name longer than any definition's finds none.
GraphDef* FindGraphDef(World* world, const char* name)
{
    int32_t key[sizeof(NodeDef::mName) / sizeof(int32_t)] = {};
    if (std::strlen(name) >= sizeof key)
        return nullptr;
    str4cpy(key, name);
    return World_GetGraphDef(world, key);
}

// Checks a creation's add action and target. A new node is in no group yet, so it can't make a
// cycle; what is left to refuse is a target with no group to place into, the root: action 4
// gives 18, actions 2 and 3 give 1 (such a node would be registered but never run).
int32_t CheckNewNodeTarget(const Node* target, int32_t addAction, int32_t missingTargetError)
{
    switch (addAction) {
    case kAddToHead:
    case kAddToTail:
        if (!target || !target->mIsGroup)
            return kAL_Err_GroupNotFound;
        return kAL_Err_None;
    case kAddBefore:
    case kAddAfter:
    case kAddReplace:
        if (!target)
            return missingTargetError;
        break;
    default:
        return kAL_Err_Failed;
    }
    Node unplaced{};
    unplaced.mID = -1;
    return Node_CheckPlacement(&unplaced, target, addAction);
}

// Links a node that is in no group at a place CheckNewNodeTarget or Node_CheckPlacement accepted.
void Place(Node* node, Node* target, int32_t addAction)
{
    switch (addAction) {
    case kAddToHead: Group_AddHead(reinterpret_cast<Group*>(target), node); break;
    case kAddToTail: Group_AddTail(reinterpret_cast<Group*>(target), node); break;
    case kAddBefore: Node_AddBefore(node, target); break;
    case kAddAfter: Node_AddAfter(node, target); break;
    case kAddReplace: Node_Replace(node, target); break;
    default: break;
    }
}

// Moves a linked node. False, changing nothing, when the tree would stop being a tree (the root,
// a group into itself or below itself, a node relative to itself).
bool Move(Node* node, Node* target, int32_t addAction)
{
    if (Node_CheckPlacement(node, target, addAction) != kAL_Err_None)
        return false;
    Node_Remove(node);
    Place(node, target, addAction);
    return true;
}

// Hands a node the ID that its replaced target has just given up.
void TakeNodeId(World* world, Node* node, int32_t id)
{
    World_RemoveNode(world, node);
    node->mID = id;
    node->mHash = IntHash(id);
    World_AddNode(world, node);  // the entry just removed makes room
    world->hw->mLastNodeId = id;
}

// A group in the target's place. The group is made before the target gives up its ID, so a
// group that can't be made leaves the target as it was and queues nothing.
int32_t ReplaceWithNewGroup(World* world, int32_t id, Node* target, Group** outGroup)
{
    const bool takesTargetId = id == target->mID && id >= 0;
    Group* group = nullptr;
    if (const int32_t err = Group_New(world, takesTargetId ? -1 : id, &group))
        return err;
    try {
        Node_RemoveID(target);
    } catch (...) {
        // The target could not give up its ID (and is gone). The group was never placed nor
        // announced: it goes as if never made, so that its ID and memory are not held for good.
        World_RemoveNode(world, &group->mNode);
        world->mNumGroups--;
        World_Free(world, group);
        throw;
    }
    if (takesTargetId)
        TakeNodeId(world, &group->mNode, id);
    Node_Replace(&group->mNode, target);
    *outGroup = group;
    return kAL_Err_None;
}

// A group that is already where the triple would put a new one with its ID: the triple is then
// taken as a repeat of the one that made it.
Group* SamePlacedGroup(World* world, int32_t id, Node* target, int32_t addAction)
{
    const Node* parent = addAction == kAddToHead || addAction == kAddToTail ? target
                         : target->mParent                                  ? &target->mParent->mNode
                                                                             : nullptr;
    Node* existing = id >= 0 ? World_GetNode(world, id) : nullptr;
    if (!parent || !existing || !existing->mIsGroup || !existing->mParent || &existing->mParent->mNode != parent)
        return nullptr;
    return reinterpret_cast<Group*>(existing);
}

int32_t NewGroup(World* world, al_msg_iter& msg)
{
    const int32_t id = msg.geti();
    const int32_t addAction = msg.geti();
    Node* target = Msg_GetNode(world, msg);
    if (const int32_t err = CheckNewNodeTarget(target, addAction, kAL_Err_TargetNodeNotFound))
        return err;

    Group* group = nullptr;
    if (addAction == kAddReplace) {
        if (const int32_t err = ReplaceWithNewGroup(world, id, target, &group))
            return err;
    } else if (const int32_t err = Group_New(world, id, &group)) {
        group = err == kAL_Err_DuplicateNodeID ? SamePlacedGroup(world, id, target, addAction) : nullptr;
        if (!group)
            return err;
    } else {
        Place(&group->mNode, target, addAction);
    }
    Node_StateMsg(&group->mNode, kNode_Go);
    return kAL_Err_None;
}

// Each node argument in turn, as `lookup` finds it (Msg_GetNode, Msg_GetGroup), handed to
// apply with the reader so that it may read the node's own arguments; apply returns an error
// code. A node that isn't found ends the command with `notFoundError`.
template <class Lookup, class Apply>
int32_t ForEachArg(World* world, int32_t size, char* args, Lookup lookup, int32_t notFoundError, Apply apply)
{
    al_msg_iter msg(size, args);
    while (msg.hasArgs()) {
        auto* found = lookup(world, msg);
        if (!found)
            return notFoundError;
        if (const int32_t err = apply(found, msg))
            return err;
    }
    return kAL_Err_None;
}

template <class Apply>
int32_t ForEachNodeArg(World* world, int32_t size, char* args, Apply apply)
{
    return ForEachArg(world, size, args, Msg_GetNode, kAL_Err_NodeNotFound, apply);
}

template <class Apply>
int32_t ForEachGroupArg(World* world, int32_t size, char* args, Apply apply)
{
    return ForEachArg(world, size, args, Msg_GetGroup, kAL_Err_GroupNotFound, apply);
}

// "/g_head", "/g_tail": pairs of group and node.
int32_t MoveIntoGroups(World* world, int32_t size, char* args, int32_t addAction)
{
    return ForEachGroupArg(world, size, args, [world, addAction](Group* group, al_msg_iter& msg) -> int32_t {
        Node* node = Msg_GetNode(world, msg);
        if (!node)
            return kAL_Err_NodeNotFound;
        if (!Move(node, &group->mNode, addAction))
            return kAL_Err_Failed;
        Node_StateMsg(node, kNode_Move);
        return kAL_Err_None;
    });
}

// "/n_before", "/n_after". Each pair is carried out only once the next pair names another node,
// so that of several pairs for one node in a row only the last takes effect.
int32_t MovePairs(World* world, int32_t size, char* args, int32_t addAction)
{
    auto carryOut = [addAction](Node* node, Node* target) {
        if (node && Move(node, target, addAction))
            Node_StateMsg(node, kNode_Move);
    };
    al_msg_iter msg(size, args);
    Node* heldNode = nullptr;
    Node* heldTarget = nullptr;
    while (msg.hasArgs()) {
        Node* node = Msg_GetNode(world, msg);
        Node* target = Msg_GetNode(world, msg);
        if (!node || !target)
            continue;
        if (heldNode != node)
            carryOut(heldNode, heldTarget);
        heldNode = node;
        heldTarget = target;
    }
    carryOut(heldNode, heldTarget);
    return kAL_Err_None;
}

// The next node of the message that exists, or null when the arguments run out first.
Node* NextExistingNode(World* world, al_msg_iter& msg)
{
    while (msg.hasArgs()) {
        if (Node* node = Msg_GetNode(world, msg))
            return node;
    }
    return nullptr;
}

// "/n_order": the first node goes to the target, each further one right after the one before.
// A node placed before or after itself stays where it is and the rest follow it; a group placed
// into itself is refused like any move that would break the tree.
int32_t OrderNodes(World* world, al_msg_iter& msg)
{
    const int32_t addAction = msg.geti();
    if (addAction < kAddToHead || addAction > kAddAfter)
        return kAL_Err_Failed;
    Node* target = Msg_GetNode(world, msg);
    if (addAction == kAddToHead || addAction == kAddToTail) {
        if (!target || !target->mIsGroup)
            return kAL_Err_GroupNotFound;
    } else if (!target) {
        return kAL_Err_TargetNodeNotFound;
    }

    Node* placed = NextExistingNode(world, msg);
    if (!placed)
        return kAL_Err_NodeNotFound;
    if (placed != target || addAction <= kAddToTail) {
        const bool alreadyInGroup = addAction <= kAddToTail && placed->mParent && &placed->mParent->mNode == target;
        if (!Move(placed, target, addAction))
            return kAL_Err_Failed;
        if (!alreadyInGroup)
            Node_StateMsg(placed, kNode_Move);
        else if (gNodeMirrorHook)
            gNodeMirrorHook(placed, kNode_Move);
    }

    while (Node* node = NextExistingNode(world, msg)) {
        if (node == placed)
            continue;
        if (!Move(node, placed, kAddAfter))
            return kAL_Err_Failed;
        Node_StateMsg(node, kNode_Move);
        placed = node;
    }
    return kAL_Err_None;
}

// One "/g_queryTree.reply" for the group, built on the stack and sent before returning.
int32_t SendQueryTree(World* world, ReplyAddress* reply, Group* group, bool withControls)
{
    int32_t subtreeTags = 0;
    if (withControls) {
        int32_t nodes = 0;
        int32_t controlTags = 0;
        Group_CountNodeAndControlTags(group, &nodes, &controlTags);
        subtreeTags = 2 * nodes + controlTags;
    } else {
        Group_CountNodeTags(group, &subtreeTags);
    }
    QueryReplyPacket packet;
    packet.adds("/g_queryTree.reply");
    packet.maketags(1 + 3 + subtreeTags);  // ',', the flag, the group's ID and its child count
    packet.addtag(',');
    packet.addtag('i');
    packet.addi(withControls ? 1 : 0);
    if (withControls)
        Group_QueryTreeAndControls(group, &packet);
    else
        Group_QueryTree(group, &packet);
    return SendReplyCmd_Send(world, reply, packet.data(), packet.size());
}

} // namespace

int32_t meth_s_do_new(World* world, int32_t size, char* args, bool pairs)
{
    al_msg_iter msg(size, args);
    if (msg.remain() <= 0 || (msg.tags && msg.nextTag() != 's'))
        return kAL_Err_WrongArgType;
    const char* defName = msg.gets();
    if (!defName)
        return kAL_Err_WrongArgType;
    const int32_t id = msg.geti();
    const int32_t addAction = msg.geti();

    GraphDef* def = FindGraphDef(world, defName);
    if (!def) {
        al_log("*** ERROR: SynthDef %s not found\n", defName);
        return kAL_Err_SynthDefNotFound;
    }
    Node* target = Msg_GetNode(world, msg);
    if (const int32_t err = CheckNewNodeTarget(target, addAction, kAL_Err_NodeNotFound))
        return err;

    Graph* graph = nullptr;
    if (const int32_t err = Graph_New(world, def, id, &msg, &graph, pairs))
        return err;
    Place(&graph->mNode, target, addAction);
    Node_StateMsg(&graph->mNode, kNode_Go);
    Graph_InitUnits(graph);
    return kAL_Err_None;
}

int32_t meth_s_new(World* world, int32_t size, char* args, ReplyAddress*)
{
    return meth_s_do_new(world, size, args, true);
}

int32_t meth_s_newargs(World* world, int32_t size, char* args, ReplyAddress*)
{
    return meth_s_do_new(world, size, args, false);
}

int32_t meth_s_noid(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    while (msg.hasArgs()) {
        if (Graph* graph = Msg_GetGraph(world, msg))
            Node_RemoveID(&graph->mNode);
    }
    return kAL_Err_None;
}

int32_t meth_g_new(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    while (msg.hasArgs()) {
        if (const int32_t err = NewGroup(world, msg))
            return err;
    }
    return kAL_Err_None;
}

int32_t meth_g_head(World* world, int32_t size, char* args, ReplyAddress*)
{
    return MoveIntoGroups(world, size, args, kAddToHead);
}

int32_t meth_g_tail(World* world, int32_t size, char* args, ReplyAddress*)
{
    return MoveIntoGroups(world, size, args, kAddToTail);
}

int32_t meth_g_freeAll(World* world, int32_t size, char* args, ReplyAddress*)
{
    return ForEachGroupArg(world, size, args, [](Group* group, al_msg_iter&) {
        Group_DeleteAll(group);
        return kAL_Err_None;
    });
}

int32_t meth_g_deepFree(World* world, int32_t size, char* args, ReplyAddress*)
{
    return ForEachGroupArg(world, size, args, [](Group* group, al_msg_iter&) {
        Group_DeepFreeGraphs(group);
        return kAL_Err_None;
    });
}

int32_t meth_g_dumpTree(World* world, int32_t size, char* args, ReplyAddress*)
{
    return ForEachGroupArg(world, size, args, [](Group* group, al_msg_iter& msg) {
        if (msg.geti())
            Group_DumpTreeAndControls(group);
        else
            Group_DumpTree(group);
        return kAL_Err_None;
    });
}

int32_t meth_g_queryTree(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return ForEachGroupArg(world, size, args, [&](Group* group, al_msg_iter& msg) {
        return SendQueryTree(world, reply, group, msg.geti() != 0);
    });
}

int32_t meth_n_free(World* world, int32_t size, char* args, ReplyAddress*)
{
    return ForEachNodeArg(world, size, args, [](Node* node, al_msg_iter&) {
        Node_Delete(node);
        return kAL_Err_None;
    });
}

int32_t meth_n_run(World* world, int32_t size, char* args, ReplyAddress*)
{
    return ForEachNodeArg(world, size, args, [](Node* node, al_msg_iter& msg) {
        Node_SetRun(node, msg.geti());
        return kAL_Err_None;
    });
}

int32_t meth_n_before(World* world, int32_t size, char* args, ReplyAddress*)
{
    return MovePairs(world, size, args, kAddBefore);
}

int32_t meth_n_after(World* world, int32_t size, char* args, ReplyAddress*)
{
    return MovePairs(world, size, args, kAddAfter);
}

int32_t meth_n_order(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    return OrderNodes(world, msg);
}

int32_t meth_n_query(World* world, int32_t size, char* args, ReplyAddress*)
{
    return ForEachNodeArg(world, size, args, [](Node* node, al_msg_iter&) {
        Node_StateMsg(node, kNode_Info);
        return kAL_Err_None;
    });
}

int32_t meth_n_trace(World* world, int32_t size, char* args, ReplyAddress*)
{
    return ForEachNodeArg(world, size, args, [](Node* node, al_msg_iter&) {
        Node_Trace(node);
        return kAL_Err_None;
    });
}
