// Keeps the shared node-tree mirror in step with the World's node tree: the core reports node
// starts, ends and moves through its mirror hook, and this is the function the bridge installs.
#pragma once

#include <cstdint>

#include "NodeTreeMirror.h"

struct Node;

// What the mirror records of a node.
NodeTreeNode NodeTreeHook_Describe(const Node* node);

// Adds (node started), removes (ended) or re-links (moved) the node in the mirror of the bound
// storage block; other states and an unbound block change nothing. The mirror keeps one entry per
// ID: a start replaces an entry left under the ID by a synth that is still held after being freed,
// and that synth's late end leaves the entry of a node that has taken its ID. Audio thread.
void NodeTreeHook_OnNodeState(Node* node, int32_t state);

// Adds one node to the mirror of the bound storage block.
void NodeTreeHook_Add(const Node* node);
