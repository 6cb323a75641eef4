/*
 * Checks what a done action does to the tree around the synth that performs it. Build lays out a
 * group from a string of node kinds with self among them, a block is run so that self performs its
 * action, and the tree is then compared as text or the notifications as a list of addresses and
 * node IDs. The cases of a table share one World, so the tree is emptied before each of them and
 * the node IDs can be used again.
 */
#include "synth/server/DoneActions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/synth/server/NodeTreeFixture.h"

namespace {

using al_test::NodeTreeFixture;

// The synth "self" performs the done action from inside its first calculation, as a unit that
// has finished does; its neighbours in group 1 are synths and groups whose groups hold a synth and
// a sub-group with a synth, so emptying and deep-freeing leave different traces.
class DoneActionsTest : public NodeTreeFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the definition is made in the World it sets up.
        NodeTreeFixture::SetUp();
        quiet = QuietDef("quiet");
    }

    GraphDef* DoneActionDef(int action)
    {
        // The action number goes into the name and is also the unit's constant input: action 3
        // gives "doneAction3" with input 3.0.
        synthdef_test::SynthDef def("doneAction" + std::to_string(action));
        def.addUnit(al_test::kTestDoneActionUnit, synthdef_test::kControl, {def.constant(static_cast<float>(action))});
        return ReadDef(def);
    }

    // A group holding synth id*10 and group id*10+1, which holds synth id*10+2.
    void NeighbourGroup(int32_t id, Group* parent)
    {
        Group* g = NewGroup(id, parent);
        NewSynth(quiet, id * 10, g);
        NewSynth(quiet, id * 10 + 2, NewGroup(id * 10 + 1, g));
    }

    // Builds group 1 from a layout: 's' a synth, 'g' a neighbour group, 'x' self; node IDs 2, 3, ...
    // in order, self being 9.
    void Build(const std::string& layout, int action, Group* parent)
    {
        int32_t id = 2;
        for (char kind : layout) {
            if (kind == 'x')
                NewSynth(DoneActionDef(action), 9, parent);
            else if (kind == 'g')
                NeighbourGroup(id++, parent);
            else
                NewSynth(quiet, id++, parent);
        }
    }

    GraphDef* quiet = nullptr;
};

// The two layouts put a synth or a group next to self, because some actions treat these
// differently. With group 3 before self, action 3 frees it whole, action 5 empties it to 3[], and
// action 11 frees the synths at all depths but keeps the groups, 3[31[]].
TEST_F(DoneActionsTest, EachActionActsOnSelfAndItsNeighboursAsDocumented)
{
    struct Case {
        int action;
        const char* layout;
        const char* paused;  // IDs paused before the action, e.g. "4"
        // Brackets hold the contents of a group and a tilde marks a paused node, so after action 1
        // self stays in the tree as 9~.
        const char* after;   // the tree two blocks later
    };
    // Layout "gsxsg": 2[20 21[22]] 3 9 4 5[50 51[52]];  layout "sgxgs": 2 3[30 31[32]] 9 4[40 41[42]] 5.
    const Case cases[] = {
        {0, "gsxsg", "", "1[2[20 21[22]] 3 9 4 5[50 51[52]]]"},
        {1, "gsxsg", "", "1[2[20 21[22]] 3 9~ 4 5[50 51[52]]]"},
        {2, "gsxsg", "", "1[2[20 21[22]] 3 4 5[50 51[52]]]"},
        {3, "gsxsg", "", "1[2[20 21[22]] 4 5[50 51[52]]]"},
        {3, "sgxgs", "", "1[2 4[40 41[42]] 5]"},
        {4, "gsxsg", "", "1[2[20 21[22]] 3 5[50 51[52]]]"},
        {4, "sgxgs", "", "1[2 3[30 31[32]] 5]"},
        {5, "gsxsg", "", "1[2[20 21[22]] 4 5[50 51[52]]]"},
        {5, "sgxgs", "", "1[2 3[] 4[40 41[42]] 5]"},
        {6, "gsxsg", "", "1[2[20 21[22]] 3 5[50 51[52]]]"},
        {6, "sgxgs", "", "1[2 3[30 31[32]] 4[] 5]"},
        {7, "gsxsg", "", "1[4 5[50 51[52]]]"},
        {8, "gsxsg", "", "1[2[20 21[22]] 3]"},
        {9, "gsxsg", "", "1[2[20 21[22]] 3~ 4 5[50 51[52]]]"},
        {9, "sgxgs", "", "1[2 3~[30 31[32]] 4[40 41[42]] 5]"},
        {10, "gsxsg", "", "1[2[20 21[22]] 3 4~ 5[50 51[52]]]"},
        {10, "sgxgs", "", "1[2 3[30 31[32]] 4~[40 41[42]] 5]"},
        {11, "gsxsg", "", "1[2[20 21[22]] 4 5[50 51[52]]]"},
        {11, "sgxgs", "", "1[2 3[31[]] 4[40 41[42]] 5]"},
        {12, "gsxsg", "", "1[2[20 21[22]] 3 5[50 51[52]]]"},
        {12, "sgxgs", "", "1[2 3[30 31[32]] 4[41[]] 5]"},
        {13, "gsxsg", "", "1[]"},
        {15, "gsxsg", "", "1[2[20 21[22]] 3 4 5[50 51[52]]]"},
        {15, "gsxsg", "4", "1[2[20 21[22]] 3 4 5[50 51[52]]]"},
        {15, "sgxgs", "4", "1[2 3[30 31[32]] 4[40 41[42]] 5]"},
        {15, "gsxsg", "5", "1[2[20 21[22]] 3 4 5~[50 51[52]]]"},  // only the next node resumes
        {16, "gsxsg", "", "1[2[20 21[22]] 3 9 4 5[50 51[52]]]"},
        {-1, "gsxsg", "", "1[2[20 21[22]] 3 9 4 5[50 51[52]]]"},
    };
    for (const Case& c : cases) {
        const std::string what = "action " + std::to_string(c.action) + " " + c.layout + " paused:" + c.paused;
        Group_DeleteAll(root);
        Group* g = NewGroup(1);
        Build(c.layout, c.action, g);
        if (*c.paused)
            Node_SetRun(NodeOf(std::stoi(c.paused)), 0);
        // Self acts while it is calculated in the first block; the second runs the tree as the
        // action left it.
        RunBlock();
        RunBlock();
        // The group is read after the action, so a case in this table must leave group 1 alive.
        // Action 14 frees it and has tests of its own below.
        EXPECT_EQ(Describe(&g->mNode), c.after) << what;
    }
}

TEST_F(DoneActionsTest, EndingTheGroupOfSelfFreesTheGroupWithEverythingInIt)
{
    Group* outer = NewGroup(100);
    Group* g = NewGroup(101, outer);
    Build("gsxsg", 14, g);
    // Synth 6 stands beside the group that ends, and its survival shows that the action goes no
    // further up than the group of self.
    NewSynth(quiet, 6, outer);
    RunBlock();
    RunBlock();
    EXPECT_EQ(Describe(&root->mNode), "0[100[6]]");
    // The IDs must be gone from the lookup as well as from the tree.
    for (int32_t id : {101, 2, 3, 4, 5, 9, 20, 21, 22, 50})
        EXPECT_EQ(NodeOf(id), nullptr) << id;
}

TEST_F(DoneActionsTest, EndingTheGroupOfSelfUnderTheRootEndsTheRootsContentsAndTheRootKeepsRunning)
{
    // Here the group of self is the root, which is emptied but has to stay, with its calculation
    // function unchanged.
    Build("gsxsg", 14, root);
    RunBlock();
    RunBlock();
    EXPECT_EQ(Describe(&root->mNode), "0[]");
    EXPECT_EQ(root->mNode.mCalcFunc, Group_Calc);

    // A node placed afterwards is calculated.
    NewSynth(quiet, 7);
    // The counters start again from zero, so the 1 expected below is synth 7 calculated in one
    // block.
    al_test::ResetTestUnitEvents();
    RunBlock();
    EXPECT_EQ(al_test::TestUnitEventsNow().calculated, 1);
}

TEST_F(DoneActionsTest, PausingAndResumingNeighboursNotifyLikeTheRunCommand)
{
    struct Case {
        int action;
        const char* paused;
        // Address and node ID in the order sent. With action 9 the pause of synth 3 is told before
        // the end of self.
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {1, "", {"/n_off 9"}},
        {9, "", {"/n_off 3", "/n_end 9"}},
        {10, "", {"/n_off 4", "/n_end 9"}},
        {15, "4", {"/n_on 4", "/n_end 9"}},
    };
    for (const Case& c : cases) {
        Group_DeleteAll(root);
        Group* g = NewGroup(1);
        Build("gsxsg", c.action, g);
        if (*c.paused)
            Node_SetRun(NodeOf(std::stoi(c.paused)), 0);
        // Drops what building the tree and pausing a node have queued, which leaves the
        // notifications of the action itself.
        Flush();
        RunBlock();
        RunBlock();
        std::vector<std::string> sent;
        for (const auto& m : Flush())
            sent.push_back(m.address + " " + std::to_string(m.args.at(0).i()));
        EXPECT_EQ(sent, c.sent) << "action " << c.action;
    }
}

}  // namespace
