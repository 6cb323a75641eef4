// The plug-in command demonstration: the stages "pluginCmdDemo" runs and logs, and the unit
// commands of UnitCmdDemo, with their completion messages and failures.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

// Log lines without the pointer that the entry line prints.
std::vector<std::string> Steps(RigWorld& world)
{
    // Taking the log empties it, so a test that needs several lines from one run must keep this
    // result instead of calling again.
    std::vector<std::string> out;
    for (std::string line : world.TakeLog()) {
        // rfind with position 0 matches only at the start of the line. The pointer differs from
        // run to run, so the whole line is replaced by a fixed one that can be compared exactly.
        if (line.rfind("->cmdDemoFunc ", 0) == 0)
            line = "->cmdDemoFunc\n";
        out.push_back(line);
    }
    return out;
}

// Looks for an exact match anywhere in the list, so other messages sent in the same run do not
// matter.
bool Heard(const std::vector<std::string>& messages, const std::string& message)
{
    for (const std::string& m : messages)
        if (m == message)
            return true;
    return false;
}

TEST(PluginCmdDemo, RunsEveryStageThenCleansUpAndAnswersDone)
{
    RigWorld world(64);
    // Drops whatever building the world logged, since the comparison below covers the complete
    // log.
    world.TakeLog();
    EXPECT_EQ(world.Perform("/cmd", {"pluginCmdDemo", 1, 2.5f, "hello"}), 0);
    // x, y and name echo the three arguments, while a and b do not come from the message. The exit
    // line comes last, so every stage and the cleanup have logged before it.
    EXPECT_EQ(Steps(world), (std::vector<std::string>{
                                "->cmdDemoFunc\n",
                                "cmdStage2 a 1.2  b 3.4  x 1  y 2.5  name hello\n",
                                "cmdStage3 a 1.2  b 3.4  x 1  y 2.5  name hello\n",
                                "cmdStage4 a 1.2  b 3.4  x 1  y 2.5  name hello\n",
                                "cmdCleanup a 1.2  b 3.4  x 1  y 2.5  name hello\n",
                                "<-cmdDemoFunc\n",
                            }));
    EXPECT_EQ(world.TakeMessages(), (std::vector<std::string>{"/done \"pluginCmdDemo\""}));
}

TEST(PluginCmdDemo, TheNameFailStopsAfterStageTwoWithoutDone)
{
    RigWorld world(64);
    world.TakeLog();
    world.Perform("/cmd", {"pluginCmdDemo", 1, 2, "fail"});
    // Stages 3 and 4 are absent, yet the cleanup line still appears, and with the name intact: a
    // failed stage 2 skips the later stages but not the cleanup.
    EXPECT_EQ(Steps(world), (std::vector<std::string>{
                                "->cmdDemoFunc\n",
                                "cmdStage2 a 1.2  b 3.4  x 1  y 2  failed!\n",
                                "cmdCleanup a 1.2  b 3.4  x 1  y 2  name fail\n",
                                "<-cmdDemoFunc\n",
                            }));
    EXPECT_TRUE(world.TakeMessages().empty());
}

TEST(PluginCmdDemo, MissingArgumentsReadAsZeroAndAnEmptyNameAndTheCompletionMessageRuns)
{
    RigWorld world(64);
    world.TakeLog();
    world.Perform("/cmd", {"pluginCmdDemo"});
    const std::vector<std::string> bare = Steps(world);
    // Six lines are the entry, three stages, the cleanup and the exit. ASSERT stops the test here,
    // because bare[1] is read next.
    ASSERT_EQ(bare.size(), 6u);
    EXPECT_EQ(bare[1], "cmdStage2 a 1.2  b 3.4  x 0  y 0  name \n");
    // Discards the first run's "/done"; otherwise it could satisfy the check that ends this test.
    world.TakeMessages();

    // A string in place of a number reads as 0; the blob after the name is performed after stage 3.
    world.Perform("/cmd", {"pluginCmdDemo", "x", 3, "named", osc_test::Blob{osc_test::message("/c_set", {7, 0.25f})}});
    EXPECT_EQ(Steps(world)[1], "cmdStage2 a 1.2  b 3.4  x 0  y 3  name named\n");
    EXPECT_EQ(world.ControlBus(7), 0.25f);
    EXPECT_TRUE(Heard(world.TakeMessages(), "/done \"pluginCmdDemo\""));
}

class UnitCmdDemoTest : public testing::Test {
protected:
    void SetUp() override
    {
        capture = &StartUnit(world, {"UnitCmdDemo", sd::kAudio, {}});
        // One block at the initial value goes into the capture before any command, which gives the
        // leading 64 zeros that the setValue test expects.
        world.RunBlock();
        world.TakeMessages();
        world.TakeLog();
    }

    int32_t UnitCmd(const std::vector<osc_test::Arg>& args)
    {
        // Every unit command starts with the node ID, 1000, and the unit's index in that synth, 0.
        // The tests pass only the command name and its arguments.
        std::vector<osc_test::Arg> all = {1000, 0};
        all.insert(all.end(), args.begin(), args.end());
        return world.Perform("/u_cmd", all);
    }

    // googletest builds a new fixture for each test, so no buffer, log line or bus value carries
    // over from one test to another.
    RigWorld world{64};
    Capture* capture = nullptr;
};

TEST_F(UnitCmdDemoTest, SetValueChangesTheOutputFromTheNextBlock)
{
    EXPECT_EQ(UnitCmd({"setValue", 0.75f}), 0);
    EXPECT_EQ(world.TakeLog(), (std::vector<std::string>{"UnitCmdTest: set value to 0.750000\n"}));
    world.RunBlock();
    std::vector<float> expected(64, 0.f);
    // resize keeps the 64 zeros and fills only the added samples 64 to 127 with 0.75.
    expected.resize(128, 0.75f);
    ExpectBitEqual(capture->outputs[0], expected, "0 until the command, 0.75 after it, over whole blocks");
}

TEST_F(UnitCmdDemoTest, TestCommandFillsAndSwapsABufferAndFreesTheOldOne)
{
    EXPECT_EQ(UnitCmd({"testCommand", 16, 0.5f, osc_test::Blob{osc_test::message("/c_set", {3, 1.5f})}}), 0);
    EXPECT_EQ(world.TakeLog(), (std::vector<std::string>{"UnitCmdDemo_stage2 (NRT): allocate 16 floats\n",
                                                         "UnitCmdDemo_stage3 (RT): swap data\n",
                                                         "UnitCmdDemo_stage4 (NRT): free data\n"}));
    EXPECT_TRUE(Heard(world.TakeMessages(), "/done \"testCommand\""));
    EXPECT_EQ(world.ControlBus(3), 1.5f) << "the completion message ran";
    // A second buffer replaces the first; freeing the synth frees the one it holds, once.
    UnitCmd({"testCommand", 8.9f, 2});
    // Drops the second command's stage lines, so the final comparison sees only what freeing the
    // synth logs.
    world.TakeLog();
    world.Perform("/n_free", {1000});
    world.RunBlock();
    EXPECT_EQ(world.TakeLog(), (std::vector<std::string>{"UnitCmdDemo: free data on NRT thread.\n"}));
}

TEST_F(UnitCmdDemoTest, TestCommandRefusesBadSizesAndValues)
{
    // Each case breaks one argument and keeps the other valid: 5 with a bad size, 16 with a bad
    // value. NaN needs its own case because it compares false with everything, so a plain "less
    // than 0" test would let it through.
    const struct {
        const char* name;
        std::vector<osc_test::Arg> args;
        std::string log;
    } cases[] = {
        {"size 0", {"testCommand", 0, 5.f}, "UnitCmdDemo: bad size 0 for 'testCommand'\n"},
        {"negative size", {"testCommand", -3, 5.f}, "UnitCmdDemo: bad size -3 for 'testCommand'\n"},
        {"a string counts as 0", {"testCommand", "big", 5.f}, "UnitCmdDemo: bad size 0 for 'testCommand'\n"},
        {"beyond the cap", {"testCommand", 1 << 24, 5.f}, "UnitCmdDemo: bad size 16777216 for 'testCommand'\n"},
        {"negative value", {"testCommand", 16, -1.f}, "UnitCmdDemo: 'testCommand' failed with -1.000000\n"},
        {"NaN value", {"testCommand", 16, std::numeric_limits<float>::quiet_NaN()}, "UnitCmdDemo: 'testCommand' failed with nan\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused command still returns 0; the refusal shows only in the log line and the absent
        // "/done". All cases run on the same synth, so a refusal must also leave the unit able to
        // take the next command.
        EXPECT_EQ(UnitCmd(c.args), 0);
        EXPECT_EQ(world.TakeLog(), std::vector<std::string>{c.log});
        EXPECT_FALSE(Heard(world.TakeMessages(), "/done \"testCommand\""));
    }
    // Nothing was swapped in: freeing the synth has no buffer to free.
    world.Perform("/n_free", {1000});
    world.RunBlock();
    // A unit holding a buffer logs a "free data" line at this point, as the test above shows, so
    // an empty log means none was held.
    EXPECT_TRUE(world.TakeLog().empty());
}

}  // namespace
}  // namespace unit_rig
