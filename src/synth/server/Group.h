#pragma once

#include "synth/server/Node.h"
#include "synth/server/Replies.h"

#include <cstdint>

struct Group {
    Node mNode;
    Node* mHead;  // first child, null when empty
    Node* mTail;  // last child, null when empty
};

// The one definition every group points to; its name "group" is what dumps print.
extern NodeDef gGroupNodeDef;

void GroupNodeDef_Init();

// Creates an empty group that is not linked anywhere yet. Returns Node_New's error code.
int32_t Group_New(World* world, int32_t id, Group** outGroup);

// Link the node as the group's first / last child. Each does nothing and returns false when
// Node_CheckPlacement would refuse it (the root group, or a group placed into itself or below).
bool Group_AddHead(Group* group, Node* node);
bool Group_AddTail(Group* group, Node* node);

// Calls apply(child) on every child in order, taking each child's next sibling before the call so
// that apply may unlink or free the child.
template <class Apply>
void Group_ForEachChild(Group* group, Apply apply)
{
    Node* child = group->mHead;
    while (child) {
        Node* next = child->mNext;
        apply(child);
        child = next;
    }
}

// Calc functions; they take the group as the Node it begins with. Each child's next sibling is
// taken before the child runs, so a child may free itself in its own calculation.
void Group_Calc(Node* group);
void Group_CalcTrace(Node* group);                // running, tracing this block
void Group_CalcDumpTree(Node* group);             // running, dumping its tree this block
void Group_CalcDumpTreeAndControls(Node* group);  // the same with control values

// Freeing. Group_Dtor frees the group with everything it contains, depth first, children in
// order. Group_DeleteAll frees every child and keeps the group. Group_DeepFreeGraphs frees every
// synth in the group and in all groups below it and keeps every group.
void Group_Dtor(Group* group);
void Group_DeleteAll(Group* group);
void Group_DeepFreeGraphs(Group* group);

// Log the group's next block: its direct children (trace), or its whole tree (dumps). Only a
// running group starts one; a paused, ending or already tracing group is left as it is.
void Group_Trace(Group* group);
void Group_DumpTree(Group* group);
void Group_DumpTreeAndControls(Group* group);

// The dumps themselves, run by the dump calc functions while the block is calculated: they
// calculate every child as they list it.
void Group_DumpNodeTree(Group* group);
void Group_DumpNodeTreeAndControls(Group* group);

// Add to the running counts the type tags that the matching query will write for the group's
// subtree (the group itself not included).
void Group_CountNodeTags(Group* group, int32_t* count);
void Group_CountNodeAndControlTags(Group* group, int32_t* nodeCount, int32_t* controlTagCount);

// Write the group and its subtree, depth first, each value with its tag: a group as its ID and
// child count, a synth as its ID, -1 and definition name (and, with controls, its control count
// and a name or index and a value per control). Throws "buffer overflow" when the packet is full.
void Group_QueryTree(Group* group, QueryReplyPacket* packet);
void Group_QueryTreeAndControls(Group* group, QueryReplyPacket* packet);

// Set or map the control in every synth below the group (Node_SetControl and the rest).
void Group_SetControl(Group* group, int32_t index, float value);
void Group_SetControl(Group* group, int32_t hash, const int32_t* name, int32_t index, float value);
void Group_MapControl(Group* group, int32_t index, int32_t bus);
void Group_MapControl(Group* group, int32_t hash, const int32_t* name, int32_t index, int32_t bus);
void Group_MapAudioControl(Group* group, int32_t index, int32_t bus);
void Group_MapAudioControl(Group* group, int32_t hash, const int32_t* name, int32_t index, int32_t bus);
