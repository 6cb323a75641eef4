// Commands that build and change the node tree, driven through the dispatcher as a client drives
// them: the tree they leave, the notifications a registered client gets and the "/fail" replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synth/server/Graph.h"
#include "synth/server/GraphDefLibrary.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/Notifications.h"
#include "synth/server/WorldInternals.h"
#include "tests/synth/server/CommandFixture.h"
#include "tests/synth/server/TestUnits.h"

namespace al_test {
namespace {

using osc_test::Arg;
using osc_test::ArrayBegin;
using osc_test::ArrayEnd;

// A message as a client would send it. The address is kept apart from the arguments because a
// failure reply repeats it as it was sent, with or without its slash.
struct Command {
    std::string address;
    std::vector<Arg> args;
};

class NodeCommandsTest : public CommandFixture {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        // Caller 0 is the one client registered for notifications.
        world->hw->mClients.insert(Caller(0));
        // Three values for two names: "freq" is control 0, and "amp" starts at 1 and runs to the
        // end, which makes it an array of controls 1 and 2.
        synthdef_test::SynthDef quiet("quiet");
        quiet.params = {{"freq", 0}, {"amp", 1}};
        quiet.initialValues = {440.f, 0.1f, 0.2f};
        quiet.addUnit(kTestConstUnit, synthdef_test::kControl);
        Define({quiet});
    }

    // Adds definitions without going through a command: they are written as file bytes, read back
    // into a list and then entered in the world. A failed assertion leaves only this function, so
    // the calling test goes on without the definitions.
    void Define(const std::vector<synthdef_test::SynthDef>& defs)
    {
        const synthdef_test::Bytes bytes = synthdef_test::writeFile(defs);
        std::string error;
        GraphDef* list = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
        ASSERT_NE(list, nullptr) << error;
        GraphDef_Define(world, list);
    }

    // Runs the commands, each expected to succeed, and forgets what they sent.
    void Build(const std::vector<Command>& commands)
    {
        for (const Command& c : commands)
            ASSERT_EQ(Perform(c.address, c.args), 0) << c.address;
        // The building commands notify caller 0 too. Emptying its queue and the log here leaves
        // only what the command under test sends.
        Take(0);
        log.clear();
    }

    // The tree as one line: a synth as its ID, a group as its ID and its children in brackets, a
    // server-chosen (negative) ID as '-', a paused node followed by '~'; e.g. "0[1[1000 -] 2[]]".
    std::string Tree() const { return Describe(&world->mTopGroup->mNode); }

    // Walks the tree depth first and checks its links on the way, so a comparison of the text also
    // catches a list that reads correctly forwards but is broken backwards.
    static std::string Describe(const Node* node)
    {
        std::string text = node->mID < 0 ? "-" : std::to_string(node->mID);
        // A paused node is known by its calc function alone. Pausing a group marks the group and
        // not its children, as in "3~[1003]".
        if (node->mCalcFunc == Node_NullCalc)
            text += "~";
        if (!node->mIsGroup)
            return text;
        text += "[";
        // The cast relies on the node being the first thing in a Group, so that both have the same
        // address.
        const auto* group = reinterpret_cast<const Group*>(node);
        const Node* prev = nullptr;
        for (const Node* child = group->mHead; child; child = child->mNext) {
            EXPECT_EQ(child->mParent, group) << "node " << child->mID << " names another parent";
            EXPECT_EQ(child->mPrev, prev) << "node " << child->mID << " has a stale back link";
            text += Describe(child) + (child->mNext ? " " : "");
            prev = child;
        }
        // For an empty group prev is still null, so the tail has to be null as well.
        EXPECT_EQ(group->mTail, prev) << "group " << node->mID << " has a stale tail";
        return text + "]";
    }

    // What caller 0 was handed: a "/fail" whole, a node notification as its address and node ID.
    std::vector<std::string> Events()
    {
        // Taking the messages empties the queue, so a second call returns only what came after the
        // first. Notifications are cut down to address and ID, as in "/n_go 2000"; the parent and
        // neighbours they may carry are not compared here.
        std::vector<std::string> events;
        for (const osc_test::Message& m : Take(0)) {
            if (m.address.rfind("/n_", 0) == 0 && !m.args.empty() && m.args[0].is<int32_t>())
                events.push_back(m.address + " " + std::to_string(m.args[0].i()));
            else
                events.push_back(MessageText(m));
        }
        return events;
    }

    // Searches the lines logged since the log was last cleared, so a check that a text is absent
    // must come before a command that logs it.
    bool Logged(const std::string& text) const
    {
        for (const std::string& line : log.all())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Two groups under the root, one with three synths, one with a group holding a synth:
    // "0[1[1000 1001 1002] 2[3[1003]]]".
    void BuildStandardTree()
    {
        // Each "/g_new" triple is ID, action, target: 1 and 2 go to the tail of the root, 3 to the
        // head of 2. "/s_new" takes the definition's name ahead of the same three values.
        Build({{"/g_new", {1, 1, 0, 2, 1, 0, 3, 0, 2}},
               {"/s_new", {"quiet", 1000, 1, 1}},
               {"/s_new", {"quiet", 1001, 1, 1}},
               {"/s_new", {"quiet", 1002, 1, 1}},
               {"/s_new", {"quiet", 1003, 0, 3}}});
        ASSERT_EQ(Tree(), "0[1[1000 1001 1002] 2[3[1003]]]");
    }
};

// One command run on the standard tree. The result is the number the dispatcher returns, 0 for
// success; a case that fails partway still lists the changes made before the failure.
struct TreeCase {
    const char* name;
    Command command;
    int32_t result;
    std::string tree;                 // after the command
    std::vector<std::string> events;  // replies and notifications caller 0 receives
};

// Makes a failing case print its name instead of its raw bytes. The test library finds this by the
// argument's type, so it has to stay in the same namespace as TreeCase.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class NodeCommandCases : public NodeCommandsTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(NodeCommandCases, LeaveTheTreeAndSendTheReplies)
{
    // Built anew for each case, so cases don't depend on each other or on their order in the
    // table.
    BuildStandardTree();
    const TreeCase& c = GetParam();
    EXPECT_EQ(Perform(c.command.address, c.command.args), c.result);
    EXPECT_EQ(Tree(), c.tree);
    EXPECT_EQ(Events(), c.events);
}

// The standard tree again, as the expected outcome of commands that must leave it unchanged.
const char* const kStart = "0[1[1000 1001 1002] 2[3[1003]]]";

// The third value of a synth or group is the action: 0 head and 1 tail of the target group, 2
// before, 3 after and 4 in place of the target node. A target may also be a path: "ht" from group
// 0 goes to its head, group 1, and on to that group's tail, 1002. Values left out read as 0, which
// is why a synth with no ID collides with the root. In GroupsUpToTheFailingTriple, 10 is made, 77
// is missing and 12 is not tried; the "/fail" arrives ahead of the notification for 10.
const TreeCase kCreationCases[] = {
    {"SynthAtHead", {"/s_new", {"quiet", 2000, 0, 1}}, 0, "0[1[2000 1000 1001 1002] 2[3[1003]]]", {"/n_go 2000"}},
    {"SynthAtTail", {"/s_new", {"quiet", 2000, 1, 1}}, 0, "0[1[1000 1001 1002 2000] 2[3[1003]]]", {"/n_go 2000"}},
    {"SynthBefore", {"/s_new", {"quiet", 2000, 2, 1001}}, 0, "0[1[1000 2000 1001 1002] 2[3[1003]]]", {"/n_go 2000"}},
    {"SynthAfter", {"/s_new", {"quiet", 2000, 3, 1001}}, 0, "0[1[1000 1001 2000 1002] 2[3[1003]]]", {"/n_go 2000"}},
    {"SynthReplaces", {"/s_new", {"quiet", 2000, 4, 1001}}, 0, "0[1[1000 2000 1002] 2[3[1003]]]",
     {"/n_end 1001", "/n_go 2000"}},
    {"SynthReplacesAGroupWithItsContents", {"/s_new", {"quiet", 2000, 4, 3}}, 0, "0[1[1000 1001 1002] 2[2000]]",
     {"/n_end 1003", "/n_end 3", "/n_go 2000"}},
    {"SynthWithServerChosenId", {"/s_new", {"quiet", -1, 0, 0}}, 0, "0[- 1[1000 1001 1002] 2[3[1003]]]", {}},
    {"SynthAfterAPathTarget", {"/s_new", {"quiet", 2000, 3, "ht", 0}}, 0, "0[1[1000 1001 1002 2000] 2[3[1003]]]",
     {"/n_go 2000"}},
    {"SynthWithoutIdTakesTheRootsId", {"/s_new", {"quiet"}}, 16, kStart, {R"(/fail "/s_new" "duplicate node ID")"}},
    {"SynthWithATakenId", {"/s_new", {"quiet", 1003, 0, 1}}, 16, kStart, {R"(/fail "/s_new" "duplicate node ID")"}},
    {"SynthWithAReservedId", {"/s_new", {"quiet", -2, 0, 1}}, 17, kStart,
     {R"(/fail "/s_new" "negative node IDs are reserved")"}},
    {"SynthReplacingTheRoot", {"/s_new", {"quiet", 2000, 4, 0}}, 18, kStart,
     {R"(/fail "/s_new" "can't replace group 0")"}},
    {"SynthReplacingWithTheTargetsId", {"/s_new", {"quiet", 1001, 4, 1001}}, 16, kStart,
     {R"(/fail "/s_new" "duplicate node ID")"}},
    {"SynthOfAnUnknownDef", {"/s_new", {"nosuch", 2000, 0, 1}}, 5, kStart, {R"(/fail "/s_new" "SynthDef not found")"}},
    {"SynthWithoutADefName", {"/s_new", {2000, 0, 1}}, 7, kStart, {R"(/fail "/s_new" "wrong argument type")"}},
    {"SynthWithoutArguments", {"/s_new", {}}, 7, kStart, {R"(/fail "/s_new" "wrong argument type")"}},
    {"SynthInAMissingGroup", {"/s_new", {"quiet", 2000, 0, 77}}, 4, kStart, {R"(/fail "/s_new" "Group 77 not found")"}},
    {"SynthInASynth", {"/s_new", {"quiet", 2000, 1, 1000}}, 4, kStart, {R"(/fail "/s_new" "Group 1000 not found")"}},
    {"SynthBeforeAMissingNode", {"/s_new", {"quiet", 2000, 2, 77}}, 2, kStart, {R"(/fail "/s_new" "Node 77 not found")"}},
    {"SynthReplacingAMissingNode", {"/s_new", {"quiet", 2000, 4, 77}}, 2, kStart,
     {R"(/fail "/s_new" "Node 77 not found")"}},
    {"SynthWithAnUnknownAction", {"/s_new", {"quiet", 2000, 5, 1}}, 1, kStart, {R"(/fail "/s_new" "failed")"}},
    // The root is in no group, so a node placed beside it would never run.
    {"SynthBesideTheRoot", {"/s_new", {"quiet", 2000, 3, 0}}, 1, kStart, {R"(/fail "/s_new" "failed")"}},
    {"SynthFromBareAddress", {"s_new", {"quiet", 2000, 0, 77}}, 4, kStart, {R"(/fail "s_new" "Group 77 not found")"}},

    {"GroupsOnePerTriple", {"/g_new", {10, 0, 1, 11, 3, 10}}, 0, "0[1[10[] 11[] 1000 1001 1002] 2[3[1003]]]",
     {"/n_go 10", "/n_go 11"}},
    {"GroupBefore", {"/p_new", {10, 2, 3}}, 0, "0[1[1000 1001 1002] 2[10[] 3[1003]]]", {"/n_go 10"}},
    {"GroupRepeatedInTheSameGroup", {"/g_new", {3, 1, 2}}, 0, kStart, {"/n_go 3"}},
    {"GroupRepeatedBesideASibling", {"/g_new", {3, 3, 3}}, 0, kStart, {"/n_go 3"}},
    {"GroupRepeatedInAnotherGroup", {"/g_new", {3, 1, 1}}, 16, kStart, {R"(/fail "/g_new" "duplicate node ID")"}},
    {"GroupWithTheIdOfASynth", {"/g_new", {1000, 1, 1}}, 16, kStart, {R"(/fail "/g_new" "duplicate node ID")"}},
    {"GroupReplacedByAnEmptyOneOfTheSameId", {"/g_new", {3, 4, 3}}, 0, "0[1[1000 1001 1002] 2[3[]]]",
     {"/n_end 3", "/n_end 1003", "/n_go 3"}},
    {"GroupReplacingASynth", {"/g_new", {10, 4, 1001}}, 0, "0[1[1000 10[] 1002] 2[3[1003]]]",
     {"/n_end 1001", "/n_go 10"}},
    {"GroupReplacingTheRoot", {"/g_new", {10, 4, 0}}, 18, kStart, {R"(/fail "/g_new" "can't replace group 0")"}},
    {"GroupReplacingAMissingNode", {"/g_new", {10, 4, 77}}, 3, kStart,
     {R"(/fail "/g_new" "target Node 77 not found")"}},
    {"GroupAfterAMissingNode", {"/g_new", {10, 3, 77}}, 3, kStart, {R"(/fail "/g_new" "target Node 77 not found")"}},
    {"GroupInAMissingGroup", {"/g_new", {10, 0, 77}}, 4, kStart, {R"(/fail "/g_new" "Group 77 not found")"}},
    {"GroupWithAnUnknownAction", {"/g_new", {10, 9, 1}}, 1, kStart, {R"(/fail "/g_new" "failed")"}},
    {"GroupsUpToTheFailingTriple", {"/g_new", {10, 1, 2, 11, 1, 77, 12, 1, 2}}, 4,
     "0[1[1000 1001 1002] 2[3[1003] 10[]]]", {R"(/fail "/g_new" "Group 77 not found")", "/n_go 10"}},
    // A replacement that can't be made leaves its target as it was, ID included, and says
    // nothing of it.
    {"FailedReplaceKeepsATakenIdsTarget", {"/g_new", {1003, 4, 1001}}, 16, kStart,
     {R"(/fail "/g_new" "duplicate node ID")"}},
    {"FailedReplaceKeepsAReservedIdsTarget", {"/g_new", {-5, 4, 3}}, 17, kStart,
     {R"(/fail "/g_new" "negative node IDs are reserved")"}},
};

// The case name becomes part of the test's name, so it must be unique within its table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Creation, NodeCommandCases, ::testing::ValuesIn(kCreationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Freeing and pausing go through the IDs in order and stop at the first missing one, keeping what
// was done: with 1000, 77, 1001 only 1000 is freed. A freed group reports its contents before
// itself. "/n_run" reads pairs of ID and flag, and a last flag left out counts as 0, a pause.
// "/s_noid" differs in that it passes over a missing node (77) and a group (3) and still succeeds.
const TreeCase kFreeRunCases[] = {
    {"FreeSynths", {"/n_free", {1000, 1002}}, 0, "0[1[1001] 2[3[1003]]]", {"/n_end 1000", "/n_end 1002"}},
    {"FreeAGroupWithEverythingInIt", {"/n_free", {2}}, 0, "0[1[1000 1001 1002]]",
     {"/n_end 1003", "/n_end 3", "/n_end 2"}},
    {"FreeUpToTheMissingNode", {"/n_free", {1000, 77, 1001}}, 2, "0[1[1001 1002] 2[3[1003]]]",
     {R"(/fail "/n_free" "Node 77 not found")", "/n_end 1000"}},
    {"FreeTheRootDoesNothing", {"/n_free", {0}}, 0, kStart, {}},
    {"FreeByPath", {"/n_free", {"t", 1}}, 0, "0[1[1000 1001] 2[3[1003]]]", {"/n_end 1002"}},
    {"RunPauses", {"/n_run", {1000, 0, 3, 0}}, 0, "0[1[1000~ 1001 1002] 2[3~[1003]]]", {"/n_off 1000", "/n_off 3"}},
    {"RunLastWithoutFlagPauses", {"/n_run", {1001}}, 0, "0[1[1000 1001~ 1002] 2[3[1003]]]", {"/n_off 1001"}},
    {"RunARunningNodeSaysNothing", {"/n_run", {1001, 1}}, 0, kStart, {}},
    {"RunUpToTheMissingNode", {"/n_run", {1000, 0, 77, 0, 1001, 0}}, 2, "0[1[1000~ 1001 1002] 2[3[1003]]]",
     {R"(/fail "/n_run" "Node 77 not found")", "/n_off 1000"}},
    {"FreeAllChildren", {"/g_freeAll", {1, 3}}, 0, "0[1[] 2[3[]]]",
     {"/n_end 1000", "/n_end 1001", "/n_end 1002", "/n_end 1003"}},
    {"FreeAllOfASynth", {"/g_freeAll", {1000}}, 4, kStart, {R"(/fail "/g_freeAll" "Group 1000 not found")"}},
    {"DeepFreeKeepsGroups", {"/g_deepFree", {0}}, 0, "0[1[] 2[3[]]]",
     {"/n_end 1000", "/n_end 1001", "/n_end 1002", "/n_end 1003"}},
    {"DeepFreeOfAMissingGroup", {"/g_deepFree", {77}}, 4, kStart, {R"(/fail "/g_deepFree" "Group 77 not found")"}},
    {"NoIdGivesSynthsServerIds", {"/s_noid", {1001, 77, 3, 1003}}, 0, "0[1[1000 - 1002] 2[3[-]]]",
     {"/n_end 1001", "/n_end 1003"}},
};

// The prefix keeps these apart from the other tables run through the same test body, so each table
// can be selected on its own.
INSTANTIATE_TEST_SUITE_P(FreeAndRun, NodeCommandCases, ::testing::ValuesIn(kFreeRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Argument order differs by command: "/g_head" and "/g_tail" take group then node, "/n_before" and
// "/n_after" take node then target, and "/n_order" takes an action, a target and a list. The first
// node of the list is placed by the action and each later one after the node before it: with 2,
// 1000, 1002, 1001, 1002 goes before 1000 and 1001 after 1002. When none of the listed nodes
// exists, the error names the last, 78.
const TreeCase kMoveCases[] = {
    {"HeadWithinItsGroup", {"/g_head", {1, 1002}}, 0, "0[1[1002 1000 1001] 2[3[1003]]]", {"/n_move 1002"}},
    {"TailIntoAnotherGroup", {"/g_tail", {3, 1000, 0, 2}}, 0, "0[1[1001 1002] 2[3[1003 1000]]]",
     {"/n_move 1000", "/n_move 2"}},
    {"HeadOfAMissingGroup", {"/g_head", {77, 1000}}, 4, kStart, {R"(/fail "/g_head" "Group 77 not found")"}},
    {"HeadOfASynth", {"/g_head", {1001, 1000}}, 4, kStart, {R"(/fail "/g_head" "Group 1001 not found")"}},
    {"HeadOfAMissingNode", {"/g_tail", {1, 77}}, 2, kStart, {R"(/fail "/g_tail" "Node 77 not found")"}},
    // Moves that would make the tree a cycle or move the root are refused.
    {"GroupIntoItself", {"/g_head", {2, 2}}, 1, kStart, {R"(/fail "/g_head" "failed")"}},
    {"GroupIntoItsChild", {"/g_tail", {3, 2}}, 1, kStart, {R"(/fail "/g_tail" "failed")"}},
    {"RootIntoAGroup", {"/g_tail", {1, 0}}, 1, kStart, {R"(/fail "/g_tail" "failed")"}},
    {"Before", {"/n_before", {1002, 1000}}, 0, "0[1[1002 1000 1001] 2[3[1003]]]", {"/n_move 1002"}},
    {"AfterIntoAnotherGroup", {"/n_after", {1000, 1003}}, 0, "0[1[1001 1002] 2[3[1003 1000]]]", {"/n_move 1000"}},
    {"OnlyTheLastPairOfANodeInARow", {"/n_before", {1002, 1001, 1002, 1000}}, 0, "0[1[1002 1000 1001] 2[3[1003]]]",
     {"/n_move 1002"}},
    {"PairsOfSeveralNodes", {"/n_after", {1000, 1002, 1003, 1001}}, 0, "0[1[1001 1003 1002 1000] 2[3[]]]",
     {"/n_move 1000", "/n_move 1003"}},
    {"PairsWithAMissingNodeArePassedOver", {"/n_after", {1000, 77, 77, 1000, 1000, 1001}}, 0,
     "0[1[1001 1000 1002] 2[3[1003]]]", {"/n_move 1000"}},
    {"NodeAfterItself", {"/n_after", {1001, 1001}}, 0, kStart, {}},
    {"GroupBeforeItsChild", {"/n_before", {2, 1003}}, 0, kStart, {}},
    {"NodeBesideTheRoot", {"/n_before", {1000, 0}}, 0, kStart, {}},
    {"OrderAtHeadPassingOverMissing", {"/n_order", {0, 2, 1002, 77, 1000}}, 0, "0[1[1001] 2[1002 1000 3[1003]]]",
     {"/n_move 1002", "/n_move 1000"}},
    {"OrderAfterATarget", {"/n_order", {3, 1003, 1002, 1000}}, 0, "0[1[1001] 2[3[1003 1002 1000]]]",
     {"/n_move 1002", "/n_move 1000"}},
    {"OrderBeforeATarget", {"/n_order", {2, 1000, 1002, 1001}}, 0, "0[1[1002 1001 1000] 2[3[1003]]]",
     {"/n_move 1002", "/n_move 1001"}},
    {"OrderAtTailOfItsOwnGroupSaysNothingOfTheFirst", {"/n_order", {1, 1, 1000, 1001}}, 0,
     "0[1[1002 1000 1001] 2[3[1003]]]", {"/n_move 1001"}},
    {"OrderRelativeToItselfStaysAndTheRestFollow", {"/n_order", {3, 1000, 1000, 1002}}, 0,
     "0[1[1000 1002 1001] 2[3[1003]]]", {"/n_move 1002"}},
    {"OrderWithTheSameNodeTwice", {"/n_order", {0, 3, 1000, 1000, 1001}}, 0, "0[1[1002] 2[3[1000 1001 1003]]]",
     {"/n_move 1000", "/n_move 1001"}},
    {"OrderWithAnUnknownAction", {"/n_order", {4, 1, 1000}}, 1, kStart, {R"(/fail "/n_order" "failed")"}},
    {"OrderInASynth", {"/n_order", {0, 1000, 1001}}, 4, kStart, {R"(/fail "/n_order" "Group 1000 not found")"}},
    {"OrderAfterAMissingTarget", {"/n_order", {3, 77, 1001}}, 3, kStart,
     {R"(/fail "/n_order" "target Node 77 not found")"}},
    {"OrderOfNoExistingNode", {"/n_order", {0, 1, 77, 78}}, 2, kStart, {R"(/fail "/n_order" "Node 78 not found")"}},
    {"OrderOfAGroupIntoItself", {"/n_order", {1, 2, 2, 1000}}, 1, kStart, {R"(/fail "/n_order" "failed")"}},
    {"OrderOfAGroupIntoItsChild", {"/n_order", {0, 3, 1000, 2}}, 1, "0[1[1001 1002] 2[3[1000 1003]]]",
     {R"(/fail "/n_order" "failed")", "/n_move 1000"}},
};

INSTANTIATE_TEST_SUITE_P(Moves, NodeCommandCases, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeCommandsTest, ReplacedGroupsIdIsFreeForTheNewGroupAndLastNodeMeansIt)
{
    BuildStandardTree();
    // Replaces group 3 by a new group with the same ID; the old one goes together with its synth
    // 1003.
    ASSERT_EQ(Perform("/g_new", {3, 4, 3}), 0);
    // -1 as a target is the node made last: the new group, under the ID it took over.
    ASSERT_EQ(Perform("/s_new", {"quiet", 2000, 0, -1}), 0);
    // 2000 sits inside 3, so -1 led to the new group and not to the one it replaced.
    EXPECT_EQ(Tree(), "0[1[1000 1001 1002] 2[3[2000]]]");
}

TEST_F(NodeCommandsTest, AReplacingGroupIsNotLeftBehindWhenTheTargetCannotGiveUpItsId)
{
    // The group with the server-chosen ID exists only to occupy -16, so that the same number can
    // be made to come up again below.
    Build({{"/g_new", {-1, 0, 0}}, {"/g_new", {10, 1, 0}}});  // -16, then 10
    const int32_t groups = world->mNumGroups;
    // Server-chosen IDs go down in steps of 8, so from -8 the next one is -16.
    world->hw->mHiddenNodeId = -8;  // the target's server-chosen ID would be -16, already taken
    EXPECT_NE(Perform("/g_new", {20, 4, 10}), 0);
    EXPECT_EQ(World_GetNode(world, 20), nullptr) << "the new group is not left in the table";
    EXPECT_EQ(World_GetNode(world, 10), nullptr) << "the refused target is freed";
    EXPECT_NE(World_GetNode(world, -16), nullptr);
    // One fewer than before: the target is gone, and the group that was to replace it is not
    // counted either.
    EXPECT_EQ(world->mNumGroups, groups - 1);
    EXPECT_EQ(Perform("/g_new", {20, 0, 0}), 0) << "the ID can be used";
}

TEST_F(NodeCommandsTest, SynthWithMalformedSettingsIsMade)
{
    Build({{"/g_new", {1, 0, 0}}});
    // Each message can be read to its end, so the faults cost at most a value and the synth is
    // still made. "amp" followed by an array fills controls 1 and 2 in turn.
    const std::vector<std::vector<Arg>> malformed = {
        {"quiet", 1000, 1, 1, "amp", ArrayBegin{}, 5.f, 6.f},        // an array that is never closed
        {"quiet", 1001, 1, 1, "amp", ArrayBegin{}, 5.f, true, 6.f},  // a type that is no number: 0
        {"quiet", 1002, 1, 1, "freq", osc_test::Nil{}, "amp", 5.f},   // the same as a value
    };
    for (const auto& args : malformed)
        EXPECT_EQ(Perform("/s_new", args), 0);
    // Tags that announce two more values of an open array than the bytes hold: such a message is
    // refused whole, so no synth is made.
    osc_test::Bytes cut = osc_test::message("/s_new", {"quiet", 1003, 1, 1, "amp", ArrayBegin{}, 5.f, 6.f, 7.f});
    // Drops the last two floats, four bytes each, while the type tags still announce them.
    cut.resize(cut.size() - 8);
    EXPECT_EQ(Perform(cut), 1);
    EXPECT_EQ(Tree(), "0[1[1000 1001 1002]]");
    EXPECT_EQ(World_GetGraph(world, 1000)->mControls[1], 5.f);
    EXPECT_EQ(World_GetGraph(world, 1001)->mControls[1], 5.f);
    // The definition's own value here is 0.2, so 0 shows that the boolean was stored as a zero and
    // not skipped. The same holds for "freq" of synth 1002, which would otherwise be 440.
    EXPECT_EQ(World_GetGraph(world, 1001)->mControls[2], 0.f);
    EXPECT_EQ(World_GetGraph(world, 1002)->mControls[0], 0.f);
    EXPECT_EQ(World_GetGraph(world, 1002)->mControls[1], 5.f);
}

TEST_F(NodeCommandsTest, UnknownSynthDefIsLoggedByName)
{
    EXPECT_EQ(Perform("/s_new", {"nosuch", 1000, 0, 0}), 5);
    EXPECT_TRUE(Logged("*** ERROR: SynthDef nosuch not found"));
    // A name far longer than usual must fail with the same result as a short one; the text logged
    // for it is not checked.
    const std::string longName(300, 'q');
    EXPECT_EQ(Perform("/s_new", {longName, 1000, 0, 0}), 5);
}

TEST_F(NodeCommandsTest, SynthIsConstructedWithinTheCommand)
{
    // Clears constructions counted earlier, so the 1 below is the single unit of this synth.
    ResetTestUnitEvents();
    ASSERT_EQ(Perform("/s_new", {"quiet", 1000, 0, 0}), 0);
    EXPECT_EQ(TestUnitEventsNow().constructed, 1);
    // With its calc function already the normal one and no block run yet, the synth has nothing
    // left to construct when it is first calculated.
    EXPECT_EQ(World_GetNode(world, 1000)->mCalcFunc, Graph_Calc);
}

TEST_F(NodeCommandsTest, QueryNotifiesRegisteredClientsNotTheCaller)
{
    BuildStandardTree();
    // The last argument makes caller 5 the sender, which is not registered and so gets nothing
    // itself.
    ASSERT_EQ(Perform("/n_query", {1001, 3}, 5), 0);
    EXPECT_TRUE(Take(5).empty());
    // After the ID come parent, previous, next and a group flag, with -1 for no neighbour. A group
    // adds its head and tail, both 1003 for group 3.
    EXPECT_EQ(TakeText(0), (std::vector<std::string>{"/n_info 1001 1 1000 1002 0", "/n_info 3 2 -1 -1 1 1003 1003"}));
    EXPECT_EQ(Perform("/n_query", {1001, 77}), 2);
    // 1001 is answered before 77 stops the command, although its notification is handed over after
    // the "/fail".
    EXPECT_EQ(Events(), (std::vector<std::string>{R"(/fail "/n_query" "Node 77 not found")", "/n_info 1001"}));
}

TEST_F(NodeCommandsTest, TraceAndDumpLogTheNextBlock)
{
    BuildStandardTree();
    ASSERT_EQ(Perform("/n_trace", {1001}), 0);
    ASSERT_EQ(Perform("/g_dumpTree", {3, 0}), 0);
    // Both commands only leave a request; the text is written when the next block runs.
    EXPECT_TRUE(log.all().empty());
    RunBlock();
    EXPECT_TRUE(Logged("TRACE 1001  quiet"));
    EXPECT_TRUE(Logged("NODE TREE Group 3"));
    EXPECT_TRUE(Logged("1003 quiet"));
    // A flag of 0 leaves the controls out. This has to be checked before the dump with flag 1,
    // since the log keeps its earlier lines.
    EXPECT_FALSE(Logged("freq: "));
    ASSERT_EQ(Perform("/g_dumpTree", {3, 1}), 0);
    RunBlock();
    EXPECT_TRUE(Logged("freq: "));

    EXPECT_EQ(Perform("/n_trace", {77}), 2);
    EXPECT_EQ(Perform("/g_dumpTree", {1000, 1}), 4);
    // The list is compared whole, so it also shows that the successful trace and dumps sent the
    // client nothing.
    EXPECT_EQ(Events(), (std::vector<std::string>{R"(/fail "/n_trace" "Node 77 not found")",
                                                  R"(/fail "/g_dumpTree" "Group 1000 not found")"}));
}

TEST_F(NodeCommandsTest, OrderWithinItsGroupStillUpdatesTheMirror)
{
    // The hook is a plain function pointer and its lambda can't capture, so the record has to be
    // static, and it is cleared in case the test runs again in the same process.
    static std::vector<std::pair<int32_t, int32_t>> mirrored;
    mirrored.clear();
    BuildStandardTree();
    // Installed after the tree is built, so the calls made while building are not recorded.
    gNodeMirrorHook = [](Node* node, int32_t state) { mirrored.emplace_back(node->mID, state); };
    const int32_t result = Perform("/n_order", {1, 1, 1000});
    // Removed before the checks, so that no later command or test calls into this record.
    gNodeMirrorHook = nullptr;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Tree(), "0[1[1001 1002 1000] 2[3[1003]]]");
    // A move within the same group still reaches the mirror as an unlink followed by a move, while
    // the client is told nothing, as the last check shows.
    EXPECT_EQ(mirrored, (std::vector<std::pair<int32_t, int32_t>>{{1000, kNode_MirrorUnlink}, {1000, kNode_Move}}));
    EXPECT_TRUE(Events().empty());
}

// ---- Tree replies ------------------------------------------------------------------------------

TEST_F(NodeCommandsTest, QueryTreeOfAnEmptyRoot)
{
    ASSERT_EQ(Perform("/g_queryTree", {0, 0}), 0);
    // The flag that was asked for, the group's ID and its number of children.
    EXPECT_EQ(TakeText(0), (std::vector<std::string>{"/g_queryTree.reply 0 0 0"}));
}

TEST_F(NodeCommandsTest, QueryTreeRepliesPerPairToTheCallerOnly)
{
    BuildStandardTree();
    // Sets the first element of "amp" to 0.5 and maps control 2 to control bus 7, which the reply
    // shows as "c7" in place of a value.
    ASSERT_EQ(Perform("/n_set", {1003, "amp", 0.5f, 2, "c7"}), 0);
    ASSERT_EQ(Perform("/g_queryTree", {2, 0, 2, 1}, 5), 0);
    EXPECT_TRUE(Take(0).empty());
    // Each node gives its ID and number of children, and a synth gives -1 and its definition's
    // name. With flag 1 the number of controls follows, 3 here, then a name or index and a value
    // for each.
    EXPECT_EQ(TakeText(5), (std::vector<std::string>{
                               R"(/g_queryTree.reply 0 2 1 3 1 1003 -1 "quiet")",
                               // The second element of the array "amp" has no name of its own.
                               R"(/g_queryTree.reply 1 2 1 3 1 1003 -1 "quiet" 3 "freq" 440f "amp" 0.5f 2 "c7")",
                           }));
}

TEST_F(NodeCommandsTest, QueryTreeStopsAtTheFirstMissingGroup)
{
    BuildStandardTree();
    EXPECT_EQ(Perform("/g_queryTree", {3, 0, 1000, 0, 1, 0}), 4);
    // The reply for group 3 was already sent when 1000 turned out to be a synth; the pair for
    // group 1 is not reached. Unlike node notifications, a tree reply comes ahead of the "/fail".
    EXPECT_EQ(TakeText(0), (std::vector<std::string>{R"(/g_queryTree.reply 0 3 1 1003 -1 "quiet")",
                                                     R"(/fail "/g_queryTree" "Group 1000 not found")"}));
}

TEST_F(NodeCommandsTest, QueryTreeTooLargeForItsPacketIsNotSent)
{
    synthdef_test::SynthDef wide("wide");
    // The controls have no names, so each is listed as an index and a value. Six synths make 9000
    // of them, 72000 bytes at eight bytes each before the type tags, which is more than the packet
    // takes.
    wide.initialValues.assign(1500, 0.f);
    wide.addUnit(kTestConstUnit, synthdef_test::kControl);
    Define({wide});
    for (int32_t id = 1000; id < 1006; ++id)
        ASSERT_EQ(Perform("/s_new", {"wide", id, 1, 0}), 0);
    Take(0);
    EXPECT_EQ(Perform("/g_queryTree", {0, 1}), 1);
    // Only the failure arrives: a reply that doesn't fit is dropped whole, not sent in part.
    EXPECT_EQ(TakeText(0), (std::vector<std::string>{R"(/fail "/g_queryTree" "buffer overflow")"}));
    // Without the controls the same tree fits.
    EXPECT_EQ(Perform("/g_queryTree", {0, 0}), 0);
    EXPECT_EQ(Take(0).size(), 1u);
}

// Every tree command against its own message cut short at every length and against arguments
// of the wrong types: each must stop at the end of what it was given.
TEST_F(NodeCommandsTest, TruncatedAndMistypedMessagesStayWithinTheirBytes)
{
    // The first group holds well-formed messages that matter when cut, with paths, pairs and
    // lists; the rest put booleans, blobs, nils and doubles where IDs and actions belong.
    const std::vector<Command> messages = {
        {"/s_new", {"quiet", 2000, 3, "tp", 1, "freq", 1.f}},
        {"/g_new", {2001, 4, 3, 2002, 0, "h", 2}},
        {"/g_head", {1, 1002, 2, "hh", 2}},
        {"/n_before", {1002, 1000, 1001, "t", 1}},
        {"/n_order", {3, 1000, 1002, 77, 1001}},
        {"/n_run", {1000, 0, 1001, 1}},
        {"/g_queryTree", {"u", 3, 1, 0, 0}},
        {"/n_query", {1000, 3}},
        {"/s_noid", {1000, 1001}},
        {"/g_new", {true, osc_test::Nil{}, 1.0, osc_test::Blob{{1, 2}}, ArrayBegin{}, "x", 1}},
        {"/n_order", {ArrayBegin{}, 1, osc_test::Nil{}, 1000, 2.5, 1001}},
        {"/n_free", {osc_test::Blob{{7}}, 1.0, "", 77}},
    };
    for (const Command& c : messages) {
        const osc_test::Bytes whole = osc_test::message(c.address, c.args);
        // Runs up to and including the full length, so the uncut message is tried too.
        for (size_t length = 1; length <= whole.size(); ++length) {
            BuildStandardTree();
            // The result is ignored because some cuts still form a valid command. The copy is
            // exactly as long as the cut, so a read beyond it leaves the vector and a memory
            // checker can report it.
            Perform(osc_test::Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
            // Empties the root whatever the cut message did, so the next round can use the same
            // IDs again.
            ASSERT_EQ(Perform("/g_freeAll", {0}), 0);
            // A cut "/n_run" may read its missing ID as 0 and pause the root. Running it again
            // keeps the next round's tree from starting with "0~".
            ASSERT_EQ(Perform("/n_run", {0, 1}), 0);
            Take(0);
            Take(5);
        }
    }
}

}  // namespace
}  // namespace al_test
