#include "NodeTreeHook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NodeTreeMirror.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/GraphDefReader.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/Notifications.h"
#include "tests/BridgeWorld.h"
#include "tests/support/SynthDefWriter.h"

namespace bridge_test {
namespace {

// The mirror as a peer copies it: header and entries between two equal, even versions.
struct PeerCopy {
  NodeTreeHeader header{};
  std::vector<NodeEntry> used;

  std::vector<const NodeEntry*> withId(int32_t id) const {
    std::vector<const NodeEntry*> found;
    for (const NodeEntry& e : used) {
      if (e.id == id) found.push_back(&e);
    }
    return found;
  }
};

PeerCopy ReadAsPeer() {
  const NodeTreeRegion region = NodeTree_Region(ring_buffer_storage + kNodeTreeOffset, kNodeTreeSize);
  PeerCopy copy;
  const uint32_t before = region.header->version;
  std::memcpy(&copy.header, region.header, sizeof copy.header);
  for (uint32_t i = 0; i < kNodeTreeEntryCount; ++i) {
    if (region.entries[i].id != -1) copy.used.push_back(region.entries[i]);
  }
  EXPECT_EQ(before % 2, 0u) << "no change may be left half written";
  EXPECT_EQ(region.header->version, before);
  return copy;
}

// Synths made straight on the World the bridge brought up, so that their starts, ends and the
// release of a held synth reach the mirror through the installed hook as they do in the server.
class NodeTreeHookTest : public BridgeWorld {
 protected:
  void SetUp() override {
    BridgeWorld::SetUp();
    ASSERT_EQ(gNodeMirrorHook, &NodeTreeHook_OnNodeState);
    mHeldDef = ReadDef("held");
    mSuccessorDef = ReadDef("successor");
  }

  void TearDown() override {
    BridgeWorld::TearDown();  // frees the synths still playing, which let go of their definitions
    for (GraphDef* def : mDefs) GraphDef_Free(def);
  }

  GraphDef* ReadDef(const char* name) {
    const synthdef_test::Bytes bytes = synthdef_test::writeFile({synthdef_test::SynthDef(name)});
    GraphDef* def = GraphDefLib_Read(g_world, bytes.data(), bytes.size(), nullptr);
    EXPECT_NE(def, nullptr);
    if (def != nullptr) mDefs.push_back(def);
    return def;
  }

  // What "/s_new" does: make, place, announce.
  Graph* Start(GraphDef* def, int32_t id, bool atHead = false) {
    char noArgs[4] = {',', 0, 0, 0};
    al_msg_iter args(sizeof noArgs, noArgs);
    Graph* graph = nullptr;
    EXPECT_EQ(Graph_New(g_world, def, id, &args, &graph, true), 0);
    if (graph == nullptr) return nullptr;
    if (atHead) {
      Group_AddHead(g_world->mTopGroup, &graph->mNode);
    } else {
      Group_AddTail(g_world->mTopGroup, &graph->mNode);
    }
    Node_StateMsg(&graph->mNode, kNode_Go);
    return graph;
  }

  // "/n_free" while an asynchronous unit command holds the synth: it leaves the tree and the
  // node table now and ends when the command lets go.
  static void FreeWhileHeld(Graph* graph) {
    Graph_AddRef(graph);
    Node_Delete(&graph->mNode);
    ASSERT_FALSE(Graph_HasParent(graph));
  }

  // A synth under `id` freed while held, then a new synth started under the same ID.
  void SucceedWhileHeld(int32_t id, Graph*& held, Graph*& successor) {
    held = Start(mHeldDef, id);
    ASSERT_NE(held, nullptr);
    FreeWhileHeld(held);
    successor = Start(mSuccessorDef, id);
    ASSERT_NE(successor, nullptr);
  }

  // Every node of the root group has exactly one entry, and it says what the node says of itself.
  void ExpectMirrorMatchesWorld() const {
    const PeerCopy copy = ReadAsPeer();
    std::vector<const Node*> nodes{&g_world->mTopGroup->mNode};
    for (const Node* n = g_world->mTopGroup->mHead; n != nullptr; n = n->mNext) nodes.push_back(n);
    EXPECT_EQ(copy.header.nodeCount, nodes.size());
    EXPECT_EQ(copy.used.size(), nodes.size());
    for (const Node* node : nodes) {
      SCOPED_TRACE("node " + std::to_string(node->mID));
      const std::vector<const NodeEntry*> found = copy.withId(node->mID);
      ASSERT_EQ(found.size(), 1u);
      const NodeTreeNode want = NodeTreeHook_Describe(node);
      EXPECT_EQ(found[0]->parentId, want.parentId);
      EXPECT_EQ(found[0]->prevId, want.prevId);
      EXPECT_EQ(found[0]->nextId, want.nextId);
      EXPECT_EQ(found[0]->headId, want.isGroup ? want.headId : -1);
      EXPECT_STREQ(found[0]->defName, want.isGroup ? "group" : want.defName);
    }
  }

  GraphDef* mHeldDef = nullptr;
  GraphDef* mSuccessorDef = nullptr;
  std::vector<GraphDef*> mDefs;
};

TEST_F(NodeTreeHookTest, AHeldSynthsLateEndLeavesTheSuccessorUnderItsIdListed) {
  Graph* held = nullptr;
  Graph* successor = nullptr;
  ASSERT_NO_FATAL_FAILURE(SucceedWhileHeld(1000, held, successor));
  ExpectMirrorMatchesWorld();  // one entry for 1000, the successor's

  Graph_Release(held);  // sends the held synth's "/n_end 1000"
  ExpectMirrorMatchesWorld();
  ASSERT_EQ(ReadAsPeer().withId(1000).size(), 1u);
  EXPECT_STREQ(ReadAsPeer().withId(1000)[0]->defName, "successor");

  Node_Delete(&successor->mNode);
  ExpectMirrorMatchesWorld();
  EXPECT_TRUE(ReadAsPeer().withId(1000).empty());
}

TEST_F(NodeTreeHookTest, AHeldSynthReleasedAfterItsSuccessorEndedLeavesNoEntry) {
  Graph* held = nullptr;
  Graph* successor = nullptr;
  ASSERT_NO_FATAL_FAILURE(SucceedWhileHeld(1000, held, successor));
  Node_Delete(&successor->mNode);
  ExpectMirrorMatchesWorld();

  Graph_Release(held);
  ExpectMirrorMatchesWorld();
  EXPECT_TRUE(ReadAsPeer().withId(1000).empty());
}

// Nodes placed next to the held synth's old neighbours own those links; its late removal from the
// mirror must not hand them back to the old neighbours.
TEST_F(NodeTreeHookTest, AHeldSynthsLateEndKeepsTheLinksOfNodesPlacedMeanwhile) {
  struct Case {
    const char* name;
    bool heldAtHead;
    bool newcomerAtHead;
  };
  const Case cases[] = {
      {"held at head, newcomer at head", true, true},
      {"held at head, newcomer at tail", true, false},
      {"held at tail, newcomer at tail", false, false},
      {"held at tail, newcomer at head", false, true},
  };
  int32_t id = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph* neighbour = Start(mSuccessorDef, id++);
    Graph* held = Start(mHeldDef, id++, c.heldAtHead);
    ASSERT_NE(neighbour, nullptr);
    ASSERT_NE(held, nullptr);
    FreeWhileHeld(held);
    Graph* newcomer = Start(mSuccessorDef, id++, c.newcomerAtHead);
    ASSERT_NE(newcomer, nullptr);

    Graph_Release(held);
    ExpectMirrorMatchesWorld();

    Node_Delete(&neighbour->mNode);
    Node_Delete(&newcomer->mNode);
    ExpectMirrorMatchesWorld();
  }
}

TEST_F(NodeTreeHookTest, AHeldSynthWithoutSuccessorLeavesTheMirrorWhenReleased) {
  Graph* held = Start(mHeldDef, 1000);
  ASSERT_NE(held, nullptr);
  FreeWhileHeld(held);
  EXPECT_EQ(ReadAsPeer().withId(1000).size(), 1u);  // until its end is sent

  Graph_Release(held);
  ExpectMirrorMatchesWorld();
  EXPECT_TRUE(ReadAsPeer().withId(1000).empty());
}

}  // namespace
}  // namespace bridge_test
