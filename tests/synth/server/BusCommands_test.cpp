/*
 * Sends control bus commands as OSC messages through the command fixture and checks the result
 * code, the bus values, the block stamps and the replies. Write commands are judged by the buses
 * they leave behind, read commands by the messages they send back. Each table row is one message,
 * and a result of 8 is the code for an index out of range. The write table needs the buses
 * refilled before each row, while the read table fills them once. A second fixture keeps the
 * default bus count to make a reply that is too large.
 */
#include "synth/server/BusCommands.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"
#include "tests/synth/server/CommandFixture.h"

namespace {

using osc_test::Arg;
using osc_test::Bytes;
using osc_test::Message;

// No case writes a negative number, so a bus still holding this was not written.
constexpr float kUntouched = -9.f;
// The block number a written bus must be stamped with; it differs from the -1 that FillBuses
// leaves in the stamps.
constexpr int32_t kBlock = 77;

// Eight control buses, so that both ends of the range are at hand.
class BusCommands : public al_test::CommandFixture {
protected:
    // Valid indices are 0 to 7, so the tables use 7 as the last good index and 8 as the first bad
    // one.
    static constexpr uint32_t kBuses = 8;

    void Configure(WorldSettings& settings) override
    {
        // The base settings go in first, so that the bus count set below is the one that stands.
        CommandFixture::Configure(settings);
        settings.mNumControlBuses = kBuses;
    }

    void SetUp() override
    {
        // The base has to run first: the next line already writes into the World.
        CommandFixture::SetUp();
        world->mBlockCounter = kBlock;
    }

    // Takes a plain function pointer, so only lambdas without captures can be passed. The stamps
    // go back to -1 as well, which makes a later write visible even where the value would not show
    // it.
    void FillBuses(float (*value)(uint32_t))
    {
        for (uint32_t i = 0; i < kBuses; ++i) {
            world->mControlBuses[i] = value(i);
            world->mControlBusStamps[i] = -1;
        }
    }
};

struct WriteCase {
    std::string what;
    Bytes message;
    int32_t result;
    std::map<uint32_t, float> written;  // every other bus keeps its value and stamp
};

// Pairs and runs are applied in order until one is bad, and what came before it stays. A "/c_setn"
// run is taken whole or not at all: start 6 with count 3 would reach bus 8, so nothing is written.
// "/c_fill" clips instead: start -2 with count 4 covers -2 to 1 and writes buses 0 and 1, with
// result 0.
TEST_F(BusCommands, WritesStampEachWrittenBusAndStopAtTheFirstBadIndex)
{
    using osc_test::message;
    const std::vector<WriteCase> cases = {
        {"set pairs", message("/c_set", {0, 0.5f, 7, 0.25f}), 0, {{0, 0.5f}, {7, 0.25f}}},
        {"set stops at an index past the end, earlier pairs stay", message("/c_set", {0, 0.5f, 8, 0.25f, 1, 1.f}), 8,
         {{0, 0.5f}}},
        {"set negative index", message("/c_set", {-1, 1.f}), 8, {}},
        {"set int value", message("/c_set", {3, 3}), 0, {{3, 3.f}}},
        {"set double value", message("/c_set", {2, 1.5}), 0, {{2, 1.5f}}},
        {"set string value reads 0", message("/c_set", {1, "x"}), 0, {{1, 0.f}}},
        {"set float index truncated", message("/c_set", {1.9f, 0.5f}), 0, {{1, 0.5f}}},
        {"set lone index without value", message("/c_set", {0, 0.5f, 1}), 0, {{0, 0.5f}}},
        {"set untyped words", osc_test::untypedMessage("/c_set", {2, 0.75f}), 0, {{2, 0.75f}}},
        {"setn run", message("/c_setn", {2, 3, 1.f, 2.f, 3.f}), 0, {{2, 1.f}, {3, 2.f}, {4, 3.f}}},
        {"setn two runs", message("/c_setn", {0, 2, 1.f, 2.f, 5, 1, 9.f}), 0, {{0, 1.f}, {1, 2.f}, {5, 9.f}}},
        {"setn values run out", message("/c_setn", {0, 3, 1.f, 2.f}), 0, {{0, 1.f}, {1, 2.f}}},
        {"setn count 0", message("/c_setn", {2, 0}), 8, {}},
        {"setn index without count", message("/c_setn", {2}), 8, {}},
        {"setn run past the end", message("/c_setn", {6, 3, 1.f, 2.f, 3.f}), 8, {}},
        {"setn run that would wrap", message("/c_setn", {INT_MAX, 2, 1.f}), 8, {}},
        {"setn second run bad, first stays", message("/c_setn", {0, 1, 4.f, -1, 1, 5.f}), 8, {{0, 4.f}}},
        {"fill clipped at the start", message("/c_fill", {-2, 4, 1.f}), 0, {{0, 1.f}, {1, 1.f}}},
        {"fill clipped at the end", message("/c_fill", {6, 10, 2.f}), 0, {{6, 2.f}, {7, 2.f}}},
        {"fill beyond the buses", message("/c_fill", {100, 4, 1.f}), 0, {}},
        {"fill before the buses", message("/c_fill", {-5, 3, 1.f}), 0, {}},
        {"fill with extreme numbers", message("/c_fill", {INT_MAX, INT_MAX, 1.f, INT_MIN, INT_MIN, 1.f}), 0, {}},
        {"fill ignores a short triple", message("/c_fill", {0, 2, 3.f, 4, 2}), 0, {{0, 3.f}, {1, 3.f}}},
        {"fill with a negative count", message("/c_fill", {6, -3, 1.f, 7, INT_MIN, 1.f}), 0, {}},
    };
    for (const WriteCase& c : cases) {
        FillBuses([](uint32_t) { return kUntouched; });
        EXPECT_EQ(Perform(c.message), c.result) << c.what;
        for (uint32_t i = 0; i < kBuses; ++i) {
            const auto written = c.written.find(i);
            const bool isWritten = written != c.written.end();
            // Exact comparison works because every value in the table is exactly representable as
            // a float.
            EXPECT_EQ(world->mControlBuses[i], isWritten ? written->second : kUntouched) << c.what << ", bus " << i;
            EXPECT_EQ(world->mControlBusStamps[i], isWritten ? kBlock : -1) << c.what << ", bus " << i;
        }
        Take();
    }
}

struct ReadCase {
    std::string what;
    Bytes message;
    int32_t result;
    std::vector<Message> replies;
};

// A read is answered whole or fails whole: for indices 0 and 8 the good first value is not sent
// either. No arguments at all is a valid request with an empty answer, but an index without its
// count is an error.
TEST_F(BusCommands, ReadsAnswerWithEveryRequestedValueOrNothing)
{
    using osc_test::message;
    const Message rangeFail{"/fail", {"/c_get", "index out of range"}};
    const Message runFail{"/fail", {"/c_getn", "index out of range"}};
    const std::vector<ReadCase> cases = {
        {"get two", message("/c_get", {0, 1}), 0, {{"/c_set", {0, 0.f, 1, 0.5f}}}},
        {"get nothing", message("/c_get"), 0, {{"/c_set", {}}}},
        {"get last bus", message("/c_get", {7}), 0, {{"/c_set", {7, 3.5f}}}},
        {"get untyped", osc_test::untypedMessage("/c_get", {3}), 0, {{"/c_set", {3, 1.5f}}}},
        {"get past the end", message("/c_get", {8}), 8, {rangeFail}},
        {"get good then bad sends nothing", message("/c_get", {0, 8}), 8, {rangeFail}},
        {"get negative", message("/c_get", {-1}), 8, {rangeFail}},
        {"getn run", message("/c_getn", {2, 3}), 0, {{"/c_setn", {2, 3, 1.f, 1.5f, 2.f}}}},
        {"getn two runs", message("/c_getn", {0, 1, 6, 2}), 0, {{"/c_setn", {0, 1, 0.f, 6, 2, 3.f, 3.5f}}}},
        {"getn nothing", message("/c_getn"), 0, {{"/c_setn", {}}}},
        {"getn index without count", message("/c_getn", {2}), 8, {runFail}},
        {"getn count 0", message("/c_getn", {2, 0}), 8, {runFail}},
        {"getn past the end", message("/c_getn", {7, 2}), 8, {runFail}},
        {"getn good then bad sends nothing", message("/c_getn", {0, 1, 7, 2}), 8, {runFail}},
    };
    // Bus i holds i / 2, so each value tells which bus it came from: bus 7 reads 3.5.
    FillBuses([](uint32_t i) { return 0.5f * static_cast<float>(i); });
    for (const ReadCase& c : cases) {
        EXPECT_EQ(Perform(c.message), c.result) << c.what;
        EXPECT_EQ(Take(), c.replies) << c.what;
    }
}

// The default fixture's 4096 buses: four full runs need more than a reply packet holds.
using BusReplies = al_test::CommandFixture;

// A float takes four bytes of data and one of type tag, so one run of 4096 is about 20 KB and four
// are about 80 KB.
TEST_F(BusReplies, AReplyTooLargeForItsPacketFailsAndSendsNoPart)
{
    EXPECT_EQ(Perform("/c_getn", {0, 4096}), 0);
    // This Take also empties the replies, so the next one sees only the failure.
    ASSERT_EQ(Take().size(), 1u);

    EXPECT_NE(Perform("/c_getn", {0, 4096, 0, 4096, 0, 4096, 0, 4096}), 0);
    EXPECT_EQ(Take(), (std::vector<Message>{{"/fail", {"/c_getn", "buffer overflow"}}}));
}

} // namespace
