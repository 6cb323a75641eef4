#include "NodeTreeHook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "NodeTreeMirror.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/GraphDefReader.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/Notifications.h"
#include "synth/server/WorldInternals.h"
#include "tests/BridgeWorld.h"
#include "tests/support/SynthDefWriter.h"

namespace bridge_test {
namespace {

// The mirror as a peer copies it: header and entries between two equal, even versions.
struct PeerCopy {
  NodeTreeHeader header{};
  std::map<int32_t, std::vector<NodeEntry>> byId;
  size_t used = 0;

  std::vector<NodeEntry> withId(int32_t id) const {
    const auto it = byId.find(id);
    return it == byId.end() ? std::vector<NodeEntry>{} : it->second;
  }
};

PeerCopy ReadAsPeer() {
  const NodeTreeRegion region = NodeTree_Region(ring_buffer_storage + kNodeTreeOffset, kNodeTreeSize);
  PeerCopy copy;
  const uint32_t before = region.header->version;
  std::memcpy(&copy.header, region.header, sizeof copy.header);
  for (uint32_t i = 0; i < kNodeTreeEntryCount; ++i) {
    if (region.entries[i].id == -1) continue;
    copy.byId[region.entries[i].id].push_back(region.entries[i]);
    ++copy.used;
  }
  EXPECT_EQ(before % 2, 0u) << "no change may be left half written";
  EXPECT_EQ(region.header->version, before);
  return copy;
}

// Every node of the World's tree, depth first from the root.
void CollectTree(const Node* node, std::vector<const Node*>& out) {
  out.push_back(node);
  if (!node->mIsGroup) return;
  for (const Node* child = reinterpret_cast<const Group*>(node)->mHead; child != nullptr; child = child->mNext) {
    CollectTree(child, out);
  }
}

// What a peer must see: every entry is a node of the tree, once, with the links the tree gives it
// (a link may name a node the mirror lacks), and the dropped count is how many nodes it lacks.
void ExpectMirrorMatchesWorld() {
  const PeerCopy copy = ReadAsPeer();
  std::vector<const Node*> nodes;
  CollectTree(&g_world->mTopGroup->mNode, nodes);
  size_t lacking = 0;
  for (const Node* node : nodes) {
    const std::vector<NodeEntry> found = copy.withId(node->mID);
    if (found.empty()) {
      ++lacking;
      continue;
    }
    SCOPED_TRACE("node " + std::to_string(node->mID));
    ASSERT_EQ(found.size(), 1u);
    const NodeTreeNode want = NodeTreeHook_Describe(node);
    EXPECT_EQ(found[0].parentId, want.parentId);
    EXPECT_EQ(found[0].prevId, want.prevId);
    EXPECT_EQ(found[0].nextId, want.nextId);
    EXPECT_EQ(found[0].headId, want.isGroup ? want.headId : -1);
    EXPECT_STREQ(found[0].defName, want.isGroup ? "group" : want.defName);
  }
  EXPECT_EQ(copy.used, nodes.size() - lacking) << "an entry for a node the tree does not hold";
  EXPECT_EQ(copy.header.nodeCount, copy.used);
  EXPECT_EQ(copy.header.droppedCount, lacking);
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

  GraphDef* mHeldDef = nullptr;
  GraphDef* mSuccessorDef = nullptr;
  std::vector<GraphDef*> mDefs;
};

TEST_F(NodeTreeHookTest, AHeldSynthLeavesTheMirrorWithTheTreeAndItsLateEndChangesNothing) {
  Graph* neighbour = Start(mSuccessorDef, 999);
  Graph* held = Start(mHeldDef, 1000);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(neighbour, nullptr);
  FreeWhileHeld(held);
  ExpectMirrorMatchesWorld();
  EXPECT_TRUE(ReadAsPeer().withId(1000).empty());

  Graph_Release(held);  // sends the held synth's "/n_end 1000"
  ExpectMirrorMatchesWorld();
}

TEST_F(NodeTreeHookTest, AHeldSynthsLateEndLeavesTheSuccessorUnderItsIdListed) {
  Graph* held = nullptr;
  Graph* successor = nullptr;
  ASSERT_NO_FATAL_FAILURE(SucceedWhileHeld(1000, held, successor));
  ExpectMirrorMatchesWorld();  // one entry for 1000, the successor's

  Graph_Release(held);
  ExpectMirrorMatchesWorld();
  ASSERT_EQ(ReadAsPeer().withId(1000).size(), 1u);
  EXPECT_STREQ(ReadAsPeer().withId(1000)[0].defName, "successor");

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

// Nodes placed next to the held synth's old neighbours own those links; its late end must not
// hand them back to the old neighbours.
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

// The real command table on a World that holds more nodes than the mirror's 1024 entries.
class NodeTreeMirrorCommandsTest : public BridgeWorld {
 protected:
  std::vector<uint32_t> Options() const override {
    std::vector<uint32_t> options = DefaultOptions();
    options[1] = 2048;   // nodes
    options[9] = 8192;   // real-time memory, KB
    return options;
  }

  // One command, run in a block of its own; a refusal ("/fail") is no matter here.
  void Perform(const osc_test::Bytes& packet) {
    Write(packet);
    Tick();
    DrainOut();
  }

  // "/g_new" for `ids`, each at the tail of the root.
  void NewGroups(int32_t first, int32_t count) {
    std::vector<osc_test::Arg> args;
    for (int32_t id = first; id < first + count; ++id) {
      for (int32_t value : {id, 1, 0}) args.emplace_back(value);
    }
    Perform(osc_test::message("/g_new", args));
  }

  static osc_test::Bytes Command(const char* address, std::vector<int32_t> values) {
    std::vector<osc_test::Arg> args(values.begin(), values.end());
    return osc_test::message(address, args);
  }

  static std::vector<int32_t> Range(int32_t first, int32_t count) {
    std::vector<int32_t> ids;
    for (int32_t id = first; id < first + count; ++id) ids.push_back(id);
    return ids;
  }

  static uint32_t Dropped() { return ReadAsPeer().header.droppedCount; }
};

// Groups 1000..2024, ten of them freed, the rest ordered at the root's tail: the two the full
// mirror refused come in as they move, the root's head is the tree's, and nothing is lacking.
TEST_F(NodeTreeMirrorCommandsTest, OrderingEveryGroupAfterFreesKeepsTheRootsHeadAndTheLinks) {
  NewGroups(1000, 1025);
  ExpectMirrorMatchesWorld();
  EXPECT_EQ(Dropped(), 2u);

  Perform(Command("/n_free", Range(1000, 10)));
  ExpectMirrorMatchesWorld();
  EXPECT_EQ(Dropped(), 2u);

  std::vector<int32_t> order{1, 0};
  for (int32_t id = 1010; id < 2025; ++id) order.push_back(id);
  Perform(Command("/n_order", order));
  ExpectMirrorMatchesWorld();
  const PeerCopy copy = ReadAsPeer();
  EXPECT_EQ(copy.header.nodeCount, 1016u);
  EXPECT_EQ(copy.header.droppedCount, 0u);
  EXPECT_EQ(copy.withId(0).at(0).headId, 1010);
  EXPECT_EQ(copy.withId(1010).at(0).prevId, -1);
}

// 1100 groups: 77 do not fit. Moving refused groups does not count them again, and freeing them
// all leaves a mirror of the root alone with nothing lacking.
TEST_F(NodeTreeMirrorCommandsTest, TheDroppedCountIsWhatTheMirrorLacksNow) {
  NewGroups(1000, 1100);
  ExpectMirrorMatchesWorld();
  EXPECT_EQ(Dropped(), 77u);

  for (int round = 0; round < 3; ++round) {
    for (int32_t id = 2050; id < 2100; ++id) {
      Perform(Command(round % 2 == 0 ? "/g_head" : "/g_tail", {0, id}));
    }
    ExpectMirrorMatchesWorld();
    EXPECT_EQ(Dropped(), 77u);
  }

  // Freeing mirrored groups makes room (five nodes fewer, five entries fewer); refused groups
  // that move then take it.
  Perform(Command("/n_free", Range(1000, 5)));
  EXPECT_EQ(Dropped(), 77u);
  Perform(Command("/n_after", {2095, 1500, 2096, 1500, 2097, 1500, 2098, 1500, 2099, 1500}));
  ExpectMirrorMatchesWorld();
  EXPECT_EQ(Dropped(), 72u);

  Perform(Command("/g_freeAll", {0}));
  ExpectMirrorMatchesWorld();
  const PeerCopy copy = ReadAsPeer();
  EXPECT_EQ(copy.header.nodeCount, 1u);
  EXPECT_EQ(copy.header.droppedCount, 0u);
  EXPECT_EQ(copy.withId(0).at(0).headId, -1);
}

// A node that gives up its ID ("/s_noid", or a node replaced by a new group that takes its ID)
// stays in the mirror under its server-chosen ID for as long as it is in the tree.
TEST_F(NodeTreeMirrorCommandsTest, ANodeThatGivesUpItsIdIsMirroredUnderItsNewOne) {
  const synthdef_test::Bytes def = synthdef_test::writeFile({synthdef_test::SynthDef("tiny")});
  Perform(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(def.begin(), def.end())}}));
  for (int32_t id : {100, 101, 102}) Perform(osc_test::message("/s_new", {"tiny", id, 1, 0}));
  NewGroups(200, 1);
  Perform(Command("/s_noid", {101}));
  ExpectMirrorMatchesWorld();
  const Node* hidden = g_world->hw->mNodeTable->Get(100)->mNext;
  ASSERT_NE(hidden, nullptr);
  EXPECT_LT(hidden->mID, 0);
  EXPECT_EQ(ReadAsPeer().withId(hidden->mID).size(), 1u);
  EXPECT_EQ(ReadAsPeer().withId(100).at(0).nextId, hidden->mID);

  Perform(Command("/g_new", {102, 4, 102}));  // a group in synth 102's place, under its ID
  Perform(Command("/g_new", {300, 4, 200}));  // a group in group 200's place
  ASSERT_NE(g_world->hw->mNodeTable->Get(102), nullptr);
  EXPECT_TRUE(g_world->hw->mNodeTable->Get(102)->mIsGroup);
  ExpectMirrorMatchesWorld();
  Perform(Command("/g_freeAll", {0}));
  ExpectMirrorMatchesWorld();
  EXPECT_EQ(ReadAsPeer().header.nodeCount, 1u);
}

// Any mix of the commands that change the tree, on a tree that outgrows the mirror and shrinks
// back: after every command the mirror reads as the tree does.
TEST_F(NodeTreeMirrorCommandsTest, RandomCommandsAroundTheCapacityKeepTheMirrorEqualToTheTree) {
  const synthdef_test::Bytes def = synthdef_test::writeFile({synthdef_test::SynthDef("tiny")});
  Perform(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(def.begin(), def.end())}}));
  std::mt19937 rng(11);
  int32_t nextId = 1000;
  size_t largest = 0;
  auto live = [] {
    std::vector<const Node*> nodes;
    CollectTree(&g_world->mTopGroup->mNode, nodes);
    return nodes;
  };
  for (int step = 0; step < 400; ++step) {
    const std::vector<const Node*> nodes = live();
    largest = std::max(largest, nodes.size());
    std::vector<int32_t> groups;
    for (const Node* n : nodes) {
      if (n->mIsGroup) groups.push_back(n->mID);
    }
    auto anyNode = [&] { return nodes[rng() % nodes.size()]->mID; };
    auto anyGroup = [&] { return groups[rng() % groups.size()]; };
    if (nodes.size() < 1100u) {
      // Back past the capacity: groups and a synth placed in groups anywhere in the tree.
      std::vector<osc_test::Arg> args;
      for (int i = 0; i < 60; ++i) {
        for (int32_t value : {nextId++, static_cast<int32_t>(rng() % 2), anyGroup()}) args.emplace_back(value);
      }
      Perform(osc_test::message("/g_new", args));
      Perform(osc_test::message("/s_new", {"tiny", nextId++, 1, anyGroup()}));
      ExpectMirrorMatchesWorld();
      continue;
    }
    const bool growing = nodes.size() < 1400u;
    auto anyPlaced = [&] {  // a node with a place relative to which another can go
      const int32_t id = anyNode();
      return id == 0 ? anyNode() : id;
    };
    const unsigned op = rng() % 12;
    std::vector<osc_test::Arg> args;
    const char* address = nullptr;
    if (op < 5 && growing) {
      address = "/g_new";
      for (int i = 0, n = 1 + static_cast<int>(rng() % 40); i < n; ++i) {
        const int32_t action = static_cast<int32_t>(rng() % 5);
        const int32_t target = action <= 1 ? anyGroup() : anyPlaced();
        for (int32_t value : {nextId++, action, target}) args.emplace_back(value);
      }
    } else if (op == 5 && growing) {
      const int32_t action = static_cast<int32_t>(rng() % 5);
      const int32_t target = action <= 1 ? anyGroup() : anyPlaced();
      Perform(osc_test::message("/s_new", {"tiny", nextId++, action, target}));
      ExpectMirrorMatchesWorld();
      continue;
    } else if (op == 11) {
      address = "/n_free";
      for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) args.emplace_back(anyNode());
    } else if (op == 5) {
      address = "/n_free";
      for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) args.emplace_back(anyNode());
    } else if (op == 6) {
      address = "/n_order";
      args.emplace_back(static_cast<int32_t>(rng() % 4));
      args.emplace_back(anyNode());
      for (int i = 0, n = 1 + static_cast<int>(rng() % 60); i < n; ++i) args.emplace_back(anyNode());
    } else if (op == 7) {
      address = rng() % 2 ? "/g_head" : "/g_tail";
      for (int i = 0, n = 1 + static_cast<int>(rng() % 10); i < n; ++i) {
        args.emplace_back(anyGroup());
        args.emplace_back(anyNode());
      }
    } else if (op == 8) {
      address = rng() % 2 ? "/n_before" : "/n_after";
      for (int i = 0, n = 1 + static_cast<int>(rng() % 10); i < n; ++i) {
        args.emplace_back(anyNode());
        args.emplace_back(anyNode());
      }
    } else if (op == 9) {
      address = "/s_noid";
      for (int i = 0; i < 3; ++i) args.emplace_back(anyNode());
    } else if (op == 10) {
      address = rng() % 3 ? "/g_deepFree" : "/g_freeAll";
      args.emplace_back(rng() % 8 ? anyGroup() : 0);
    } else {
      continue;
    }
    Perform(osc_test::message(address, args));
    ExpectMirrorMatchesWorld();
    if (HasFailure()) FAIL() << "the mirror left the tree at step " << step << " (" << address << ")";
  }
  EXPECT_GT(largest, kNodeTreeEntryCount + 200u) << "the run must outgrow the mirror";
}

}  // namespace
}  // namespace bridge_test
