// The information units (facts of the server, the synth and a buffer) and the synth-local buffers:
// MaxLocalBufs, LocalBuf, SetBuf and ClearBuf.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "synth/server/Graph.h"
#include "synth/server/SndBuf.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::delay_ugens_test {
namespace {

// Tests that put several synths in one world count up from this id, so a freed node's number is
// not used again and the NodeID check sees a different number on each run.
constexpr int32_t kNode = 1000;

// The expected value is a function of block length and node id because both vary from run to run:
// ControlRate is 48000 / 64 = 750 at block 64 but 48000 at block 1. The lambdas in the table
// capture nothing, which is what lets them convert to this plain function pointer.
struct FactCase {
    const char* name;
    double (*expected)(int blockLength, int32_t node);
};

// The rig's World: 48 kHz, 2 inputs, 2 outputs, 128 audio and 4096 control buses, 64 buffers. The
// control rate and duration are those of a block, whatever rate the unit itself runs at.
const FactCase kFacts[] = {
    {"SampleRate", [](int, int32_t) { return kSampleRate; }},
    {"SampleDur", [](int, int32_t) { return 1.0 / kSampleRate; }},
    {"RadiansPerSample", [](int, int32_t) { return 2.0 * std::numbers::pi / kSampleRate; }},
    {"BlockSize", [](int bl, int32_t) { return double(bl); }},
    {"ControlRate", [](int bl, int32_t) { return kSampleRate / bl; }},
    {"ControlDur", [](int bl, int32_t) { return bl / kSampleRate; }},
    {"SubsampleOffset", [](int, int32_t) { return 0.0; }},
    {"NumInputBuses", [](int, int32_t) { return 2.0; }},
    {"NumOutputBuses", [](int, int32_t) { return 2.0; }},
    {"NumAudioBuses", [](int, int32_t) { return 128.0; }},
    {"NumControlBuses", [](int, int32_t) { return 4096.0; }},
    {"NumBuffers", [](int, int32_t) { return 64.0; }},
    {"NodeID", [](int, int32_t node) { return double(node); }},
    {"NumRunningSynths", [](int, int32_t) { return 1.0; }},
};

TEST(InformationUnits, ReportTheServerAndTheSynthAtEveryRate)
{
    for (int blockLength : {1, 64}) {
        RigWorld world(blockLength);
        int32_t node = kNode;
        for (const FactCase& c : kFacts) {
            for (const sd::Rate rate : {sd::kScalar, sd::kControl, sd::kAudio}) {
                SCOPED_TRACE(std::string(c.name) + " at rate " + std::to_string(rate) + ", block " +
                             std::to_string(blockLength));
                const Capture out = RunUnit(world, {c.name, rate, {}}, 3 * blockLength, node);
                // Each value is a double or an integer rounded once to float.
                const auto expected = static_cast<float>(c.expected(blockLength, node));
                // The expected vector takes its length from what was recorded, so the same
                // comparison serves scalar, control and audio rate.
                ExpectBitEqual(out.outputs[0], std::vector<float>(out.outputs[0].size(), expected),
                               "the fact, held every block");
                // The synth has to be gone before the next one starts, since NumRunningSynths
                // expects exactly 1. The id moves on only after the comparison, which still needs
                // it for NodeID.
                world.Perform("/n_free", {node});
                world.RunBlock();
                ++node;
            }
        }
    }
}

TEST(InformationUnits, NumRunningSynthsFollowsTheServerAtControlRate)
{
    RigWorld world(64);
    // The capture is held by reference and grows by one value per block, so each RunBlock below
    // adds one count to the final comparison.
    Capture& out = StartUnit(world, {"NumRunningSynths", sd::kControl, {}}, kNode);
    world.RunBlock();
    // This second synth has no capture; it is there to be counted. It starts and is freed between
    // blocks, so the second block sees two synths and the third sees one again.
    sd::SynthDef other("other");
    other.addUnit("NumRunningSynths", sd::kScalar, {});
    ASSERT_TRUE(world.Start(other, kNode + 1));
    world.RunBlock();
    world.Perform("/n_free", {kNode + 1});
    world.RunBlock();
    ExpectBitEqual(out.outputs[0], std::vector<float>{1.f, 2.f, 1.f}, "one, then two, then one synth running");
}

// The buffer's rate is a column of its own because it may differ from the server's 48 kHz;
// BufRateScale would otherwise be 1 and prove little.
struct BufFactCase {
    const char* name;
    int frames;
    int channels;
    double bufferRate;
    float expected;
};

TEST(BufferInformationUnits, ReportTheBuffersFields)
{
    // The rows with several channels tell frames from samples: 1000 stereo frames last 1000 /
    // 48000 s, not twice that, while 300 stereo frames hold 600 samples.
    const BufFactCase cases[] = {
        {"BufDur", 48000, 1, 48000.0, 1.f},
        {"BufDur", 1000, 2, 48000.0, static_cast<float>(1000.0 / 48000.0)},
        {"BufRateScale", 100, 1, 44100.0, static_cast<float>(44100.0 / 48000.0)},  // 0.91875
        {"BufSampleRate", 100, 1, 44100.0, 44100.f},
        {"BufFrames", 300, 2, 48000.0, 300.f},
        {"BufSamples", 300, 2, 48000.0, 600.f},
        {"BufChannels", 300, 3, 48000.0, 3.f},
    };
    for (const BufFactCase& c : cases) {
        for (const sd::Rate rate : {sd::kScalar, sd::kControl}) {
            SCOPED_TRACE(std::string(c.name) + " at rate " + std::to_string(rate));
            RigWorld world(64);
            ASSERT_EQ(world.Perform("/b_alloc", {5, c.frames, c.channels}), 0);
            // The rate is written straight into the allocated buffer, and its reciprocal with it,
            // so that the two fields agree whichever of them a unit reads.
            world.world()->mBuffers[5].sampleRate = c.bufferRate;
            world.world()->mBuffers[5].sampleDur = 1.0 / c.bufferRate;
            const Capture out = RunUnit(world, {c.name, rate, {Signal::Scalar(5.f)}}, 3);
            // Products and quotients of doubles, rounded once to float.
            ExpectBitEqual(out.outputs[0], std::vector<float>(3, c.expected), "the buffer's field");
        }
    }
}

TEST(BufferInformationUnits, LookUpAgainWhenTheNumberChanges)
{
    RigWorld world(64);
    ASSERT_EQ(world.Perform("/b_alloc", {5, 300, 1}), 0);
    ASSERT_EQ(world.Perform("/b_alloc", {6, 700, 1}), 0);
    // Buffer 6, then 5, then a number past every buffer (World buffer 0, never allocated).
    const Capture out = RunUnit(world, {"BufFrames", sd::kControl, {Signal::ControlValues({6.f, 5.f, 1e6f})}}, 3);
    // The third value is read from buffer 0 itself, so the test fixes which buffer an out-of-range
    // number falls back to and not what that buffer holds.
    ExpectBitEqual(out.outputs[0], std::vector<float>{700.f, 300.f, static_cast<float>(world.world()->mBuffers[0].frames)},
                   "each block's buffer");
}

// A synth of units given as (name, rate, inputs) in order, the inputs naming earlier units by
// index or constants; every output of the listed `captured` units recorded at control rate.
struct Step {
    std::string name;
    // When fromUnit is set, constants[0] is ignored but must still be present, because StartSteps
    // makes one input per constant. {"BufFrames", {0.f}, 2} therefore has a single input, the
    // output of step 2.
    std::vector<float> constants;  // inputs that are constants
    int fromUnit = -1;             // when set, input 0 is output 0 of that step instead of constants[0]
    int outputs = 1;
};

// Adds the steps to one definition in list order, all at control rate, then starts it as the given
// node. The order matters to the tests: a LocalBuf listed before its MaxLocalBufs is refused. The
// definition is local to this call, while the returned capture is read by the callers after later
// blocks.
Capture& StartSteps(RigWorld& world, const std::vector<Step>& steps, const std::vector<int>& captured, int32_t node)
{
    sd::SynthDef def("steps" + std::to_string(node));
    std::vector<int> units;
    for (const Step& step : steps) {
        std::vector<sd::Input> inputs;
        for (size_t i = 0; i < step.constants.size(); ++i) {
            // fromUnit must name an earlier step: units holds just the steps added so far, so the
            // step's own index or a later one would read past its end.
            if (i == 0 && step.fromUnit >= 0)
                inputs.push_back(sd::output(units[static_cast<size_t>(step.fromUnit)]));
            else
                inputs.push_back(def.constant(step.constants[i]));
        }
        units.push_back(def.addUnit(step.name, sd::kControl, inputs, step.outputs));
    }
    std::vector<sd::Input> outs;
    // Output 0 of each listed step is recorded in the order of captured, so outputs[i] belongs to
    // step captured[i] and not to step i.
    for (int index : captured)
        outs.push_back(sd::output(units[static_cast<size_t>(index)]));
    Capture& capture = AddCapture(def, outs, sd::kControl, world.blockLength());
    // A fatal ASSERT_TRUE would not compile here, since it returns without a value and this
    // function returns a reference.
    EXPECT_TRUE(world.Start(def, node));
    return capture;
}

TEST(LocalBuffers, NumbersFollowTheWorldsBuffersAndDescribeTheirSize)
{
    RigWorld world(64);
    world.TakeLog();
    // Taken before the synth exists, so that the comparison at the end covers everything the synth
    // took from the pool.
    const size_t freeBefore = World_TotalFree(world.world());
    const std::vector<Step> steps = {
        {"MaxLocalBufs", {2.f}, -1, 0},
        {"LocalBuf", {2.f, 512.f}},   // 1
        {"LocalBuf", {1.f, 100.f}},   // 2
        {"LocalBuf", {1.f, 10.f}},    // 3: one too many
        {"BufFrames", {0.f}, 2},      // 4
        {"BufChannels", {0.f}, 2},    // 5
        {"BufSamples", {0.f}, 2},     // 6
        {"BufFrames", {0.f}, 1},      // 7
        {"BufChannels", {0.f}, 1},    // 8
    };
    Capture& out = StartSteps(world, steps, {1, 2, 3, 4, 5, 6, 7, 8}, kNode);
    world.RunBlock();
    // The world has 64 buffers, numbered 0 to 63, so the local ones continue at 64 and 65, and the
    // refused third gives -1. The next three values describe step 2 (100 frames, 1 channel, 100
    // samples) and the last two step 1 (512 frames, 2 channels).
    const std::vector<float> expected = {64.f, 65.f, -1.f, 100.f, 1.f, 100.f, 512.f, 2.f};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(out.outputs[i], std::vector<float>{expected[i]}) << "captured output " << i;
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{"warning: LocalBuf tried to allocate too many local buffers.\n"});

    const Graph* graph = World_GetGraph(world.world(), kNode);
    ASSERT_NE(graph, nullptr);
    // Three LocalBufs ran but two were granted. The check is fatal because the next line indexes
    // the second entry.
    ASSERT_EQ(graph->mNumLocalBufs, 2);
    const SndBuf& small = graph->mLocalSndBufs[1];
    // The largest power of two within 100 samples is 64, which gives a mask of 63 and a mask1 one
    // below it.
    EXPECT_EQ(small.mask, 63);
    EXPECT_EQ(small.mask1, 62);
    EXPECT_EQ(small.sampleRate, kSampleRate);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small.data) % 128, 0u) << "sample memory on a 128-byte boundary";

    // Freeing the synth gives back every block and the array, the refused LocalBuf included.
    world.Perform("/n_free", {kNode});
    world.RunBlock();
    EXPECT_EQ(World_TotalFree(world.world()), freeBefore);
}

TEST(LocalBuffers, RefusalsAndDeclarations)
{
    // Each case is a whole synth: its steps, the steps to record, one expected value for each
    // recorded step, the exact log, and the capacity left behind. Cases that only declare a
    // capacity record nothing and leave expected empty.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<int> captured;
        std::vector<float> expected;
        std::vector<std::string> log;
        int declared;  // the synth's capacity afterwards
    };
    // Capacities round to the nearest integer, so 1.5 gives 2 and 1.4 gives 1. The first
    // declaration wins: after 3, the 5 is refused with a warning and the LocalBuf still gets
    // number 64. A declaration placed after its LocalBuf sets the capacity to 1 but comes too late
    // for that buffer.
    const std::vector<Case> cases = {
        {"LocalBuf without MaxLocalBufs", {{"LocalBuf", {1.f, 8.f}}}, {0}, {-1.f},
         {"warning: LocalBuf tried to allocate too many local buffers.\n"}, 0},
        {"MaxLocalBufs before its LocalBuf only", {{"LocalBuf", {1.f, 8.f}}, {"MaxLocalBufs", {1.f}, -1, 0}}, {0}, {-1.f},
         {"warning: LocalBuf tried to allocate too many local buffers.\n"}, 1},
        {"second MaxLocalBufs", {{"MaxLocalBufs", {3.f}, -1, 0}, {"MaxLocalBufs", {5.f}, -1, 0}, {"LocalBuf", {1.f, 8.f}}},
         {2}, {64.f},
         {"warning: MaxLocalBufs - maximum number of local buffers is already declared (3) and must remain unchanged.\n"},
         3},
        {"1.5 declares two", {{"MaxLocalBufs", {1.5f}, -1, 0}}, {}, {}, {}, 2},
        {"1.4 declares one", {{"MaxLocalBufs", {1.4f}, -1, 0}}, {}, {}, {}, 1},
        {"no size", {{"MaxLocalBufs", {1.f}, -1, 0}, {"LocalBuf", {0.f, 8.f}}, {"LocalBuf", {1.f, -8.f}}}, {1, 2},
         {-1.f, -1.f},
         {"warning: LocalBuf needs a positive number of channels and frames.\n",
          "warning: LocalBuf needs a positive number of channels and frames.\n"},
         1},
    };
    int32_t node = kNode;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RigWorld world(64);
        const size_t freeBefore = World_TotalFree(world.world());
        world.TakeLog();
        Capture& out = StartSteps(world, c.steps, c.captured, ++node);
        world.RunBlock();
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(out.outputs[i], std::vector<float>{c.expected[i]}) << "captured output " << i;
        EXPECT_EQ(world.TakeLog(), c.log);
        // The capacity is read from the live graph, so this has to come before the node is freed.
        EXPECT_EQ(World_GetGraph(world.world(), node)->mMaxLocalBufs, c.declared);
        world.Perform("/n_free", {node});
        world.RunBlock();
        EXPECT_EQ(World_TotalFree(world.world()), freeBefore) << "nothing left in the pool";
    }
}

TEST(LocalBuffers, ExhaustedPoolSilencesTheUnit)
{
    RigWorld world(64);
    world.TakeLog();
    // 8 MB of pool cannot hold 4 M samples.
    Capture& out = StartSteps(world, {{"MaxLocalBufs", {1.f}, -1, 0}, {"LocalBuf", {1.f, 4194304.f}}}, {1}, kNode);
    world.RunBlock();
    // first holds what the constructor put out and outputs what the block wrote, which is how the
    // test tells the -1 from the 0 that follows it.
    EXPECT_EQ(out.first[0], -1.f) << "the constructor's value";
    EXPECT_EQ(out.outputs[0], std::vector<float>{0.f}) << "silent afterwards";
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{"LocalBuf_allocBuffer: alloc failed, increase server's RT "
                                                        "memory (e.g. with the -m option)\n"});
}

// count is a separate input from the number of values, so a case can ask for more samples than it
// supplies.
struct SetBufCase {
    const char* what;
    float offset;
    float count;
    std::vector<float> values;
    std::vector<float> expected;  // the 4-sample buffer afterwards, filled with 1 before
};

TEST(SetBuf, WritesOnlyInsideTheBufferAndOnlyValuesItHas)
{
    // Value i belongs at offset + i and is dropped when that falls outside the four samples. With
    // offset -2 the values 5 and 6 would land at -2 and -1 and are lost, while 7 and 8 reach
    // samples 0 and 1. With offset 2 the third value would land at 4, one past the end.
    const SetBufCase cases[] = {
        {"offset 2, count 3", 2.f, 3.f, {7.f, 8.f, 9.f}, {1.f, 1.f, 7.f, 8.f}},
        {"whole buffer", 0.f, 4.f, {5.f, 6.f, 7.f, 8.f}, {5.f, 6.f, 7.f, 8.f}},
        {"count beyond the values", 1.f, 10.f, {5.f}, {1.f, 5.f, 1.f, 1.f}},
        {"negative offset", -2.f, 4.f, {5.f, 6.f, 7.f, 8.f}, {7.f, 8.f, 1.f, 1.f}},
        {"offset past the end", 9.f, 2.f, {5.f, 6.f}, {1.f, 1.f, 1.f, 1.f}},
    };
    for (const SetBufCase& c : cases) {
        SCOPED_TRACE(c.what);
        RigWorld world(64);
        ASSERT_EQ(world.Perform("/b_alloc", {3, 4, 1}), 0);
        // The fill value 1 occurs in none of the cases' values, so a sample that still reads 1 was
        // not written.
        std::fill_n(world.world()->mBuffers[3].data, 4, 1.f);
        // The unit's inputs are the buffer number, the offset, the count and then the values; the
        // 3 must match the buffer allocated above.
        std::vector<float> inputs = {3.f, c.offset, c.count};
        inputs.insert(inputs.end(), c.values.begin(), c.values.end());
        StartSteps(world, {{"SetBuf", inputs}}, {0}, kNode);
        world.RunBlock();
        const float* data = world.world()->mBuffers[3].data;
        EXPECT_EQ(std::vector<float>(data, data + 4), c.expected);
    }
}

TEST(ClearBuf, ZeroesTheBufferOrWarns)
{
    RigWorld world(64);
    // Ten stereo frames are 20 samples, and all 20 are filled and checked, so clearing just the
    // first 10 would fail.
    ASSERT_EQ(world.Perform("/b_alloc", {3, 10, 2}), 0);
    std::fill_n(world.world()->mBuffers[3].data, 20, 0.5f);
    world.TakeLog();
    // Buffer 4 is never allocated in this world, so the second and third steps must each warn, in
    // step order, while the first clears buffer 3.
    StartSteps(world, {{"ClearBuf", {3.f}}, {"ClearBuf", {4.f}}, {"SetBuf", {4.f, 0.f, 1.f, 2.f}}}, {0}, kNode);
    world.RunBlock();
    const float* data = world.world()->mBuffers[3].data;
    EXPECT_EQ(std::vector<float>(data, data + 20), std::vector<float>(20, 0.f));
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(world.TakeLog(), (std::vector<std::string>{"ClearBuf: no valid buffer\n", "SetBuf: no valid buffer\n"}));
}

}  // namespace
}  // namespace unit_rig::delay_ugens_test
