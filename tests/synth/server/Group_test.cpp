/*
 * Tests groups of the server's node tree: freeing the synths below a group, tracing and dumping to
 * the log, writing query replies, and passing control values and bus mappings down. The tests
 * build a small tree with NewGroup and NewSynth, call a Group_ or Node_ function, then compare the
 * outcome with an expected text, argument list or state. A trace or dump is carried out by the
 * group's calc function in the next block, so RunBlock has to come before the log is read. Reading
 * the log through Logged or LoggedLines also empties it, so a second read sees only newer
 * messages.
 */
#include "synth/server/Group.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth/server/NameKey.h"
#include "tests/synth/server/NodeTreeFixture.h"

namespace {

using al_test::NodeTreeFixture;
using osc_test::Arg;

class GroupTest : public NodeTreeFixture {
protected:
    void SetUp() override
    {
        NodeTreeFixture::SetUp();
        quiet = QuietDef("quiet");
        // Controls 0 "freq"; 1 and 2 "amp"; 3 "pan".
        withControls = QuietDef("ctl", {{"freq", {440.f}}, {"amp", {0.5f, 0.25f}}, {"pan", {-1.f}}});
    }

    // Everything logged since the last clear, as one text.
    std::string Logged()
    {
        std::string text;
        for (const auto& piece : log.all())
            text += piece;
        log.clear();
        return text;
    }

    // Everything logged since the last clear, one entry per log message.
    std::vector<std::string> LoggedLines()
    {
        std::vector<std::string> lines = log.all();
        log.clear();
        return lines;
    }

    // The arguments of a "/g_queryTree.reply" built the way its command builds it: the type tags
    // sized by the counting walk, then the flag and the tree.
    std::vector<Arg> Query(Group* group, bool controls)
    {
        auto packet = std::make_unique<QueryReplyPacket>();
        int32_t tags = 0;
        if (controls) {
            int32_t nodes = 0;
            int32_t controlTags = 0;
            // The counting walk must agree with the walk that writes. For ControlledTree the reply
            // has 16 arguments after the first three, so tags has to come to 16 and maketags gets
            // 1 + 3 + 16 = 20.
            Group_CountNodeAndControlTags(group, &nodes, &controlTags);
            tags = 2 * nodes + controlTags;
        } else {
            Group_CountNodeTags(group, &tags);
        }
        packet->adds("/g_queryTree.reply");
        packet->maketags(1 + 3 + tags);  // ',' then the flag, the group's ID and its child count
        packet->addtag(',');
        packet->addtag('i');
        packet->addi(controls ? 1 : 0);
        if (controls)
            Group_QueryTreeAndControls(group, packet.get());
        else
            Group_QueryTree(group, packet.get());
        const osc_test::ReadResult read = osc_test::read(packet->data(), static_cast<size_t>(packet->size()));
        EXPECT_TRUE(read.ok()) << read.error << ": the counted tags must match the values written";
        // A reply that could not be read gives no message; the empty list then makes the caller's
        // comparison fail instead of following a null pointer.
        return read.message() ? read.message()->args : std::vector<Arg>{};
    }

    // Group 1 holding synth 1001 "ctl", its second "amp" control mapped to control bus 3, and
    // synth 1002 "quiet" without controls.
    Graph* ControlledTree()
    {
        Group* g = NewGroup(1);
        Graph* synth = NewSynth(withControls, 1001, g);
        NewSynth(quiet, 1002, g);
        Node_MapControl(&synth->mNode, 2, 3);
        return synth;
    }

    GraphDef* quiet = nullptr;
    // Tests address this definition's controls by index, so the order and the value counts matter:
    // the second "amp" value is control 2, and "pan" comes after it at 3.
    GraphDef* withControls = nullptr;
};

// ---- Freeing the synths of a subtree -------------------------------------------------------------

TEST_F(GroupTest, DeepFreeingFreesEverySynthBelowAndKeepsEveryGroup)
{
    struct Case {
        const char* what;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"groups only", "1[2[3[]] 4[]]", "1[2[3[]] 4[]]"},
        {"synths at several depths", "1[10 2[20 3[30 31]] 11 4[]]", "1[2[3[]] 4[]]"},
        {"synths only", "1[10 11 12]", "1[]"},
    };
    for (const Case& c : cases) {
        // The cases reuse the same IDs, so the tree of the previous case has to go first.
        Group_DeleteAll(root);
        // Builds the tree from its description: a number followed by brackets is a group.
        std::vector<Group*> stack{root};
        // The last entry of the stack is the group that receives the next node. For "1[10 2[20]]",
        // group 1 is pushed, 10 goes into it, group 2 is created in 1 and pushed, 20 goes into 2,
        // and the two closing brackets pop back to the root.
        std::string text = c.before;
        for (size_t i = 0; i < text.size();) {
            if (text[i] == ']') {
                stack.pop_back();
                ++i;
            } else if (text[i] == ' ') {
                ++i;
            } else {
                size_t end = i;
                while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
                    ++end;
                const int32_t id = std::stoi(text.substr(i, end - i));
                if (end < text.size() && text[end] == '[') {
                    stack.push_back(NewGroup(id, stack.back()));
                    ++end;
                } else {
                    NewSynth(quiet, id, stack.back());
                }
                i = end;
            }
        }
        ASSERT_EQ(Describe(NodeOf(1)), c.before) << c.what;
        const uint32_t groups = world->mNumGroups;
        Group_DeepFreeGraphs(World_GetGroup(world, 1));
        EXPECT_EQ(Describe(NodeOf(1)), c.after) << c.what;
        EXPECT_EQ(world->mNumSynths, 0u) << c.what;
        EXPECT_EQ(world->mNumGroups, groups) << c.what;
    }
}

// ---- Traces and dumps --------------------------------------------------------------------------

TEST_F(GroupTest, ATraceListsTheDirectChildrenForOneBlock)
{
    Group* g = NewGroup(1);
    NewSynth(quiet, 1001, g);
    NewSynth(quiet, 1002, NewGroup(2, g));
    Group_Trace(g);
    // The counts start afresh here so that they cover just the traced block. Both synths run in
    // it, though 1002 sits in group 2 and is not listed.
    al_test::ResetTestUnitEvents();
    RunBlock();
    EXPECT_EQ(Logged(), "TRACE Group 1\n   1001 quiet\n   2 group\n");
    EXPECT_EQ(al_test::TestUnitEventsNow().calculated, 2) << "a traced group still calculates its tree";
    RunBlock();
    EXPECT_EQ(Logged(), "");
}

TEST_F(GroupTest, OnlyARunningGroupStartsATraceOrADump)
{
    Group* g = NewGroup(1);
    // A request must leave these states alone: overwriting Node_Delete would cancel the pending
    // removal of the group, and overwriting Node_NullCalc would make an idle group run.
    const NodeCalcFunc states[] = {Node_NullCalc, Node_Delete, Group_CalcTrace, Group_CalcDumpTree};
    for (NodeCalcFunc state : states) {
        g->mNode.mCalcFunc = state;
        Group_Trace(g);
        EXPECT_EQ(g->mNode.mCalcFunc, state);
        Group_DumpTree(g);
        EXPECT_EQ(g->mNode.mCalcFunc, state);
        Group_DumpTreeAndControls(g);
        EXPECT_EQ(g->mNode.mCalcFunc, state);
    }
    g->mNode.mCalcFunc = Group_Calc;
}

TEST_F(GroupTest, ADumpOfAnEmptyGroupPrintsOnlyItsFrame)
{
    Group* g = NewGroup(5);
    Group_DumpTree(g);
    RunBlock();
    EXPECT_EQ(Logged(), "NODE TREE Group 5\nEND NODE TREE Group 5\n");
    EXPECT_EQ(g->mNode.mCalcFunc, Group_Calc);
}

TEST_F(GroupTest, ADumpIndentsEachLevelAndListsAPausedGroupWithoutItsChildren)
{
    Group* g = NewGroup(1);
    NewSynth(quiet, 1001, g);
    Group* nested = NewGroup(2, g);
    NewSynth(quiet, 1002, NewGroup(3, nested));
    Group* paused = NewGroup(4, g);
    NewSynth(quiet, 1004, paused);
    Node_SetRun(&paused->mNode, 0);

    Group_DumpTree(g);
    al_test::ResetTestUnitEvents();
    RunBlock();
    // One log message per line, indentation included: a reader of the log sees whole lines.
    EXPECT_EQ(LoggedLines(), (std::vector<std::string>{
                                 "NODE TREE Group 1\n",
                                 "   1001 quiet\n",
                                 "   2 group\n",
                                 "      3 group\n",
                                 "         1002 quiet\n",
                                 "   4 group\n",
                                 "END NODE TREE Group 1\n",
                             }));
    // The two are 1001 and 1002. Synth 1004 stays in the tree but does not run under its paused
    // group, which is also why group 4 is not checked below.
    EXPECT_EQ(al_test::TestUnitEventsNow().calculated, 2) << "the dump calculates what runs";
    for (int32_t id : {1, 2, 3})
        EXPECT_EQ(NodeOf(id)->mCalcFunc, Group_Calc) << id;

    // The depth counter is back at 0: a second dump starts at the top again.
    Group_DumpTree(nested);
    RunBlock();
    EXPECT_EQ(Logged(), "NODE TREE Group 2\n   3 group\n      1002 quiet\nEND NODE TREE Group 2\n");
}

TEST_F(GroupTest, ADumpWithControlsShowsNamesValuesAndBusMappings)
{
    Graph* synth = ControlledTree();
    // Control 0 now prints its audio bus, "a5", in place of 440. The control bus mapping prints as
    // "c3" and affects only the second "amp" value; both values follow the one name.
    Node_MapAudioControl(&synth->mNode, 0, 5);
    Group* g = synth->mNode.mParent;

    Group_DumpTreeAndControls(g);
    RunBlock();
    // A node and its control list are a line each.
    EXPECT_EQ(LoggedLines(), (std::vector<std::string>{
                                 "NODE TREE Group 1\n",
                                 "   1001 ctl\n",
                                 "     freq: a5 amp: 0.5 c3 pan: -1\n",
                                 "   1002 quiet\n",
                                 "END NODE TREE Group 1\n",
                             }));
}

TEST_F(GroupTest, ADumpStoppedByAChildsEndIsNotUndone)
{
    Group* g = NewGroup(1);
    Group* inner = NewGroup(2, g);
    Group_DumpTree(g);
    // The inner group ends the dumped group while the dump runs, as a done action would.
    inner->mNode.mCalcFunc = [](Node* node) { Node_End(&node->mParent->mNode); };
    RunBlock();
    // Node_End has set Node_Delete in the middle of the dump. If the dump then put Group_Calc
    // back, the end would be lost and the group would still exist after the next block.
    EXPECT_EQ(g->mNode.mCalcFunc, Node_Delete);
    RunBlock();
    EXPECT_EQ(NodeOf(1), nullptr);
}

// ---- Tree queries ------------------------------------------------------------------------------

TEST_F(GroupTest, AQueryWritesEachGroupAndSynthDepthFirst)
{
    Group* g = NewGroup(1);
    // The leading 0 is the flag for a query without controls; then come the group's ID and its
    // number of direct children.
    EXPECT_EQ(Query(g, false), (std::vector<Arg>{0, 1, 0}));

    NewSynth(quiet, 1001, g);
    // A synth carries -1 where a group has its child count, followed by its definition name.
    EXPECT_EQ(Query(g, false), (std::vector<Arg>{0, 1, 1, 1001, -1, "quiet"}));

    Group* nested = NewGroup(2, g);
    NewSynth(withControls, 1002, nested);
    NewGroup(3, g);
    EXPECT_EQ(Query(g, false),
              (std::vector<Arg>{0, 1, 3, 1001, -1, "quiet", 2, 1, 1002, -1, "ctl", 3, 0}));
    EXPECT_EQ(Query(root, false),
              (std::vector<Arg>{0, 0, 1, 1, 3, 1001, -1, "quiet", 2, 1, 1002, -1, "ctl", 3, 0}));
}

TEST_F(GroupTest, AQueryWithControlsNamesFirstControlsAndShowsMappings)
{
    Graph* synth = ControlledTree();
    Node_MapAudioControl(&synth->mNode, 3, 17);
    // The 4 counts control values, not names. A further value of a multi-value control is written
    // with its index in place of a name, so the second "amp" value appears as 2 and "c3".
    EXPECT_EQ(Query(synth->mNode.mParent, true), (std::vector<Arg>{1, 1, 2,
                                                1001, -1, "ctl", 4, "freq", 440.f, "amp", 0.5f, 2, "c3", "pan", "a17",
                                                1002, -1, "quiet", 0}));
}

TEST_F(GroupTest, AQueryThatOutgrowsItsPacketThrowsBufferOverflow)
{
    // The values alone take 9000 times 4 bytes, 36,000 in all, which is more than the packet
    // holds. The type tags must still fit, as maketags is called outside the EXPECT_THROW.
    std::vector<float> many(9000, 1.f);
    GraphDef* huge = QuietDef("huge", {{"many", many}});
    Group* g = NewGroup(1);
    NewSynth(huge, 1001, g);
    int32_t nodes = 0;
    int32_t controlTags = 0;
    Group_CountNodeAndControlTags(g, &nodes, &controlTags);
    auto packet = std::make_unique<QueryReplyPacket>();
    packet->maketags(1 + 3 + 2 * nodes + controlTags);
    packet->addtag(',');
    EXPECT_THROW(Group_QueryTreeAndControls(g, packet.get()), std::runtime_error);
    EXPECT_EQ(Describe(&g->mNode), "1[1001]");
}

// ---- Controls of a subtree -----------------------------------------------------------------------

TEST_F(GroupTest, SettingAndMappingThroughAGroupReachesEverySynthBelow)
{
    Group* g = NewGroup(1);
    Graph* a = NewSynth(withControls, 1001, g);
    Graph* b = NewSynth(withControls, 1002, NewGroup(2, g));
    NewSynth(quiet, 1003, g);  // no controls: passed over
    int32_t amp[2] = {};
    str4cpy(amp, "amp");
    const int32_t ampHash = NameHash(amp);

    Node_SetControl(&g->mNode, 0, 220.f);
    // The named form takes an offset within the control: offset 1 of "amp", which starts at index
    // 1, is control 2.
    Node_SetControl(&g->mNode, ampHash, amp, 1, 0.75f);
    for (Graph* synth : {a, b}) {
        EXPECT_EQ(synth->mControls[0], 220.f);
        EXPECT_EQ(synth->mControls[2], 0.75f);
    }

    Node_MapControl(&g->mNode, ampHash, amp, 0, 7);
    Node_MapAudioControl(&g->mNode, 3, 4);
    for (Graph* synth : {a, b}) {
        EXPECT_EQ(synth->mMapControls[1], world->mControlBuses + 7);
        // Audio buses lie one after the other with a block of samples each, so bus 4 starts 4
        // block lengths into the array.
        EXPECT_EQ(synth->mMapControls[3], world->mAudioBuses + 4 * world->mBlockLength);
    }
    // A bus of -1 removes the mapping: the pointer goes back to the synth's own stored value.
    Node_MapControl(&g->mNode, 1, -1);
    Node_MapAudioControl(&g->mNode, 3, -1);
    for (Graph* synth : {a, b}) {
        EXPECT_EQ(synth->mMapControls[1], &synth->mControls[1]);
        EXPECT_EQ(synth->mMapControls[3], &synth->mControls[3]);
    }
}

}  // namespace
