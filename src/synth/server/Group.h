#pragma once

#include "synth/server/Node.h"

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

// Runs the children in order, each taking its next sibling first so a child may free itself.
// It is a group's calc function, so it takes the group as the Node it begins with.
void Group_Calc(Node* group);

// Frees every child; the group itself stays.
void Group_DeleteAll(Group* group);

// Frees the group with everything it contains.
void Group_Dtor(Group* group);
