// Every registered "/b_gen" generator against numbers no table is made of: infinities, NaN,
// durations and counts beyond any buffer, the ends of the integer range. Whatever a generator makes
// of them, it writes inside its own buffer: the heap's record of the block and the buffers on
// either side stay as they were, and the command is answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "EngineHeapBlocks.h"
#include "synth/server/BufGen.h"
#include "tests/synth/plugins/OscFamilyTestSupport.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::buffer_generators_test {
namespace {

using osc_family_test::BufferSamples;
using osc_family_test::FillBuffer;
using osc_test::Arg;

std::vector<std::string> RegisteredGenerators()
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < gBufGenLib->mTableSize; ++i)
        if (gBufGenLib->mItems[i])
            names.emplace_back(reinterpret_cast<const char*>(gBufGenLib->mItems[i]->mName));
    return names;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();

// Two extreme numbers, a and b, that the argument patterns below place where durations, counts,
// frequencies, flags and buffer numbers are read: the same sign twice, opposite signs (whose sum
// or difference overflows what either fits in), and the other OSC number types.
struct Extremes {
    const char* what;
    Arg a;
    Arg b;
};

const Extremes kExtremes[] = {
    {"+inf, -inf", kInf, -kInf},
    {"-inf, +inf", -kInf, kInf},
    {"-1e30, 2e30", -1e30f, 2e30f},
    {"1e30, -2e30", 1e30f, -2e30f},
    {"NaN, NaN", kNaN, kNaN},
    {"NaN, 1", kNaN, 1.f},
    {"largest float, its negative", kMax, -kMax},
    {"smallest denormal, its negative", kTiny, -kTiny},
    {"largest int, smallest int", kIntMax, kIntMin},
    {"smallest int, -1", kIntMin, -1},
    {"doubles beyond float", 1e300, -1e300},
    {"64-bit ints beyond int", static_cast<long long>(INT64_MAX), static_cast<long long>(INT64_MIN)},
};

// Argument lists (after the generator name) built from a and b.
std::vector<std::vector<Arg>> Patterns(const Arg& a, const Arg& b)
{
    return {
        // Everything extreme.
        {a, b, a, b, a, b, a, b, a, b, a, b},
        // An envelope of two stages whose durations are a and b; to the synthesis generators,
        // flags 1 and a few components; to "copy", a source number 2 and a count of -1.
        {0.f, 2, -1, -1, 0.75f, a, 1, 0.f, 0.75f, b, 1, 0.f},
        // Levels, shapes and curves extreme; durations that fit.
        {a, 3, 0, 0, a, 0.5f, 5, b, b, 0.25f, 2, a, a, 0.25f, 9, b},
        // Wavetable flags, then frequencies, amplitudes and phases extreme.
        {6, a, b, 1.f, a, b, 1.f, b, a},
        // Small whole numbers around an extreme one: "copy" starts, counts and sources.
        {1, 0, a, b},
        {a, 1, b, 16},
    };
}

// A World with a buffer of the shape under test (`target`) between two neighbours whose samples
// are known: a generator that strays out of its buffer writes over the heap's record of a block or
// over a neighbour's samples.
struct Neighbourhood {
    static constexpr int kBefore = 1;
    static constexpr int kTarget = 2;
    static constexpr int kAfter = 3;
    static constexpr int kFrames = 16;

    RigWorld world{64};
    int frames;
    int channels;
    size_t targetBlock = 0;
    size_t afterBlock = 0;

    Neighbourhood(int targetFrames, int targetChannels) : frames(targetFrames), channels(targetChannels)
    {
        FillBuffer(world, kBefore, kFrames, std::vector<float>(kFrames, 7.f));
        FillBuffer(world, kTarget, frames, {}, channels);
        FillBuffer(world, kAfter, kFrames, std::vector<float>(kFrames, 9.f));
        targetBlock = auralith_heap_live_block_size(Samples(kTarget));
        afterBlock = auralith_heap_live_block_size(Samples(kAfter));
    }

    const float* Samples(int bufnum) const { return world.world()->mBuffers[bufnum].data; }

    // The target's samples set to 0.5 in place, as each case starts.
    void ResetTarget() { ASSERT_EQ(world.Perform("/b_fill", {kTarget, 0, frames * channels, 0.5f}), 0); }

    void ExpectUntouched()
    {
        EXPECT_EQ(auralith_heap_live_block_size(Samples(kTarget)), targetBlock) << "the heap's record of the block";
        EXPECT_EQ(auralith_heap_live_block_size(Samples(kAfter)), afterBlock) << "the next block's record";
        EXPECT_EQ(BufferSamples(world, kBefore), std::vector<float>(kFrames, 7.f)) << "the buffer before";
        EXPECT_EQ(BufferSamples(world, kAfter), std::vector<float>(kFrames, 9.f)) << "the buffer after";
    }
};

TEST(BufferGenerators, ExtremeNumbersStayInsideTheBuffer)
{
    std::vector<std::string> generators;
    {
        const RigWorld registers(64);  // the first World registers them; one World at a time
        generators = RegisteredGenerators();
    }
    for (const char* known : {"env", "cheby", "sine1", "sine2", "sine3", "normalize", "wnormalize", "copy",
                              "cantorFill", "PreparePartConv"})
        ASSERT_NE(std::find(generators.begin(), generators.end(), known), generators.end()) << known;

    // One channel of an even and of an odd length, one sample, and two channels.
    const struct {
        int frames;
        int channels;
    } shapes[] = {{100, 1}, {33, 1}, {1, 1}, {50, 2}};
    for (const auto& shape : shapes) {
        Neighbourhood around(shape.frames, shape.channels);
        ASSERT_NE(around.targetBlock, 0u);
        for (const std::string& generator : generators) {
            for (const Extremes& extremes : kExtremes) {
                const std::vector<std::vector<Arg>> patterns = Patterns(extremes.a, extremes.b);
                for (size_t p = 0; p < patterns.size(); ++p) {
                    SCOPED_TRACE(generator + " with " + extremes.what + ", pattern " + std::to_string(p) + ", " +
                                 std::to_string(shape.frames) + " frames of " + std::to_string(shape.channels));
                    around.ResetTarget();
                    around.world.TakeMessages();
                    std::vector<Arg> args = {Neighbourhood::kTarget, generator};
                    args.insert(args.end(), patterns[p].begin(), patterns[p].end());
                    around.world.Perform("/b_gen", args);
                    // "/done", or the "/fail" of a generator that refuses its arguments.
                    const std::vector<std::string> replies = around.world.TakeMessages();
                    ASSERT_EQ(replies.size(), 1u);
                    EXPECT_TRUE(replies[0].starts_with("/done \"/b_gen\"") || replies[0].starts_with("/fail \"/b_gen\""))
                        << replies[0];
                    around.ExpectUntouched();
                    if (::testing::Test::HasFailure())
                        return;
                }
            }
        }
    }
}

}  // namespace
}  // namespace unit_rig::buffer_generators_test
