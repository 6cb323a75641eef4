#pragma once

#include <cstddef>
#include <cstdint>

struct World;
struct Group;
struct Node;

// The header that every node definition begins with: the group definition and each SynthDef.
struct NodeDef {
    int32_t mName[64];  // name key, zero-padded (at most 255 characters)
    int32_t mHash;
    size_t mAllocSize;  // bytes of one node of this definition, from the real-time pool
};

using NodeCalcFunc = void (*)(Node* node);

// The common head of groups and synths.
struct Node {
    int32_t mID;
    int32_t mHash;  // IntHash(mID): the node table's key hash
    World* mWorld;
    NodeDef* mDef;
    NodeCalcFunc mCalcFunc;  // what the parent group calls once per block; it is the node's state
    Node* mPrev;
    Node* mNext;
    Group* mParent;  // null for the root group and for a node that is not linked
    int32_t mIsGroup;
};

// The node's definition name: "group" for groups, the SynthDef's name for synths.
inline const char* Node_DefName(const Node* node)
{
    return reinterpret_cast<const char*>(node->mDef->mName);
}

// Allocates a node of the definition from the World's pool and enters it in the node table.
// ID -1 asks for a server-chosen ID (-16, -24, ... staying negative when it wraps). The caller
// sets mCalcFunc. Returns 0, or 15 (table full), 16 (duplicate ID), 17 (reserved negative ID),
// 19 (no memory); on an error nothing stays allocated or registered.
int32_t Node_New(World* world, NodeDef* def, int32_t id, Node** outNode);

// Add actions of the placement commands.
enum NodeAddAction : int32_t {
    kAddToHead = 0,
    kAddToTail = 1,
    kAddBefore = 2,
    kAddAfter = 3,
    kAddReplace = 4,
};

// Whether the node may be placed at the add action's place relative to the target (a group for
// head and tail) with the tree staying a tree. Call before unlinking a node that is to move:
// refused are the root group as the node, a target with no group to place into, a node placed
// relative to itself, a group placed into itself or anything below it, and a replace whose
// target contains the node. Returns 0, 18 when the replaced target is the root group, else 1.
int32_t Node_CheckPlacement(const Node* node, const Node* target, int32_t addAction);

// Link the node as the target's previous / next sibling. Each does nothing and returns false when
// Node_CheckPlacement would refuse the placement; the root group is never linked.
bool Node_AddBefore(Node* node, Node* target);
bool Node_AddAfter(Node* node, Node* target);

// Puts the node in the target's place and frees the target (the root group is never replaced).
// Returns false, changing nothing, when the placement is refused.
bool Node_Replace(Node* node, Node* target);

// Unlinks the node from its group; it stays in the node table.
void Node_Remove(Node* node);

// Gives the node a server-chosen ID in place of its own, queueing "/n_end" for the old one; the
// node keeps its place and calculation. Throws std::runtime_error when the node is not in the node
// table, or (after freeing the node) when it cannot be entered again.
void Node_RemoveID(Node* node);

// Frees a node: a group with everything in it, a synth through Graph_Delete. The root group
// (ID 0) is never freed. Also the calc function of an ended node.
void Node_Delete(Node* node);

// Last step of freeing any node: "/n_end", unlink, drop it from the node table, return its memory.
void Node_Dtor(Node* node);

// Calc function of a paused node.
void Node_NullCalc(Node* node);

// Resumes (run != 0) a paused node or pauses (run == 0) a running one, queueing "/n_on" or
// "/n_off" for a non-negative ID; nothing happens when it is already so.
void Node_SetRun(Node* node, int run);

// Marks the node to be freed at its next calculation: later in the same pass when it comes after
// the node being calculated, else in the next block. The root group is never ended.
void Node_End(Node* node);

// Logs the node's next block.
void Node_Trace(Node* node);

// Set or map a control of a synth, or that control in every synth below a group; synths without
// such a control are passed over. A negative bus ends the mapping.
void Node_SetControl(Node* node, int32_t index, float value);
void Node_SetControl(Node* node, int32_t hash, const int32_t* name, int32_t index, float value);
void Node_MapControl(Node* node, int32_t index, int32_t bus);
void Node_MapControl(Node* node, int32_t hash, const int32_t* name, int32_t index, int32_t bus);
void Node_MapAudioControl(Node* node, int32_t index, int32_t bus);
void Node_MapAudioControl(Node* node, int32_t hash, const int32_t* name, int32_t index, int32_t bus);
