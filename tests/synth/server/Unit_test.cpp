/*
 * Checks how units are laid out and given rates inside a synth, and how unit commands reach them.
 * A test writes a SynthDef, reads it into the World and makes a synth, either with New, which
 * leaves the constructors unrun, or with Start, which runs them. Commands then go in through UCmd
 * or Unit_RunCommand, and their effect is read from the error code, the TestUnitEvents counts, the
 * unit's output after a block, or a collected reply. The difference between New and Start decides
 * whether a command runs at once or waits.
 */
#include "synth/server/Unit.h"

#include "synth/common/ErrorCodes.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/Node.h"
#include "synth/server/Rate.h"
#include "synth/server/UnitDef.h"
#include "synth/server/Wire.h"
#include "tests/synth/server/SynthTestWorld.h"
#include "tests/synth/server/TestUnits.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using al_test::MessageArgs;
using al_test::TestUnitEventsNow;
using synthdef_test::kAudio;
using synthdef_test::kControl;
using synthdef_test::SynthDef;

class UnitTest : public al_test::SynthTestWorld {
protected:
    // Unit 0 holds a value and takes commands; unit 1 takes none.
    GraphDef* CommandDef()
    {
        // The held value starts at 1.5, unlike the 3, 4 and 7 that the tests set, so a command
        // that did not run cannot pass for one that did.
        SynthDef def("unitCmds");
        def.addUnit(al_test::kTestCmdUnit, kControl, {def.constant(1.5f)});
        def.addUnit(al_test::kTestConstUnit, kControl, {def.constant(2.f)});
        return Read(def);
    }

    int32_t UCmd(const std::vector<osc_test::Arg>& args, ReplyAddress* reply = nullptr)
    {
        // Unit_DoCmd gets the bytes after the address, which begin with the type tags. They are
        // freed when this returns, so a command that waits for a later block cannot read them from
        // here.
        MessageArgs message(osc_test::message("/u_cmd", args));
        return Unit_DoCmd(world, message.size(), const_cast<char*>(message.data()), reply);
    }

    // Needs mReplyData to point to a vector of Bytes. It copies the packet, so a test can read it
    // after the sender's buffer is gone.
    static void Collect(ReplyAddress* addr, char* msg, int size)
    {
        static_cast<std::vector<osc_test::Bytes>*>(addr->mReplyData)->emplace_back(msg, msg + size);
    }
};

// Counts in bytes whatever p points to, so that arrays of different element types can be compared
// by address.
char* After(const void* p, size_t bytes) { return static_cast<char*>(const_cast<void*>(p)) + bytes; }

TEST_F(UnitTest, UnitsArePlacedOneAfterAnotherWithTheirPortArrays)
{
    SynthDef def("layout");
    // Two inputs against three outputs, so that arrays in the wrong order or of the wrong length
    // would shift the addresses below.
    const int a = def.addUnit(al_test::kTestConstUnit, kAudio, {def.constant(1.f), def.constant(2.f)}, 3, 5);
    def.addUnit(al_test::kTestConstUnit, kControl, {synthdef_test::output(a, 2)}, 1);
    GraphDef* gdef = Read(def);
    ASSERT_NE(gdef, nullptr);
    Graph* graph = New(gdef, 1000);
    ASSERT_NE(graph, nullptr);

    Unit* first = graph->mUnits[0];
    Unit* second = graph->mUnits[1];
    // The stored size counts, not sizeof(Unit), because registration rounds it up to a multiple of
    // 8. With 8-byte pointers the four arrays then take 16, 24, 16 and 24 bytes, and the second
    // unit begins 80 bytes after the end of the first unit's own block.
    const size_t size = first->mUnitDef->mAllocSize;
    EXPECT_EQ(reinterpret_cast<char*>(first->mInputs), After(first, size));
    EXPECT_EQ(reinterpret_cast<char*>(first->mOutputs), After(first->mInputs, 2 * sizeof(Wire*)));
    EXPECT_EQ(reinterpret_cast<char*>(first->mInBuf), After(first->mOutputs, 3 * sizeof(Wire*)));
    EXPECT_EQ(reinterpret_cast<char*>(first->mOutBuf), After(first->mInBuf, 2 * sizeof(float*)));
    EXPECT_EQ(reinterpret_cast<char*>(second), After(first->mOutBuf, 3 * sizeof(float*)));

    // These fields are filled when the synth is made: no constructor has run yet.
    EXPECT_EQ(first->mWorld, world);
    EXPECT_EQ(first->mNumInputs, 2u);
    EXPECT_EQ(first->mNumOutputs, 3u);
    EXPECT_EQ(first->mCalcRate, 2);
    EXPECT_EQ(first->mSpecialIndex, 5);
    EXPECT_EQ(first->mDone, 0);
    EXPECT_EQ(second->mNumInputs, 1u);
    EXPECT_EQ(second->mCalcRate, 1);
}

TEST_F(UnitTest, UnitsRunAtTheRatesOfTheirSynth)
{
    struct Case {
        const char* what;
        int32_t blockSize;
        int32_t audioLength;
    };
    // A block size of 0 in the definition means the World's own, which is 64 here.
    for (const Case& c : {Case{"server block size", 0, 64}, Case{"own block size", 16, 16}}) {
        SCOPED_TRACE(c.what);
        // Both definitions live in the same World, so each gets its own name: rates0 and rates16.
        SynthDef def(std::string("rates") + std::to_string(c.blockSize));
        def.addUnit(al_test::kTestConstUnit, kAudio, {def.constant(1.f)});
        def.addUnit(al_test::kTestConstUnit, kControl, {def.constant(1.f)});
        def.blockSize = c.blockSize;
        GraphDef* gdef = Read(def, 3);
        ASSERT_NE(gdef, nullptr);
        Graph* graph = New(gdef, -1);
        ASSERT_NE(graph, nullptr);
        EXPECT_EQ(graph->mUnits[0]->mRate, graph->mFullRate);
        EXPECT_EQ(graph->mUnits[0]->mBlockLength, c.audioLength);
        EXPECT_EQ(graph->mUnits[1]->mRate, graph->mControlRate);
        // A control-rate unit makes one value per calculation, whatever the synth's block size.
        EXPECT_EQ(graph->mUnits[1]->mBlockLength, 1);
    }
}

TEST_F(UnitTest, MalformedUnitCommandsAnswerTheirErrors)
{
    GraphDef* def = CommandDef();
    ASSERT_NE(Start(def, 1000), nullptr);
    SynthDef emptyDef("noUnits");
    ASSERT_NE(Start(Read(emptyDef), 1001), nullptr);

    struct Case {
        const char* what;
        std::vector<osc_test::Arg> args;
        int32_t error;
    };
    // The cases follow the path of a command: find the synth, check the index, read the name, look
    // it up. A missing index answers as index 0 would: synth 1000 has a unit 0, so the missing
    // name fails next, while synth 1001 has no units and the index is already out of range.
    const Case cases[] = {
        {"no such synth", {1234, 0, "set", 1.f}, kAL_Err_NodeNotFound},
        {"no unit index", {1000}, kAL_Err_Failed},
        {"no unit index, no units", {1001}, kAL_Err_IndexOutOfRange},
        {"index equal to the unit count", {1000, 2, "set", 1.f}, kAL_Err_IndexOutOfRange},
        {"negative index", {1000, -1, "set", 1.f}, kAL_Err_IndexOutOfRange},
        {"no command name", {1000, 0}, kAL_Err_Failed},
        {"command name not a string", {1000, 0, 3, 1.f}, kAL_Err_Failed},
        {"unit type without commands", {1000, 1, "set", 1.f}, kAL_Err_Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UCmd(c.args), c.error);
    }
    // Holds the node ID of the last command even though that synth exists: 1234 from the first
    // case has been replaced by 1000.
    EXPECT_EQ(gMissingNodeID, 1000);
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 0);
}

TEST_F(UnitTest, AnUnknownUnitCommandIsReportedByName)
{
    ASSERT_NE(Start(CommandDef(), 1000), nullptr);
    try {
        // An unknown name on a unit that has commands throws, where the malformed messages above
        // return a code.
        UCmd({1000, 0, "noSuchCommand"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "noSuchCommand not found");
    }
    // The synth is looked up before the name, so a missing synth gives its code and nothing is
    // thrown.
    EXPECT_EQ(UCmd({1234, 0, "noSuchCommand"}), kAL_Err_NodeNotFound);
}

TEST_F(UnitTest, AUnitCommandRunsAtOnceOnAConstructedSynth)
{
    Graph* graph = Start(CommandDef(), 1000);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(UCmd({1000, 0, al_test::kTestSetCmd, 4.f}), kAL_Err_None);
    // Counted before any block has run; only the output needs the block below to show the new
    // value.
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 1);
    RunBlock();
    EXPECT_EQ(graph->mUnits[0]->mOutBuf[0][0], 4.f);

    std::vector<osc_test::Bytes> replies;
    ReplyAddress reply{};
    reply.mReplyFunc = Collect;
    reply.mReplyData = &replies;
    EXPECT_EQ(UCmd({1000, 0, al_test::kTestReplyCmd}, &reply), kAL_Err_None);
    ASSERT_EQ(replies.size(), 1u);
    const osc_test::ReadResult read = osc_test::read(replies[0]);
    ASSERT_NE(read.message(), nullptr);
    EXPECT_EQ(read.message()->address, al_test::kTestCmdReplyAddress);
    // The unit's position in the synth is 0, and 4 is the value set by the command before.
    EXPECT_EQ(read.message()->args, (std::vector<osc_test::Arg>{0, 4.f}));
}

TEST_F(UnitTest, AUnitCommandBeforeConstructionWaitsForTheConstructors)
{
    struct Case {
        const char* what;
        bool pausedFirst;
    };
    int32_t id = 1000;
    for (const Case& c : {Case{"not yet calculated", false}, Case{"paused before construction", true}}) {
        SCOPED_TRACE(c.what);
        // Clears the counts of the case before, so that the expected numbers hold for each synth
        // alone.
        al_test::ResetTestUnitEvents();
        Graph* graph = New(CommandDef(), id);
        ASSERT_NE(graph, nullptr);
        // Places the synth without Graph_InitUnits, so its constructors are left to the first
        // block.
        Group_AddTail(world->mTopGroup, &graph->mNode);
        if (c.pausedFirst)
            Node_SetRun(&graph->mNode, 0);

        EXPECT_EQ(UCmd({id, 0, al_test::kTestSetCmd, 7.f}), kAL_Err_None);
        EXPECT_EQ(TestUnitEventsNow().commandsRun, 0);
        EXPECT_EQ(TestUnitEventsNow().constructed, 0);

        // The constructor holds input 0 (1.5); the command, run after it, replaces it with 7.
        RunBlock();
        EXPECT_EQ(TestUnitEventsNow().constructed, 2);
        EXPECT_EQ(TestUnitEventsNow().commandsRun, 1);
        EXPECT_EQ(TestUnitEventsNow().lastCommandValue, 7.f);
        // The synth of this case stays in the World, so the next one needs another ID.
        ++id;
    }
}

TEST_F(UnitTest, AHeldCommandThatNoLongerResolvesIsAnErrorNotAnException)
{
    Graph* graph = Start(CommandDef(), 1000);
    ASSERT_NE(graph, nullptr);
    MessageArgs unknown(osc_test::message("/u_cmd", {1000, 0, "noSuchCommand"}));
    // The same message through Unit_DoCmd throws; here the failure comes back as a code. The synth
    // is passed in directly, though the bytes still begin with its ID.
    EXPECT_EQ(Unit_RunCommand(world, graph, unknown.size(), unknown.data(), nullptr), kAL_Err_Failed);
    MessageArgs known(osc_test::message("/u_cmd", {1000, 0, al_test::kTestSetCmd, 3.f}));
    EXPECT_EQ(Unit_RunCommand(world, graph, known.size(), known.data(), nullptr), kAL_Err_None);
    EXPECT_EQ(TestUnitEventsNow().lastCommandValue, 3.f);
}

}  // namespace

namespace {

TEST_F(UnitTest, UnitsReachTriggersRepliesAndDoneActionsThroughTheInterfaceTable)
{
    SynthDef def("reaches");
    def.addUnit(al_test::kTestTriggerUnit, kControl, {def.constant(5.f), def.constant(0.5f)});
    def.addUnit(al_test::kTestReplyUnit, kControl, {def.constant(7.f), def.constant(1.f)});
    // Done action 2 frees the synth, so the first block is also its last.
    def.addUnit(al_test::kTestDoneActionUnit, kControl, {def.constant(2.f)});
    ASSERT_NE(Start(Read(def), 1000), nullptr);
    RunBlock();
    // A second trigger or reply would show up here if the synth were still running; the list below
    // has one of each.
    RunBlock();
    // Triggers and node replies come out before node events, although /n_go was queued by Start
    // before the block ran. The number after each address is the node ID, the first argument, not
    // the trigger ID 5 or the reply ID 7.
    EXPECT_EQ(Notifications(),
              (std::vector<std::string>{"/tr 1000", std::string(al_test::kTestReplyAddress) + " 1000", "/n_go 1000",
                                        "/n_end 1000"}));
}

}  // namespace
