#include "NodeTreeMirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <map>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <chrono>
#include <vector>


namespace {

// The tree as the World holds it; the mirror must always read the same.
struct ModelNode {
    int32_t parent = -1;
    bool isGroup = false;
    std::string defName;
    bool hasDef = true;
    std::vector<int32_t> children;
};

class Tree {
public:
    std::map<int32_t, ModelNode> nodes;

    NodeTreeNode describe(int32_t id) const {
        const ModelNode& n = nodes.at(id);
        NodeTreeNode d{id, n.parent, n.isGroup ? 1 : 0, -1, -1, -1, n.hasDef ? n.defName.c_str() : nullptr};
        if (n.parent != -1) {
            const auto& siblings = nodes.at(n.parent).children;
            const auto at = std::find(siblings.begin(), siblings.end(), id) - siblings.begin();
            if (at > 0) d.prevId = siblings[at - 1];
            if (at + 1 < static_cast<long>(siblings.size())) d.nextId = siblings[at + 1];
        }
        if (n.isGroup && !n.children.empty()) d.headId = n.children.front();
        return d;
    }

    void place(int32_t id, int32_t parent, size_t position) {
        nodes[id].parent = parent;
        if (parent == -1) return;
        auto& siblings = nodes.at(parent).children;
        siblings.insert(siblings.begin() + static_cast<long>(std::min(position, siblings.size())), id);
    }

    void unplace(int32_t id) {
        const int32_t parent = nodes.at(id).parent;
        if (parent != -1) std::erase(nodes.at(parent).children, id);
    }
};

class NodeTreeMirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::fill(region.begin(), region.end(), 0x5A5A5A5Au);
        const NodeTreeRegion r = NodeTree_Region(region.data(), kNodeTreeSize);
        header = r.header;
        entries = r.entries;
        ASSERT_NE(header, nullptr);
        NodeTree_ResetRegion(header);
        NodeTree_InitIndices();
    }

    void addGroup(int32_t id, int32_t parent, size_t position = SIZE_MAX) {
        tree.nodes[id] = ModelNode{-1, true, "", true, {}};
        tree.place(id, parent, position);
        const NodeTreeNode d = tree.describe(id);
        NodeTree_Add(&d, header, entries);
    }

    void addSynth(int32_t id, int32_t parent, std::string name = "sine", size_t position = SIZE_MAX) {
        tree.nodes[id] = ModelNode{-1, false, std::move(name), true, {}};
        tree.place(id, parent, position);
        const NodeTreeNode d = tree.describe(id);
        NodeTree_Add(&d, header, entries);
    }

    // Frees a node the way the World does: the contents of a group first, each child in order.
    void remove(int32_t id) {
        for (int32_t child : std::vector<int32_t>(tree.nodes.at(id).children)) remove(child);
        tree.unplace(id);
        tree.nodes.erase(id);
        NodeTree_Remove(id, header, entries);
    }

    void move(int32_t id, int32_t parent, size_t position) {
        tree.unplace(id);
        tree.place(id, parent, position);
        const NodeTreeNode d = tree.describe(id);
        NodeTree_Update(&d, header, entries);
    }

    // What the World tells the mirror as a node leaves its place, before it is unlinked.
    void leave(int32_t id) {
        const NodeTreeNode d = tree.describe(id);
        NodeTree_Unlink(&d, header, entries);
        tree.unplace(id);
        tree.nodes.at(id).parent = -1;
    }

    // A move as the World reports it: the node leaves its place, then is placed again.
    void moveAsWorld(int32_t id, int32_t parent, size_t position) {
        leave(id);
        tree.place(id, parent, position);
        const NodeTreeNode d = tree.describe(id);
        NodeTree_Update(&d, header, entries);
    }

    // A free as the World reports it: the contents first, each child leaving its group and then
    // ending, as a group empties child by child; the node itself ends and then leaves its group.
    void removeAsWorld(int32_t id) {
        for (int32_t child : std::vector<int32_t>(tree.nodes.at(id).children)) {
            leave(child);
            removeAsWorld(child);
        }
        NodeTree_Remove(id, header, entries);
        if (tree.nodes.at(id).parent != -1) leave(id);
        tree.nodes.erase(id);
    }

    // One change of the kind the audio thread makes: a synth in the root group starts, ends or
    // moves. Synths are named after their ids so a reader can tell a name from another node's.
    void churn(std::mt19937& rng, int32_t& nextId) {
        auto& children = tree.nodes.at(0).children;
        const size_t position = rng() % (children.size() + 1);
        const unsigned op = rng() % 3;
        if (op == 0 || children.size() < 2) {
            addSynth(nextId, 0, "s" + std::to_string(nextId), position);
            ++nextId;
        } else if (op == 1 && children.size() > 40) {
            remove(children[rng() % children.size()]);
        } else {
            move(children[rng() % children.size()], 0, position % children.size());
        }
    }

    const NodeEntry* entryOf(int32_t id) const {
        const int index = NodeTree_FindIndex(id, entries);
        return index < 0 ? nullptr : &entries[index];
    }

    void expectMirrorMatchesTree() const {
        EXPECT_EQ(header->nodeCount, tree.nodes.size());
        size_t used = 0;
        for (uint32_t i = 0; i < kNodeTreeEntryCount; ++i) used += entries[i].id != -1;
        EXPECT_EQ(used, tree.nodes.size());
        for (const auto& [id, node] : tree.nodes) {
            SCOPED_TRACE("node " + std::to_string(id));
            const NodeEntry* e = entryOf(id);
            ASSERT_NE(e, nullptr);
            const NodeTreeNode want = tree.describe(id);
            EXPECT_EQ(e->id, id);
            EXPECT_EQ(e->parentId, want.parentId);
            EXPECT_EQ(e->isGroup, want.isGroup);
            EXPECT_EQ(e->prevId, want.prevId);
            EXPECT_EQ(e->nextId, want.nextId);
            EXPECT_EQ(e->headId, want.headId);
        }
    }

    // With more nodes than entries: every entry is a node of the tree with the tree's links
    // (which may name nodes the mirror lacks), and the entries count is right.
    void expectHeldEntriesMatchTree() const {
        size_t used = 0;
        for (uint32_t i = 0; i < kNodeTreeEntryCount; ++i) {
            const NodeEntry& e = entries[i];
            if (e.id == -1) continue;
            ++used;
            SCOPED_TRACE("node " + std::to_string(e.id));
            ASSERT_TRUE(tree.nodes.contains(e.id)) << "an entry for a node the tree does not hold";
            EXPECT_EQ(NodeTree_FindIndex(e.id, entries), static_cast<int>(i));
            const NodeTreeNode want = tree.describe(e.id);
            EXPECT_EQ(e.parentId, want.parentId);
            EXPECT_EQ(e.prevId, want.prevId);
            EXPECT_EQ(e.nextId, want.nextId);
            EXPECT_EQ(e.headId, want.headId);
        }
        EXPECT_EQ(header->nodeCount, used);
    }

    std::vector<uint32_t> region = std::vector<uint32_t>(kNodeTreeSize / 4);
    NodeTreeHeader* header = nullptr;
    NodeEntry* entries = nullptr;
    Tree tree;
};

TEST_F(NodeTreeMirrorTest, AResetRegionReadsAsEmpty) {
    EXPECT_EQ(header->nodeCount, 0u);
    EXPECT_EQ(header->version, 0u);
    EXPECT_EQ(header->droppedCount, 0u);
    EXPECT_EQ(header->reserved, 0xFFFFFFFFu);
    const auto* bytes = reinterpret_cast<const uint8_t*>(entries);
    EXPECT_TRUE(std::all_of(bytes, bytes + kNodeTreeEntryCount * sizeof(NodeEntry), [](uint8_t b) { return b == 0xFF; }));
    for (uint32_t i = 0; i < kNodeTreeEntryCount; ++i) ASSERT_EQ(entries[i].id, -1);
    EXPECT_EQ(NodeTree_FindEmptySlot(entries), 0);
    EXPECT_EQ(NodeTree_FindIndex(0, entries), -1);
}

TEST_F(NodeTreeMirrorTest, FollowsCreationMoveAndRemoval) {
    uint32_t lastVersion = header->version;
    auto expectNewVersion = [&] {
        EXPECT_GT(header->version, lastVersion);
        EXPECT_EQ(header->version % 2, 0u) << "a finished change leaves an even version";
        lastVersion = header->version;
    };

    addGroup(0, -1);
    expectNewVersion();
    addSynth(1000, 0, "pad");
    expectNewVersion();
    addSynth(1001, 0, "lead");
    expectNewVersion();
    addGroup(2, 0, 0);  // at the head, before 1000
    expectNewVersion();
    addSynth(1002, 2);
    expectNewVersion();
    expectMirrorMatchesTree();
    EXPECT_EQ(entryOf(0)->headId, 2);
    EXPECT_EQ(entryOf(1000)->prevId, 2);
    EXPECT_STREQ(entryOf(2)->defName, "group");
    EXPECT_STREQ(entryOf(1001)->defName, "lead");

    move(1001, 2, 0);  // into the other group, at its head
    expectNewVersion();
    expectMirrorMatchesTree();
    EXPECT_EQ(entryOf(1000)->nextId, -1);
    EXPECT_EQ(entryOf(2)->headId, 1001);
    EXPECT_EQ(entryOf(1002)->prevId, 1001);

    remove(2);  // the group and both synths in it
    EXPECT_GT(header->version, lastVersion);
    expectMirrorMatchesTree();
    EXPECT_EQ(entryOf(0)->headId, 1000);
    EXPECT_EQ(entryOf(1000)->prevId, -1);
    EXPECT_EQ(entryOf(1001), nullptr);
}

TEST_F(NodeTreeMirrorTest, RemovingAChildRejoinsItsSiblings) {
    struct Case {
        const char* name;
        int32_t removed;
        int32_t head, firstNext, middlePrev, middleNext, lastPrev;
    };
    // Children 1, 2, 3 of group 0; the fields give the links that remain afterwards.
    const Case cases[] = {
        {"first child: the second becomes the head", 1, 2, -1, -1, 3, 2},
        {"middle child", 2, 1, 3, -1, -1, 1},
        {"last child", 3, 1, 2, 1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        tree = Tree{};
        addGroup(0, -1);
        for (int32_t id : {1, 2, 3}) addSynth(id, 0);
        const uint32_t before = header->version;
        remove(c.removed);
        EXPECT_GT(header->version, before);
        EXPECT_EQ(entryOf(0)->headId, c.head);
        if (c.removed != 1) {
            EXPECT_EQ(entryOf(1)->nextId, c.firstNext);
        }
        if (c.removed != 2) {
            EXPECT_EQ(entryOf(2)->prevId, c.middlePrev);
            EXPECT_EQ(entryOf(2)->nextId, c.middleNext);
        }
        if (c.removed != 3) {
            EXPECT_EQ(entryOf(3)->prevId, c.lastPrev);
        }
        expectMirrorMatchesTree();
    }
}

// A node can leave the tree before its entry leaves the mirror (a synth an asynchronous command
// still holds). Its late removal must keep the links that nodes placed meanwhile now own.
TEST_F(NodeTreeMirrorTest, RemovingAnEntryThatLeftTheTreeKeepsLinksNowOwnedByOthers) {
    // Children 1, 2, 3 of group 0; `left` leaves the tree unmirrored, then 4 is placed at `at`
    // among the two that remain, then the entry of `left` is removed.
    for (int32_t left : {1, 2, 3}) {
        for (size_t at : {size_t{0}, size_t{1}, size_t{2}}) {
            SCOPED_TRACE("left " + std::to_string(left) + ", newcomer at " + std::to_string(at));
            SetUp();
            tree = Tree{};
            addGroup(0, -1);
            for (int32_t id : {1, 2, 3}) addSynth(id, 0);
            tree.unplace(left);
            tree.nodes.erase(left);
            addSynth(4, 0, "new", at);
            NodeTree_Remove(left, header, entries);
            expectMirrorMatchesTree();
        }
    }
}

TEST_F(NodeTreeMirrorTest, AFreedEntryIsMarkedFreeAndReused) {
    addGroup(0, -1);
    addSynth(5, 0);
    const int index = NodeTree_FindIndex(5, entries);
    std::memset(entries[index].reserved, 0x77, sizeof entries[index].reserved);
    remove(5);
    EXPECT_EQ(entries[index].id, -1);
    EXPECT_TRUE(std::all_of(std::begin(entries[index].reserved), std::end(entries[index].reserved),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(NodeTree_FindEmptySlot(entries), index);
    addSynth(6, 0);
    EXPECT_EQ(NodeTree_FindIndex(6, entries), index);
}

TEST_F(NodeTreeMirrorTest, StoresAtMost31CharactersOfTheDefinitionName) {
    struct Case {
        const char* given;
        bool hasDef;
        bool isGroup;
        const char* stored;
    };
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    const Case cases[] = {
        {"sine", true, false, "sine"},
        {forty.c_str(), true, false, "abcdefghijklmnopqrstuvwxyz01234"},
        {"abcdefghijklmnopqrstuvwxyz01234", true, false, "abcdefghijklmnopqrstuvwxyz01234"},
        {"", true, false, ""},
        {nullptr, false, false, "unknown"},
        {"sine", true, true, "group"},
    };
    addGroup(0, -1);
    int32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const NodeTreeNode node{id, 0, c.isGroup ? 1 : 0, -1, -1, -1, c.hasDef ? c.given : nullptr};
        NodeTree_Add(&node, header, entries);
        const NodeEntry* e = entryOf(id++);
        ASSERT_NE(e, nullptr);
        // Every byte after the name is zero, so the whole field is deterministic for peers.
        char want[kNodeTreeDefNameBytes] = {};
        std::strcpy(want, c.stored);
        EXPECT_EQ(0, std::memcmp(e->defName, want, sizeof want));
        EXPECT_EQ(e->headId, -1);
    }
}

TEST_F(NodeTreeMirrorTest, AFullMirrorRefusesTheNodeWhileItsNeighboursStillNameIt) {
    addGroup(0, -1);
    for (int32_t id = 1; id < static_cast<int32_t>(kNodeTreeEntryCount); ++id) addSynth(id, 0);
    ASSERT_EQ(header->nodeCount, kNodeTreeEntryCount);
    EXPECT_EQ(NodeTree_FindEmptySlot(entries), -1);

    // The refused node sits between 5 and 6: their links name it, as the tree's do.
    const int32_t refused = static_cast<int32_t>(kNodeTreeEntryCount);
    tree.nodes[refused] = ModelNode{-1, false, "late", true, {}};
    tree.place(refused, 0, 5);
    const NodeTreeNode d = tree.describe(refused);
    const uint32_t version = header->version;
    EXPECT_FALSE(NodeTree_Add(&d, header, entries));
    EXPECT_GT(header->version, version);
    EXPECT_EQ(header->nodeCount, kNodeTreeEntryCount);
    EXPECT_EQ(header->droppedCount, 0u) << "the owner, which knows the tree, counts the nodes lacking";
    EXPECT_EQ(NodeTree_FindIndex(refused, entries), -1);
    EXPECT_EQ(entryOf(5)->nextId, refused);
    EXPECT_EQ(entryOf(6)->prevId, refused);
    expectHeldEntriesMatchTree();

    // Moved to the head, it still does not fit; the old neighbours join, the new ones name it.
    moveAsWorld(refused, 0, 0);
    EXPECT_EQ(entryOf(5)->nextId, 6);
    EXPECT_EQ(entryOf(6)->prevId, 5);
    EXPECT_EQ(entryOf(0)->headId, refused);
    EXPECT_EQ(entryOf(1)->prevId, refused);
    expectHeldEntriesMatchTree();

    // After a removal there is room: its next move adds it.
    removeAsWorld(10);
    moveAsWorld(refused, 0, 3);
    ASSERT_NE(entryOf(refused), nullptr);
    EXPECT_EQ(entryOf(0)->headId, 1);
    expectMirrorMatchesTree();

    // Removing a node the mirror does not hold changes no entry.
    const uint32_t before = header->version;
    NodeTree_Remove(999999, header, entries);
    EXPECT_EQ(header->version, before);

    NodeTree_SetDroppedCount(header, 3);
    EXPECT_EQ(header->droppedCount, 3u);
    EXPECT_EQ(header->version % 2, 0u);
}

// Ids whose home slot in the index is `slot`, found with the published hash.
std::vector<int32_t> idsWithHomeSlot(uint32_t slot, size_t count) {
    std::vector<int32_t> ids;
    for (uint32_t x = 1; ids.size() < count; ++x) {
        uint32_t h = (x ^ (x >> 16)) * 0x45D9F3Bu;
        if (((h ^ (h >> 16)) & 0x7FF) == slot) ids.push_back(static_cast<int32_t>(x));
    }
    return ids;
}

TEST_F(NodeTreeMirrorTest, RemovalInsideAProbeChainKeepsTheRestFindable) {
    struct Case {
        const char* name;
        uint32_t home;
    };
    // A chain in the middle of the table and one that wraps from the last slot to the first.
    for (const Case& c : {Case{"middle", 700}, Case{"wrapping", 2047}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        tree = Tree{};
        addGroup(0, -1);
        std::vector<int32_t> ids = idsWithHomeSlot(c.home, 4);
        // Ids homed just after the chain land behind it and must move back when it shrinks.
        for (int32_t id : idsWithHomeSlot((c.home + 1) & 0x7FF, 2)) ids.push_back(id);
        for (int32_t id : idsWithHomeSlot((c.home + 3) & 0x7FF, 2)) ids.push_back(id);
        for (int32_t id : ids) addSynth(id, 0);
        for (size_t victim : {size_t{1}, size_t{0}, size_t{4}}) {
            remove(ids[victim]);
            EXPECT_EQ(NodeTree_FindIndex(ids[victim], entries), -1);
            ids[victim] = 0;
            for (int32_t id : ids) {
                if (id != 0) {
                    EXPECT_NE(NodeTree_FindIndex(id, entries), -1) << id;
                }
            }
        }
        expectMirrorMatchesTree();
    }
}

TEST_F(NodeTreeMirrorTest, ServerChosenIdsAcrossTheWholeNegativeRangeAreTracked) {
    // Server-chosen ids wrap through the negative range and reach 0x80000000, which the index
    // must not mistake for an empty slot.
    addGroup(0, -1);
    for (int32_t id : {INT32_MIN, -16, INT32_MIN + 8}) addSynth(id, 0);
    expectMirrorMatchesTree();
    remove(INT32_MIN);
    EXPECT_EQ(NodeTree_FindIndex(INT32_MIN, entries), -1);
    expectMirrorMatchesTree();
}

TEST_F(NodeTreeMirrorTest, MovesUpdateOldAndNewNeighbours) {
    struct Move {
        const char* name;
        int32_t node, parent;
        size_t position;
    };
    // Group 0 holds 1, 2, 3, 4 and group 5 (holding 6); each move starts from that tree.
    const Move moves[] = {
        {"head to after the third", 1, 0, 2},
        {"tail to head", 4, 0, 0},
        {"middle one place on", 2, 0, 2},
        {"head to after its neighbour", 1, 0, 1},
        {"into another group at its head", 3, 5, 0},
        {"into another group at its tail", 1, 5, 1},
        {"into an empty group", 2, 7, 0},
        {"a group with its contents", 5, 0, 0},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        SetUp();
        tree = Tree{};
        addGroup(0, -1);
        for (int32_t id : {1, 2, 3, 4}) addSynth(id, 0);
        addGroup(5, 0);
        addSynth(6, 5);
        addGroup(7, 0);
        const uint32_t before = header->version;
        move(m.node, m.parent, m.position);
        EXPECT_GT(header->version, before);
        expectMirrorMatchesTree();
    }
}

TEST_F(NodeTreeMirrorTest, UpdatingANodeTheMirrorLacksAddsIt) {
    addGroup(0, -1);
    tree.nodes[9] = ModelNode{-1, false, "late", true, {}};
    tree.place(9, 0, 0);
    const NodeTreeNode d = tree.describe(9);
    NodeTree_Update(&d, header, entries);
    expectMirrorMatchesTree();
    EXPECT_STREQ(entryOf(9)->defName, "late");
}

TEST_F(NodeTreeMirrorTest, RandomTreeOperationsKeepTheMirrorEqualToTheTree) {
    std::mt19937 rng(3);
    addGroup(0, -1);
    int32_t nextId = 1;
    std::vector<int32_t> groups{0};
    auto anyNode = [&] {
        auto it = tree.nodes.begin();
        std::advance(it, 1 + rng() % (tree.nodes.size() - 1));
        return it->first;
    };
    auto isInside = [&](int32_t node, int32_t group) {
        for (int32_t g = group; g != -1; g = tree.nodes.at(g).parent) {
            if (g == node) return true;
        }
        return false;
    };
    for (int step = 0; step < 3000; ++step) {
        const unsigned op = rng() % 10;
        const int32_t parent = groups[rng() % groups.size()];
        const size_t position = rng() % (tree.nodes.at(parent).children.size() + 1);
        if (op < 4 && tree.nodes.size() < 300) {
            if (rng() % 4 == 0) {
                addGroup(nextId, parent, position);
                groups.push_back(nextId);
            } else {
                addSynth(nextId, parent, "s" + std::to_string(nextId), position);
            }
            ++nextId;
        } else if (op < 7 && tree.nodes.size() > 1) {
            const int32_t node = anyNode();
            if (isInside(node, parent)) continue;  // a group cannot go inside itself
            move(node, parent, position);
        } else if (tree.nodes.size() > 1) {
            const int32_t node = anyNode();
            remove(node);
            std::erase_if(groups, [&](int32_t g) { return !tree.nodes.contains(g); });
        }
        expectMirrorMatchesTree();
        if (HasFailure()) FAIL() << "the mirror left the tree at step " << step;
    }
}

// Beyond the mirror's 1024 entries, as the World reports its changes (a node leaves its place
// before it moves or ends): every entry keeps the tree's links, also those naming nodes the
// mirror lacks, and a node the mirror lacks enters it when it moves while there is room.
TEST_F(NodeTreeMirrorTest, RandomTreeOperationsBeyondTheCapacityKeepEveryEntryEqualToTheTree) {
    std::mt19937 rng(7);
    addGroup(0, -1);
    int32_t nextId = 1;
    std::vector<int32_t> groups{0};
    std::vector<int32_t> ids;  // every node but the root
    size_t largest = 0;
    auto isInside = [&](int32_t node, int32_t group) {
        for (int32_t g = group; g != -1; g = tree.nodes.at(g).parent) {
            if (g == node) return true;
        }
        return false;
    };
    auto forget = [&] {
        std::erase_if(groups, [&](int32_t g) { return !tree.nodes.contains(g); });
        std::erase_if(ids, [&](int32_t n) { return !tree.nodes.contains(n); });
    };
    for (int step = 0; step < 5000; ++step) {
        const unsigned op = rng() % 10;
        const int32_t parent = groups[rng() % groups.size()];
        const size_t position = rng() % (tree.nodes.at(parent).children.size() + 1);
        // Grow past the capacity first, then churn around it.
        const bool growing = step < 2000;
        if (op < (growing ? 8u : 4u) && tree.nodes.size() < 1400) {
            if (rng() % 4 == 0) {
                addGroup(nextId, parent, position);
                groups.push_back(nextId);
            } else {
                addSynth(nextId, parent, "s" + std::to_string(nextId), position);
            }
            ids.push_back(nextId++);
        } else if (op < 8 && !ids.empty()) {
            const int32_t node = ids[rng() % ids.size()];
            if (isInside(node, parent)) continue;  // a group cannot go inside itself
            moveAsWorld(node, parent, rng() % (tree.nodes.at(parent).children.size() + 1));
        } else if (!growing && !ids.empty() && tree.nodes.size() > 1000) {
            removeAsWorld(ids[rng() % ids.size()]);
            forget();
        }
        largest = std::max(largest, tree.nodes.size());
        if (step % 20 == 0 || step > 4900) {
            expectHeldEntriesMatchTree();
            if (HasFailure()) FAIL() << "the mirror left the tree at step " << step;
        }
    }
    EXPECT_GT(largest, kNodeTreeEntryCount + 200) << "the run must outgrow the mirror";
}

TEST(NodeTreeMirrorArguments, NullPointersAndBadRegionsChangeNothing) {
    std::vector<uint32_t> region(kNodeTreeSize / 4 + 1);
    EXPECT_EQ(NodeTree_Region(nullptr, kNodeTreeSize).header, nullptr);
    EXPECT_EQ(NodeTree_Region(region.data(), kNodeTreeSize - 1).header, nullptr);
    EXPECT_EQ(NodeTree_Region(reinterpret_cast<uint8_t*>(region.data()) + 2, kNodeTreeSize).entries, nullptr);

    const NodeTreeRegion r = NodeTree_Region(region.data(), kNodeTreeSize);
    NodeTree_ResetRegion(r.header);
    NodeTree_InitIndices();
    const std::vector<uint32_t> before = region;
    const NodeTreeNode node{1, -1, 0, -1, -1, -1, "x"};
    NodeTree_Add(nullptr, r.header, r.entries);
    NodeTree_Add(&node, nullptr, r.entries);
    NodeTree_Add(&node, r.header, nullptr);
    NodeTree_Update(&node, nullptr, r.entries);
    NodeTree_Remove(1, r.header, nullptr);
    EXPECT_EQ(region, before);
    EXPECT_EQ(NodeTree_FindIndex(1, nullptr), -1);
    EXPECT_EQ(NodeTree_FindEmptySlot(nullptr), -1);
}

// A peer's read: copy between two loads of the version and keep the copy only when both loads
// give the same even version.
struct Snapshot {
    NodeTreeHeader header;
    std::vector<NodeEntry> entries = std::vector<NodeEntry>(kNodeTreeEntryCount);
};

template <typename T>
T peek(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

bool readSnapshot(NodeTreeHeader* header, const NodeEntry* entries, Snapshot& out) {
    const uint32_t v1 = std::atomic_ref<uint32_t>(header->version).load(std::memory_order_acquire);
    if (v1 % 2 != 0) return false;
    out.header = NodeTreeHeader{peek(header->nodeCount), v1, peek(header->droppedCount), peek(header->reserved)};
    for (uint32_t i = 0; i < kNodeTreeEntryCount; ++i) {
        NodeEntry& e = out.entries[i];
        e.id = peek(entries[i].id);
        e.parentId = peek(entries[i].parentId);
        e.isGroup = peek(entries[i].isGroup);
        e.prevId = peek(entries[i].prevId);
        e.nextId = peek(entries[i].nextId);
        e.headId = peek(entries[i].headId);
        for (uint32_t c = 0; c < kNodeTreeDefNameBytes; ++c) e.defName[c] = peek(entries[i].defName[c]);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::atomic_ref<uint32_t>(header->version).load(std::memory_order_relaxed) == v1;
}

// What holds in every complete picture of a tree: the count matches, sibling links agree in both
// directions, every first child is its group's head, and each name belongs to its id.
::testing::AssertionResult consistent(const Snapshot& s) {
    std::map<int32_t, const NodeEntry*> byId;
    for (const NodeEntry& e : s.entries) {
        if (e.id != -1) byId[e.id] = &e;
    }
    if (byId.size() != s.header.nodeCount) return ::testing::AssertionFailure() << "count " << s.header.nodeCount;
    for (const auto& [id, e] : byId) {
        const std::string name = e->isGroup ? "group" : "s" + std::to_string(id);
        if (name != e->defName) return ::testing::AssertionFailure() << "name of " << id;
        if (e->nextId != -1 && (!byId.contains(e->nextId) || byId[e->nextId]->prevId != id))
            return ::testing::AssertionFailure() << "next of " << id;
        if (e->prevId != -1 && (!byId.contains(e->prevId) || byId[e->prevId]->nextId != id))
            return ::testing::AssertionFailure() << "prev of " << id;
        if (e->prevId == -1 && e->parentId != -1 && byId.contains(e->parentId) && byId[e->parentId]->headId != id)
            return ::testing::AssertionFailure() << "head of " << e->parentId;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(NodeTreeMirrorTest, AConcurrentReaderNeverKeepsATornCopy) {
    addGroup(0, -1);
    std::atomic<bool> done{false};
    std::atomic<int> kept{0};
    std::thread reader([&] {
        Snapshot s;
        while (!done.load()) {
            if (!readSnapshot(header, entries, s)) continue;
            EXPECT_TRUE(consistent(s));
            ++kept;
        }
    });

    std::mt19937 rng(11);
    int32_t nextId = 1;
    for (int burst = 0; burst < 20; ++burst) {
        for (int step = 0; step < 250; ++step) churn(rng, nextId);
        // A reader that starts during a burst rarely finishes a read before the next change;
        // pausing here lets it keep one, so every burst ends with at least one checked copy.
        const int before = kept.load();
        while (kept.load() == before) std::this_thread::yield();
    }
    done = true;
    reader.join();
    expectMirrorMatchesTree();
}

// Reads taken from a signal handler that interrupts the writer, so they see the region exactly
// as it stands between two of the writer's stores. Preallocated: a handler must not allocate.
struct InterruptedReads {
    static constexpr int kCapacity = 64;
    NodeTreeHeader* header = nullptr;
    const NodeEntry* entries = nullptr;
    std::vector<Snapshot> kept = std::vector<Snapshot>(kCapacity);
    Snapshot scratch;
    std::atomic<int> keptCount{0};
    std::atomic<int> rejected{0};
    std::atomic<int> handled{0};  // reads finished, kept or not
};
InterruptedReads* g_interrupted = nullptr;

void readOnSignal(int) {
    InterruptedReads& r = *g_interrupted;
    const int n = r.keptCount.load(std::memory_order_relaxed);
    Snapshot& into = n < InterruptedReads::kCapacity ? r.kept[n] : r.scratch;
    if (readSnapshot(r.header, r.entries, into)) {
        if (n < InterruptedReads::kCapacity) r.keptCount.store(n + 1, std::memory_order_relaxed);
    } else {
        r.rejected.fetch_add(1, std::memory_order_relaxed);
    }
    r.handled.fetch_add(1, std::memory_order_release);
}

TEST_F(NodeTreeMirrorTest, AReadThatInterruptsAChangeIsRejected) {
    // The writer cannot move while its own signal handler reads, so the version is the same
    // before and after the copy; only the in-progress mark tells the reader the copy is torn.
    addGroup(0, -1);
    InterruptedReads reads;
    reads.header = header;
    reads.entries = entries;
    g_interrupted = &reads;
    struct sigaction action {};
    action.sa_handler = readOnSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    const pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    // One signal at a time, each after the last read has finished and a random stretch of the
    // writer's work: signals sent at a fixed pace can come faster than a read (a whole copy of the
    // region, slow under a sanitizer) and leave the writer nothing but its handler to run. The
    // stretch is spun, not slept, to land anywhere in a change rather than on the timer's grain.
    std::thread interrupter([&] {
        std::mt19937 jitter(11);
        while (!done.load()) {
            const int before = reads.handled.load(std::memory_order_acquire);
            pthread_kill(writer, SIGUSR2);
            while (!done.load() && reads.handled.load(std::memory_order_acquire) == before) std::this_thread::yield();
            for (volatile unsigned spin = jitter() % 4096; spin > 0; spin = spin - 1) {
            }
        }
    });

    std::mt19937 rng(5);
    int32_t nextId = 1;
    for (int step = 0; step < 5'000'000; ++step) {
        if (reads.rejected.load() >= 20 && reads.keptCount.load() >= InterruptedReads::kCapacity) break;
        churn(rng, nextId);
    }
    done = true;
    interrupter.join();
    sigaction(SIGUSR2, &previous, nullptr);
    g_interrupted = nullptr;

    EXPECT_GT(reads.rejected.load(), 0) << "no interrupt landed inside a change";
    for (int i = 0; i < reads.keptCount.load(); ++i) EXPECT_TRUE(consistent(reads.kept[i])) << "read " << i;
}

}  // namespace
