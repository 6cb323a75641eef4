// Keeps the shared node-tree mirror in step with the World's node tree: the core reports node
// starts, ends and moves through its mirror hook, and this is the function the bridge installs.
#pragma once

#include <cstdint>

#include "NodeTreeMirror.h"

struct Node;

// What the mirror records of a node.
NodeTreeNode NodeTreeHook_Describe(const Node* node);

// Adds (node started), removes (ended), re-links (moved) or joins the neighbours of (about to
// leave its place) the node in the mirror of the bound storage block, and publishes how many
// nodes of the tree the mirror lacks; other states and an unbound block change nothing. The late
// end of a synth freed while held, which left the mirror with the tree, leaves the entry of a
// node that has taken its ID. Audio thread.
void NodeTreeHook_OnNodeState(Node* node, int32_t state);

// Adds one node to the mirror of the bound storage block.
void NodeTreeHook_Add(const Node* node);
