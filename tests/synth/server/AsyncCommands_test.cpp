/*
 * Runs staged commands on a test World and checks the order of their stages, what they answer and
 * that their memory returns to the pool. Three kinds are covered: a C++ command class, plug-in
 * commands built from plain functions, and unit commands tied to a synth; the last two are also
 * started through the interface table. The stages append to global logs, which the fixtures clear
 * in SetUp, because the tests never hold the command objects themselves. Work has finished by the
 * time a start call returns, so each test starts a command and then reads the logs, the replies
 * and the pool's free size. Two small tests of buffer initialising and text comparison close the
 * file.
 */
#include "synth/server/AsyncCommands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth/common/MsgIter.h"
#include "synth/server/Graph.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/Replies.h"
#include "synth/server/ServerCommands.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitDef.h"
#include "synth/server/World.h"
#include "tests/synth/server/CommandFixture.h"
#include "tests/synth/server/FreshCommandLibrary.h"
#include "tests/synth/server/SynthTestWorld.h"

namespace {

using al_test::CommandFixture;
using osc_test::Arg;
using osc_test::Blob;
using osc_test::Bytes;
using osc_test::Message;

// What a test command did, stage by stage.
struct Trace {
    // The steps are compared as a whole list, so an extra, missing or misplaced stage fails a
    // test. The fields below are set before a start and choose where the command ends.
    std::vector<std::string> steps;
    bool stage2Result = true;
    bool stage3Result = true;
    bool throwInStage2 = false;
    // Returned only after Init has made its copies, so a refusal is tried while the command
    // already owns memory.
    int32_t initResult = 0;
};
Trace gTrace;

// Reads one int, copies a text into the pool when the int is 1, then the completion message.
class TraceCmd : public AL_SequencedCommand {
public:
    using AL_SequencedCommand::AL_SequencedCommand;
    // The destructor is the one place that frees the text, which is why a command ended by Init,
    // by a false stage or by an exception still gives it back.
    ~TraceCmd() override
    {
        gTrace.steps.push_back("dtor");
        if (mText)
            World_Free(mWorld, mText);
    }
    // The arguments are read in message order: the int first, then the completion message from the
    // slot after it. Either copy can fail, and its error is returned before "init" is recorded.
    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        if (msg.geti() == 1 && !(mText = CopyText("a copied text")))
            return kAL_Err_OutOfRealTimeMemory;
        if (int32_t err = ReadCompletionMsg(msg))
            return err;
        gTrace.steps.push_back("init");
        return gTrace.initResult;
    }
    bool Stage2() override
    {
        // Recorded before the throw, so the log shows that the stage was entered even when it
        // fails.
        gTrace.steps.push_back("stage2");
        if (gTrace.throwInStage2)
            throw std::runtime_error("stage 2 broke");
        return gTrace.stage2Result;
    }
    bool Stage3() override
    {
        gTrace.steps.push_back("stage3");
        // The completion message runs before the result is returned, so a stage 3 that reports
        // false has still run it; that is why the "stage 3 fails" case expects "mark 3".
        RunCompletionMsg();
        return gTrace.stage3Result;
    }
    void Stage4() override
    {
        gTrace.steps.push_back("stage4");
        // This is the command's only "/done", so its absence from the replies shows that stage 4
        // was not reached.
        SendDone("/trace");
    }

    // Owned by the command and allocated from the World's pool; it stays null unless the first
    // argument is 1.
    char* mText = nullptr;
};

// A command that only records that it ran; used as a completion message.
int32_t meth_mark(World*, int32_t size, char* args, ReplyAddress* reply)
{
    // The int tells several marks apart in the log, and the "/done" goes to whatever reply address
    // the command was given, which shows whose caller a completion message runs with.
    al_msg_iter msg(size, args);
    gTrace.steps.push_back("mark " + std::to_string(msg.geti()));
    SendDone(reply, "/mark");
    return 0;
}

class AsyncCommandTest : public CommandFixture {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        gTrace = Trace{};
        // The test command joins the real ones in a library of this test's own.
        mLibrary.emplace();
        initMiscCommands();
        // The number matters as well as the name: the 'm' argument in a later test holds the value
        // 13, so it would reach this command if its four bytes were run as a message.
        NewCommand("mark", 13, meth_mark);
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp: the test's own library goes before the base
        // fixture does.
        mLibrary.reset();
        CommandFixture::TearDown();
    }

    // Starts the command directly with what follows the address, type tags included, instead of
    // sending the packet through dispatch. The result is Init's error, or 0 once the command was
    // started, even if a later stage ended it.
    int32_t Start(const std::vector<Arg>& args, int caller = 0)
    {
        Bytes message = osc_test::message("/trace", args);
        // The address, its terminator and its padding fill whole words: "/trace" has 6 characters,
        // (6 + 4) rounded down to a multiple of 4 is 8, so the arguments begin at byte 8.
        const size_t address = (std::strlen(message.data()) + 4) & ~size_t{3};
        // A copy of just the arguments, so that a read past their end also leaves the allocation.
        std::vector<char> exact(message.begin() + static_cast<long>(address), message.end());
        return SequencedCommand_Start<TraceCmd>(world, static_cast<int32_t>(exact.size()), exact.data(),
                                                &Caller(caller));
    }

private:
    // Optional so that SetUp and TearDown decide its lifetime, not the construction of the
    // fixture.
    std::optional<al_test::FreshCommandLibrary> mLibrary;
};

TEST_F(AsyncCommandTest, RunsEveryStageInOrderAndLeavesThePoolAsItWas)
{
    // The first argument 1 and the blob make the command hold a text and a completion message
    // besides itself; an equal free size afterwards means that all of it was given back.
    const size_t freeBefore = World_TotalFree(world);
    EXPECT_EQ(Start({1, Blob{osc_test::message("/mark", {7})}}), 0);
    EXPECT_EQ(gTrace.steps, (std::vector<std::string>{"init", "stage2", "stage3", "mark 7", "stage4", "dtor"}));
    // The mark answers first because the completion message runs in stage 3 and the command's own
    // "/done" is sent in stage 4.
    EXPECT_EQ(TakeText(), (std::vector<std::string>{R"(/done "/mark")", R"(/done "/trace")"}));
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

TEST_F(AsyncCommandTest, AStageThatEndsTheCommandStopsTheLaterOnesButFreesEveryCopy)
{
    struct Case {
        const char* name;
        int32_t initResult;
        bool stage2;
        bool stage3;
        std::vector<std::string> steps;
        int32_t result;
    };
    // Only a refusal by Init reaches the starter as an error. A false stage 2 or 3 ends the
    // command quietly, with 0 returned and no "/done".
    const Case cases[] = {
        {"init refuses", kAL_Err_WrongArgType, true, true, {"init", "dtor"}, kAL_Err_WrongArgType},
        {"stage 2 fails", 0, false, true, {"init", "stage2", "dtor"}, 0},
        {"stage 3 fails", 0, true, false, {"init", "stage2", "stage3", "mark 3", "dtor"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gTrace = Trace{};
        gTrace.initResult = c.initResult;
        gTrace.stage2Result = c.stage2;
        gTrace.stage3Result = c.stage3;
        const size_t freeBefore = World_TotalFree(world);
        EXPECT_EQ(Start({1, Blob{osc_test::message("/mark", {3})}}), c.result);
        EXPECT_EQ(gTrace.steps, c.steps);
        // The mark's own "/done" may be here, since the stage 3 case has run its completion
        // message by then; only an answer naming "/trace" would be wrong.
        for (const std::string& reply : TakeText())
            EXPECT_EQ(reply.find("/trace"), std::string::npos) << "no /done after an early end: " << reply;
        EXPECT_EQ(World_TotalFree(world), freeBefore);
    }
}

TEST_F(AsyncCommandTest, AThrowingStageReleasesTheCommandAndPassesTheErrorOn)
{
    gTrace.throwInStage2 = true;
    const size_t freeBefore = World_TotalFree(world);
    // The exception leaves the start call itself, after the command has been destroyed: "dtor" is
    // in the log and the pool is whole again.
    EXPECT_THROW(Start({1, Blob{osc_test::message("/mark", {1})}}), std::runtime_error);
    EXPECT_EQ(gTrace.steps, (std::vector<std::string>{"init", "stage2", "dtor"}));
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

// Only a blob is a completion message. Four bytes of another type once ran as a message: an 'm'
// argument 00 00 00 0D ran command 13 ("mark" here; 3 is "/quit"). Any other argument in the slot
// is passed over, the command runs, and its "/done" names what was passed over.
TEST_F(AsyncCommandTest, OnlyABlobOfPositiveSizeIsACompletionMessage)
{
    const Bytes mark = osc_test::message("/mark", {5});
    const std::vector<std::string> without = {"init", "stage2", "stage3", "stage4", "dtor"};
    // Tags are counted from 1: the leading int is tag 1 and the completion slot is tag 2, whatever
    // stands in it.
    const auto passedOver = [](const char* tag) {
        return std::string("tag 2 ('") + tag + "') is no completion message (a blob): passed over";
    };
    struct Case {
        const char* name;
        std::vector<Arg> args;
        std::vector<std::string> steps;
        std::vector<Message> replies;
    };
    // The first argument is 0 throughout, so no text is copied and the slot is the only
    // difference. In the last case the blob comes one place too late: only the slot itself is
    // looked at, so the int there is passed over and the blob is not run.
    const Case cases[] = {
        {"blob", {0, Blob{mark}}, {"init", "stage2", "stage3", "mark 5", "stage4", "dtor"},
         {{"/done", {"/mark"}}, {"/done", {"/trace"}}}},
        {"empty blob", {0, Blob{}}, without, {{"/done", {"/trace"}}}},
        {"nothing", {0}, without, {{"/done", {"/trace"}}}},
        {"an 'm' argument naming command 13", {0, osc_test::Midi{0x0000000du}}, without,
         {{"/done", {"/trace", passedOver("m")}}}},
        {"string", {0, "/mark"}, without, {{"/done", {"/trace", passedOver("s")}}}},
        {"int", {0, 13}, without, {{"/done", {"/trace", passedOver("i")}}}},
        {"a flag", {0, true}, without, {{"/done", {"/trace", passedOver("T")}}}},
        {"a blob after an int in the slot", {0, 13, Blob{mark}}, without, {{"/done", {"/trace", passedOver("i")}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gTrace = Trace{};
        EXPECT_EQ(Start(c.args), 0);
        EXPECT_EQ(gTrace.steps, c.steps);
        EXPECT_EQ(Take(), c.replies);
    }

    // An untyped message never has one.
    gTrace = Trace{};
    // Without type tags nothing says that the second word is a blob, so the 16 must not be taken
    // for a blob's size. The arguments begin at byte 8 here too, after the padded address.
    Bytes untyped = osc_test::untypedMessage("/trace", {0, 16});
    std::vector<char> args(untyped.begin() + 8, untyped.end());
    EXPECT_EQ(SequencedCommand_Start<TraceCmd>(world, static_cast<int32_t>(args.size()), args.data(), &Caller(0)), 0);
    EXPECT_EQ(gTrace.steps, (std::vector<std::string>{"init", "stage2", "stage3", "stage4", "dtor"}));
}

TEST_F(AsyncCommandTest, ABundleAsCompletionMessageRunsWithTheCommandsCallerBeforeItsDone)
{
    const Bytes bundle =
        osc_test::bundle(1, {osc_test::message("/mark", {1}), osc_test::message("/mark", {2})});
    // Caller 3 is used so that a reply sent to the default caller 0 would be noticed: both marks
    // and the command must answer 3, and 0 must get nothing.
    EXPECT_EQ(Start({0, Blob{bundle}}, 3), 0);
    EXPECT_EQ(gTrace.steps,
              (std::vector<std::string>{"init", "stage2", "stage3", "mark 1", "mark 2", "stage4", "dtor"}));
    EXPECT_EQ(TakeText(3), (std::vector<std::string>{R"(/done "/mark")", R"(/done "/mark")", R"(/done "/trace")"}));
    EXPECT_TRUE(Take(0).empty());
}

TEST_F(AsyncCommandTest, AFullPoolRefusesTheCommandWithoutRunningIt)
{
    // Takes blocks of 64 bytes until the pool has none left. They are held until both refusals
    // have been checked and then given back.
    std::vector<void*> blocks;
    while (void* block = World_Alloc(world, 64))
        blocks.push_back(block);
    // With the argument 0 no text is wanted, so it is the command object itself that finds no
    // room. The empty log shows that it was not even constructed: there is no "dtor" either.
    EXPECT_EQ(Start({0}), kAL_Err_OutOfRealTimeMemory);
    EXPECT_TRUE(gTrace.steps.empty());
    const Bytes packet = osc_test::message("/reply", {1});
    EXPECT_EQ(SendReplyCmd_Send(world, &Caller(0), packet.data(), static_cast<int32_t>(packet.size())),
              kAL_Err_OutOfRealTimeMemory);
    EXPECT_TRUE(Take().empty());
    for (void* block : blocks)
        World_Free(world, block);
}

TEST_F(AsyncCommandTest, SendReplyCmdHandsTheFinishedPacketToTheCaller)
{
    const size_t freeBefore = World_TotalFree(world);
    const Bytes packet = osc_test::message("/c_set", {3, 0.5f});
    // The packet is built by the test and arrives as it was given, with no "/done" added. The
    // equal free size shows that nothing the sending took from the pool is kept.
    EXPECT_EQ(SendReplyCmd_Send(world, &Caller(2), packet.data(), static_cast<int32_t>(packet.size())), 0);
    EXPECT_EQ(TakeText(2), (std::vector<std::string>{"/c_set 3 0.5f"}));
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

// --- Plug-in commands -------------------------------------------------------------------------

struct PlugInLog {
    std::vector<std::string> calls;
    bool stage3Result = true;
    // Kept only to be compared with the caller's address; the tests do not follow the pointer once
    // the command has ended.
    void* lastReply = nullptr;
};
PlugInLog gPlugIn;

bool P2(World*, void*) { return gPlugIn.calls.push_back("2"), true; }
// The comma operator logs the call and then yields the right operand as the result, so this stage
// alone can be made to fail, through stage3Result.
bool P3(World*, void*) { return gPlugIn.calls.push_back("3"), gPlugIn.stage3Result; }
bool P4(World*, void*) { return gPlugIn.calls.push_back("4"), true; }
bool P2Ex(World*, void*, void* reply) { return gPlugIn.lastReply = reply, gPlugIn.calls.push_back("2ex"), true; }
// Reads the data as text, so a test that passes this function must hand over a terminated string.
void Cleanup(World*, void* data) { gPlugIn.calls.push_back(std::string("cleanup ") + static_cast<char*>(data)); }

class PlugInCommandTest : public AsyncCommandTest {
protected:
    void SetUp() override
    {
        AsyncCommandTest::SetUp();
        gPlugIn = PlugInLog{};
    }
    // An array and not a literal, because the commands take their data as a pointer to non-const.
    char mData[8] = "data";
};

TEST_F(PlugInCommandTest, NullFunctionsAndANameAnswerDone)
{
    // Each stage function and the cleanup may be null. A null stage counts as passed, so the
    // command still reaches its "/done".
    EXPECT_EQ(PerformAsynchronousCommand(world, &Caller(0), "/myCmd", mData, nullptr, nullptr, nullptr, nullptr, 0,
                                         nullptr),
              0);
    EXPECT_EQ(TakeText(), (std::vector<std::string>{R"(/done "/myCmd")"}));
}

TEST_F(PlugInCommandTest, NoReplyAddressOrNoNameMeansNoReply)
{
    // A copy of the caller's address with the reply function replaced, so that Caller(1) itself
    // keeps collecting and could show a stray reply.
    ReplyAddress silent = Caller(1);
    silent.mReplyFunc = null_reply_func;
    EXPECT_EQ(PerformAsynchronousCommand(world, nullptr, "/myCmd", mData, P2, nullptr, nullptr, Cleanup, 0, nullptr), 0);
    EXPECT_EQ(PerformAsynchronousCommand(world, &Caller(0), nullptr, mData, P2, nullptr, nullptr, Cleanup, 0, nullptr),
              0);
    EXPECT_EQ(PerformAsynchronousCommand(world, &silent, "/myCmd", mData, P2, nullptr, nullptr, Cleanup, 0, nullptr),
              0);
    EXPECT_TRUE(Take(0).empty());
    EXPECT_TRUE(Take(1).empty());
    // Silence affects only the answer: stage 2 and the cleanup ran for each of the three calls.
    EXPECT_EQ(gPlugIn.calls,
              (std::vector<std::string>{"2", "cleanup data", "2", "cleanup data", "2", "cleanup data"}));
}

TEST_F(PlugInCommandTest, StagesRunInOrderWithTheCompletionMessageBetween3And4)
{
    const Bytes mark = osc_test::message("/mark", {9});
    const size_t freeBefore = World_TotalFree(world);
    // The completion message is passed as a size and a non-const pointer, hence the cast; the size
    // is the whole packet, address included.
    EXPECT_EQ(PerformAsynchronousCommand(world, &Caller(0), "/myCmd", mData, P2, P3, P4, Cleanup,
                                         static_cast<int>(mark.size()), const_cast<char*>(mark.data())),
              0);
    // The plug-in functions and the mark write to separate logs. The order of the replies below
    // ties them together: the mark has answered before the command does.
    EXPECT_EQ(gPlugIn.calls, (std::vector<std::string>{"2", "3", "4", "cleanup data"}));
    EXPECT_EQ(gTrace.steps, (std::vector<std::string>{"mark 9"}));
    EXPECT_EQ(TakeText(), (std::vector<std::string>{R"(/done "/mark")", R"(/done "/myCmd")"}));
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

TEST_F(PlugInCommandTest, AFailingStage3SkipsTheRestButCleansUp)
{
    // Unlike the command class above, which runs its completion message inside stage 3, a plug-in
    // command has it run after stage 3 succeeds. A false result therefore skips the mark, stage 4
    // and the "/done", but not the cleanup.
    gPlugIn.stage3Result = false;
    const Bytes mark = osc_test::message("/mark", {9});
    EXPECT_EQ(PerformAsynchronousCommand(world, &Caller(0), "/myCmd", mData, P2, P3, P4, Cleanup,
                                         static_cast<int>(mark.size()), const_cast<char*>(mark.data())),
              0);
    EXPECT_EQ(gPlugIn.calls, (std::vector<std::string>{"2", "3", "cleanup data"}));
    EXPECT_TRUE(gTrace.steps.empty());
    EXPECT_TRUE(Take().empty());
}

TEST_F(PlugInCommandTest, TheExFormHandsItsStagesTheCommandsOwnReplyAddress)
{
    EXPECT_EQ(PerformAsynchronousCommandEx(world, &Caller(4), "/ex", mData, P2Ex, nullptr, nullptr, nullptr, 0,
                                           nullptr),
              0);
    ASSERT_NE(gPlugIn.lastReply, nullptr);
    // The stage gets an address held by the command, so it has to be used as given and can't be
    // recognised by comparing it with the caller's.
    EXPECT_NE(gPlugIn.lastReply, static_cast<void*>(&Caller(4))) << "a copy, not the caller's address";
    EXPECT_EQ(TakeText(4), (std::vector<std::string>{R"(/done "/ex")"}));
}

TEST_F(PlugInCommandTest, ACompletionMessageThatTheFullPoolCantCopyThrowsAndCallsNothing)
{
    const size_t freeBefore = World_TotalFree(world);
    // Larger than everything free in the pool, so the copy must fail however the free space is
    // divided. The bytes are zero because they are never run.
    std::vector<char> huge(freeBefore + 1024, 0);
    // Caught by hand because the text of the error is checked as well as its type.
    try {
        PerformAsynchronousCommand(world, &Caller(0), "/myCmd", mData, P2, P3, P4, Cleanup,
                                   static_cast<int>(huge.size()), huge.data());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "alloc failed, increase server's memory allocation (e.g. with the -m option)");
    }
    // The cleanup is not called either, so after this error the data still belongs to whoever
    // started the command.
    EXPECT_TRUE(gPlugIn.calls.empty());
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

// --- Unit commands ----------------------------------------------------------------------------

struct UnitLog {
    std::vector<std::string> calls;
    // Starts as a pointer that is neither null nor a real unit, so that a null received by stage 3
    // differs from a stage 3 that never ran. It must not be followed.
    Unit* stage3Unit = reinterpret_cast<Unit*>(1);
    bool freeSynthInStage2 = false;
};
UnitLog gUnit;

// Can free the unit's synth in the middle of its own command. The unit is not touched after that,
// and the later stages must cope with the synth being gone.
bool U2(Unit* unit, void*, void*)
{
    gUnit.calls.push_back("2");
    if (gUnit.freeSynthInStage2)
        Graph_Delete(unit->mParent);
    return true;
}
bool U3(Unit* unit, void*, void*)
{
    gUnit.calls.push_back("3");
    gUnit.stage3Unit = unit;
    return true;
}
bool U4(Unit*, void*, void*) { return gUnit.calls.push_back("4"), true; }
void UCleanup(World*, void*) { gUnit.calls.push_back("cleanup"); }

// Keeps one synth, node 1000, with a single unit at mUnits[0] for the commands to act on, and a
// reply address that gathers raw packets. The pool and the synth belong to the base fixture's
// World.
class UnitCommandTest : public al_test::SynthTestWorld {
protected:
    void SetUp() override
    {
        SynthTestWorld::SetUp();
        gUnit = UnitLog{};
        synthdef_test::SynthDef def("held");
        def.addUnit(al_test::kTestConstUnit, synthdef_test::kAudio, {def.constant(0.25f)});
        graph = Start(Read(def), 1000);
        ASSERT_NE(graph, nullptr);
        reply = ReplyAddress{};
        reply.mReplyFunc = Collect;
        reply.mReplyData = &replies;
    }
    static void Collect(ReplyAddress* addr, char* msg, int size)
    {
        // The bytes are copied out, so the tests can read the packets after the call that
        // delivered them.
        static_cast<std::vector<Bytes>*>(addr->mReplyData)->emplace_back(msg, msg + size);
    }

    Graph* graph = nullptr;
    ReplyAddress reply{};
    std::vector<Bytes> replies;
    al_test::LogCapture log;
};

TEST_F(UnitCommandTest, ALiveSynthsCommandRunsEveryStageAndAnswersDone)
{
    EXPECT_EQ(PerformAsyncUnitCommand(graph->mUnits[0], &reply, "/unitCmd", nullptr, U2, U3, U4, UCleanup, 0, nullptr),
              0);
    EXPECT_EQ(gUnit.calls, (std::vector<std::string>{"2", "3", "4", "cleanup"}));
    EXPECT_EQ(gUnit.stage3Unit, graph->mUnits[0]);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(osc_test::read(replies[0]).message()->address, "/done");
    // A running command holds a reference to the synth. A count left at 2 would keep the synth in
    // memory after it was freed.
    EXPECT_EQ(graph->mRefCount, 1) << "the command's reference is given back";
}

TEST_F(UnitCommandTest, ASynthBeingFreedRefusesTheCommandAndCallsNothing)
{
    // Read before the removal, because the node has to go back into this group at the end of the
    // test.
    Group* parent = graph->mNode.mParent;
    Node_Remove(&graph->mNode);  // as while the synth's units are destroyed
    // The result is 1 and nothing else happens: no stage, no cleanup, no reply, and the reference
    // count is unchanged. Whoever starts such a command therefore keeps the data it passed.
    EXPECT_EQ(PerformAsyncUnitCommand(graph->mUnits[0], &reply, "/unitCmd", nullptr, U2, U3, U4, UCleanup, 0, nullptr),
              1);
    EXPECT_TRUE(gUnit.calls.empty());
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(log.all(), (std::vector<std::string>{"ERROR: cannot call DoAsyncUnitCommand() in a Unit destructor!\n"}));
    EXPECT_EQ(graph->mRefCount, 1);
    // Puts the synth back into the tree, so that the World is torn down with the node where it
    // was.
    Group_AddTail(parent, &graph->mNode);
}

// A unit that starts a command from its destructor, as a careless unit type might.
int32_t gDtorCommandResult = -1;
void AsyncInDtor_Ctor(Unit* unit) { unit->mCalcFunc = Unit_ZeroOutputs; }
void AsyncInDtor_Dtor(Unit* unit)
{
    // Runs while the synth is being destroyed, so the result is kept in a global that outlives the
    // unit.
    gDtorCommandResult = PerformAsyncUnitCommand(unit, nullptr, "/late", nullptr, U2, U3, U4, UCleanup, 0, nullptr);
}

TEST_F(UnitCommandTest, AUnitDestructorCantStartACommandWhenItsSynthIsFreed)
{
    UnitDef_Create("AsyncInDtor", sizeof(Unit), AsyncInDtor_Ctor, AsyncInDtor_Dtor, 0);
    synthdef_test::SynthDef def("dtorCmd");
    def.addUnit("AsyncInDtor", synthdef_test::kAudio, {});
    Graph* doomed = Start(Read(def), 2000);
    ASSERT_NE(doomed, nullptr);
    // Counted after the second synth has started, so freeing that one must leave exactly one
    // fewer.
    const uint32_t synths = world->mNumSynths;
    // Neither success nor refusal, so a destructor that never ran can't pass for a refused
    // command.
    gDtorCommandResult = -1;
    Node_Delete(&doomed->mNode);
    EXPECT_EQ(gDtorCommandResult, 1);
    EXPECT_TRUE(gUnit.calls.empty());
    EXPECT_EQ(log.all(), (std::vector<std::string>{"ERROR: cannot call DoAsyncUnitCommand() in a Unit destructor!\n"}));
    EXPECT_EQ(world->mNumSynths, synths - 1) << "freed once";
}

TEST_F(UnitCommandTest, ASynthFreedDuringTheCommandStaysInMemoryUntilItEnds)
{
    // Stage 2 deletes the synth while the command still holds its reference. The memory therefore
    // survives stages 3 and 4, which are called with a null unit, and goes when the command gives
    // the reference up.
    gUnit.freeSynthInStage2 = true;
    const uint32_t synths = world->mNumSynths;
    const Bytes mark = osc_test::message("/none");
    EXPECT_EQ(PerformAsyncUnitCommand(graph->mUnits[0], &reply, "/unitCmd", nullptr, U2, U3, U4, UCleanup,
                                      static_cast<int>(mark.size()), const_cast<char*>(mark.data())),
              0);
    EXPECT_EQ(gUnit.calls, (std::vector<std::string>{"2", "3", "4", "cleanup"}));
    EXPECT_EQ(gUnit.stage3Unit, nullptr) << "stage 3 learns that the synth is gone";
    // No reply at all means that neither the completion message nor the command itself answered.
    EXPECT_TRUE(replies.empty()) << "no /done for a synth that is gone";
    EXPECT_EQ(world->mNumSynths, synths - 1) << "the last release freed the synth";
    EXPECT_EQ(World_GetNode(world, 1000), nullptr);
}

// --- Through the interface table ------------------------------------------------------------
// Unit and plug-in code reaches the framework only through the table; a command started there
// must answer in the order of the command stream, so a "/sync" sent after it follows its "/done".

std::vector<std::string> gTableCalls;

// Reads the data in whichever stage it is used, so the data must stay allocated until the cleanup.
bool TableStage(World*, void* data) { return gTableCalls.push_back(static_cast<char*>(data)), true; }
// Used as stage 4 of the Ex form. What it sends reaches the caller before the command's own
// "/done", which follows that stage.
bool TableStageEx(World*, void*, void* reply)
{
    SendDone(static_cast<ReplyAddress*>(reply), "/exStage");
    return true;
}
// Accepts a null unit, as a stage gets when its synth has gone, and logs it as -1.
bool TableUnitStage(Unit* unit, void*, void*)
{
    gTableCalls.push_back("unit " + std::to_string(unit ? unit->mParent->mNode.mID : -1));
    return true;
}
void TableCleanup(World* world, void* data) { gInterfaceTable.fRTFree(world, data); }

// The copy passes to the command it is given to, and TableCleanup returns it to the same pool; the
// extra byte is for the terminator.
char* PoolText(World* world, const char* text)
{
    char* copy = static_cast<char*>(gInterfaceTable.fRTAlloc(world, std::strlen(text) + 1));
    return std::strcpy(copy, text);
}

// "/cmd" "tableAsync" n: starts the plain form when n is 0, the Ex form otherwise.
void TableAsyncPlugIn(World* world, void*, al_msg_iter* args, void* reply)
{
    if (args->geti() == 0)
        gInterfaceTable.fDoAsynchronousCommand(world, reply, "/tableAsync", PoolText(world, "plain"), TableStage,
                                               TableStage, TableStage, TableCleanup, 0, nullptr);
    else
        gInterfaceTable.fDoAsynchronousCommandEx(world, reply, "/tableAsyncEx", PoolText(world, "ex"), nullptr,
                                                 nullptr, TableStageEx, TableCleanup, 0, nullptr);
}

void TableAsyncUnit_Ctor(Unit* unit) { unit->mCalcFunc = gInterfaceTable.fClearUnitOutputs; }
void TableAsyncUnit_Start(Unit* unit, al_msg_iter*, void* reply)
{
    // There is no data to release, so the cleanup is null as well as the two later stages.
    gInterfaceTable.fDoAsyncUnitCommand(unit, reply, "/tableUnitAsync", nullptr, TableUnitStage, nullptr, nullptr,
                                        nullptr, 0, nullptr);
}

class TableAsyncTest : public AsyncCommandTest {
protected:
    void SetUp() override
    {
        AsyncCommandTest::SetUp();
        gTableCalls.clear();
        // Registered once per process; later calls are refused and change nothing.
        gInterfaceTable.fDefinePlugInCmd("tableAsync", TableAsyncPlugIn, nullptr);
        gInterfaceTable.fDefineUnit("TableAsyncUnit", sizeof(Unit), TableAsyncUnit_Ctor, nullptr, 0);
        // Defined after its unit, since the command is attached to the unit type by name. A
        // "/u_cmd" message then names it as "start".
        gInterfaceTable.fDefineUnitCmdEx("TableAsyncUnit", "start", TableAsyncUnit_Start);
    }
};

TEST_F(TableAsyncTest, TheTableHoldsTheFrameworksEntries)
{
    EXPECT_EQ(gInterfaceTable.fDoAsynchronousCommand, &PerformAsynchronousCommand);
    EXPECT_EQ(gInterfaceTable.fDoAsynchronousCommandEx, &PerformAsynchronousCommandEx);
    EXPECT_EQ(gInterfaceTable.fDoAsyncUnitCommand, &PerformAsyncUnitCommand);
}

TEST_F(TableAsyncTest, APlugInCommandsAsyncWorkAnswersBetweenEarlierCommandsAndALaterSync)
{
    // Taken before the buffer is made, so the comparison at the end holds only once "/b_free" has
    // run and its reply has been taken.
    const size_t freeBefore = World_TotalFree(world);
    EXPECT_EQ(Perform("/b_alloc", {0, 16}, 2), 0);
    EXPECT_EQ(Perform("/cmd", {"tableAsync", 0}, 2), 0);
    EXPECT_EQ(Perform("/cmd", {"tableAsync", 1}, 2), 0);
    EXPECT_EQ(Perform("/sync", {7}, 2), 0);
    EXPECT_EQ(TakeText(2), (std::vector<std::string>{R"(/done "/b_alloc" 0)", R"(/done "/tableAsync")",
                                                     R"(/done "/exStage")", R"(/done "/tableAsyncEx")",
                                                     "/synced 7"}));
    // All three entries come from the plain command, which uses the same function for stages 2, 3
    // and 4. The Ex command adds none, because its stage only replies.
    EXPECT_EQ(gTableCalls, (std::vector<std::string>{"plain", "plain", "plain"}));
    EXPECT_EQ(Perform("/b_free", {0}, 2), 0);
    Take(2);
    EXPECT_EQ(World_TotalFree(world), freeBefore) << "command objects and their data are released";
}

TEST_F(TableAsyncTest, AUnitCommandsAsyncWorkAnswersBeforeALaterSync)
{
    synthdef_test::SynthDef def("tableAsync");
    def.addUnit("TableAsyncUnit", synthdef_test::kControl, {});
    ASSERT_EQ(Perform("/d_recv", {DefBlob({def})}, 1), 0);
    ASSERT_EQ(Perform("/s_new", {"tableAsync", 1500, 0, 0}, 1), 0);
    RunBlock();
    // Drops the answers to loading the definition and starting the synth, so that only the unit
    // command and the sync are compared.
    Take(1);
    // Node 1500 and unit index 0 pick the synth's only unit; the log then shows the node's ID as
    // proof that the right unit was passed on.
    EXPECT_EQ(Perform("/u_cmd", {1500, 0, "start"}, 1), 0);
    EXPECT_EQ(Perform("/sync", {8}, 1), 0);
    EXPECT_EQ(TakeText(1), (std::vector<std::string>{R"(/done "/tableUnitAsync")", "/synced 8"}));
    EXPECT_EQ(gTableCalls, (std::vector<std::string>{"unit 1500"}));
}

// --- Small routines -----------------------------------------------------------------------------

TEST(SndBufInit, ClearsEverythingButTheRate)
{
    SndBuf buf;
    // Fills every byte with a non-zero pattern, so a field that the routine forgot could not pass
    // as cleared. The two rates are then given real values that must survive.
    std::memset(&buf, 0x5a, sizeof buf);
    buf.sampleRate = 44100.0;
    buf.sampleDur = 1.0 / 44100.0;
    SndBuf_Init(&buf);
    EXPECT_EQ(buf.sampleRate, 44100.0);
    EXPECT_EQ(buf.sampleDur, 1.0 / 44100.0);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.sndFile, nullptr);
    // The fields are joined by OR, so a single bit left in any of the six makes the result
    // non-zero.
    EXPECT_EQ(buf.channels | buf.samples | buf.frames | buf.mask | buf.mask1 | buf.coord, 0);
}

TEST(IEquals, ComparesWithoutCaseUpToTheTerminator)
{
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // A prefix must not match from either side, so "wav" and "wave" are tried both ways. "[" and
    // "{" differ by 0x20, just as "A" and "a" do, so a comparison that merely ignored that bit
    // would wrongly call them equal; the same holds for the bytes c4 and e4.
    const Case cases[] = {
        {"WAV", "wav", true},   {"aiff", "AIFF", true}, {"", "", true},          {"wav", "wave", false},
        {"wave", "wav", false}, {"int16", "INT16", true}, {"float", "floaT", true}, {"[", "{", false},
        {"\xc4", "\xe4", false},  // only the letters A to Z have a lower case
    };
    for (const Case& c : cases)
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
