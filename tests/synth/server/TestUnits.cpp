/*
 * Supplies small unit types, commands and a buffer generator whose results a test can predict, and
 * counts what happens to them in one shared record, gEvents. RegisterTestUnits enters them in the
 * server's registries through the interface table. A constructor then notes its unit, installs the
 * calc function and writes a first sample; the calc function counts each call, and CountingDtor
 * counts the end. Tests clear the record, run the server and read the counts back through
 * TestUnitEventsNow.
 */
#include "TestUnits.h"

#include "synth/common/MsgIter.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"

#include <algorithm>

namespace al_test {
namespace {

// Null until RegisterTestUnits has run, so it also marks whether registration is done.
InterfaceTable* ft = nullptr;
TestUnitEvents gEvents;

// Units are placed inside a synth, so a synth is the node that begins with its Node record.
Node* ParentNode(Unit* unit) { return reinterpret_cast<Node*>(unit->mParent); }

// Reads sample 0 alone, so an audio-rate input counts with the first value of its block.
float FirstInput(Unit* unit, uint32_t index, float otherwise)
{
    return index < unit->mNumInputs ? unit->mInBuf[index][0] : otherwise;
}

void FillOutputs(Unit* unit, float value, int n)
{
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
        std::fill_n(unit->mOutBuf[i], n, value);
}

void NoteConstructed(Unit* unit)
{
    // Units past the first 64 are still counted but get no entry: the 65th makes constructed 65
    // and leaves constructionOrder as it was.
    if (gEvents.constructed < TestUnitEvents::kMaxOrder)
        gEvents.constructionOrder[gEvents.constructed] = unit->mParentIndex;
    ++gEvents.constructed;
}

void CountingDtor(Unit*) { ++gEvents.destroyed; }

// The constructor of the units whose outputs are silent: the calc function, and a first sample of 0.
void StartSilent(Unit* unit, UnitCalcFunc calc)
{
    NoteConstructed(unit);
    unit->mCalcFunc = calc;
    ft->fClearUnitOutputs(unit, 1);
}

// TestConst

void TestConst_next(Unit* unit, int n)
{
    ++gEvents.calculated;
    FillOutputs(unit, FirstInput(unit, 0, static_cast<float>(unit->mSpecialIndex)), n);
}

void TestConst_Ctor(Unit* unit)
{
    NoteConstructed(unit);
    unit->mCalcFunc = TestConst_next;
    // Writes the sample here instead of calling TestConst_next, which would add to the calculated
    // count.
    FillOutputs(unit, FirstInput(unit, 0, static_cast<float>(unit->mSpecialIndex)), 1);
}

// TestDone

void TestDone_next(Unit* unit, int n)
{
    ++gEvents.calculated;
    ft->fClearUnitOutputs(unit, n);
}

void TestDone_Ctor(Unit* unit)
{
    StartSilent(unit, TestDone_next);
    // The flag is up before any calculation, so a check right after construction already finds the
    // unit done.
    unit->mDone = 1;
}

// TestTrigger

void TestTrigger_next(Unit* unit, int n)
{
    ++gEvents.calculated;
    if (ft->fSendTrigger)
        ft->fSendTrigger(ParentNode(unit), static_cast<int>(FirstInput(unit, 0, 0.f)), FirstInput(unit, 1, 0.f));
    ft->fClearUnitOutputs(unit, n);
}

void TestTrigger_Ctor(Unit* unit) { StartSilent(unit, TestTrigger_next); }

// TestReply

void TestReply_next(Unit* unit, int n)
{
    ++gEvents.calculated;
    constexpr int kMaxValues = 32;
    float values[kMaxValues];
    int count = 0;
    // Input 0 is the reply ID, so values start at input 1: inputs 7 and 1 give ID 7, count 1 and
    // the value 1. Values past the 32nd are dropped to stay inside the array.
    for (uint32_t i = 1; i < unit->mNumInputs && count < kMaxValues; ++i)
        values[count++] = unit->mInBuf[i][0];
    if (ft->fSendNodeReply)
        ft->fSendNodeReply(ParentNode(unit), static_cast<int>(FirstInput(unit, 0, 0.f)), kTestReplyAddress, count,
                           values);
    ft->fClearUnitOutputs(unit, n);
}

void TestReply_Ctor(Unit* unit) { StartSilent(unit, TestReply_next); }

// TestDoneAction

void TestDoneAction_next(Unit* unit, int n)
{
    ++gEvents.calculated;
    // mDone doubles as the guard that limits the action to the first calculation. It is set before
    // the call, so the action already sees a finished unit.
    if (!unit->mDone) {
        unit->mDone = 1;
        if (ft->fDoneAction)
            ft->fDoneAction(static_cast<int>(FirstInput(unit, 0, 0.f)), unit);
    }
    ft->fClearUnitOutputs(unit, n);
}

void TestDoneAction_Ctor(Unit* unit) { StartSilent(unit, TestDoneAction_next); }

// TestCmd

struct TestCmdUnit : Unit {
    // Lies behind the Unit fields, so the type has to be registered with sizeof(TestCmdUnit), not
    // sizeof(Unit).
    float mHeld;
};

void TestCmd_next(Unit* unit, int n)
{
    ++gEvents.calculated;
    FillOutputs(unit, static_cast<TestCmdUnit*>(unit)->mHeld, n);
}

void TestCmd_Ctor(Unit* unit)
{
    NoteConstructed(unit);
    auto* self = static_cast<TestCmdUnit*>(unit);
    self->mHeld = FirstInput(unit, 0, 0.f);
    unit->mCalcFunc = TestCmd_next;
    FillOutputs(unit, self->mHeld, 1);
}

void TestCmd_set(Unit* unit, al_msg_iter* args)
{
    ++gEvents.commandsRun;
    auto* self = static_cast<TestCmdUnit*>(unit);
    // Only the held value changes here; the outputs follow at the next calculation.
    self->mHeld = args->getf();
    gEvents.lastCommandValue = self->mHeld;
}

void TestCmd_reply(Unit* unit, al_msg_iter*, void* replyAddress)
{
    ++gEvents.commandsRun;
    auto* reply = static_cast<ReplyAddress*>(replyAddress);
    // Keeps the pointer, not a copy, so it may be compared later but followed only while the
    // caller's address lives.
    gEvents.lastReplyAddress = reply;
    al_packet<64> packet;
    packet.adds(kTestCmdReplyAddress);
    // The count includes the comma: ',', 'i' and 'f' make 3.
    packet.maketags(3);
    packet.addtag(',');
    packet.addtag('i');
    packet.addi(unit->mParentIndex);
    packet.addtag('f');
    packet.addf(static_cast<TestCmdUnit*>(unit)->mHeld);
    SendReply(reply, packet.data(), packet.size());
}

// Plug-in command and buffer generator

void TestPlugInCmd(World*, void*, al_msg_iter* args, void* replyAddress)
{
    ++gEvents.commandsRun;
    gEvents.lastCommandValue = args->getf();
    gEvents.lastReplyAddress = static_cast<ReplyAddress*>(replyAddress);
}

void TestFill(World*, SndBuf* buf, al_msg_iter* args)
{
    const float value = args->getf();
    // A buffer without memory is left alone.
    if (buf->data)
        std::fill_n(buf->data, buf->samples, value);
}

}  // namespace

TestUnitEvents& TestUnitEventsNow() { return gEvents; }

// Assigns into the same object, so a reference taken earlier from TestUnitEventsNow stays valid
// and shows the cleared counts.
void ResetTestUnitEvents() { gEvents = TestUnitEvents{}; }

void RegisterTestUnits()
{
    if (ft)
        return;
    // The table needs its functions before the calls below; a null fDefineUnit shows that it has
    // not been filled yet.
    if (!gInterfaceTable.fDefineUnit)
        InterfaceTable_Fill();
    initialize_library(nullptr);
    ft = &gInterfaceTable;

    ft->fDefineUnit(kTestConstUnit, sizeof(Unit), TestConst_Ctor, CountingDtor, 0);
    ft->fDefineUnit(kTestDoneUnit, sizeof(Unit), TestDone_Ctor, CountingDtor, 0);
    ft->fDefineUnit(kTestTriggerUnit, sizeof(Unit), TestTrigger_Ctor, CountingDtor, 0);
    ft->fDefineUnit(kTestReplyUnit, sizeof(Unit), TestReply_Ctor, CountingDtor, 0);
    ft->fDefineUnit(kTestDoneActionUnit, sizeof(Unit), TestDoneAction_Ctor, CountingDtor, 0);
    ft->fDefineUnit(kTestCmdUnit, sizeof(TestCmdUnit), TestCmd_Ctor, CountingDtor, 0);
    ft->fDefineUnit(kTestPortsUnit, sizeof(Unit), TestConst_Ctor, CountingDtor, 0);
    ft->fDefineUnitPorts(kTestPortsUnit, 2, 1);
    // Commands are attached to a type by name, so the type has to be registered first.
    ft->fDefineUnitCmd(kTestCmdUnit, kTestSetCmd, TestCmd_set);
    ft->fDefineUnitCmdEx(kTestCmdUnit, kTestReplyCmd, TestCmd_reply);
    ft->fDefinePlugInCmd(kTestPlugInCmd, TestPlugInCmd, nullptr);
    ft->fDefineBufGen(kTestBufGen, TestFill);
}

}  // namespace al_test
