// The "/b_gen" generators of the oscillator family against the tables they document: sums of
// sines and Chebyshev polynomials in plain and wavetable form, normalization, copying and the
// Cantor set, and the requests they leave alone.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "tests/synth/plugins/OscFamilyTestSupport.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::osc_buf_gens_test {
namespace {

using osc_family_test::BufferSamples;
using osc_family_test::FillBuffer;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int32_t kNormalize = 1;
constexpr int32_t kWavetable = 2;
constexpr int32_t kClear = 4;

// Runs "/b_gen" and expects its "/done".
void Generate(RigWorld& world, int bufnum, std::vector<osc_test::Arg> args)
{
    args.insert(args.begin(), bufnum);
    ASSERT_EQ(world.Perform("/b_gen", args), 0);
    EXPECT_EQ(world.TakeMessages(), std::vector<std::string>{"/done \"/b_gen\" " + std::to_string(bufnum)});
}

// The wavetable of the points v(0) .. v(P): pair k is (2 v(k) - v(k+1), v(k+1) - v(k)).
std::vector<float> PairsOf(const std::vector<double>& points)
{
    std::vector<float> table;
    for (size_t k = 0; k + 1 < points.size(); ++k) {
        table.push_back(static_cast<float>(2.0 * points[k] - points[k + 1]));
        table.push_back(static_cast<float>(points[k + 1] - points[k]));
    }
    return table;
}

// g at `count` grid points from `start` by `step`.
std::vector<double> Grid(int count, double start, double step, const std::function<double(double)>& g)
{
    std::vector<double> values;
    for (int j = 0; j < count; ++j)
        values.push_back(g(start + step * j));
    return values;
}

std::vector<float> AsFloats(const std::vector<double>& values) { return {values.begin(), values.end()}; }

struct SynthesisCase {
    const char* what;
    int samples;
    float start;  // the buffer's samples before the command
    std::vector<osc_test::Arg> args;
    std::vector<float> expected;
};

std::vector<SynthesisCase> SynthesisCases()
{
    const auto twoSines = [](double t) { return std::sin(t) + 0.5 * std::sin(2.0 * t); };
    // sin t + 0.5 sin 2t over 512 points, scaled to a largest point of 1.
    std::vector<double> normalized = Grid(513, 0.0, kTwoPi / 512, twoSines);
    double peak = 0.0;
    for (int k = 0; k < 512; ++k)
        peak = std::max(peak, std::fabs(normalized[k]));
    for (double& v : normalized)
        v /= peak;
    std::vector<double> plainNormalized = Grid(100, 0.0, kTwoPi / 100, twoSines);
    double plainPeak = 0.0;
    for (double v : plainNormalized)
        plainPeak = std::max(plainPeak, std::fabs(v));
    for (double& v : plainNormalized)
        v /= plainPeak;

    const auto plusQuarter = [](double v) { return 0.25 + v; };
    std::vector<double> oneAndAHalf = Grid(64, 0.0, kTwoPi * 1.5 / 64, [](double t) { return std::sin(t); });
    for (double& v : oneAndAHalf)
        v = plusQuarter(v);

    const double halfPi = std::numbers::pi / 2;
    return {
        {"sine1 normalized wavetable", 1024, 0.f, {"sine1", kNormalize | kWavetable | kClear, 1.f, 0.5f},
         PairsOf(normalized)},
        {"sine1 normalized plain", 100, 0.f, {"sine1", kNormalize | kClear, 1.f, 0.5f}, AsFloats(plainNormalized)},
        {"sine1 one plain cycle over 1000 samples", 1000, 0.7f, {"sine1", kClear, 1.f},
         AsFloats(Grid(1000, 0.0, kTwoPi / 1000, [](double t) { return std::sin(t); }))},
        {"sine1 without arguments changes nothing", 16, 0.7f, {"sine1"}, std::vector<float>(16, 0.7f)},
        {"sine2 adds one and a half cycles", 64, 0.25f, {"sine2", 0, 1.5f, 1.f}, AsFloats(oneAndAHalf)},
        {"sine3 with a frequency and no amplitude adds nothing", 64, 0.25f, {"sine3", 0, 2.f},
         std::vector<float>(64, 0.25f)},
        {"sine3 with a phase", 64, 0.f, {"sine3", kClear, 2.f, 0.5f, static_cast<float>(halfPi)},
         AsFloats(Grid(64, static_cast<float>(halfPi), kTwoPi * 2 / 64, [](double t) { return 0.5 * std::sin(t); }))},
        {"sine3 wavetable starts at a sin(phase)", 128, 0.f, {"sine3", kWavetable | kClear, 1.f, 2.f, 1.f},
         PairsOf(Grid(65, 1.0, kTwoPi / 64, [](double t) { return 2.0 * std::sin(t); }))},
        // T1 as a wavetable over -1 .. 1: the points -1, -1 + 1/256, ..., 1.
        {"cheby T1 wavetable is the identity", 1024, 0.f, {"cheby", kWavetable | kClear, 1.f},
         PairsOf(Grid(513, -1.0, 2.0 / 512, [](double t) { return t; }))},
        // T2 = 2t^2 - 1, less its centre value cos(pi) = -1.
        {"cheby T2 plain", 64, 0.f, {"cheby", kClear, 0.f, 1.f},
         AsFloats(Grid(64, -1.0, 2.0 / 64, [](double t) { return 2.0 * t * t; }))},
    };
}

TEST(SynthesisGenerators, WriteTheDocumentedTables)
{
    RigWorld world(64);
    for (const SynthesisCase& c : SynthesisCases()) {
        SCOPED_TRACE(c.what);
        FillBuffer(world, 5, c.samples, std::vector<float>(static_cast<size_t>(c.samples), c.start));
        Generate(world, 5, c.args);
        // Each component is added in double precision and rounded to the sample once, and the
        // normalization multiplies by the rounded reciprocal of the peak: a few units in the last
        // place of values up to 2 (wavetable pairs hold 2 v(k) - v(k+1)); 1e-6 covers them.
        ExpectClose(BufferSamples(world, 5), c.expected, 1e-6f, "the documented table");
    }
}

TEST(SynthesisGenerators, ChebyshevGridsNeverLeaveTheirRange)
{
    // The wavetable grid is accumulated by repeated steps of 2 / P and for many P ends a little
    // above 1, where the arc cosine has no value; an odd sample count leaves one sample outside
    // the pairs. Every table stays finite and the next buffer keeps its samples.
    RigWorld world(64);
    for (int samples = 1; samples <= 160; ++samples) {
        SCOPED_TRACE(samples);
        FillBuffer(world, 5, samples, std::vector<float>(static_cast<size_t>(samples), 0.5f));
        FillBuffer(world, 6, 4, {7.f, 7.f, 7.f, 7.f});
        Generate(world, 5, {"cheby", kWavetable | kNormalize, 1.f, -0.5f, 0.25f, 0.3f, 0.1f, 0.2f, 0.6f});
        const std::vector<float> table = BufferSamples(world, 5);
        for (float v : table)
            ASSERT_TRUE(std::isfinite(v));
        EXPECT_EQ(BufferSamples(world, 6), std::vector<float>(4, 7.f));
        // Plain form: the grid stops one step short of 1.
        Generate(world, 5, {"cheby", kClear, 0.f, 0.f, 1.f});
        for (float v : BufferSamples(world, 5))
            ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(SynthesisGenerators, OddSampleInWavetableFormGetsNoComponent)
{
    RigWorld world(64);
    FillBuffer(world, 5, 9, std::vector<float>(9, 0.5f));
    Generate(world, 5, {"sine1", kWavetable, 1.f});
    const std::vector<float> table = BufferSamples(world, 5);
    EXPECT_EQ(table[8], 0.5f) << "outside the four pairs";
    std::vector<float> expected = PairsOf(Grid(5, 0.0, kTwoPi / 4, [](double t) { return std::sin(t); }));
    for (float& v : expected)
        v += 0.5f;
    expected.push_back(0.5f);
    ExpectClose(table, expected, 1e-6f, "four pairs of one sine cycle added to 0.5");
}

TEST(SynthesisGenerators, OnlyOneChannelBuffersAreSynthesized)
{
    RigWorld world(64);
    FillBuffer(world, 5, 8, std::vector<float>(16, 0.5f), 2);
    for (const char* name : {"sine1", "sine2", "sine3", "cheby"}) {
        SCOPED_TRACE(name);
        Generate(world, 5, {name, kClear | kNormalize, 1.f, 1.f, 1.f});
        EXPECT_EQ(BufferSamples(world, 5), std::vector<float>(16, 0.5f));
    }
    // A buffer without samples answers as well.
    Generate(world, 9, {"sine1", kClear, 1.f});
}

TEST(SynthesisGenerators, RequestTooLargeForOneCommandLeavesTheBuffer)
{
    // 65 sines over 2^20 samples is more than 2^26 point values: refused before anything is
    // written, said in the log, and still answered.
    RigWorld world(64);
    constexpr int kSamples = 1 << 20;
    ASSERT_EQ(world.Perform("/b_alloc", {5, kSamples, 1}), 0);
    world.TakeMessages();
    world.TakeLog();
    std::vector<osc_test::Arg> args = {"sine1", kClear};
    for (int k = 0; k < 65; ++k)
        args.emplace_back(1.f);
    Generate(world, 5, args);
    const std::vector<float> samples = BufferSamples(world, 5);
    EXPECT_EQ(samples, std::vector<float>(kSamples, 0.f)) << "untouched";
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{"b_gen sine1: 65 components over 1048576 samples is more than one "
                                                        "command may compute; buffer left unchanged\n"});
}

TEST(Normalize, ScalesToTheNewPeak)
{
    struct Case {
        const char* what;
        std::vector<osc_test::Arg> args;
        std::vector<float> before;
        std::vector<float> after;
    } cases[] = {
        {"to 0.5 from a peak of -2", {"normalize", 0.5f}, {1.f, -2.f, 0.5f, 0.f}, {0.25f, -0.5f, 0.125f, 0.f}},
        {"to 1 without an argument", {"normalize"}, {0.25f, -0.125f, 0.f, 0.f}, {1.f, -0.5f, 0.f, 0.f}},
        {"silence stays", {"normalize", 3.f}, {0.f, 0.f, 0.f, 0.f}, {0.f, 0.f, 0.f, 0.f}},
        // Points of a wavetable are a + b of each pair: here 2 and -4.
        {"wavetable to its points' peak", {"wnormalize", 1.f}, {1.f, 1.f, -3.f, -1.f}, {0.25f, 0.25f, -0.75f, -0.25f}},
    };
    RigWorld world(64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FillBuffer(world, 5, 4, c.before);
        Generate(world, 5, c.args);
        EXPECT_EQ(BufferSamples(world, 5), c.after);
    }
    // Every sample of every channel.
    FillBuffer(world, 5, 2, {0.5f, -1.f, 2.f, 0.f}, 2);
    Generate(world, 5, {"normalize"});
    EXPECT_EQ(BufferSamples(world, 5), (std::vector<float>{0.25f, -0.5f, 1.f, 0.f}));
}

std::vector<float> Counting(int count, float from = 0.f)
{
    std::vector<float> v;
    for (int i = 0; i < count; ++i)
        v.push_back(from + static_cast<float>(i));
    return v;
}

TEST(CopyBuf, CopiesWhatFits)
{
    struct Case {
        const char* what;
        std::vector<osc_test::Arg> args;  // destination start, source, source start, count
        std::vector<float> after;          // buffer 4, 8 frames of 100, 101, ...
    };
    const std::vector<float> target = Counting(8, 100.f);
    const auto with = [&](std::vector<float> copied, int at) {
        std::vector<float> v = target;
        for (size_t i = 0; i < copied.size(); ++i)
            v[at + i] = copied[i];
        return v;
    };
    const Case cases[] = {
        {"a count of -1 copies as many as fit", {"copy", 5, 3, 1, -1}, with({1.f, 2.f, 3.f}, 5)},
        {"no count copies nothing", {"copy", 0, 3, 0}, target},
        {"a count is cut to what fits", {"copy", 2, 3, 10, 100}, with({10.f, 11.f, 12.f, 13.f, 14.f, 15.f}, 2)},
        {"starts are clipped into the buffers", {"copy", -4, 3, 1000, 5}, with({15.f}, 0)},
        {"a source number past the buffers means buffer 0", {"copy", 0, 1000, 0, 2}, with({-1.f, -2.f}, 0)},
        {"a source of other channels is not copied", {"copy", 0, 2, 0, 2}, target},
    };
    RigWorld world(64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FillBuffer(world, 0, 2, {-1.f, -2.f});
        FillBuffer(world, 2, 2, Counting(4), 2);
        FillBuffer(world, 3, 16, Counting(16));
        FillBuffer(world, 4, 8, target);
        Generate(world, 4, c.args);
        EXPECT_EQ(BufferSamples(world, 4), c.after);
    }
}

TEST(CopyBuf, OverlappingCopyWithinOneBuffer)
{
    RigWorld world(64);
    FillBuffer(world, 3, 40, Counting(40));
    Generate(world, 3, {"copy", 10, 3, 0, 20});
    std::vector<float> expected = Counting(40);
    for (int i = 0; i < 20; ++i)
        expected[10 + i] = static_cast<float>(i);
    EXPECT_EQ(BufferSamples(world, 3), expected);
    // And the other way.
    FillBuffer(world, 3, 40, Counting(40));
    Generate(world, 3, {"copy", 0, 3, 10, 20});
    expected = Counting(40);
    for (int i = 0; i < 20; ++i)
        expected[i] = static_cast<float>(10 + i);
    EXPECT_EQ(BufferSamples(world, 3), expected);
}

TEST(CantorFill, AddsOneOnTheMiddleThirdCantorSet)
{
    RigWorld world(64);
    FillBuffer(world, 5, 9, std::vector<float>(9, 0.f));
    Generate(world, 5, {"cantorFill"});
    EXPECT_EQ(BufferSamples(world, 5), (std::vector<float>{1.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 1.f}));
    // 27 samples on top of 0.5: indices whose base-3 digits hold no 1.
    FillBuffer(world, 5, 27, std::vector<float>(27, 0.5f));
    Generate(world, 5, {"cantorFill"});
    const std::vector<float> after = BufferSamples(world, 5);
    for (int i = 0; i < 27; ++i) {
        const bool inSet = i % 3 != 1 && (i / 3) % 3 != 1 && i / 9 != 1;
        EXPECT_EQ(after[i], inSet ? 1.5f : 0.5f) << i;
    }
}

}  // namespace
}  // namespace unit_rig::osc_buf_gens_test
