/*
 * Checks the server commands that belong to no larger family: version, error mode, message
 * dumping, plug-in and unit commands, and the tempo clock query. Tests send a message through the
 * CommandFixture and look at the returned error code, the replies as text, and the log. The
 * failing "/d_free" serves as a probe for whether failures are answered at present. The clock
 * tests install ReadTestClock, which returns what gClock holds, so they set gClock before sending.
 */
#include "synth/server/ServerCommandsMisc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "synth/server/BuildCommit.h"
#include "synth/server/ServerHooks.h"
#include "synth/server/World.h"
#include "tests/support/TempDir.h"
#include "tests/synth/server/CommandFixture.h"
#include "tests/synth/server/TestUnits.h"

namespace {

using al_test::CommandFixture;
using osc_test::Arg;
using Texts = std::vector<std::string>;

// "/d_free" with a number fails with error 5: a command whose failure is easy to provoke.
const osc_test::Bytes kFailing = osc_test::message("/d_free", {1});
const char* const kFailReply = R"(/fail "/d_free" "SynthDef not found")";

using ServerCommandsMiscTest = CommandFixture;

// The commit git reports for the sources, or "" when it can't be asked.
std::string CommitOfTheSources()
{
    // Error output is discarded, so outside a checkout the command prints nothing here and fails
    // by its exit status. The path is quoted for the shell, as it may contain spaces.
    const std::string command = std::string("git -C '") + AL_SOURCE_DIR + "' rev-parse --short=7 HEAD 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose comes first in the condition so that it runs even when nothing was read: it waits for
    // the child and closes the pipe. A nonzero exit makes the output worthless, whatever was read.
    if (::pclose(pipe) != 0 || !read)
        return "";
    std::string hash(line);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    return hash;
}

TEST_F(ServerCommandsMiscTest, VersionNamesTheSynthesisEngineAndTheCommitItWasBuiltFrom)
{
    EXPECT_EQ(Perform("/version", {"ignored"}), 0);
    const std::string commit = kAlBuildCommit;
    // The reply must carry the commit compiled into the program, even when that is "unknown";
    // whether it is the right one is checked below.
    EXPECT_EQ(TakeText(), Texts{R"(/version.reply "alsynth" 3 14 ".1" "Version-3.14.1" ")" + commit + "\""});

    // Built from a checkout (as every test build here is), the build took the checkout's commit.
    const std::string sources = CommitOfTheSources();
    // Skipping here comes after the reply has been checked, so a machine without git still covers
    // that part.
    if (sources.empty())
        GTEST_SKIP() << "git can't tell the commit of " << AL_SOURCE_DIR;
    EXPECT_EQ(commit, sources);
}

// Sources that are no git checkout of their own (an unpacked archive, also one lying inside some
// other checkout) name no commit rather than a wrong one.
TEST(BuildCommit, SourcesOutsideACheckoutNameNoCommit)
{
    al_test::TempDir dir;
    const std::string output = (dir.path() / "BuildCommit.cpp").string();
    // The first directory normally lies in no checkout. The second lies inside one without being
    // its top, where git would walk up and report the commit of the surrounding sources.
    for (const std::string& sources : {dir.path().string(), std::string(AL_SOURCE_DIR) + "/src"}) {
        // Runs the build's own script in a separate CMake process. Both rounds write to the same
        // output file.
        const std::string command = std::string("'") + AL_CMAKE_COMMAND + "' -DSOURCE_DIR='" + sources + "' -DOUTPUT='" +
                                    output + "' -P '" + AL_SOURCE_DIR + "/cmake/BuildCommit.cmake'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream file(output);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("const char* const kAlBuildCommit = \"unknown\";"), std::string::npos) << sources << "\n" << text;
    }
}

TEST_F(ServerCommandsMiscTest, ErrorSwitchesFailureReplies)
{
    struct Step {
        const char* name;
        std::vector<Arg> mode;
        bool answered;  // whether the failing command that follows gets "/fail"
    };
    // The mode carries over from step to step, so the order matters. "no mode" and "string" follow
    // a step that switched replies on, which shows that they act as 0, and 1.9 is cut to 1. 7 and
    // -2 follow "on again" and must leave the replies on.
    const Step steps[] = {
        {"off", {0}, false},         {"on", {1}, true},           {"no mode", {}, false},
        {"float on", {1.9f}, true},  {"string", {"0"}, false},    {"on again", {1}, true},
        {"unknown mode", {7}, true}, {"-2 only lowers", {-2}, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(Perform("/error", step.mode), 0);
        // The command fails with 5 whatever the mode is; the mode decides just whether a reply
        // goes out.
        EXPECT_EQ(Perform(kFailing), 5);
        EXPECT_EQ(TakeText(), step.answered ? Texts{kFailReply} : Texts{});
    }
}

TEST_F(ServerCommandsMiscTest, MinusOneSilencesFailuresToTheEndOfItsBundle)
{
    // Both failures in the bundle stay unanswered. The same command sent on its own afterwards is
    // answered again, so the mode from before the bundle is back.
    const osc_test::Bytes bundle = osc_test::bundle(1, {osc_test::message("/error", {-1}), kFailing, kFailing});
    Perform(bundle);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(Perform(kFailing), 5);
    EXPECT_EQ(TakeText(), Texts{kFailReply});
}

TEST_F(ServerCommandsMiscTest, DumpOscLogsLaterMessagesUntilSwitchedOff)
{
    EXPECT_EQ(Perform("/dumpOSC", {1}), 0);
    Perform("/sync", {5});
    EXPECT_EQ(Perform("/dumpOSC", {0}), 0);
    Perform("/sync", {6});
    // The message that switches dumping off is still logged, since dumping is on when it arrives.
    // The one that switches it on isn't, and neither is the later "/sync".
    EXPECT_EQ(log.all(), (Texts{"dumpOSC: [ \"/sync\", 5 ]\n", "dumpOSC: [ \"/dumpOSC\", 0 ]\n"}));
    EXPECT_EQ(world->mDumpOsc, 0);

    struct Case {
        std::vector<Arg> args;
        int32_t mode;
    };
    // Numbers are cut toward zero (2.5 gives 2, 1.9 gives 1). A string, a missing argument and a
    // 'T' count as 0.
    const Case cases[] = {{{3}, 3}, {{2.5f}, 2}, {{"1"}, 0}, {{}, 0}, {{1.9}, 1}, {{int64_t{2}}, 2}, {{true}, 0}};
    for (const Case& c : cases) {
        Perform("/dumpOSC", c.args);
        EXPECT_EQ(world->mDumpOsc, c.mode);
    }
    // Without type tags there is nothing to tell the type by, and the four bytes are read as an
    // integer.
    Perform(osc_test::untypedMessage("/dumpOSC", {2}));
    EXPECT_EQ(world->mDumpOsc, 2);
    world->mDumpOsc = 0;
}

TEST_F(ServerCommandsMiscTest, ClearSchedIsAcceptedAndAnswersNothing)
{
    EXPECT_EQ(Perform("/clearSched", {1, 2}), 0);
    EXPECT_TRUE(Take().empty());
}

TEST_F(ServerCommandsMiscTest, CmdAndUCmdHandTheirArgumentsOn)
{
    EXPECT_EQ(Perform("/cmd", {al_test::kTestPlugInCmd, 0.25f}), 0);
    // The test plug-in records its calls, which shows that the command ran once and was given the
    // argument after its name.
    EXPECT_EQ(al_test::TestUnitEventsNow().commandsRun, 1);
    EXPECT_EQ(al_test::TestUnitEventsNow().lastCommandValue, 0.25f);

    EXPECT_EQ(Perform("/cmd", {"noSuchCommand"}), 1);
    EXPECT_EQ(TakeText(), Texts{R"(/fail "/cmd" "noSuchCommand not found")"});

    // The node is looked up before the unit and the command name matter, so the reply names the
    // node.
    EXPECT_EQ(Perform("/u_cmd", {4321, 0, "set", 1.f}), 2);
    EXPECT_EQ(TakeText(), Texts{R"(/fail "/u_cmd" "Node 4321 not found")"});
}

// --- The tempo clock ------------------------------------------------------------------------------

struct ClockAnswer {
    ClockReadStatus status = ClockReadStatus::Read;
    AuralithClockReading reading{};
};
// Global because the clock reader is a plain function pointer and has no way to carry a context.
ClockAnswer gClock;

ClockReadStatus ReadTestClock(AuralithClockReading* out)
{
    *out = gClock.reading;
    // The reading is filled in whatever the status is, so a caller that ignores the status would
    // see numbers here.
    return gClock.status;
}

class ClockGetTest : public CommandFixture {
protected:
    void TearDown() override
    {
        // The hook outlives the World. Left in place, it would hand this test's clock to whichever
        // test runs next.
        ServerHooks_SetClockReader(nullptr);
        CommandFixture::TearDown();
    }
};

TEST_F(ClockGetTest, WithoutAClockBothFailuresAreSent)
{
    // No reader is installed yet. A specific reason is followed by a general "failed", two replies
    // for one command, and the order is part of the check.
    EXPECT_EQ(Perform("/auralithclock_get"), 1);
    EXPECT_EQ(TakeText(), (Texts{R"(/fail "/auralithclock_get" "active AuralithClock not published yet")",
                                 R"(/fail "/auralithclock_get" "failed")"}));

    gClock.status = ClockReadStatus::NoState;
    ServerHooks_SetClockReader(ReadTestClock);
    EXPECT_EQ(Perform("/auralithclock_get"), 1);
    EXPECT_EQ(TakeText(), (Texts{R"(/fail "/auralithclock_get" "AuralithClockState not initialised")",
                                 R"(/fail "/auralithclock_get" "failed")"}));
}

TEST_F(ClockGetTest, ThePublishedStateIsReportedFieldByField)
{
    gClock.status = ClockReadStatus::Read;
    // The last field doesn't fit a signed 32-bit integer. It goes out as 'i' with the same bits,
    // so a client reads a negative number, and the cast below turns it back into 0x80000005.
    gClock.reading = {132.5, 3900000000.25, 3900000010.5, 7, 0x80000005u};
    ServerHooks_SetClockReader(ReadTestClock);
    EXPECT_EQ(Perform("/auralithclock_get"), 0);
    const std::vector<osc_test::Message> replies = Take();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].address, "/auralithclock_get.reply");
    ASSERT_EQ(replies[0].typeTags(), "diddii");
    EXPECT_EQ(replies[0].args[0].as<double>(), 132.5);
    EXPECT_EQ(replies[0].args[1].i(), 1) << "any nonzero playing state is reported as 1";
    EXPECT_EQ(replies[0].args[2].as<double>(), 3900000000.25);
    EXPECT_EQ(replies[0].args[3].as<double>(), 3900000010.5);
    EXPECT_EQ(static_cast<uint32_t>(replies[0].args[4].i()), 0x80000005u);
    EXPECT_EQ(replies[0].args[5].i(), 0);
}

}  // namespace
