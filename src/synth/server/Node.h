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
    NodeCalcFunc mCalcFunc;  // what the parent group calls once per block
    Node* mPrev;
    Node* mNext;
    Group* mParent;
    int32_t mIsGroup;
};

// Allocates a node of the definition from the World's pool and enters it in the node table.
// Returns 0, or 15 (table full), 16 (duplicate ID), 17 (reserved negative ID), 19 (no memory).
int32_t Node_New(World* world, NodeDef* def, int32_t id, Node** outNode);

// Frees a node: a group with everything in it. The root group (ID 0) is never freed.
void Node_Delete(Node* node);

// Last step of freeing any node: unlink it, drop it from the node table, return its memory.
void Node_Dtor(Node* node);
