/*
 * Checks a synth's life against a real World: creation from a definition, construction of its
 * units, calculation per block, unit commands, controls, block size and upsampling, tracing, and
 * release. A test writes a definition and reads it, then makes the synth with New, which leaves
 * the units unconstructed so that the test can drive Group_AddTail and Graph_InitUnits itself, or
 * with Start, which gives a constructed synth. RunBlock then moves the World on by a block.
 * Results are read from the graph's fields, the event counters of the test units, the captured log
 * and the clients' notifications. Leaks show up by comparing World_TotalFree before and after, and
 * reference counts start at the one that the reader of a definition holds.
 */
#include "synth/server/Graph.h"

#include "synth/server/GraphDefLibrary.h"
#include "synth/server/NameKey.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"
#include "tests/synth/server/SynthTestWorld.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

using al_test::LogCapture;
using al_test::MessageArgs;
using al_test::TestUnitEventsNow;
using synthdef_test::kAudio;
using synthdef_test::kControl;
using synthdef_test::kDemand;
using synthdef_test::kScalar;
using synthdef_test::output;

// Adds no separator, because the trace and warning lines compared here end in their own newline.
// Used for failure messages and for finding text without knowing which line holds it.
std::string Joined(const std::vector<std::string>& lines)
{
    return std::accumulate(lines.begin(), lines.end(), std::string());
}

// Matches a whole log line, so an expected warning must include its trailing newline; a part of a
// line doesn't count.
bool Logged(const LogCapture& log, const std::string& line)
{
    for (const std::string& l : log.all())
        if (l == line)
            return true;
    return false;
}

// Fixture for tests that hold their definitions directly instead of going through the World's
// table. A definition that was read has an mRefCount of 1, and each living synth adds one, which
// is where the expected counts below come from.
class GraphTest : public al_test::SynthTestWorld {
protected:
    // One audio-rate unit writing 0.25.
    GraphDef* ConstDef(const char* name = "const", int32_t version = 2)
    {
        synthdef_test::SynthDef def(name);
        def.addUnit(al_test::kTestConstUnit, kAudio, {def.constant(0.25f)});
        return Read(def, version);
    }

    // Takes pool blocks of each size in turn until none is left; the caller gives them back.
    std::vector<void*> ExhaustPool(std::initializer_list<size_t> sizes)
    {
        std::vector<void*> held;
        for (size_t size : sizes) {
            // Ends when World_Alloc returns null for this size. Large sizes should come before
            // small ones: with 4096, 64, 8 the later sizes use up remainders that were too small
            // for the earlier ones.
            while (void* block = World_Alloc(world, size))
                held.push_back(block);
        }
        return held;
    }

    // One TestCmd unit, whose unit commands set the value it holds.
    GraphDef* CmdDef(const char* name)
    {
        synthdef_test::SynthDef def(name);
        def.addUnit(al_test::kTestCmdUnit, kAudio, {def.constant(0.f)});
        return Read(def);
    }

    // The "/u_cmd" arguments that make the TestCmd unit at unitIndex hold value.
    static MessageArgs SetCommand(int32_t nodeID, int32_t unitIndex, float value)
    {
        // The node ID stays in front of the unit index although Graph_QueueUnitCmd is also given
        // the graph, so the queue gets the arguments in the order a client sends them.
        return MessageArgs::Typed({nodeID, unitIndex, al_test::kTestSetCmd, value});
    }
};

// Pins the layout of mWires: first one wire per constant, then the unit outputs in definition
// order. With 2 constants and one output per unit, the output of unit i is mWires[2 + i].
TEST_F(GraphTest, WiresConnectConstantsOutputsAndInputs)
{
    synthdef_test::SynthDef def("wires");
    const int a = def.addUnit(al_test::kTestConstUnit, kAudio, {def.constant(0.25f)});
    const int k = def.addUnit(al_test::kTestConstUnit, kControl, {def.constant(3.f)});
    const int chain = def.addUnit(al_test::kTestConstUnit, kAudio, {output(a)});
    def.addUnit(al_test::kTestConstUnit, kScalar, {output(k)});
    // Uses the constant 3 a second time. The definition stores it once, so the three constant
    // inputs written here need only two constant wires.
    def.addUnit(al_test::kTestConstUnit, kDemand, {def.constant(3.f)});
    GraphDef* gd = Read(def);
    ASSERT_NE(gd, nullptr);

    Graph* graph = Start(gd, 1000);
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(graph->mNumUnits, 5u);
    // Two constants, 0.25 and 3, plus five unit outputs make 7 wires.
    ASSERT_EQ(graph->mNumWires, 2u + 5u);

    // A constant has no source unit and rate 0, and its buffer pointer leads to the value inside
    // the wire itself, so units can read it like any other input.
    for (uint32_t i = 0; i < 2; ++i) {
        const Wire& constant = graph->mWires[i];
        EXPECT_EQ(constant.mFromUnit, nullptr);
        EXPECT_EQ(constant.mCalcRate, 0);
        EXPECT_EQ(constant.mBuffer, &constant.mScalarValue);
        EXPECT_EQ(constant.mScalarValue, gd->mConstants[i]);
    }
    for (uint32_t i = 0; i < graph->mNumUnits; ++i) {
        Unit* unit = graph->mUnits[i];
        SCOPED_TRACE("unit " + std::to_string(i));
        EXPECT_EQ(unit->mParent, graph);
        EXPECT_EQ(unit->mParentIndex, static_cast<int16_t>(i));
        Wire* out = &graph->mWires[2 + i];
        EXPECT_EQ(unit->mOutputs[0], out);
        EXPECT_EQ(out->mFromUnit, unit);
        EXPECT_EQ(unit->mOutBuf[0], out->mBuffer);
        EXPECT_EQ(unit->mInBuf[0], unit->mInputs[0]->mBuffer);
        // Audio outputs (rate 2) point into the World's shared wire buffers at the index the
        // definition assigned. Outputs of the other rates hold one value and keep it in their own
        // wire, so no later unit can overwrite it.
        if (unit->mCalcRate == 2) {
            EXPECT_EQ(out->mCalcRate, 2);
            EXPECT_EQ(out->mBuffer, world->hw->mWireBufSpace + gd->mUnitSpecs[i].mOutputSpec[0].mBufferIndex);
            EXPECT_EQ(unit->mRate, &world->mFullRate);
        } else {
            EXPECT_EQ(out->mCalcRate, unit->mCalcRate);
            EXPECT_EQ(out->mBuffer, &out->mScalarValue);
            EXPECT_EQ(unit->mRate, &world->mControlRate);
        }
    }
    EXPECT_EQ(graph->mUnits[chain]->mInputs[0], &graph->mWires[2 + a]);

    // Only control- and audio-rate units are calculated every block.
    ASSERT_EQ(graph->mNumCalcUnits, 3u);
    // Of the five units, the scalar one (3) and the demand one (4) are left out, and the remaining
    // three keep their definition order.
    EXPECT_EQ(graph->mCalcUnits[0], graph->mUnits[0]);
    EXPECT_EQ(graph->mCalcUnits[1], graph->mUnits[1]);
    EXPECT_EQ(graph->mCalcUnits[2], graph->mUnits[2]);

    RunBlock();
    // The 0.25 passes through unit 0 into the chained unit within one block, which works only
    // because the source is calculated before its reader.
    const float* chained = graph->mUnits[chain]->mOutBuf[0];
    for (int32_t s = 0; s < world->mBlockLength; ++s)
        ASSERT_EQ(chained[s], 0.25f) << s;
    EXPECT_EQ(graph->mUnits[3]->mOutBuf[0][0], 3.f);  // the scalar unit's constructor wrote it
}

// Covers the counters a new synth raises, and that deleting it brings each of them, its ID and its
// pool memory back to the earlier state.
TEST_F(GraphTest, CreationCountsAndFreeingGivesEverythingBack)
{
    GraphDef* def = ConstDef();
    ASSERT_NE(def, nullptr);
    // Taken after the definition was read, so that the comparison at the end covers just what the
    // synth itself allocates.
    const size_t freeBefore = World_TotalFree(world);

    Graph* graph = Start(def, 1000);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->mRefCount, 1);
    // One reference from the reader and one from the synth. Deleting the synth must drop only its
    // own, leaving 1.
    EXPECT_EQ(def->mRefCount, 2);
    EXPECT_EQ(world->mNumSynths, 1u);
    EXPECT_EQ(world->mNumUnits, 1u);
    EXPECT_EQ(graph->mRandGen, world->mRandGens);
    EXPECT_EQ(graph->mNumLocalBufs, 0);
    EXPECT_EQ(graph->mMaxLocalBufs, 0);
    EXPECT_EQ(graph->mLocalAudioBusUnit, nullptr);

    Node_Delete(&graph->mNode);
    EXPECT_EQ(def->mRefCount, 1);
    EXPECT_EQ(world->mNumSynths, 0u);
    EXPECT_EQ(world->mNumUnits, 0u);
    EXPECT_EQ(World_GetNode(world, 1000), nullptr);
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

// Separates the steps that Start combines, to show that units are constructed by Graph_InitUnits
// and not by the creation of the graph, and in definition order.
TEST_F(GraphTest, ConstructorsRunInsideCreationInDefinitionOrder)
{
    synthdef_test::SynthDef def("order");
    // Audio and control rates alternate (audio at 0 and 2, control at 1 and 3), so constructing
    // the units grouped by rate would give a different order and fail.
    for (int i = 0; i < 4; ++i)
        def.addUnit(al_test::kTestConstUnit, i % 2 ? kControl : kAudio, {def.constant(1.f)});
    GraphDef* gd = Read(def);
    ASSERT_NE(gd, nullptr);

    Graph* graph = New(gd, 1000);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(TestUnitEventsNow().constructed, 0);
    // A new graph waits with Graph_FirstCalc as its calculation function. Construction replaces it
    // with Graph_Calc, so the function pointer tells which state the synth is in.
    EXPECT_EQ(graph->mNode.mCalcFunc, Graph_FirstCalc);

    Group_AddTail(world->mTopGroup, &graph->mNode);
    EXPECT_TRUE(Graph_InitUnits(graph));
    EXPECT_EQ(graph->mNode.mCalcFunc, Graph_Calc);
    ASSERT_EQ(TestUnitEventsNow().constructed, 4);
    for (int16_t i = 0; i < 4; ++i)
        EXPECT_EQ(TestUnitEventsNow().constructionOrder[i], i);

    EXPECT_TRUE(Graph_InitUnits(graph));  // a second call constructs nothing
    EXPECT_EQ(TestUnitEventsNow().constructed, 4);
    EXPECT_EQ(TestUnitEventsNow().calculated, 0);
    RunBlock();
    EXPECT_EQ(TestUnitEventsNow().calculated, 4);
}

// A synth whose only unit is done as soon as it is constructed must still tell clients of its
// start before its end, and must never calculate.
TEST_F(GraphTest, SynthWhoseUnitsAreAllDoneEndsAfterItsGo)
{
    synthdef_test::SynthDef def("done");
    def.addUnit(al_test::kTestDoneUnit, kAudio);
    GraphDef* gd = Read(def);
    ASSERT_NE(gd, nullptr);

    Graph* graph = New(gd, 1000);
    ASSERT_NE(graph, nullptr);
    Group_AddTail(world->mTopGroup, &graph->mNode);
    // Sent by hand because the synth comes from New. It has to precede Graph_InitUnits here so
    // that the start is reported before the end.
    Node_StateMsg(&graph->mNode, kNode_Go);
    // False means that the units are done and the synth is about to end. The node is still valid
    // at this point, which lets the caller finish with it before the next block frees it.
    EXPECT_FALSE(Graph_InitUnits(graph));
    EXPECT_EQ(TestUnitEventsNow().constructed, 1);
    EXPECT_NE(World_GetNode(world, 1000), nullptr);  // freed at its next calculation

    RunBlock();
    EXPECT_EQ(World_GetNode(world, 1000), nullptr);
    EXPECT_EQ(TestUnitEventsNow().calculated, 0);
    EXPECT_EQ(gd->mRefCount, 1);
    EXPECT_EQ(Notifications(), (std::vector<std::string>{"/n_go 1000", "/n_end 1000"}));
}

// The synth ends only if it has units and all of them are done. A definition without units counts
// as running, although none of its units is unfinished.
TEST_F(GraphTest, SynthKeepsRunningUnlessEveryUnitIsDone)
{
    const struct {
        const char* name;
        std::vector<const char*> units;
        bool keeps;
    } cases[] = {
        {"no units", {}, true},
        {"one unit done, one not", {al_test::kTestDoneUnit, al_test::kTestConstUnit}, true},
        {"two units done", {al_test::kTestDoneUnit, al_test::kTestDoneUnit}, false},
    };
    // Synths that keep running stay in the World through the later cases, so each case needs an ID
    // of its own.
    int32_t id = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        synthdef_test::SynthDef def(c.name);
        for (const char* unit : c.units)
            def.addUnit(unit, kAudio, {def.constant(1.f)});
        GraphDef* gd = Read(def);
        ASSERT_NE(gd, nullptr);
        Graph* graph = New(gd, id);
        ASSERT_NE(graph, nullptr);
        Group_AddTail(world->mTopGroup, &graph->mNode);
        EXPECT_EQ(Graph_InitUnits(graph), c.keeps);
        RunBlock();
        EXPECT_EQ(World_GetNode(world, id) != nullptr, c.keeps);
        ++id;
    }
}

// Leaves construction to the first block: Graph_FirstCalc constructs the unit and calculates it in
// the same block, so no block of output is lost.
TEST_F(GraphTest, FirstCalculationConstructsAndCalculatesInOneBlock)
{
    GraphDef* def = ConstDef();
    ASSERT_NE(def, nullptr);
    Graph* graph = New(def, 1000);
    ASSERT_NE(graph, nullptr);
    Group_AddTail(world->mTopGroup, &graph->mNode);

    RunBlock();
    EXPECT_EQ(TestUnitEventsNow().constructed, 1);
    EXPECT_EQ(TestUnitEventsNow().calculated, 1);
    EXPECT_EQ(graph->mNode.mCalcFunc, Graph_Calc);
}

// Pausing an unconstructed synth must not skip its construction, since held unit commands wait for
// it. The first block constructs the units and runs the commands, but calculates nothing.
TEST_F(GraphTest, PausedBeforeConstructionConstructsThenStaysPaused)
{
    GraphDef* gd = CmdDef("paused");
    ASSERT_NE(gd, nullptr);
    Graph* graph = New(gd, 1000);
    ASSERT_NE(graph, nullptr);
    Group_AddTail(world->mTopGroup, &graph->mNode);
    Node_SetRun(&graph->mNode, 0);
    // A paused synth has two forms: Graph_NullFirstCalc while construction is still due and
    // Node_NullCalc afterwards. Resuming therefore doesn't construct a second time.
    ASSERT_EQ(graph->mNode.mCalcFunc, Graph_NullFirstCalc);

    MessageArgs cmd = SetCommand(1000, 0, 0.5f);
    Graph_QueueUnitCmd(graph, cmd.size(), cmd.data(), nullptr);
    RunBlock();
    EXPECT_EQ(TestUnitEventsNow().constructed, 1);
    EXPECT_EQ(TestUnitEventsNow().calculated, 0);
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 1);
    EXPECT_EQ(graph->mNode.mCalcFunc, Node_NullCalc);
    EXPECT_EQ(graph->mPendingUnitCmds, nullptr);

    Node_SetRun(&graph->mNode, 1);
    RunBlock();
    EXPECT_EQ(TestUnitEventsNow().constructed, 1);
    EXPECT_EQ(TestUnitEventsNow().calculated, 1);
    // The 0.5 comes from the command that ran during the pause, so the unit kept its state until
    // it was resumed.
    EXPECT_EQ(graph->mUnits[0]->mOutBuf[0][0], 0.5f);
}

// Copies the bytes so that the test can read the reply after this call has returned. mReplyData
// must point to a vector that outlives the commands holding the address.
void CollectReply(ReplyAddress* addr, char* msg, int size)
{
    static_cast<std::vector<osc_test::Bytes>*>(addr->mReplyData)->emplace_back(msg, msg + size);
}

// Commands sent before construction are queued with copies of their sender, then run in order once
// the units exist.
TEST_F(GraphTest, HeldUnitCommandsRunAfterConstructionInArrivalOrder)
{
    synthdef_test::SynthDef def("held");
    def.addUnit(al_test::kTestConstUnit, kAudio, {def.constant(1.f)});
    // The commands address this unit, index 1, and not the TestConst unit at 0, so a wrong unit
    // index would show up.
    def.addUnit(al_test::kTestCmdUnit, kAudio, {def.constant(0.f)});
    GraphDef* gd = Read(def);
    ASSERT_NE(gd, nullptr);
    const size_t freeBefore = World_TotalFree(world);
    Graph* graph = New(gd, 1000);
    ASSERT_NE(graph, nullptr);
    Group_AddTail(world->mTopGroup, &graph->mNode);

    std::vector<osc_test::Bytes> replies;
    {
        // The sender's address is copied: the record it came from is gone before the command runs.
        ReplyAddress sender{};
        sender.mReplyFunc = CollectReply;
        sender.mReplyData = &replies;
        MessageArgs first = SetCommand(1000, 1, 0.25f);
        MessageArgs second = SetCommand(1000, 1, 0.75f);
        MessageArgs reply = MessageArgs::Typed({1000, 1, al_test::kTestReplyCmd});
        Graph_QueueUnitCmd(graph, first.size(), first.data(), &sender);
        Graph_QueueUnitCmd(graph, second.size(), second.data(), nullptr);
        Graph_QueueUnitCmd(graph, reply.size(), reply.data(), &sender);
        Graph_QueueUnitCmd(graph, reply.size(), reply.data(), nullptr);  // answers nobody
        sender = ReplyAddress{};
    }
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 0);

    ASSERT_TRUE(Graph_InitUnits(graph));
    // Two set commands and two reply commands. The one without a sender runs as well, but only the
    // other leaves an entry in replies.
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 4);
    EXPECT_EQ(TestUnitEventsNow().lastCommandValue, 0.75f);
    EXPECT_EQ(graph->mPendingUnitCmds, nullptr);
    ASSERT_EQ(replies.size(), 1u);
    const osc_test::ReadResult answer = osc_test::read(replies[0]);
    ASSERT_NE(answer.message(), nullptr);
    EXPECT_EQ(answer.message()->address, al_test::kTestCmdReplyAddress);
    // 0.75 is the value of the second set command. Running the reply command before it would
    // answer 0.25 or the initial value.
    EXPECT_EQ(answer.message()->args.at(1).f(), 0.75f);

    // Freeing the synth must leave nothing of the four queue entries in the pool either.
    Node_Delete(&graph->mNode);
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

// Deletes a synth that was never put in a group or constructed. Its queued command has to be freed
// with it, without reaching a unit whose constructor hasn't run.
TEST_F(GraphTest, HeldUnitCommandsOfASynthFreedUnconstructedAreFreedUnrun)
{
    GraphDef* gd = CmdDef("dropped");
    ASSERT_NE(gd, nullptr);
    const size_t freeBefore = World_TotalFree(world);
    Graph* graph = New(gd, 1000);
    ASSERT_NE(graph, nullptr);
    MessageArgs cmd = SetCommand(1000, 0, 0.5f);
    Graph_QueueUnitCmd(graph, cmd.size(), cmd.data(), nullptr);

    Node_Delete(&graph->mNode);
    EXPECT_EQ(TestUnitEventsNow().constructed, 0);
    EXPECT_EQ(TestUnitEventsNow().destroyed, 0);  // destructors run only after constructors
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 0);
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

// Running out of pool memory while queueing loses the command but leaves the synth usable.
TEST_F(GraphTest, HeldUnitCommandWithoutPoolMemoryIsDroppedWithALogLine)
{
    GraphDef* gd = CmdDef("no_room");
    ASSERT_NE(gd, nullptr);
    Graph* graph = New(gd, 1000);
    ASSERT_NE(graph, nullptr);
    Group_AddTail(world->mTopGroup, &graph->mNode);
    // Exhausted after the graph was created, so that the queue entry is the first allocation to
    // fail.
    std::vector<void*> held = ExhaustPool({4096, 64, 8});

    LogCapture log;
    MessageArgs cmd = SetCommand(1000, 0, 0.5f);
    Graph_QueueUnitCmd(graph, cmd.size(), cmd.data(), nullptr);
    EXPECT_EQ(graph->mPendingUnitCmds, nullptr);
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_NE(log.all()[0].find("unit command for node 1000 dropped"), std::string::npos) << log.all()[0];
    // Given back before construction, so that a shortage there can't be the reason why no command
    // runs.
    for (void* block : held)
        World_Free(world, block);

    EXPECT_TRUE(Graph_InitUnits(graph));
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 0);
}

// Graph_AddRef keeps a deleted synth's memory and units alive, while its ID and its place in the
// tree are given up at once. Destructors, the definition's reference and "/n_end" wait for the
// last Graph_Release.
TEST_F(GraphTest, HeldReferenceKeepsTheMemoryButFreesTheID)
{
    GraphDef* gd = CmdDef("held_ref");
    ASSERT_NE(gd, nullptr);
    Graph* graph = Start(gd, 1000);
    ASSERT_NE(graph, nullptr);
    ASSERT_TRUE(Graph_HasParent(graph));
    Notifications();  // "/n_go"

    Graph_AddRef(graph);
    Node_Delete(&graph->mNode);
    EXPECT_FALSE(Graph_HasParent(graph));
    EXPECT_EQ(world->mTopGroup->mHead, nullptr);
    EXPECT_EQ(World_GetNode(world, 1000), nullptr);
    EXPECT_EQ(TestUnitEventsNow().destroyed, 0);
    // The reader's reference and that of the deleted but still held synth.
    EXPECT_EQ(gd->mRefCount, 2);
    // Notifications returns what has arrived since the start, not just what is new, so the 1 is
    // the first "/n_go". Later the successor's "/n_go" is entry 1 and the delayed "/n_end" entry
    // 2.
    EXPECT_EQ(Notifications().size(), 1u);  // no "/n_end" while the reference is held

    // The ID is free for a new node meanwhile.
    Graph* successor = Start(gd, 1000);
    ASSERT_NE(successor, nullptr);
    EXPECT_EQ(World_GetNode(world, 1000), &successor->mNode);

    Graph_Release(graph);
    EXPECT_EQ(TestUnitEventsNow().destroyed, 1);
    EXPECT_EQ(gd->mRefCount, 2);  // the reader's 1 and the successor's
    // Releasing the old synth must not remove the table entry of its ID, which belongs to the
    // successor by now.
    EXPECT_EQ(World_GetNode(world, 1000), &successor->mNode);
    const std::vector<std::string> sent = Notifications();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "/n_go 1000");
    EXPECT_EQ(sent[2], "/n_end 1000");
    EXPECT_EQ(world->mNumSynths, 1u);
}

// Controls can be reached by index or by name and offset, and their values come from their own
// storage or from a bus. Failed lookups return 8, and setters ignore what they can't find.
TEST_F(GraphTest, ControlsReadSetAndMapAsDocumented)
{
    synthdef_test::SynthDef def("controls");
    def.initialValues = {100.f, 1.f, 2.f};
    // Names give only a first index, so "amp" covers controls 1 and 2: offset 0 is control 1, with
    // value 1, and offset 1 is control 2, with value 2.
    def.params = {{"freq", 0}, {"amp", 1}};
    def.addUnit(al_test::kTestConstUnit, kControl, {def.constant(1.f)});
    GraphDef* gd = Read(def);
    ASSERT_NE(gd, nullptr);
    Graph* graph = Start(gd, 1000);
    ASSERT_NE(graph, nullptr);
    int32_t amp[8] = {};
    str4cpy(amp, "amp");
    const int32_t ampHash = NameHash(amp);
    int32_t nosuch[8] = {};
    str4cpy(nosuch, "nosuch");

    float value = -1.f;
    EXPECT_EQ(Graph_GetControl(graph, 2u, &value), 0);
    EXPECT_EQ(value, 2.f);
    EXPECT_EQ(Graph_GetControl(graph, ampHash, amp, 1u, &value), 0);
    EXPECT_EQ(value, 2.f);
    EXPECT_EQ(Graph_GetControl(graph, 3u, &value), 8);
    // Offset 2 of "amp" would be control 3, past the last one.
    EXPECT_EQ(Graph_GetControl(graph, ampHash, amp, 2u, &value), 8);
    EXPECT_EQ(Graph_GetControl(graph, NameHash(nosuch), nosuch, 0u, &value), 8);

    // A mapped control reads the bus, but its stored value is what a query reports.
    world->mControlBuses[5] = 55.f;
    Graph_MapControl(graph, ampHash, amp, 0u, 5);
    // mMapControls is where units read a control, while mControls keeps the control's own value.
    // Mapping moves the pointer and leaves the value alone, which is why the query still gives 1.
    EXPECT_EQ(*graph->mMapControls[1], 55.f);
    EXPECT_EQ(Graph_GetControl(graph, 1u, &value), 0);
    EXPECT_EQ(value, 1.f);

    Graph_MapAudioControl(graph, 0u, 3);
    // The audio buses lie one after another with mBlockLength samples each, so bus 3 starts 3 *
    // mBlockLength samples in.
    EXPECT_EQ(graph->mMapControls[0], world->mAudioBuses + 3 * world->mBlockLength);
    EXPECT_EQ(graph->mAudioBusOffsets[0], 3);
    Graph_MapAudioControl(graph, 0u, -1);  // unmapping keeps the offset
    EXPECT_EQ(graph->mMapControls[0], &graph->mControls[0]);
    EXPECT_EQ(graph->mControlRates[0], kControlRate_Own);
    EXPECT_EQ(graph->mAudioBusOffsets[0], 3);

    // Buses and controls out of range change nothing.
    Graph_MapControl(graph, 2u, static_cast<int32_t>(world->mNumControlBuses));
    Graph_MapAudioControl(graph, 2u, static_cast<int32_t>(world->mNumAudioBuses));
    Graph_MapControl(graph, 3u, 1);
    Graph_SetControl(graph, 3u, 9.f);
    Graph_SetControl(graph, NameHash(nosuch), nosuch, 0u, 9.f);
    // Control 2 still points at its own value: a bus index equal to the number of buses is already
    // out of range.
    EXPECT_EQ(graph->mMapControls[2], &graph->mControls[2]);
    EXPECT_EQ(graph->mControls[0], 100.f);
    EXPECT_EQ(graph->mControls[2], 2.f);

    Graph_SetControl(graph, ampHash, amp, 0u, 7.f);  // setting ends the mapping
    EXPECT_EQ(graph->mMapControls[1], &graph->mControls[1]);
    EXPECT_EQ(graph->mControlRates[1], kControlRate_Own);
    EXPECT_EQ(graph->mControls[1], 7.f);
}

// One row of the block size and upsampling table: what the definition and the creation message ask
// for, then what the synth must end up with.
struct BlockCase {
    const char* name;
    // 0 takes the server's block size, and -1 reads the size from the control at blockSizeControl.
    int32_t blockSize;
    int32_t blockSizeControl;
    // 0 and 1 leave the sample rate alone, and -1 reads the factor from the control at
    // factorControl.
    float factor;
    int32_t factorControl;
    std::vector<float> controls;
    // Creation arguments as pairs of control index and value. {0, 16.f} sets control 0 before the
    // block size is read from it, so the synth uses 16 and not the definition's 0.
    std::vector<osc_test::Arg> args;
    // How often the units are calculated per server block: server block size / own block size *
    // factor.
    int passes;
    // 1 when an own block size is in force, 2 when upsampling is, and 3 for both. Refused settings
    // leave it at 0.
    uint32_t flags;
    int32_t unitBlockLength;
    double sampleRate;
    // Whether the synth has Rates of its own instead of pointing to the World's. This also holds
    // when a requested size or factor is refused, but not when the index of its control is out of
    // range.
    bool ownRates;
    const char* logLine;  // null: nothing logged
};

// A refused setting must not refuse the synth: it logs one line and plays with the server's
// values.
TEST_F(GraphTest, OwnBlockSizeAndUpsamplingSetThePasses)
{
    BuildWorld(128, true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In the row with size 16 upsampled by 2, 128 / 16 * 2 gives 16 passes of 16 samples. These
    // are 256 samples at 96000 Hz, lasting as long as the server's 128 at 48000 Hz. Factor 2.5 is
    // cut to 2 without a warning, while 3 is refused.
    const BlockCase cases[] = {
        {"ordinary", 0, 0, 1.f, 0, {}, {}, 1, 0, 128, 48000, false, nullptr},
        {"factor 0 is factor 1", 0, 0, 0.f, 0, {}, {}, 1, 0, 128, 48000, false, nullptr},
        {"block size 32", 32, 0, 1.f, 0, {}, {}, 4, 1, 32, 48000, true, nullptr},
        {"the server's block size", 128, 0, 1.f, 0, {}, {}, 1, 1, 128, 48000, true, nullptr},
        {"block size 48", 48, 0, 1.f, 0, {}, {}, 1, 0, 128, 48000, true,
         "WARNING: Synth: block size (48) not a power of two\n"},
        {"block size 256", 256, 0, 1.f, 0, {}, {}, 1, 0, 128, 48000, true,
         "WARNING: Synth: block size (256) cannot be larger than Server block size (128)\n"},
        {"upsampling by 2", 0, 0, 2.f, 0, {}, {}, 2, 2, 128, 96000, true, nullptr},
        {"factor 2.5 upsamples by 2", 0, 0, 2.5f, 0, {}, {}, 2, 2, 128, 96000, true, nullptr},
        {"factor 3", 0, 0, 3.f, 0, {}, {}, 1, 0, 128, 48000, true,
         "WARNING: Synth: upsample factor (3.000000) not a power of two\n"},
        {"factor 0.5", 0, 0, 0.5f, 0, {}, {}, 1, 0, 128, 48000, true,
         "WARNING: Synth: downsampling (0.500000) not supported (yet)\n"},
        {"block size 16 upsampled by 2", 16, 0, 2.f, 0, {}, {}, 16, 3, 16, 96000, true, nullptr},
        {"block size from a control", -1, 1, 1.f, 0, {0.f, 32.f}, {}, 4, 1, 32, 48000, true, nullptr},
        {"block size from a creation argument", -1, 0, 1.f, 0, {0.f}, {0, 16.f}, 8, 1, 16, 48000, true, nullptr},
        {"block size control out of range", -1, 9, 1.f, 0, {0.f}, {}, 1, 0, 128, 48000, false,
         "ERROR: block size control index 9 out of range!\n"},
        {"factor from a control", 0, 0, -1.f, 1, {0.f, 4.f}, {}, 4, 2, 128, 192000, true, nullptr},
        {"negative factor from a control", 0, 0, -1.f, 0, {-2.f}, {}, 1, 0, 128, 48000, true,
         "WARNING: Synth: bad resample factor (-2.000000)\n"},
        {"NaN factor from a control", 0, 0, -1.f, 0, {nan}, {}, 1, 0, 128, 48000, true,
         "WARNING: Synth: bad resample factor (nan)\n"},
        {"factor control out of range", 0, 0, -1.f, 7, {0.f}, {}, 1, 0, 128, 48000, false,
         "ERROR: resample control index 7 out of range!\n"},
    };
    int32_t id = 1000;
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        synthdef_test::SynthDef def(c.name);
        def.initialValues = c.controls;
        def.blockSize = c.blockSize;
        def.blockSizeControl = c.blockSizeControl;
        def.resampleFactor = c.factor;
        def.resampleControl = c.factorControl;
        def.addUnit(al_test::kTestConstUnit, kAudio, {def.constant(1.f)});
        GraphDef* gd = Read(def, 3);
        ASSERT_NE(gd, nullptr);

        // Starts after the definition was read, so that the log check sees only what creating the
        // synth writes.
        LogCapture log;
        // The counters would otherwise carry over from the case before and spoil the calculation
        // count below.
        al_test::ResetTestUnitEvents();
        const size_t freeBefore = World_TotalFree(world);
        Graph* graph = Start(gd, id, c.args);
        ASSERT_NE(graph, nullptr);
        EXPECT_EQ(graph->mNumSubBlocks, c.passes);
        EXPECT_EQ(graph->mFlags, c.flags);
        EXPECT_EQ(graph->mFullRate != &world->mFullRate, c.ownRates);
        EXPECT_EQ(graph->mUnits[0]->mBlockLength, c.unitBlockLength);
        EXPECT_EQ(graph->mFullRate->mBlockLength, c.unitBlockLength);
        EXPECT_EQ(graph->mFullRate->mSampleRate, c.sampleRate);
        // The control rate is the rate of passes in the synth's own blocks: 48000 / 32 = 1500 Hz
        // for block size 32.
        EXPECT_EQ(graph->mControlRate->mSampleRate, c.sampleRate / c.unitBlockLength);
        EXPECT_EQ(graph->mControlRate->mBlockLength, 1);
        if (c.logLine)
            EXPECT_TRUE(Logged(log, c.logLine)) << Joined(log.all());
        else
            EXPECT_TRUE(log.all().empty()) << Joined(log.all());

        RunBlock();
        RunBlock();
        // Two blocks with one unit, so four passes give 8 calculations.
        EXPECT_EQ(TestUnitEventsNow().calculated, 2 * c.passes);
        Node_Delete(&graph->mNode);
        EXPECT_EQ(World_TotalFree(world), freeBefore);
        ++id;
    }
}

// A trace lasts for one server block, shows each pass of a synth with its own block size, and then
// ends by itself.
TEST_F(GraphTest, TraceLogsOneBlockPassByPass)
{
    synthdef_test::SynthDef def("tracer");
    def.blockSize = 32;
    def.addUnit(al_test::kTestConstUnit, kAudio, {def.constant(0.25f)});
    GraphDef* own = Read(def, 3);
    GraphDef* plain = ConstDef("plain");
    ASSERT_NE(own, nullptr);
    ASSERT_NE(plain, nullptr);

    Graph* unconstructed = New(plain, 999);
    ASSERT_NE(unconstructed, nullptr);
    Graph_Trace(unconstructed);  // only a running synth traces
    // The request is ignored and not remembered. Replacing Graph_FirstCalc here would lose the
    // pending construction.
    EXPECT_EQ(unconstructed->mNode.mCalcFunc, Graph_FirstCalc);
    Node_Delete(&unconstructed->mNode);

    Graph* ownSynth = Start(own, 1000);
    Graph* plainSynth = Start(plain, 1001);
    ASSERT_NE(ownSynth, nullptr);
    ASSERT_NE(plainSynth, nullptr);
    LogCapture log;
    // Only arms the trace. The lines are written when the synth is calculated in the next block,
    // in node order.
    Graph_Trace(ownSynth);
    Graph_Trace(plainSynth);
    RunBlock();
    // One log message per line: a reader of the log sees each port list whole.
    EXPECT_EQ(log.all(), (std::vector<std::string>{
                             "\n", "TRACE 1000  tracer    #units: 1, block size: 32, sr: 48000\n",
                             "tick 1 of 2:\n", "  unit 0 TestConst\n", "    in  0.25\n", "    out 0.25\n",
                             "tick 2 of 2:\n", "  unit 0 TestConst\n", "    in  0.25\n", "    out 0.25\n",
                             "\n", "TRACE 1001  plain    #units: 1\n",
                             "  unit 0 TestConst\n", "    in  0.25\n", "    out 0.25\n",
                         }));
    // Back to the ordinary calculation function, so the following block logs nothing.
    EXPECT_EQ(ownSynth->mNode.mCalcFunc, Graph_Calc);
    EXPECT_EQ(plainSynth->mNode.mCalcFunc, Graph_Calc);

    log.clear();
    RunBlock();
    EXPECT_TRUE(log.all().empty());
}

// Asks for an ID in use (1000, error 16) and for a negative one (-2, error 17). Neither attempt
// may touch the counters, the definition's references, the pool or the caller's graph pointer.
TEST_F(GraphTest, FailedCreationLeavesNothingBehind)
{
    GraphDef* def = ConstDef();
    ASSERT_NE(def, nullptr);
    Graph* first = Start(def, 1000);
    ASSERT_NE(first, nullptr);
    const size_t freeBefore = World_TotalFree(world);

    LogCapture log;
    Graph* graph = nullptr;
    EXPECT_EQ(Graph_New(world, def, 1000, nullptr, &graph, true), 16);
    EXPECT_EQ(Graph_New(world, def, -2, nullptr, &graph, true), 17);
    EXPECT_EQ(graph, nullptr);
    EXPECT_TRUE(Logged(log, "[Graph_New] ERROR: Node_New failed with error code 16"));
    EXPECT_TRUE(Logged(log, "[Graph_New] ERROR: Node_New failed with error code 17"));
    EXPECT_EQ(world->mNumSynths, 1u);
    EXPECT_EQ(world->mNumUnits, 1u);
    EXPECT_EQ(def->mRefCount, 2);
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

// The refusal depends on the definition: only units with audio outputs need the shared wire
// buffers, so a synth with control-rate units alone can be made earlier.
TEST_F(GraphTest, AudioOutputsWithoutWireBufferSpaceAreRefused)
{
    // Before the World starts there is no wire-buffer space to point audio outputs at.
    BuildWorld(64, false);
    GraphDef* audio = ConstDef("audio");
    synthdef_test::SynthDef controlOnly("control");
    controlOnly.addUnit(al_test::kTestConstUnit, kControl, {controlOnly.constant(1.f)});
    GraphDef* control = Read(controlOnly);
    ASSERT_NE(audio, nullptr);
    ASSERT_NE(control, nullptr);
    const size_t freeBefore = World_TotalFree(world);

    LogCapture log;
    Graph* graph = nullptr;
    EXPECT_EQ(Graph_New(world, audio, 1000, nullptr, &graph, true), 1);
    // The failure comes after the node had its ID, so the ID must be released again. The control
    // synth below then uses the same 1000.
    EXPECT_EQ(World_GetNode(world, 1000), nullptr);
    EXPECT_EQ(world->mNumSynths, 0u);
    EXPECT_EQ(world->mNumUnits, 0u);
    EXPECT_EQ(audio->mRefCount, 1);
    EXPECT_EQ(World_TotalFree(world), freeBefore);

    EXPECT_EQ(Graph_New(world, control, 1000, nullptr, &graph, true), 0);
    Node_Delete(&graph->mNode);
}

// Makes the second allocation of a creation fail after the first succeeded, to check that the
// first is undone.
TEST_F(GraphTest, NoPoolMemoryForOwnRatesRefusesTheSynth)
{
    synthdef_test::SynthDef def("own");
    def.blockSize = 32;
    def.addUnit(al_test::kTestConstUnit, kAudio, {def.constant(1.f)});
    GraphDef* gd = Read(def, 3);
    ASSERT_NE(gd, nullptr);

    // Fill the pool with blocks of the synth's size, then with blocks of its Rates' size, and
    // give one synth-sized block back: the synth fits, its Rates don't.
    std::vector<void*> held = ExhaustPool({gd->mAllocSize, 2 * sizeof(Rate)});
    // The front block is one of the synth's size, since that size was asked for first.
    ASSERT_GT(held.size(), 1u);
    void* synthSized = held.front();
    World_Free(world, synthSized);
    // Forgotten here because it was already freed; the loop at the end must not free it again.
    held.erase(held.begin());

    LogCapture log;
    Graph* graph = nullptr;
    EXPECT_EQ(Graph_New(world, gd, 1000, nullptr, &graph, true), 19);
    EXPECT_EQ(World_GetNode(world, 1000), nullptr);
    EXPECT_EQ(world->mNumSynths, 0u);
    EXPECT_EQ(gd->mRefCount, 1);
    // The synth's block went back to the pool.
    void* again = World_Alloc(world, gd->mAllocSize);
    EXPECT_NE(again, nullptr);
    held.push_back(again);
    for (void* block : held)
        World_Free(world, block);
}

// Fixture for definitions that belong to the World's table. Tests find them by name and hold no
// reference themselves, so a replaced or removed definition lives on only through its synths.
class GraphLifetimeTest : public al_test::SynthTestWorld {
protected:
    // Defines the definitions of the bytes in the World's table, as "/d_recv" does.
    void Define(const std::vector<synthdef_test::SynthDef>& defs, int32_t version = 2)
    {
        const synthdef_test::Bytes bytes = synthdef_test::writeFile(defs, version);
        std::string error;
        GraphDef* list = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
        // A failing ASSERT leaves only Define and not the calling test, which goes on with the
        // table as it was.
        ASSERT_NE(list, nullptr) << error;
        GraphDef_Define(world, list);
    }

    GraphDef* Defined(const char* name)
    {
        // Zeroed first, so that the words after the name are the same for equal names.
        int32_t key[64] = {};
        str4cpy(key, name);
        return World_GetGraphDef(world, key);
    }

    // Returns GraphDef_Remove's result, which is 0 on success.
    int32_t Remove(const char* name)
    {
        int32_t key[64] = {};
        str4cpy(key, name);
        return GraphDef_Remove(world, key);
    }

    // A control-rate unit writing value: its output is the synth's own, not a shared wire buffer.
    static synthdef_test::SynthDef Writer(const char* name, float value)
    {
        synthdef_test::SynthDef def(name);
        def.addUnit(al_test::kTestConstUnit, kControl, {def.constant(value)});
        return def;
    }

    // Reads the first output value of unit 0, so the graph must have a unit with an output. The
    // value stays readable after the block because Writer's unit doesn't use a shared buffer.
    static float Output(Graph* graph) { return graph->mUnits[0]->mOutBuf[0][0]; }
};

// Three synths play the old "sine" at 0.25 while a fourth gets the new one at 0.5. Both
// definitions must live side by side under one name, and the clients hear of a removal only when
// the replaced definition had no synths.
TEST_F(GraphLifetimeTest, ReplacedDefinitionLivesUntilItsLastSynthEnds)
{
    Define({Writer("sine", 0.25f)});
    std::vector<Graph*> old;
    for (int32_t id = 1000; id < 1003; ++id)
        old.push_back(Start(Defined("sine"), id));
    Define({Writer("sine", 0.5f)});
    Graph* current = Start(Defined("sine"), 1003);
    ASSERT_NE(current, nullptr);

    RunBlock();
    for (Graph* graph : old)
        EXPECT_EQ(Output(graph), 0.25f);
    EXPECT_EQ(Output(current), 0.5f);

    // The old definition goes with its last synth, without a word to the clients.
    for (Graph* graph : old) {
        // Freed one at a time with a block in between, so the remaining synths run on while the
        // old definition loses its users.
        Node_Delete(&graph->mNode);
        RunBlock();
    }
    std::vector<std::string> sent = Notifications();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "/d_removed sine"), 0);

    // An unused definition that is replaced is announced.
    Node_Delete(&current->mNode);
    // Deleting the current synth left the 0.5 definition without users, so replacing it now sends
    // the one "/d_removed".
    Define({Writer("sine", 0.75f)});
    sent = Notifications();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "/d_removed sine"), 1);
}

// A variant is a definition with its own name and control values that plays the units of its base.
// Removing, replacing or freeing the base must not take these from a synth playing the variant.
TEST_F(GraphLifetimeTest, VariantSynthKeepsWhatItPlaysUntilItEnds)
{
    const struct {
        const char* name;
        std::vector<const char*> removals;  // names given to GraphDef_Remove, in order
        bool replace;
        bool freeAll;
    } cases[] = {
        {"definition removed", {"base"}, false, false},
        {"variant name, then definition removed", {"loud", "base"}, false, false},
        {"definition replaced", {}, true, false},
        {"every definition freed", {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        synthdef_test::SynthDef def = Writer("base", 0.25f);
        def.initialValues = {1.f};
        def.params = {{"level", 0}};
        def.variants = {{"loud", {5.f}}};
        def.blockSize = 32;  // variants play at the server's block size
        Define({def}, 3);
        GraphDef* variant = Defined("loud");
        ASSERT_NE(variant, nullptr);

        Graph* graph = Start(variant, 1000);
        ASSERT_NE(graph, nullptr);
        EXPECT_EQ(graph->mNode.mDef, variant);
        // The variant's 5 replaces the base's initial value of 1.
        EXPECT_EQ(graph->mControls[0], 5.f);
        EXPECT_EQ(graph->mNumSubBlocks, 1);
        EXPECT_EQ(graph->mFlags, 0u);

        // The second case removes the variant's name first and the base after it, and both calls
        // must succeed although the synth is still playing.
        for (const char* name : c.removals)
            EXPECT_EQ(Remove(name), 0);
        if (c.replace)
            Define({Writer("base", 0.5f)});
        if (c.freeAll)
            World_FreeAllGraphDefs(world);

        // The synth reads its definition's units, constants and names while it plays.
        LogCapture log;
        Graph_Trace(graph);
        RunBlock();
        // Still the old 0.25. In the case with a replacement, 0.5 would mean that the synth had
        // moved to the new definition.
        EXPECT_EQ(Output(graph), 0.25f);
        EXPECT_NE(Joined(log.all()).find("TRACE 1000  loud"), std::string::npos);
        Node_Delete(&graph->mNode);
        RunBlock();
        // Empties the table, so that the next case defines "base" and "loud" afresh and can reuse
        // ID 1000.
        World_FreeAllGraphDefs(world);
    }
}

}  // namespace
