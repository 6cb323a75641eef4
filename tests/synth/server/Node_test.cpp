/*
 * Tests the node functions directly, without commands: giving and refusing IDs, linking siblings,
 * freeing subtrees, and running, pausing and ending nodes. A test builds a small tree from groups
 * and synths, makes one change, and then reads back the sibling lists, the ID table, the memory
 * pool, the log and the notifications. A node's state is its calc function pointer: ending or
 * pausing only swaps that pointer, and the change takes effect when a block next reaches the node.
 * The later tests therefore depend on the order in which RunBlock walks the tree. Server-chosen
 * IDs come from one counter in the World, which several tests set by hand to reach rare values.
 */
#include "synth/server/Node.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "synth/common/ErrorCodes.h"
#include "tests/synth/server/NodeTreeFixture.h"

namespace {

using al_test::NodeTreeFixture;

class NodeTest : public NodeTreeFixture {
protected:
    // Counts the ID table, not the tree: the root is included, and so is a node that is unlinked
    // but not yet deleted.
    int32_t NumNodes() const { return world->hw->mNodeTable->mNumItems; }
};

// ---- IDs ---------------------------------------------------------------------------------------

TEST_F(NodeTest, ServerChosenIdsCountDownFromMinus16By8AndBecomeTheLastNode)
{
    // Asking for ID -1 lets the server choose. Each choice is 8 below the one before.
    for (int32_t expected : {-16, -24, -32, -40}) {
        Group* group = nullptr;
        ASSERT_EQ(Group_New(world, -1, &group), 0);
        EXPECT_EQ(group->mNode.mID, expected);
        EXPECT_EQ(World_GetNode(world, expected), &group->mNode);
        // In a lookup, -1 stands for the node made last, so its answer moves on with every new
        // group.
        EXPECT_EQ(World_GetNode(world, -1), &group->mNode);
    }
}

TEST_F(NodeTest, ServerChosenIdsStayNegativeWhenTheCounterWraps)
{
    struct Case {
        int32_t counter;
        int32_t expected;
    };
    // Traced for the first row: INT_MIN - 8 wraps to 0x7FFFFFF8, and setting bit 31 gives
    // 0xFFFFFFF8, which is -8. For the second, INT_MIN + 4 - 8 wraps to 0x7FFFFFFC and becomes -4.
    const Case cases[] = {
        {INT_MIN, -8},           // below INT_MIN + 8 the subtraction wraps to the top
        {INT_MIN + 4, -4},       // bit 31 is forced back on
        {INT_MIN + 8, INT_MIN},  // the last ordinary step
    };
    for (const Case& c : cases) {
        // Set by hand, since counting down to here in steps of 8 would take about 268 million
        // groups.
        world->hw->mHiddenNodeId = c.counter;
        Group* group = nullptr;
        ASSERT_EQ(Group_New(world, -1, &group), 0) << c.counter;
        EXPECT_EQ(group->mNode.mID, c.expected) << c.counter;
        // The counter stores the corrected ID, so the countdown goes on from a negative number.
        EXPECT_EQ(world->hw->mHiddenNodeId, c.expected);
        // The group was never linked to a parent; Node_Delete accepts such a node too.
        Node_Delete(&group->mNode);
    }
}

TEST_F(NodeTest, RefusedIdsGiveTheirErrorAndLeaveTheTableAndPoolUnchanged)
{
    // Provides the ID for the duplicate row and, with the root, the two groups counted below.
    NewGroup(1000);
    struct Case {
        const char* what;
        int32_t id;
        int32_t error;
        std::string logLine;
    };
    // Callers may not pick negative IDs themselves: -2 and INT_MIN are both reserved, and only -1
    // has a meaning, as the request for a server-chosen ID. The root holds 0, so 0 is a duplicate
    // from the start.
    const Case cases[] = {
        {"reserved", -2, kAL_Err_ReservedNodeID, "[Node_New] ERROR: Reserved node ID: -2"},
        {"most negative", INT_MIN, kAL_Err_ReservedNodeID, "[Node_New] ERROR: Reserved node ID: -2147483648"},
        {"duplicate", 1000, kAL_Err_DuplicateNodeID, "[Node_New] ERROR: Duplicate node ID: 1000"},
        {"duplicate root", 0, kAL_Err_DuplicateNodeID, "[Node_New] ERROR: Duplicate node ID: 0"},
    };
    for (const Case& c : cases) {
        log.clear();
        // Measured anew for each row. Equal numbers afterwards mean that a refusal leaves no table
        // entry and no memory behind.
        const int32_t nodesBefore = NumNodes();
        const size_t freeBefore = World_TotalFree(world);
        // A refused node must not become the one that a lookup of -1 finds.
        const int32_t lastBefore = world->hw->mLastNodeId;
        Group* group = nullptr;
        EXPECT_EQ(Group_New(world, c.id, &group), c.error) << c.what;
        EXPECT_EQ(group, nullptr) << c.what;
        EXPECT_EQ(NumNodes(), nodesBefore) << c.what;
        EXPECT_EQ(World_TotalFree(world), freeBefore) << c.what;
        EXPECT_EQ(world->hw->mLastNodeId, lastBefore) << c.what;
        EXPECT_EQ(world->mNumGroups, 2u) << c.what;
        // The log is cleared at the start of the row, so this also shows that nothing else was
        // written.
        EXPECT_EQ(log.all(), std::vector<std::string>{c.logLine}) << c.what;
    }
}

TEST_F(NodeTest, AFullNodeTableRefusesWithError15AndFreesTheNewNode)
{
    // The loop stops on the table's own count. The root already takes one of the 64 places, so
    // groups 1 to 63 fill the rest.
    for (int32_t id = 1; NumNodes() < static_cast<int32_t>(kMaxNodes); ++id)
        NewGroup(id);
    // Taken with the table full, so that any memory the refused group keeps would show as a
    // difference.
    const size_t freeBefore = World_TotalFree(world);
    const uint32_t groupsBefore = world->mNumGroups;
    log.clear();

    Group* group = nullptr;
    EXPECT_EQ(Group_New(world, 5000, &group), kAL_Err_TooManyNodes);
    EXPECT_EQ(World_GetNode(world, 5000), nullptr);
    EXPECT_EQ(World_TotalFree(world), freeBefore);
    EXPECT_EQ(world->mNumGroups, groupsBefore);
    EXPECT_EQ(log.all(), std::vector<std::string>{"[Node_New] ERROR: World_AddNode failed - too many nodes"});

    // Freeing one makes room again.
    Node_Delete(NodeOf(1));
    // The same ID works as soon as a place is free, so the refusal left no trace of 5000.
    EXPECT_EQ(Group_New(world, 5000, &group), 0);
}

TEST_F(NodeTest, AnExhaustedPoolRefusesWithError19)
{
    // A copy, because the global definition is used for every other group. The size of 2^40 bytes
    // is far beyond the fixture's pool of 1024 KB, so the allocation has to fail.
    NodeDef huge = gGroupNodeDef;
    huge.mAllocSize = size_t{1} << 40;
    Node* node = nullptr;
    EXPECT_EQ(Node_New(world, &huge, 7, &node), kAL_Err_OutOfRealTimeMemory);
    // The failed node must not have taken its ID.
    EXPECT_EQ(World_GetNode(world, 7), nullptr);
    EXPECT_EQ(log.all(), std::vector<std::string>{"[Node_New] FATAL: World_Alloc returned NULL - OUT OF MEMORY!"});
}

// ---- Linking -----------------------------------------------------------------------------------

TEST_F(NodeTest, EveryAddFormKeepsTheSiblingListConsistent)
{
    Group* g = NewGroup(1);
    // Makes a group that has no parent yet and passes it to the link operation under test. An
    // assertion that fails in here leaves only the lambda, not the test.
    auto add = [&](int32_t id, const std::function<bool(Node*)>& place) {
        Group* n = nullptr;
        ASSERT_EQ(Group_New(world, id, &n), 0);
        EXPECT_TRUE(place(&n->mNode)) << id;
    };
    // The comment after each line gives the list once that line has run.
    add(10, [&](Node* n) { return Group_AddHead(g, n); });                  // 10
    add(11, [&](Node* n) { return Group_AddHead(g, n); });                  // 11 10
    add(12, [&](Node* n) { return Group_AddTail(g, n); });                  // 11 10 12
    add(13, [&](Node* n) { return Node_AddBefore(n, NodeOf(11)); });        // 13 11 10 12
    add(14, [&](Node* n) { return Node_AddAfter(n, NodeOf(12)); });         // 13 11 10 12 14
    add(15, [&](Node* n) { return Node_AddBefore(n, NodeOf(10)); });        // 13 11 15 10 12 14
    add(16, [&](Node* n) { return Node_AddAfter(n, NodeOf(13)); });         // 13 16 11 15 10 12 14
    // ChildIds follows mNext and checks mPrev, mParent and the group's mTail on the way, so each
    // comparison tests the links in both directions.
    EXPECT_EQ(ChildIds(g), (std::vector<int32_t>{13, 16, 11, 15, 10, 12, 14}));

    // Replacing the head, the tail and a middle node.
    add(20, [&](Node* n) { return Node_Replace(n, NodeOf(13)); });
    add(21, [&](Node* n) { return Node_Replace(n, NodeOf(14)); });
    add(22, [&](Node* n) { return Node_Replace(n, NodeOf(15)); });
    // Each new node stands exactly where the old one stood: 20 for 13 at the head, 21 for 14 at
    // the tail, 22 for 15 in the middle. Replacing also frees the old node, unlike removing.
    EXPECT_EQ(ChildIds(g), (std::vector<int32_t>{20, 16, 11, 22, 10, 12, 21}));
    for (int32_t replaced : {13, 14, 15})
        EXPECT_EQ(NodeOf(replaced), nullptr) << replaced;

    // Removing the head, the tail and a middle node; removed nodes stay in the table.
    for (int32_t id : {20, 21, 11}) {
        // Removal clears the node's own links. The null parent is what marks it as unlinked when
        // it is removed a second time below.
        Node_Remove(NodeOf(id));
        EXPECT_EQ(NodeOf(id)->mParent, nullptr);
        EXPECT_EQ(NodeOf(id)->mPrev, nullptr);
        EXPECT_EQ(NodeOf(id)->mNext, nullptr);
    }
    EXPECT_EQ(ChildIds(g), (std::vector<int32_t>{16, 22, 10, 12}));
    Node_Remove(NodeOf(20));  // not linked: nothing
    for (int32_t id : {16, 22, 10, 12})
        Node_Remove(NodeOf(id));
    // With the last child gone, both ends of the list must be null; ChildIds checks the tail as
    // well.
    EXPECT_EQ(ChildIds(g), std::vector<int32_t>{});
    // No group holds these nodes any more, so deleting a parent would not reach them. The table
    // still finds them by ID.
    for (int32_t id : {20, 21, 11, 16, 22, 10, 12})
        Node_Delete(NodeOf(id));
}

TEST_F(NodeTest, ReplacingAGroupFreesItWithEverythingInIt)
{
    Group* outer = NewGroup(1);
    Group* inner = NewGroup(2, outer);
    NewGroup(3, inner);
    NewGroup(4, outer);
    Group* fresh = nullptr;
    // The replacement must be a node that is not yet in the tree; Node_Replace does the linking.
    ASSERT_EQ(Group_New(world, 5, &fresh), 0);
    ASSERT_TRUE(Node_Replace(&fresh->mNode, &inner->mNode));
    // Group 5 takes the place of 2 ahead of 4, rather than going to the tail.
    EXPECT_EQ(ChildIds(outer), (std::vector<int32_t>{5, 4}));
    EXPECT_EQ(NodeOf(2), nullptr);
    // Group 3 was inside 2 and goes with it.
    EXPECT_EQ(NodeOf(3), nullptr);
    EXPECT_EQ(world->mNumGroups, 4u);  // root, 1, 4, 5
}

// Placements that would take a node out of the tree or make a cycle are refused before anything
// changes, both by the check the commands make before unlinking and by the link operations.
TEST_F(NodeTest, PlacementsThatWouldBreakTheTreeAreRefusedAndChangeNothing)
{
    // The tree for all rows is 0[1[2[3]] 4]: a chain deep enough to tell a child from a
    // grandchild, and a sibling outside it.
    Group* a = NewGroup(1);
    Group* b = NewGroup(2, a);
    Group* c = NewGroup(3, b);
    NewGroup(4);
    struct Case {
        const char* what;
        int32_t node;
        int32_t target;
        int32_t action;
        int32_t error;
    };
    // The error is what Node_CheckPlacement returns; the link operations only answer true or
    // false. Replacing the root has an error of its own, and the other refusals share the general
    // one.
    const Case cases[] = {
        {"root to the head of a group", 0, 4, kAddToHead, kAL_Err_Failed},
        {"root after a node", 0, 4, kAddAfter, kAL_Err_Failed},
        {"root replacing a node", 0, 4, kAddReplace, kAL_Err_Failed},
        {"group into itself", 1, 1, kAddToTail, kAL_Err_Failed},
        {"group into its child", 1, 2, kAddToHead, kAL_Err_Failed},
        {"group into its grandchild", 1, 3, kAddToTail, kAL_Err_Failed},
        {"group before its own child", 1, 2, kAddBefore, kAL_Err_Failed},
        {"group after its grandchild", 1, 3, kAddAfter, kAL_Err_Failed},
        {"node before itself", 4, 4, kAddBefore, kAL_Err_Failed},
        {"node after itself", 3, 3, kAddAfter, kAL_Err_Failed},
        {"node before the root", 4, 0, kAddBefore, kAL_Err_Failed},
        {"node after the root", 4, 0, kAddAfter, kAL_Err_Failed},
        {"node replacing the root", 4, 0, kAddReplace, kAL_Err_ReplaceRootGroup},
        {"node replacing itself", 4, 4, kAddReplace, kAL_Err_Failed},
        {"node replacing the group that holds it", 3, 1, kAddReplace, kAL_Err_Failed},
        {"unknown add action", 4, 1, 5, kAL_Err_Failed},
        // Accepted (only checked: carrying them out would change the tree for the next case).
        {"child to its own group's head", 2, 1, kAddToHead, 0},
        {"grandchild up to the root", 3, 0, kAddToTail, 0},
        {"group into a sibling", 1, 4, kAddToHead, 0},
        {"node before its sibling", 4, 1, kAddBefore, 0},
        {"node replacing a group it is not in", 4, 3, kAddReplace, 0},
    };
    // The refused rows must leave the tree as it is, so one snapshot serves them all.
    const auto rootBefore = ChildIds(root);
    for (const Case& k : cases) {
        Node* node = NodeOf(k.node);
        Node* target = NodeOf(k.target);
        EXPECT_EQ(Node_CheckPlacement(node, target, k.action), k.error) << k.what;
        if (k.error == 0)
            continue;
        bool linked = false;
        switch (k.action) {
        case kAddToHead:
            // The cast holds because every node in this test is a group.
            linked = Group_AddHead(reinterpret_cast<Group*>(target), node);
            break;
        case kAddToTail:
            linked = Group_AddTail(reinterpret_cast<Group*>(target), node);
            break;
        case kAddBefore:
            linked = Node_AddBefore(node, target);
            break;
        case kAddAfter:
            linked = Node_AddAfter(node, target);
            break;
        case kAddReplace:
            linked = Node_Replace(node, target);
            break;
        // No link operation belongs to an unknown action, so linked stays false and only the check
        // above is tested.
        default:
            break;
        }
        EXPECT_FALSE(linked) << k.what;
        // All four lists are compared, since a placement that went halfway could harm the old
        // parent, the new one or the moved node.
        EXPECT_EQ(ChildIds(root), rootBefore) << k.what;
        EXPECT_EQ(ChildIds(a), std::vector<int32_t>{2}) << k.what;
        EXPECT_EQ(ChildIds(b), std::vector<int32_t>{3}) << k.what;
        EXPECT_EQ(ChildIds(c), std::vector<int32_t>{}) << k.what;
        // The rows that move the root would show here, as it must never get a parent.
        EXPECT_EQ(root->mNode.mParent, nullptr) << k.what;
    }
}

// ---- Freeing -----------------------------------------------------------------------------------

TEST_F(NodeTest, TheRootGroupIsNeverFreedNorEnded)
{
    NewGroup(1);
    // Both calls must do nothing. An ended node has its calc function replaced, so finding
    // Group_Calc below proves that the next block will run the root and not free the tree.
    Node_Delete(&root->mNode);
    Node_End(&root->mNode);
    EXPECT_EQ(NodeOf(0), &root->mNode);
    EXPECT_EQ(root->mNode.mCalcFunc, Group_Calc);
    RunBlock();
    EXPECT_EQ(ChildIds(root), std::vector<int32_t>{1});
    // Giving up the ID is refused as well: clients address the root as 0.
    Node_RemoveID(&root->mNode);
    EXPECT_EQ(root->mNode.mID, 0);
    EXPECT_EQ(NodeOf(0), &root->mNode);
}

TEST_F(NodeTest, FreeingAGroupFreesItsSubtreeDepthFirstInOrder)
{
    // Builds 0[1[2[3 4] 5] 6]. Group 6 is outside the freed subtree and has to survive.
    Group* g = NewGroup(1);
    Group* h = NewGroup(2, g);
    NewGroup(3, h);
    NewGroup(4, h);
    NewGroup(5, g);
    NewGroup(6);
    // Drops the notifications of the six creations, so only those of the deletion are read.
    Flush();

    Node_Delete(&g->mNode);
    const auto messages = Flush();
    std::vector<int32_t> ended;
    for (const auto& m : messages) {
        EXPECT_EQ(m.address, "/n_end");
        ended.push_back(m.args.at(0).i());
    }
    // Children end before the group that holds them, and siblings from head to tail: 3 and 4
    // inside 2, then 2, then 5, and 1 last.
    EXPECT_EQ(ended, (std::vector<int32_t>{3, 4, 2, 5, 1}));
    for (int32_t id : {1, 2, 3, 4, 5})
        EXPECT_EQ(NodeOf(id), nullptr) << id;
    EXPECT_EQ(ChildIds(root), std::vector<int32_t>{6});
    EXPECT_EQ(world->mNumGroups, 2u);
}

TEST_F(NodeTest, DeletingAllChildrenKeepsTheGroup)
{
    Group* g = NewGroup(1);
    Group* h = NewGroup(2, g);
    NewGroup(3, h);
    // Measured while groups 1, 2 and 3 all exist, so freeing 2 and 3 has to leave more.
    const size_t freeWithOneGroup = World_TotalFree(world);
    Group_DeleteAll(g);
    EXPECT_EQ(ChildIds(g), std::vector<int32_t>{});
    EXPECT_EQ(NodeOf(1), &g->mNode);
    EXPECT_EQ(NodeOf(2), nullptr);
    EXPECT_EQ(NodeOf(3), nullptr);
    EXPECT_GT(World_TotalFree(world), freeWithOneGroup);
}

TEST_F(NodeTest, RemoveIdGivesAServerChosenIdAndFreesTheOldOne)
{
    Group* g = NewGroup(1000);
    NewGroup(1001);
    Flush();
    // The node lives on under a new ID. Only its old ID is given up.
    Node_RemoveID(&g->mNode);
    EXPECT_EQ(g->mNode.mID, -16);
    EXPECT_EQ(NodeOf(-16), &g->mNode);
    EXPECT_EQ(NodeOf(1000), nullptr);
    // The node keeps its place among its siblings.
    EXPECT_EQ(ChildIds(root), (std::vector<int32_t>{-16, 1001}));
    const auto messages = Flush();
    // A client hears one "/n_end", for the old ID, and nothing about the new negative one. To the
    // client the node is gone.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].address, "/n_end");
    EXPECT_EQ(messages[0].args.at(0).i(), 1000);

    // The old ID can be used again at once.
    EXPECT_NE(NewGroup(1000), nullptr);
}

TEST_F(NodeTest, RemoveIdWhoseNewIdIsTakenFreesTheNodeAndEndsTheCommand)
{
    Group* hidden = NewGroup(-1);  // -16
    Group* g = NewGroup(1000);
    world->hw->mHiddenNodeId = -8;  // the next server-chosen ID is -16 again
    // The node is freed before the exception leaves the function, as the checks below show. The
    // pointer g must not be used after this.
    EXPECT_THROW(Node_RemoveID(&g->mNode), std::runtime_error);
    EXPECT_EQ(log.all().back(), "mysterious failure in Node_RemoveID\n");
    EXPECT_EQ(NodeOf(1000), nullptr);
    // Freeing the refused node must not remove the table entry of the group that already holds
    // -16.
    EXPECT_EQ(NodeOf(-16), &hidden->mNode);
    EXPECT_EQ(ChildIds(root), std::vector<int32_t>{-16});
}

TEST_F(NodeTest, ARefusedRemoveIdEndsTheNodeUnderItsOldIdOnlyAndLeavesTheOtherNodeMirrored)
{
    // A static can be used by a lambda without captures, which converts to a plain function
    // pointer. It outlives the test, so it is cleared first; TearDown resets the hook.
    static std::vector<std::pair<int32_t, int32_t>> mirrored;
    mirrored.clear();
    gNodeMirrorHook = [](Node* node, int32_t state) { mirrored.emplace_back(node->mID, state); };
    Group* hidden = NewGroup(-1);  // -16
    Graph* synth = NewSynth(QuietDef("quiet"), 1000);
    const int32_t synthsBefore = world->mNumSynths;
    world->hw->mHiddenNodeId = -8;  // the counter has come round to -16 again
    // Forgets the calls made while the two nodes were built.
    mirrored.clear();
    EXPECT_THROW(Node_RemoveID(&synth->mNode), std::runtime_error);
    // It leaves its place carrying -16, which the mirror leaves to the node that holds it.
    EXPECT_EQ(mirrored, (std::vector<std::pair<int32_t, int32_t>>{{1000, kNode_End}, {-16, kNode_MirrorUnlink}}))
        << "no end under -16, which is the other node's";
    EXPECT_EQ(NodeOf(-16), &hidden->mNode);
    EXPECT_EQ(world->mNumSynths, synthsBefore - 1) << "the refused synth is freed";
    EXPECT_EQ(ChildIds(root), std::vector<int32_t>{-16});

    // The node that holds the ID still ends normally.
    mirrored.clear();
    // For comparison, an ordinary deletion reports the end and the unlinking under the same ID.
    Node_Delete(&hidden->mNode);
    EXPECT_EQ(mirrored, (std::vector<std::pair<int32_t, int32_t>>{{-16, kNode_End}, {-16, kNode_MirrorUnlink}}));
}

TEST_F(NodeTest, RemoveIdOfANodeOutsideTheTableEndsTheCommandWithAnException)
{
    Group* g = NewGroup(1000);
    // Takes the group out of the table while it stays linked in the tree.
    ASSERT_TRUE(World_RemoveNode(world, &g->mNode));
    EXPECT_THROW(Node_RemoveID(&g->mNode), std::runtime_error);
    // Puts it back, so the tree and the table agree again before TearDown.
    ASSERT_TRUE(World_AddNode(world, &g->mNode));
}

// ---- Calculation, ending, pausing ---------------------------------------------------------------

// Groups whose calc function records their ID and then runs an action stand in for units that
// end nodes from inside the block.
std::vector<int32_t> gCalcOrder;
// Actions by node ID. These are globals because a calc function receives only the node, so they
// outlast a test and have to be cleared before the next.
std::map<int32_t, std::function<void()>> gOnCalc;

// Stands in for Group_Calc and does not go down to children, so children placed under a probe
// would not run.
void ProbeCalc(Node* node)
{
    // Recorded before the action runs, so a node that ends itself still appears in the order.
    gCalcOrder.push_back(node->mID);
    auto action = gOnCalc.find(node->mID);
    if (action != gOnCalc.end())
        action->second();
}

class NodeCalcTest : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        gCalcOrder.clear();
        gOnCalc.clear();
    }
    // Makes a real group and swaps only its calc function. Do not pause and resume a probe:
    // resuming gives a group Group_Calc, and the recording would stop.
    Node* NewProbe(int32_t id, Group* parent = nullptr)
    {
        Group* g = NewGroup(id, parent);
        g->mNode.mCalcFunc = ProbeCalc;
        return &g->mNode;
    }
};

TEST_F(NodeCalcTest, EndingANodeFreesItAtItsNextCalculation)
{
    struct Case {
        const char* what;
        int32_t ender;
        int32_t ended;
        std::vector<int32_t> firstBlock;  // calculations in the block of the end
        bool freedInThatBlock;
    };
    // A block runs the siblings from head to tail. When 1 ends 3, the pass has yet to reach 3 and
    // frees it there, so only 1 and 2 are recorded. When 3 ends 1, the pass is already beyond 1,
    // which stays until the next block.
    const Case cases[] = {
        {"a later sibling, in the same pass", 1, 3, {1, 2}, true},
        {"the next sibling, in the same pass", 2, 3, {1, 2}, true},
        {"itself, in the next block", 2, 2, {1, 2, 3}, false},
        {"an earlier sibling, in the next block", 3, 1, {1, 2, 3}, false},
    };
    for (const Case& c : cases) {
        // Empties the tree, so that each row can use the IDs 1 to 3 again.
        Group_DeleteAll(root);
        gCalcOrder.clear();
        gOnCalc.clear();
        for (int32_t id : {1, 2, 3})
            NewProbe(id);
        gOnCalc[c.ender] = [this, &c] { Node_End(NodeOf(c.ended)); };

        RunBlock();
        EXPECT_EQ(gCalcOrder, c.firstBlock) << c.what;
        EXPECT_EQ(NodeOf(c.ended) == nullptr, c.freedInThatBlock) << c.what;

        // The action must not run a second time: in the first row node 3 is already gone, and the
        // lookup would hand Node_End a null pointer.
        gOnCalc.clear();
        gCalcOrder.clear();
        RunBlock();
        EXPECT_EQ(NodeOf(c.ended), nullptr) << c.what;
        std::vector<int32_t> survivors;
        for (int32_t id : {1, 2, 3})
            if (id != c.ended)
                survivors.push_back(id);
        // The ended node is freed without being calculated again, and each survivor runs once.
        EXPECT_EQ(gCalcOrder, survivors) << c.what;
        EXPECT_EQ(ChildIds(root), survivors) << c.what;
    }
}

TEST_F(NodeCalcTest, AnEndedGroupIsFreedWithEverythingInIt)
{
    Group* g = NewGroup(1);
    NewProbe(2, g);
    NewProbe(3, g);
    // Ended between blocks, the group is freed when the next block reaches it, before any child
    // runs. The empty order shows this.
    Node_End(&g->mNode);
    RunBlock();
    EXPECT_TRUE(gCalcOrder.empty());
    for (int32_t id : {1, 2, 3})
        EXPECT_EQ(NodeOf(id), nullptr) << id;
}

TEST_F(NodeCalcTest, PauseAndResumeFollowTheNodeState)
{
    struct Case {
        const char* what;
        int32_t id;
        NodeCalcFunc before;
        int run;
        NodeCalcFunc after;
        std::vector<std::string> sent;
    };
    // Pausing replaces whatever function is set, even Node_Delete, and so cancels a pending end.
    // Resuming acts only on Node_NullCalc. A message is sent only when the state changes and the
    // ID is not negative.
    const Case cases[] = {
        {"pause a running group", 5, Group_Calc, 0, Node_NullCalc, {"/n_off"}},
        {"pause a paused group", 5, Node_NullCalc, 0, Node_NullCalc, {}},
        {"resume a paused group", 5, Node_NullCalc, 1, Group_Calc, {"/n_on"}},
        {"resume a running group", 5, Group_Calc, 1, Group_Calc, {}},
        {"resume a group ending", 5, Node_Delete, 1, Node_Delete, {}},
        {"pause a group ending: it is no longer freed", 5, Node_Delete, 0, Node_NullCalc, {"/n_off"}},
        {"pause a tracing group", 5, Group_CalcTrace, 0, Node_NullCalc, {"/n_off"}},
        {"pause, negative ID: silently", -16, Group_Calc, 0, Node_NullCalc, {}},
        {"resume, negative ID: silently", -16, Node_NullCalc, 1, Group_Calc, {}},
    };
    NewGroup(5);
    // The server chooses -16 here, the ID used by the last two rows.
    NewGroup(-1);
    for (const Case& c : cases) {
        Node* node = NodeOf(c.id);
        // Each row forces its starting state, so the rows do not depend on each other.
        node->mCalcFunc = c.before;
        Flush();
        Node_SetRun(node, c.run);
        EXPECT_EQ(node->mCalcFunc, c.after) << c.what;
        EXPECT_EQ(Addresses(Flush()), c.sent) << c.what;
        node->mCalcFunc = Group_Calc;
    }
}

TEST_F(NodeCalcTest, ASynthPausedBeforeConstructionConstructsAtItsNextCalculationAndStaysPaused)
{
    Graph* synth = nullptr;
    // Built without NewSynth, which constructs the units at once. Here construction is left to the
    // first calculation.
    ASSERT_EQ(Graph_New(world, QuietDef("quiet"), 1001, nullptr, &synth, true), 0);
    ASSERT_TRUE(Group_AddTail(root, &synth->mNode));
    Node* node = &synth->mNode;
    ASSERT_EQ(node->mCalcFunc, Graph_FirstCalc);
    Flush();

    Node_SetRun(node, 0);
    EXPECT_EQ(node->mCalcFunc, Graph_NullFirstCalc);
    Node_SetRun(node, 1);  // not yet an ordinary paused synth: nothing happens
    EXPECT_EQ(node->mCalcFunc, Graph_NullFirstCalc);
    EXPECT_EQ(Addresses(Flush()), std::vector<std::string>{"/n_off"});

    // Starts the counts from zero, so they cover only the block that follows.
    al_test::ResetTestUnitEvents();
    RunBlock();
    EXPECT_EQ(al_test::TestUnitEventsNow().constructed, 1);
    EXPECT_EQ(al_test::TestUnitEventsNow().calculated, 0);
    // Construction has turned it into an ordinary paused synth, which is why the second resume
    // works where the first did nothing.
    EXPECT_EQ(node->mCalcFunc, Node_NullCalc);

    Node_SetRun(node, 1);
    EXPECT_EQ(node->mCalcFunc, Graph_Calc);
    EXPECT_EQ(Addresses(Flush()), std::vector<std::string>{"/n_on"});
    RunBlock();
    EXPECT_EQ(al_test::TestUnitEventsNow().calculated, 1);
}

TEST_F(NodeCalcTest, TracingAndControlsDispatchOnTheKindOfNode)
{
    Group* g = NewGroup(1);
    Graph* synth = NewSynth(QuietDef("ctl", {{"freq", {440.f}}}), 1001, g);
    // One call for both kinds of node: the group and the synth each get their own tracing
    // function.
    Node_Trace(&g->mNode);
    Node_Trace(&synth->mNode);
    EXPECT_EQ(g->mNode.mCalcFunc, Group_CalcTrace);
    EXPECT_EQ(synth->mNode.mCalcFunc, Graph_CalcTrace);

    Node_SetControl(&synth->mNode, 0, 220.f);
    EXPECT_EQ(synth->mControls[0], 220.f);
    Node_SetControl(&synth->mNode, -1, 1.f);  // out of range: passed over
    Node_MapControl(&synth->mNode, 0, 2);
    // A mapping is a pointer to the bus, with one value per control bus.
    EXPECT_EQ(synth->mMapControls[0], world->mControlBuses + 2);
    Node_MapAudioControl(&synth->mNode, 0, 3);
    // An audio bus holds a whole block, so bus 3 starts 3 * 64 = 192 samples into the buses.
    EXPECT_EQ(synth->mMapControls[0], world->mAudioBuses + 3 * world->mBlockLength);
}

TEST_F(NodeCalcTest, APausedGroupSkipsItsChildrenAndAResumedOneRunsThemAgain)
{
    Group* g = NewGroup(1);
    NewProbe(2, g);
    // Only the group's own calc function changes. The probe inside keeps its function and runs
    // again once the group does.
    Node_SetRun(&g->mNode, 0);
    RunBlock();
    EXPECT_TRUE(gCalcOrder.empty());
    Node_SetRun(&g->mNode, 1);
    RunBlock();
    EXPECT_EQ(gCalcOrder, std::vector<int32_t>{2});
}

TEST_F(NodeCalcTest, PausingAnEndedNodeKeepsItAndResumingRunsItAgain)
{
    NewProbe(1);
    Group* holder = NewGroup(2);
    NewProbe(3, holder);
    Node_End(&holder->mNode);
    // Pausing overwrites the pending end, so the block below neither frees the group nor runs its
    // child.
    Node_SetRun(&holder->mNode, 0);
    RunBlock();
    EXPECT_EQ(NodeOf(2), &holder->mNode);
    EXPECT_EQ(gCalcOrder, std::vector<int32_t>{1});
    // Resuming gives the group its normal function, not the end it was marked for earlier.
    Node_SetRun(&holder->mNode, 1);
    RunBlock();
    // The order was not cleared between the blocks: the first 1 is from the paused block, then 1
    // and 3 follow from this one.
    EXPECT_EQ(gCalcOrder, (std::vector<int32_t>{1, 1, 3}));
}

}  // namespace
