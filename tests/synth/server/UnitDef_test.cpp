/*
 * Checks the registries of unit types, unit commands, buffer generators and plug-in commands:
 * which names they accept, what a duplicate does, how sizes are stored and what a command handler
 * receives. Each test registers entries, directly or through the interface table, and looks them
 * up again by name. Constructors and generators here are empty and serve only as pointers to
 * compare. Command handlers do run, and leave their traces in gCalls, which a test clears before
 * each run.
 */
#include "synth/server/UnitDef.h"

#include "synth/common/MsgIter.h"
#include "synth/server/BufGen.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/PlugInCmd.h"
#include "synth/server/Unit.h"
#include "tests/synth/server/TestUnits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Registrations are process-wide, so every test registers under names of its own.
class UnitRegistryTest : public ::testing::Test {
protected:
    // Starts the library and fills the interface table, which one test calls directly. No World is
    // needed, and calls after the first return at once.
    void SetUp() override { al_test::RegisterTestUnits(); }
};

void CtorA(Unit*) {}
void CtorB(Unit*) {}

// What the last handler left behind. A field its handler does not set keeps the value from the
// clearing, so a null replyAddress after a run means that none was handed over.
struct CmdCalls {
    std::string which;
    float argument = 0.f;
    void* replyAddress = nullptr;
};
CmdCalls gCalls;

void PlainFirst(Unit*, al_msg_iter* args)
{
    gCalls.which = "plain first";
    gCalls.argument = args->getf();
}
// Leaves only its name, which is enough to show that the wrong handler ran.
void PlainSecond(Unit*, al_msg_iter*) { gCalls.which = "plain second"; }
void Extended(Unit*, al_msg_iter* args, void* replyAddress)
{
    gCalls.which = "extended";
    gCalls.argument = args->getf();
    gCalls.replyAddress = replyAddress;
}

void GenA(World*, SndBuf*, al_msg_iter*) {}
void GenB(World*, SndBuf*, al_msg_iter*) {}
void PlugA(World*, void*, al_msg_iter*, void*) {}

TEST_F(UnitRegistryTest, UnitTypeNamesUpTo31CharactersAreAccepted)
{
    const std::string name31(31, 'n');
    // Begins with another letter, so even cut to 31 characters it would not match name31, which is
    // already registered.
    const std::string name32 = "m" + name31;
    EXPECT_TRUE(UnitDef_Create(name31.c_str(), sizeof(Unit), CtorA, nullptr, 0));
    EXPECT_NE(GetUnitDef(name31.c_str()), nullptr);
    EXPECT_FALSE(UnitDef_Create(name32.c_str(), sizeof(Unit), CtorA, nullptr, 0));
    EXPECT_EQ(GetUnitDef(name32.c_str()), nullptr);
}

TEST_F(UnitRegistryTest, AllocationSizeIsRaisedToAMultipleOf8)
{
    struct Case {
        const char* name;
        size_t requested;
        size_t stored;
    };
    // 100 and 97 both go up to 104, the next multiple of 8, and 1 goes up to 8, while 104 already
    // fits and stays.
    for (const Case& c : {Case{"SizeA", 100, 104}, Case{"SizeB", 104, 104}, Case{"SizeC", 1, 8},
                          Case{"SizeD", 97, 104}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(UnitDef_Create(c.name, c.requested, CtorA, nullptr, 3));
        const UnitDef* def = GetUnitDef(c.name);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->mAllocSize, c.stored);
        EXPECT_EQ(def->mFlags, 3u);
        // A type has no command table until a command is added to it.
        EXPECT_EQ(def->mCmds, nullptr);
    }
}

TEST_F(UnitRegistryTest, ASecondTypeOfTheSameNameIsRefusedAndTheFirstStays)
{
    ASSERT_TRUE(UnitDef_Create("DupType", 200, CtorA, nullptr, 0));
    // Size, constructor, destructor and flags all differ from the first call, so a partial
    // overwrite would show in the fields checked below.
    EXPECT_FALSE(UnitDef_Create("DupType", 100, CtorB, CtorB, 1));
    const UnitDef* def = GetUnitDef("DupType");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->mCtor, CtorA);
    EXPECT_EQ(def->mAllocSize, 200u);
    EXPECT_EQ(def->mDtor, nullptr);
}

TEST_F(UnitRegistryTest, TheInterfaceTableRegistersWhereTheReaderLooks)
{
    InterfaceTable* ft = &gInterfaceTable;
    ASSERT_TRUE(ft->fDefineUnit("ViaTable", 96, CtorA, CtorB, 0));
    ASSERT_TRUE(ft->fDefineUnitCmd("ViaTable", "go", PlainFirst));
    ASSERT_TRUE(ft->fDefineBufGen("viaTableGen", GenA));
    ASSERT_TRUE(ft->fDefinePlugInCmd("viaTableCmd", PlugA, nullptr));

    // Eight words are 32 bytes, room for the longest accepted name of 31 characters and its
    // terminator. This lookup takes the name as words, where the other tests pass a plain string.
    int32_t key[8] = {};
    str4cpy(key, "ViaTable");
    const UnitDef* def = GetUnitDef(key);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->mDtor, CtorB);
    EXPECT_NE(UnitDef_GetCmd(def, "go"), nullptr);
    EXPECT_NE(GetBufGen("viaTableGen"), nullptr);
    EXPECT_NE(GetPlugInCmd("viaTableCmd"), nullptr);
}

TEST_F(UnitRegistryTest, CommandsOfAnUnregisteredTypeAreRefused)
{
    EXPECT_FALSE(UnitDef_AddCmd("NoSuchType", "cmd", PlainFirst));
    EXPECT_FALSE(UnitDef_AddCmdEx("NoSuchType", "cmd", Extended));
    // The refused calls must not create the type as a side effect.
    EXPECT_EQ(GetUnitDef("NoSuchType"), nullptr);
}

TEST_F(UnitRegistryTest, CommandNamesOf32CharactersAreRefusedWithoutATable)
{
    ASSERT_TRUE(UnitDef_Create("LongCmdType", sizeof(Unit), CtorA, nullptr, 0));
    EXPECT_FALSE(UnitDef_AddCmd("LongCmdType", std::string(32, 'c').c_str(), PlainFirst));
    // The refusal comes without a trace: no empty table is left on the type.
    EXPECT_EQ(GetUnitDef("LongCmdType")->mCmds, nullptr);
    EXPECT_TRUE(UnitDef_AddCmd("LongCmdType", std::string(31, 'c').c_str(), PlainFirst));
}

TEST_F(UnitRegistryTest, ASecondCommandOfTheSameNameIsAcceptedButNotStored)
{
    ASSERT_TRUE(UnitDef_Create("DupCmdType", sizeof(Unit), CtorA, nullptr, 0));
    ASSERT_TRUE(UnitDef_AddCmd("DupCmdType", "run", PlainFirst));
    // Unlike a second unit type, a second command reports success, so the return value does not
    // tell whether the handler was stored. The count of 1 and the run below do.
    EXPECT_TRUE(UnitDef_AddCmd("DupCmdType", "run", PlainSecond));
    EXPECT_TRUE(UnitDef_AddCmdEx("DupCmdType", "run", Extended));

    const UnitDef* def = GetUnitDef("DupCmdType");
    EXPECT_EQ(def->mCmds->mNumItems, 1);
    const UnitCmd* cmd = UnitDef_GetCmd(def, "run");
    ASSERT_NE(cmd, nullptr);
    gCalls = {};
    al_msg_iter none;
    // The null unit is fine because the handlers in this file ignore theirs.
    UnitCmd_Run(cmd, nullptr, &none, nullptr);
    EXPECT_EQ(gCalls.which, "plain first");
}

TEST_F(UnitRegistryTest, PlainAndExtendedCommandsGetTheirArgumentsAndOnlyExtendedTheReplyAddress)
{
    ASSERT_TRUE(UnitDef_Create("BothCmdType", sizeof(Unit), CtorA, nullptr, 0));
    ASSERT_TRUE(UnitDef_AddCmd("BothCmdType", "plain", PlainFirst));
    ASSERT_TRUE(UnitDef_AddCmdEx("BothCmdType", "ext", Extended));
    const UnitDef* def = GetUnitDef("BothCmdType");
    EXPECT_EQ(UnitDef_GetCmd(def, "other"), nullptr);

    // Untyped arguments: one big-endian float 2.5.
    char bytes[4] = {0x40, 0x20, 0x00, 0x00};
    // Stands in for a reply address; its address is only compared, never followed as a
    // ReplyAddress.
    int marker = 0;

    gCalls = {};
    al_msg_iter plainArgs(4, bytes);
    UnitCmd_Run(UnitDef_GetCmd(def, "plain"), nullptr, &plainArgs, &marker);
    EXPECT_EQ(gCalls.which, "plain first");
    EXPECT_EQ(gCalls.argument, 2.5f);
    // The marker was passed to UnitCmd_Run, but a plain handler has no parameter for it, so the
    // field keeps its cleared null.
    EXPECT_EQ(gCalls.replyAddress, nullptr);

    gCalls = {};
    // Reading moves an iterator forward, so the second run gets a new one over the same four
    // bytes.
    al_msg_iter extArgs(4, bytes);
    UnitCmd_Run(UnitDef_GetCmd(def, "ext"), nullptr, &extArgs, &marker);
    EXPECT_EQ(gCalls.which, "extended");
    EXPECT_EQ(gCalls.argument, 2.5f);
    EXPECT_EQ(gCalls.replyAddress, &marker);
}

TEST_F(UnitRegistryTest, BufferGeneratorsAndPlugInCommandsRefuseTakenAndOverlongNames)
{
    const std::string name32(32, 'g');
    ASSERT_TRUE(BufGen_Create("genOnce", GenA));
    EXPECT_FALSE(BufGen_Create("genOnce", GenB));
    EXPECT_EQ(GetBufGen("genOnce")->mFunc, GenA);
    EXPECT_FALSE(BufGen_Create(name32.c_str(), GenA));
    EXPECT_EQ(GetBufGen(name32.c_str()), nullptr);

    ASSERT_TRUE(PlugIn_DefineCmd("plugOnce", PlugA, &gCalls));
    // The handler is the same as in the first call and only the user data differs, so mUserData
    // tells which registration was kept.
    EXPECT_FALSE(PlugIn_DefineCmd("plugOnce", PlugA, nullptr));
    EXPECT_EQ(GetPlugInCmd("plugOnce")->mUserData, &gCalls);
    EXPECT_FALSE(PlugIn_DefineCmd(name32.c_str(), PlugA, nullptr));
}

}  // namespace
