/*
 * Calls entries of the global interface table and the plug-in command dispatcher directly, with
 * null or a bare unit where a running server would pass its own objects. The fixture registers the
 * test units and resets their shared event record before each test, so counts such as commandsRun
 * start at zero. Command tests build an OSC message, strip its address and hand the remaining
 * bytes to the dispatcher, then read from that record what the command received.
 */
#include "synth/server/InterfaceTable.h"

#include "synth/common/ErrorCodes.h"
#include "synth/server/FifoMsg.h"
#include "synth/server/PlugInCmd.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/Unit.h"
#include "tests/support/OscBuilder.h"
#include "tests/synth/server/TestUnits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using al_test::TestUnitEventsNow;

class InterfaceTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        al_test::RegisterTestUnits();
        al_test::ResetTestUnitEvents();
    }
};

// The argument bytes of a message: what follows its padded address.
std::vector<char> ArgsOf(const osc_test::Bytes& message)
{
    // Adding 4 before rounding down leaves room for at least one zero: "/cmd" has 4 characters, (4
    // + 4) & ~3 = 8, so its arguments start at byte 8.
    const size_t address = (std::strlen(message.data()) + 4) & ~size_t{3};
    return std::vector<char>(message.begin() + static_cast<std::ptrdiff_t>(address), message.end());
}

// Takes the bytes by value because the dispatcher is given a pointer to modifiable data; each call
// works on its own copy and the case tables stay intact.
int32_t DoCmd(std::vector<char> args, ReplyAddress* reply = nullptr)
{
    return PlugIn_DoCmd(nullptr, static_cast<int32_t>(args.size()), args.data(), reply);
}

// The message callbacks are plain function pointers and can't capture, so they count in globals.
// These outlive a test, which must zero them before use.
int gPerformed = 0;
int gFreed = 0;
void CountPerform(FifoMsg*) { ++gPerformed; }
void CountFree(FifoMsg*) { ++gFreed; }

TEST_F(InterfaceTableTest, MessagesForAnAudioDriverAreRefusedUntouched)
{
    gPerformed = gFreed = 0;
    int data = 7;
    FifoMsg msg{CountPerform, CountFree, &data, nullptr};
    EXPECT_FALSE(gInterfaceTable.fSendMsgFromRT(nullptr, msg));
    EXPECT_FALSE(gInterfaceTable.fSendMsgToRT(nullptr, msg));
    EXPECT_EQ(gPerformed, 0);
    EXPECT_EQ(gFreed, 0);
    EXPECT_EQ(msg.mData, &data);
}

TEST_F(InterfaceTableTest, ClearingOutputsZeroesTheFirstSamplesOfEveryOutput)
{
    // 0 must write nothing and 64 must clear the whole buffer; between them, the samples from n on
    // must keep their fill, 1 in one output and 2 in the other.
    for (int n : {0, 1, 5, 64}) {
        SCOPED_TRACE(n);
        std::vector<float> a(64, 1.f), b(64, 2.f);
        float* outs[] = {a.data(), b.data()};
        Unit unit{};
        unit.mNumOutputs = 2;
        unit.mOutBuf = outs;
        gInterfaceTable.fClearUnitOutputs(&unit, n);
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(a[i], i < n ? 0.f : 1.f);
            EXPECT_EQ(b[i], i < n ? 0.f : 2.f);
        }
    }
}

TEST_F(InterfaceTableTest, InitializingTheLibraryAgainKeepsEveryRegistration)
{
    void (*ctor)(Unit*) = [](Unit*) {};
    ASSERT_TRUE(UnitDef_Create("KeptAcrossInit", sizeof(Unit), ctor, nullptr, 0));
    initialize_library(nullptr);
    EXPECT_NE(GetUnitDef("KeptAcrossInit"), nullptr);
    EXPECT_NE(GetUnitDef(al_test::kTestConstUnit), nullptr);
    EXPECT_NE(GetPlugInCmd(al_test::kTestPlugInCmd), nullptr);
}

TEST_F(InterfaceTableTest, PlugInCommandsWithoutALeadingNameFail)
{
    struct Case {
        const char* what;
        std::vector<char> args;
    };
    // The second case does carry a registered name, but behind a number: the name counts only as
    // the first argument.
    const Case cases[] = {
        {"typed, no arguments", ArgsOf(osc_test::message("/cmd"))},
        {"typed, number first", ArgsOf(osc_test::message("/cmd", {1, al_test::kTestPlugInCmd}))},
        {"typed, blob first", ArgsOf(osc_test::message("/cmd", {osc_test::Blob{{1, 2}}}))},
        {"untyped, empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DoCmd(c.args), kAL_Err_Failed);
    }
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 0);
}

TEST_F(InterfaceTableTest, AnUnregisteredPlugInCommandIsReportedByName)
{
    try {
        DoCmd(ArgsOf(osc_test::message("/cmd", {"noSuchPlugIn", 1.f})));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "noSuchPlugIn not found");
    }
}

TEST_F(InterfaceTableTest, APlugInCommandGetsTheArgumentsAfterItsNameAndTheReplyAddress)
{
    ReplyAddress reply{};
    EXPECT_EQ(DoCmd(ArgsOf(osc_test::message("/cmd", {al_test::kTestPlugInCmd, 2.5f})), &reply), kAL_Err_None);
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 1);
    EXPECT_EQ(TestUnitEventsNow().lastCommandValue, 2.5f);
    EXPECT_EQ(TestUnitEventsNow().lastReplyAddress, &reply);

    // Older clients send no type tags: the name, zero-padded, then raw words.
    std::string name = al_test::kTestPlugInCmd;
    std::vector<char> untyped(name.begin(), name.end());
    // The padded length follows the same rule as an address, so a name whose length is a multiple
    // of four gets four zeros.
    untyped.resize((name.size() + 4) & ~size_t{3}, '\0');
    // The big-endian bytes of the float -1, as OSC stores numbers.
    const char minusOne[4] = {'\xbf', '\x80', 0, 0};
    untyped.insert(untyped.end(), minusOne, minusOne + 4);
    EXPECT_EQ(DoCmd(untyped, &reply), kAL_Err_None);
    EXPECT_EQ(TestUnitEventsNow().commandsRun, 2);
    EXPECT_EQ(TestUnitEventsNow().lastCommandValue, -1.f);
}

}  // namespace
