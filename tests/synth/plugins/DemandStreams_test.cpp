// The demand-rate streams, each pulled once per block by the rig: the sequence every stream
// answers, where it ends (NaN), what a restart does, how the random streams stay in their ranges
// and choices, and that streams whose items all end at once give up instead of looping.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "synth/server/SndBuf.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

// Doubles as the expected end of a stream and as an input value. NaN never equals itself under ==,
// so sequences containing it go through ExpectBitEqual, and single values are tested with
// std::isnan.
constexpr float kEnd = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Values = std::vector<float>;

// The values a stream answers to `pulls` pulls, one per block, at block lengths 1 and 64.
std::vector<Values> Answers(const std::string& unit, const std::vector<Signal>& inputs, int pulls)
{
    // Each block length gets a fresh world, so neither run sees state left by the other. Pulls
    // happen once per block, so the two answers should match; a difference would mean a stream
    // depends on the block length.
    std::vector<Values> out;
    for (const int blockLength : {1, 64}) {
        RigWorld world(blockLength);
        out.push_back(RunUnit(world, {unit, sd::kDemand, inputs}, pulls).outputs[0]);
    }
    return out;
}

Signal S(float value) { return Signal::Scalar(value); }
// Builds a demand input that answers the given values in order and then NaN; an empty list ends at
// the first pull.
Signal D(Values values) { return Signal::DemandValues(std::move(values)); }

// The length of `expected` is also the number of pulls. A second kEnd at the tail therefore checks
// that an ended stream stays ended, and a row without kEnd checks only the values it lists.
struct SequenceCase {
    const char* name;
    const char* unit;
    std::vector<Signal> inputs;
    Values expected;
};

TEST(DemandStreams, EachAnswersItsDocumentedSequenceAndEndsWithNaN)
{
    // Some rows worked out. Dser of 3 over 1 and (7, 8) gives 1, 7, 8, 1: three items but four
    // values, where Dseq would count passes. The ended step stream 2, 3 gives 1, 1+2, 3+3, then
    // keeps adding 3. Dconst to 1 by 0.3 replaces its fourth value with the remainder, written as
    // the same float sum so that the bits match. With 0.5 and 0.4999 the sum 0.9999 lies within
    // 0.001 of 1, so the second answer becomes 1 - 0.5. Dreset answers 3 on the pull whose reset
    // is 1 and restarts only afterwards.
    const SequenceCase cases[] = {
        {"Dseries of 3", "Dseries", {S(3), S(1), S(2)}, {1, 3, 5, kEnd, kEnd}},
        {"Dseries of infinite length", "Dseries", {S(kInf), S(1), S(2)}, {1, 3, 5, 7, 9, 11}},
        {"Dseries of length NaN ends at once", "Dseries", {S(kEnd), S(1), S(2)}, {kEnd, kEnd}},
        {"Dseries length 2.5 rounds to 3", "Dseries", {S(2.5f), S(0), S(1)}, {0, 1, 2, kEnd}},
        {"Dseries keeps the last step of an ended step stream", "Dseries", {S(5), S(1), D({2, 3})}, {1, 3, 6, 9, 12, kEnd}},
        {"Dgeom", "Dgeom", {S(4), S(1), S(2)}, {1, 2, 4, 8, kEnd}},
        {"Dseq restarts its stream item at each pass", "Dseq", {S(2), S(1), D({7, 8})}, {1, 7, 8, 1, 7, 8, kEnd, kEnd}},
        {"Dser counts items, not the stream's values", "Dser", {S(3), S(1), D({7, 8})}, {1, 7, 8, 1, kEnd}},
        {"Dseq of constants", "Dseq", {S(2), S(4), S(5), S(6)}, {4, 5, 6, 4, 5, 6, kEnd}},
        {"Dseq without items", "Dseq", {S(3)}, {kEnd, kEnd}},
        {"Dstutter repeats each value", "Dstutter", {S(3), D({1, 2})}, {1, 1, 1, 2, 2, 2, kEnd, kEnd}},
        {"Dstutter of 0 repeats gives each value once", "Dstutter", {S(0), D({1, 2})}, {1, 2, kEnd}},
        {"Ddup", "Ddup", {D({2, 1}), D({5, 6, 7})}, {5, 5, 6, kEnd}},
        {"Dconst splits a total", "Dconst", {S(1), S(0.3f), S(0.001f)},
         {0.3f, 0.3f, 0.3f, 1.f - (0.3f + 0.3f + 0.3f), kEnd, kEnd}},
        {"Dconst within the tolerance", "Dconst", {S(1), D({0.5f, 0.4999f, 3}), S(0.001f)}, {0.5f, 0.5f, kEnd}},
        {"Dconst whose values end", "Dconst", {S(10), D({1, 2}), S(0)}, {1, 2, kEnd}},
        {"Dswitch1 wraps its index: 5 over three items", "Dswitch1", {S(5), S(10), S(20), S(30)}, {30, 30}},
        {"Dswitch1 wraps a negative index", "Dswitch1", {S(-1), S(10), S(20), S(30)}, {30, 30}},
        {"Dswitch1 pulls only the selected item", "Dswitch1", {D({0, 1, 0, 2}), D({1, 2}), D({5}), S(9)}, {1, 5, 2, 9, kEnd}},
        {"Dswitch1 without items", "Dswitch1", {S(0)}, {kEnd}},
        {"Dxrand with one item keeps answering it", "Dxrand", {S(4), S(3)}, {3, 3, 3, 3, kEnd}},
        {"Dwrand with weights 0 and 1 picks the second", "Dwrand", {S(5), S(2), S(0), S(1), S(10), S(20)}, {20, 20, 20, 20, 20, kEnd}},
        {"Dshuf of one item", "Dshuf", {S(2), S(6)}, {6, 6, kEnd}},
        {"Dreset passes its source on", "Dreset", {D({1, 2, 3}), S(0)}, {1, 2, 3, kEnd}},
        {"Dreset restarts its source after answering", "Dreset", {D({1, 2, 3, 4, 5}), D({0, 0, 1, 0, 0})}, {1, 2, 3, 1, 2}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Values& answers : Answers(c.unit, c.inputs, static_cast<int>(c.expected.size())))
            ExpectBitEqual(answers, c.expected, "the stream's sequence; NaN ends it");
    }
}

TEST(DemandStreams, DswitchStaysOnAStreamUntilItEndsAndRestartsTheOneItLeft)
{
    // Index stream 0, 1, 0, 1: stream A (1, 2), then B (10), then A again from its start, then
    // B, which the index selects right after it ended: that pull answers NaN.
    const auto answers = Answers("Dswitch", {D({0, 1, 0, 1}), D({1, 2}), D({10})}, 7);
    for (const Values& a : answers)
        ExpectBitEqual(a, Values{1, 2, 10, 1, 2, 10, kEnd}, "A, B, A from its start, B from its start");
    // The NaN at the third pull is not the end of the Dswitch: the second index 0 is used up on
    // the stream that has just finished, and the fourth pull gets its first value again. Four
    // pulls are needed to see this.
    const auto same = Answers("Dswitch", {D({0, 0}), D({1, 2})}, 4);
    for (const Values& a : same)
        ExpectBitEqual(a, Values{1, 2, kEnd, 1}, "selecting the stream that has just ended answers NaN, then it restarts");
}

TEST(DemandStreams, ListsRestartTheirDemandItemsEachTimeTheyComeBack)
{
    // Held through a shared_ptr so that copies of the lambda count in the same place, which also
    // lets the lambda change the count without being mutable.
    auto restarts = std::make_shared<int>(0);
    RigWorld world(64);
    // The item answers 100 r, then NaN after 2 values: Dseq(inf) of [it] restarts it each pass.
    const Signal item = Signal::Demand([restarts](int64_t k) {
        // k counts the pulls since the last restart, so k == 0 marks a new pass. In the first pass
        // k = 0, 1, 2 gives 100, 101, NaN; Dseq then restarts the item, the count becomes 2 and
        // the next answer is 200. Without the restart k would go on rising and the item would stay
        // at NaN.
        if (k == 0)
            ++*restarts;
        return k < 2 ? static_cast<float>(100 * *restarts + k) : kEnd;
    });
    const Values out = RunUnit(world, {"Dseq", sd::kDemand, {S(kInf), item}}, 6).outputs[0];
    ExpectBitEqual(out, Values{100, 101, 200, 201, 300, 301}, "a restart before each pass");
}

// Items that all end as soon as they start: with infinite repeats the stream gives up after
// trying every item, leaves its output as it was and says why; it never loops for good.
TEST(DemandStreams, ListsOfEmptyStreamsGiveUpInsteadOfLooping)
{
    for (const char* unit : {"Dseq", "Dser", "Drand", "Dxrand", "Dshuf"}) {
        SCOPED_TRACE(unit);
        RigWorld world(64);
        // Drops whatever was logged while the world was set up, so the log taken later belongs to
        // this run.
        world.TakeLog();
        const Values out = RunUnit(world, {unit, sd::kDemand, {S(kInf), D({}), D({}), D({})}}, 3).outputs[0];
        // Giving up differs from ending: an ended stream would show NaN here, while a stream that
        // gives up writes nothing.
        ExpectBitEqual(out, Values{0, 0, 0}, "nothing answered: the output stays 0");
        const std::vector<std::string> log = world.TakeLog();
        // One warning for each of the three pulls, since every pull tries the items afresh and
        // gives up again.
        EXPECT_EQ(std::count(log.begin(), log.end(), "Warning: empty sequence in " + std::string(unit) + "\n"), 3);
    }
    RigWorld world(64);
    world.TakeLog();
    // Dwrand takes the number of items (2) after the repeats, then that many weights, then the
    // items themselves.
    const Values out = RunUnit(world, {"Dwrand", sd::kDemand, {S(kInf), S(2), S(0.5f), S(0.5f), D({}), D({})}}, 2).outputs[0];
    ExpectBitEqual(out, Values{0, 0}, "Dwrand gives up too");
}

TEST(DemandStreams, RandomListsPickOnlyTheirItemsAndDxrandNeverRepeats)
{
    for (const char* unit : {"Drand", "Dxrand", "Dshuf"}) {
        SCOPED_TRACE(unit);
        RigWorld world(1);
        // 400 draws make a missing item practically impossible: for even, independent draws from
        // four items the chance is about 4 x 0.75^400.
        const Values out = RunUnit(world, {unit, sd::kDemand, {S(kInf), S(10), S(20), S(30), S(40)}}, 400).outputs[0];
        std::set<float> seen(out.begin(), out.end());
        EXPECT_EQ(seen, (std::set<float>{10, 20, 30, 40})) << "every item, nothing else";
        if (std::string(unit) == "Dxrand") {
            // The four items have different values, so equal neighbours can only mean that the
            // same item was picked twice.
            for (size_t i = 1; i < out.size(); ++i)
                ASSERT_NE(out[i], out[i - 1]) << "the same item twice in a row at " << i;
        }
    }
    // Dwrand by weight: 0.25 / 0.75 of 4000 picks, within 5 standard deviations (5 x 27).
    RigWorld world(1);
    const Values picks = RunUnit(world, {"Dwrand", sd::kDemand, {S(kInf), S(2), S(0.25f), S(0.75f), S(1), S(2)}}, 4000).outputs[0];
    const auto ones = std::count(picks.begin(), picks.end(), 1.f);
    // The deviation is sqrt(4000 x 0.25 x 0.75), about 27.4, so counts from about 863 to 1137
    // pass.
    EXPECT_NEAR(static_cast<double>(ones), 1000.0, 5 * std::sqrt(4000 * 0.25 * 0.75));
}

TEST(DemandStreams, DshufKeepsOneOrderForEveryPass)
{
    RigWorld world(1);
    // Three passes of eight items fill indices 0 to 23; the 25th pull finds the stream ended.
    const Values out = RunUnit(world, {"Dshuf", sd::kDemand, {S(3), S(1), S(2), S(3), S(4), S(5), S(6), S(7), S(8)}}, 25).outputs[0];
    const Values pass(out.begin(), out.begin() + 8);
    Values sorted = pass;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Values{1, 2, 3, 4, 5, 6, 7, 8})) << "a pass is a permutation of the items";
    EXPECT_EQ(Values(out.begin() + 8, out.begin() + 16), pass);
    EXPECT_EQ(Values(out.begin() + 16, out.begin() + 24), pass);
    EXPECT_TRUE(std::isnan(out[24]));
}

TEST(DemandStreams, RandomNumbersStayInTheirRanges)
{
    RigWorld world(1);
    const Values white = RunUnit(world, {"Dwhite", sd::kDemand, {S(500), S(-2), S(3)}}, 501).outputs[0];
    for (size_t i = 0; i < 500; ++i) {
        // Dwhite's range excludes its upper bound, while Diwhite below includes it: -2 to 3 must
        // yield six whole numbers.
        ASSERT_TRUE(white[i] >= -2.f && white[i] < 3.f) << white[i];
    }
    EXPECT_TRUE(std::isnan(white[500]));

    // The runs share one world, so each later one passes its own node ID.
    const Values iwhite = RunUnit(world, {"Diwhite", sd::kDemand, {S(kInf), S(-2), S(3)}}, 600, 1001).outputs[0];
    EXPECT_EQ(std::set<float>(iwhite.begin(), iwhite.end()), (std::set<float>{-2, -1, 0, 1, 2, 3}));

    const Values brown = RunUnit(world, {"Dbrown", sd::kDemand, {S(kInf), S(0), S(1), S(0.1f)}}, 500, 1002).outputs[0];
    for (size_t i = 0; i < brown.size(); ++i) {
        ASSERT_TRUE(brown[i] >= 0.f && brown[i] <= 1.f) << brown[i];
        if (i > 0) {
            // The small slack covers rounding in the two stored values. Dibrown needs none, as
            // small whole numbers and their differences are exact in float.
            ASSERT_LE(std::fabs(brown[i] - brown[i - 1]), 0.1f + 1e-6f) << "a step of at most 0.1";
        }
    }
    const Values ibrown = RunUnit(world, {"Dibrown", sd::kDemand, {S(kInf), S(-3), S(3), S(1)}}, 500, 1003).outputs[0];
    for (size_t i = 0; i < ibrown.size(); ++i) {
        ASSERT_TRUE(ibrown[i] >= -3.f && ibrown[i] <= 3.f && ibrown[i] == std::trunc(ibrown[i])) << ibrown[i];
        if (i > 0) {
            ASSERT_LE(std::fabs(ibrown[i] - ibrown[i - 1]), 1.f);
        }
    }
}

TEST(DemandStreams, RandomStreamsPullTheirRangePerAnswer)
{
    // Diwhite with a lo stream of 0, 100, 200 ... and hi lo + 5: each answer in its own range.
    RigWorld world(1);
    // Both bounds depend only on their own pull count, so they match only if each answer pulls
    // both once. The ranges don't overlap: answer 3 must lie in 300 to 305, and a bound that was
    // one pull behind would show.
    const Signal lo = Signal::Demand([](int64_t k) { return static_cast<float>(100 * k); });
    const Signal hi = Signal::Demand([](int64_t k) { return static_cast<float>(100 * k + 5); });
    const Values out = RunUnit(world, {"Diwhite", sd::kDemand, {S(kInf), lo, hi}}, 20).outputs[0];
    for (size_t k = 0; k < out.size(); ++k)
        EXPECT_TRUE(out[k] >= 100.f * k && out[k] <= 100.f * k + 5) << k << ": " << out[k];

    // Dwhite whose lo ends while hi goes on: the range becomes NaN and so the answer.
    const Values ended = RunUnit(world, {"Dwhite", sd::kDemand, {S(kInf), D({0, 0}), S(1)}}, 4, 1001).outputs[0];
    // lo has two values, so index 1 is the last answer with both bounds present; from index 2 on
    // lo is NaN.
    EXPECT_FALSE(std::isnan(ended[1]));
    EXPECT_TRUE(std::isnan(ended[2]) && std::isnan(ended[3]));
    // Both end at the same pull: it keeps drawing from the last lo over the last range.
    const Values both = RunUnit(world, {"Dwhite", sd::kDemand, {S(kInf), D({10, 10}), D({11, 11})}}, 6, 1002).outputs[0];
    // Only the first two answers have fresh bounds. The other four check that the range 10 to 11
    // is kept and that no NaN gets out.
    for (float v : both)
        EXPECT_TRUE(v >= 10.f && v < 11.f) << v;
}

TEST(DemandStreams, DpollLogsAndSendsTriggersAndPassesItsValuesOn)
{
    // A negative ID only logs; an ID of 0 also sends a "/tr" message for every polled value.
    for (const float id : {-1.f, 0.f}) {
        SCOPED_TRACE(id);
        RigWorld world(64);
        world.TakeLog();
        // The label is passed as its length, 2, followed by one input per character, and appears
        // as "dp" in the log.
        std::vector<Signal> in = {D({1.5f, 2.5f}), S(id), S(1), S(2), S('d'), S('p')};
        Capture& capture = StartUnit(world, {"Dpoll", sd::kDemand, in});
        std::vector<std::string> triggers;
        for (int b = 0; b < 3; ++b) {
            world.RunBlock();
            for (const std::string& m : world.TakeMessages())
                if (m.rfind("/tr", 0) == 0)
                    triggers.push_back(m);
        }
        ExpectBitEqual(capture.outputs[0], Values{1.5f, 2.5f, kEnd}, "the polled values, the end included");
        std::vector<std::string> lines;
        for (const std::string& line : world.TakeLog())
            if (line.rfind("dp:", 0) == 0)
                lines.push_back(line);
        // Three lines for two values: the NaN that ends the stream is polled and logged too, and
        // it also counts among the three triggers below.
        EXPECT_EQ(lines, (std::vector<std::string>{"dp: 1.5 block offset: 0\n", "dp: 2.5 block offset: 0\n", "dp: nan block offset: 0\n"}));
        EXPECT_EQ(triggers.size(), id < 0.f ? 0u : 3u);
    }
}

// ---- Dbufrd, Dbufwr ---------------------------------------------------------------------------

class BufferStreams : public testing::Test {
protected:
    // Buffer 3 has 4 frames of 2 interleaved channels: frame f holds 10 + f in channel 0 and its
    // negative in channel 1, so a read from the wrong channel shows as a negative value. A failed
    // assertion here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_EQ(world.Perform("/b_alloc", {3, 4, 2}), 0);
        ASSERT_EQ(world.Perform("/b_setn", {3, 0, 8, 10.f, -10.f, 11.f, -11.f, 12.f, -12.f, 13.f, -13.f}), 0);
    }
    RigWorld world{1};
};

TEST_F(BufferStreams, DbufrdReadsChannelZeroWrappingOrClampingThePhase)
{
    // With looping, phases wrap over 4 frames: 5 goes to frame 1, 9.5 to 1.5 and so to frame 1, -9
    // to frame 3. Without it they clamp to frames 0 and 3. For -1e-20, adding 4 rounds to exactly
    // 4.0 in float, one past the last frame, so the read must still be held to frame 3.
    const struct {
        const char* name;
        Values phases;
        float loop;
        Values expected;
    } cases[] = {
        {"in range", {0, 1, 2.9f, 3}, 0, {10, 11, 12, 13}},
        {"past the end without loop: the last frame", {4, 100, -1}, 0, {13, 13, 10}},
        {"looped", {4, 5, -1, 9.5f, -9}, 1, {10, 11, 13, 11, 13}},
        {"non-finite phases stay inside the buffer", {kInf, -kInf}, 1, {10, 10}},
        {"non-finite phases without loop clamp", {kInf, -kInf}, 0, {13, 10}},
        {"a phase just below 0 wraps onto the end and reads the last frame", {-1e-20f}, 1, {13}},
        {"a NaN phase ends the stream", {1, kEnd}, 0, {11, kEnd}},
    };
    // All cases run in the fixture's one world, so the ID goes up before each run.
    int32_t node = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Values out = RunUnit(world, {"Dbufrd", sd::kDemand, {S(3), D(c.phases), S(c.loop)}}, static_cast<int>(c.expected.size()), ++node).outputs[0];
        ExpectBitEqual(out, c.expected, "channel 0 of the frame");
    }
}

TEST_F(BufferStreams, AnEmptyBufferAnswersZeroAndMarksTheStreamDone)
{
    // Buffer 9 was never allocated.
    sd::SynthDef def("empty");
    const sd::Input phase = AddSignal(def, D({0, 1, 2}));
    // Three phases for three pulls, so the phase stream never ends during the test and the done
    // flag can only come from the missing data.
    const int read = def.addUnit("Dbufrd", sd::kDemand, {def.constant(9), phase, def.constant(1)});
    const int pull = def.addUnit(kPullUnit, sd::kControl, {sd::output(read)}, 1);
    // Done watches the Dbufrd itself, not the unit that pulls it, because the flag is raised on
    // the reading unit.
    const int done = def.addUnit("Done", sd::kControl, {sd::output(read)});
    Capture& capture = AddCapture(def, {sd::output(pull), sd::output(done)}, sd::kControl, 1);
    ASSERT_TRUE(world.Start(def, 1000));
    for (int b = 0; b < 3; ++b)
        world.RunBlock();
    ExpectBitEqual(capture.outputs[0], Values{0, 0, 0}, "no data: 0");
    ExpectBitEqual(capture.outputs[1], Values{1, 1, 1}, "and done");
}

TEST_F(BufferStreams, DbufwrWritesChannelZeroAndAnswersTheValue)
{
    // Both input streams have four values, so the fifth pull finds them ended and writes nothing
    // more.
    const Values out = RunUnit(world, {"Dbufwr", sd::kDemand, {S(3), D({1, 6, -1, kInf}), D({0.5f, 0.25f, 0.125f, 7}), S(1)}}, 5).outputs[0];
    ExpectBitEqual(out, Values{0.5f, 0.25f, 0.125f, 7, kEnd}, "the values written, then the end of the phases");
    // Reads the server's buffer memory directly, so the check doesn't depend on Dbufrd. The odd
    // positions are channel 1 and must still hold what SetUp wrote.
    const float* data = world.world()->mBuffers[3].data;
    ExpectBitEqual(std::span<const float>(data, 8), Values{7, -10, 0.5f, -11, 0.25f, -12, 0.125f, -13},
                   "frames 1, 2 (6 looped), 3 (-1 looped) and 0 (infinite, kept inside)");
}

}  // namespace
}  // namespace unit_rig
