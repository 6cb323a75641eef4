// Linen, IEnvGen and the "env" buffer generator against their closed forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "synth/server/World.h"
#include "tests/synth/plugins/BufferRig.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::lf_ugens_test {
namespace {

// --- Linen -----------------------------------------------------------------------------------

std::vector<Signal> LinenInputs(const Signal& gate, float attack, float sustain, float release, float done)
{
    return {gate, Signal::Scalar(attack), Signal::Scalar(sustain), Signal::Scalar(release), Signal::Scalar(done)};
}

TEST(Linen, AttackSustainAndReleaseAsStraightLinesOfWholePeriods)
{
    // Block length 64: a control rate of 750 Hz. Attack 0.01 s is 7.5 periods, truncated to 7;
    // release 0.021 s is 15.75, truncated to 15. The gate closes at period 20.
    RigWorld world(64);
    const Signal gate = Signal::Control([](int64_t b) { return b < 20 ? 1.f : 0.f; });
    const Capture out =
        RunUnit(world, {"Linen", sd::kControl, LinenInputs(gate, 0.01f, 0.8f, 0.021f, 2.f)}, 60);
    std::vector<float> expected;
    // The constructor's calculation was the first attack period (0), so block 0 shows 0.8 / 7.
    for (int k = 1; k <= 7; ++k)
        expected.push_back(static_cast<float>(0.8 * k / 7));
    // Sustain, also in period 20, where the closed gate sets up the release.
    while (expected.size() < 21)
        expected.push_back(expected.back());
    // Release: from the sustain level down by 0.8 / 15 per period.
    const double sustain = expected.back();
    for (int k = 0; k < 15; ++k)
        expected.push_back(static_cast<float>(sustain - sustain * k / 15));
    expected.push_back(0.f);  // the end: 0, done action
    ASSERT_TRUE(out.synthEnded);
    ASSERT_EQ(out.outputs[0].size(), expected.size());
    ExpectClose(out.outputs[0], expected, 1e-6f, "double-precision steps of whole periods");
    EXPECT_EQ(out.first[0], 0.f) << "the attack starts at 0";
}

TEST(Linen, ForcedReleaseIgnoresTheReleaseInput)
{
    // Gate -2 in the sustain stage releases over -1 - (-2) = 1 second: 750 periods.
    RigWorld world(64);
    const Signal gate = Signal::Control([](int64_t b) { return b < 10 ? 1.f : -2.f; });
    const Capture out = RunUnit(world, {"Linen", sd::kControl, LinenInputs(gate, 0.f, 1.f, 0.001f, 0.f)}, 800);
    const std::vector<float>& got = out.outputs[0];
    EXPECT_FLOAT_EQ(got[9], 1.f);
    // The release starts in the period after the gate fell: 750 steps of 1/750.
    EXPECT_NEAR(got[11 + 375], 0.5f, 1e-6f) << "half-way after half a second";
    EXPECT_EQ(got[10 + 751], 0.f);
}

TEST(Linen, GateMinusOneAtConstructionEndsInTheThirdCalculation)
{
    RigWorld world(64);
    const Capture out =
        RunUnit(world, {"Linen", sd::kControl, LinenInputs(Signal::Scalar(-1.f), 0.1f, 1.f, 0.1f, 2.f)}, 10);
    EXPECT_TRUE(out.synthEnded);
    EXPECT_EQ(out.outputs[0], std::vector<float>(2, 0.f)) << "two more calculations after the constructor's";
}

// --- IEnvGen ---------------------------------------------------------------------------------

enum Shape { kStep = 0, kLinear = 1, kExponential = 2, kSine = 3, kWelch = 4, kCurve = 5, kSquared = 6, kCubed = 7, kHold = 8 };

struct IStage {
    float duration;
    int shape;
    float curve;
    float level;
};

std::vector<Signal> IEnvInputs(const Signal& index, float offset, float initial, const std::vector<IStage>& stages)
{
    float total = 0.f;
    for (const IStage& s : stages)
        total += s.duration;
    std::vector<Signal> in = {index, Signal::Scalar(offset), Signal::Scalar(initial),
                              Signal::Scalar(static_cast<float>(stages.size())), Signal::Scalar(total)};
    for (const IStage& s : stages) {
        in.push_back(Signal::Scalar(s.duration));
        in.push_back(Signal::Scalar(static_cast<float>(s.shape)));
        in.push_back(Signal::Scalar(s.curve));
        in.push_back(Signal::Scalar(s.level));
    }
    return in;
}

// The shapes' closed forms at fraction f from a to b.
double ShapeValue(int shape, double a, double b, double f, double curve)
{
    switch (shape) {
    case kStep: return b;
    case kExponential: return a * std::pow(b / a, f);
    case kSine: return a + (b - a) * (0.5 - 0.5 * std::cos(std::numbers::pi * f));
    case kWelch: return b > a ? a + (b - a) * std::sin(f * std::numbers::pi / 2) : b - (b - a) * std::sin(std::numbers::pi / 2 * (1 - f));
    case kCurve: return a + (b - a) * (1 - std::exp(f * curve)) / (1 - std::exp(curve));
    case kSquared: {
        const double v = std::sqrt(a) + (std::sqrt(b) - std::sqrt(a)) * f;
        return v * v;
    }
    case kCubed: {
        const double v = std::cbrt(a) + (std::cbrt(b) - std::cbrt(a)) * f;
        return v * v * v;
    }
    default: return a + (b - a) * f;
    }
}

TEST(IEnvGen, EachShapeAtPositionsAlongItsStage)
{
    const int shapes[] = {kStep, kLinear, kExponential, kSine, kWelch, kCurve, kSquared, kCubed};
    for (const int shape : shapes) {
        for (const bool rising : {true, false}) {
            SCOPED_TRACE("shape " + std::to_string(shape) + (rising ? " rising" : " falling"));
            RigWorld world(64);
            const float a = rising ? 0.2f : 0.9f;
            const float b = rising ? 0.9f : 0.2f;
            // Stage 0 of 1 second from a to b, then a second stage to 0.5.
            const std::vector<IStage> stages = {{1.f, shape, 3.f, b}, {1.f, kLinear, 0.f, 0.5f}};
            // Audio-rate index sweeping 0 .. 1 over 1000 samples.
            const Signal index = Signal::Audio([](int64_t i) { return static_cast<float>(i) / 1000.f; });
            const Capture out = RunUnit(world, {"IEnvGen", sd::kAudio, IEnvInputs(index, 0.f, a, stages)}, 1000);
            // Position 0 is the initial level whatever the shape.
            std::vector<float> expected = {a};
            for (int i = 1; i < 1000; ++i)
                expected.push_back(static_cast<float>(ShapeValue(shape, a, b, static_cast<float>(i) / 1000.f, 3.0)));
            // Single-precision evaluation of each formula: a few roundings of values below 1.
            ExpectClose(out.outputs[0], expected, 2e-6f, "closed form in single precision");
        }
    }
}

TEST(IEnvGen, BoundariesOffsetAndPositionsOutsideTheEnvelope)
{
    const std::vector<IStage> stages = {{0.5f, kLinear, 0.f, 1.f}, {0.5f, kLinear, 0.f, -1.f}, {1.f, kSine, 0.f, 0.25f}};
    const struct {
        float index;
        float offset;
        float expected;
        const char* why;
    } cases[] = {
        {0.5f, 0.f, 1.f, "on the boundary: stage 1's start, stage 0's level"},
        {0.75f, 0.f, 0.f, "half-way down stage 1"},
        {5.f, 0.f, 0.25f, "beyond the total: the last level"},
        {0.1f, 0.3f, 0.5f, "below the offset: the initial level"},
        {-2.f, 0.f, 0.5f, "a negative position: the initial level"},
        {0.55f, 0.3f, 0.75f, "offset 0.3 shifts the envelope: half-way up stage 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        RigWorld world(64);
        const Capture out = RunUnit(
            world, {"IEnvGen", sd::kControl, IEnvInputs(Signal::ControlValues({c.index}), c.offset, 0.5f, stages)}, 3);
        ExpectClose(out.outputs[0], std::vector<float>(3, c.expected), 1e-6f, c.why);
    }
}

// An exponential stage between values of opposite signs and a hold at the first evaluation have
// no value of their own formula; they give a straight line and the start level, never NaN.
TEST(IEnvGen, NoNaNFromExponentialAcrossZeroOrAnEarlyHold)
{
    RigWorld world(64);
    const Signal index = Signal::Audio([](int64_t i) { return static_cast<float>(i) / 100.f; });
    const Capture across = RunUnit(
        world, {"IEnvGen", sd::kAudio, IEnvInputs(index, 0.f, 1.f, {{1.f, kExponential, 0.f, -1.f}})}, 100, 1);
    ExpectFinite(across);
    EXPECT_NEAR(across.outputs[0][50], 0.f, 1e-6f) << "linear from 1 to -1";

    const Capture hold = RunUnit(world,
                                 {"IEnvGen", sd::kControl,
                                  IEnvInputs(Signal::ControlValues({0.5f, 0.6f, 1.5f}), 0.f, 0.3f,
                                             {{1.f, kHold, 0.f, 0.8f}, {1.f, kLinear, 0.f, 0.f}})},
                                 3, 2);
    ExpectFinite(hold);
    EXPECT_FLOAT_EQ(hold.first[0], 0.3f) << "the hold keeps its start level";
    EXPECT_FLOAT_EQ(hold.outputs[0][1], 0.8f) << "then the value it stored";
}

// A stage count beyond the inputs given counts only the stages present.
TEST(IEnvGen, StageCountBeyondTheInputsIsLimitedToThem)
{
    RigWorld world(64);
    std::vector<Signal> in = IEnvInputs(Signal::ControlValues({0.5f}), 0.f, 0.f, {{1.f, kLinear, 0.f, 1.f}});
    in[3] = Signal::Scalar(1000.f);
    in[4] = Signal::Scalar(2.f);
    const Capture out = RunUnit(world, {"IEnvGen", sd::kControl, in}, 2);
    ExpectClose(out.outputs[0], std::vector<float>{0.5f, 0.5f}, 1e-6f, "the one stage there is");
}

// --- The "env" generator -----------------------------------------------------------------------

std::vector<osc_test::Arg> EnvArgs(int bufnum, float initial, const std::vector<std::vector<float>>& stages)
{
    std::vector<osc_test::Arg> args = {bufnum, "env", initial, static_cast<int>(stages.size()), -99, -99};
    for (const std::vector<float>& s : stages) {
        args.emplace_back(s[0]);                      // level
        args.emplace_back(s[1]);                      // duration, a fraction of the buffer
        args.emplace_back(static_cast<int>(s[2]));    // shape
        args.emplace_back(s[3]);                      // curve
    }
    return args;
}

TEST(EnvFill, StagesCoverTheirShareOfTheBuffer)
{
    RigWorld world(64);
    ASSERT_EQ(world.Perform("/b_alloc", {0, 100, 1}), 0);
    ASSERT_EQ(world.Perform("/b_gen", EnvArgs(0, 0.f, {{1.f, 0.25f, kLinear, 0.f}, {0.f, 0.25f, kStep, 0.f},
                                                       {0.5f, 0.5f, kLinear, 0.f}})),
              0);
    const std::vector<float> got = BufferSamples(world, 0);
    std::vector<float> expected;
    for (int k = 0; k < 25; ++k)
        expected.push_back(static_cast<float>(k / 25.0));
    for (int k = 0; k < 25; ++k)
        expected.push_back(0.f);
    for (int k = 0; k < 50; ++k)
        expected.push_back(static_cast<float>(0.5 * k / 50.0));
    ExpectClose(got, expected, 1e-7f, "25, 25 and 50 samples");
}

TEST(EnvFill, EveryShapeFollowsItsClosedForm)
{
    const int shapes[] = {kLinear, kExponential, kSine, kWelch, kCurve, kSquared, kCubed, kHold, kStep};
    for (const int shape : shapes) {
        for (const bool rising : {true, false}) {
            SCOPED_TRACE("shape " + std::to_string(shape) + (rising ? " rising" : " falling"));
            RigWorld world(64);
            ASSERT_EQ(world.Perform("/b_alloc", {1, 200, 1}), 0);
            const float a = rising ? 0.1f : 0.8f;
            const float b = rising ? 0.8f : 0.1f;
            ASSERT_EQ(world.Perform("/b_gen", EnvArgs(1, a, {{b, 0.5f, static_cast<float>(shape), -2.f},
                                                            {0.3f, 0.5f, kLinear, 0.f}})),
                      0);
            const std::vector<float> got = BufferSamples(world, 1);
            std::vector<float> expected;
            for (int k = 0; k < 100; ++k)
                expected.push_back(shape == kHold ? a : static_cast<float>(ShapeValue(shape, a, b, k / 100.0, -2.0)));
            for (int k = 0; k < 100; ++k)
                expected.push_back(static_cast<float>(b + (0.3 - b) * k / 100.0));
            // Double-precision recurrences over 100 samples, written in single precision.
            ExpectClose(got, expected, 1e-6f, "the stage from a to b, then a line");
        }
    }
}

// Nothing is written outside the buffer and no NaN appears, whatever the stages say.
TEST(EnvFill, HostileStagesStayInsideTheBufferWithoutNaN)
{
    const std::vector<std::vector<std::vector<float>>> cases = {
        {{1.f, 3.f, kLinear, 0.f}, {0.f, 2.f, kLinear, 0.f}},           // durations past the end
        {{1.f, -0.5f, kLinear, 0.f}, {0.f, 0.9f, kLinear, 0.f}},        // a negative duration
        {{-1.f, 0.5f, kExponential, 0.f}, {1.f, 0.5f, kExponential, 0.f}},  // exponential across 0
        {{1.f, 0.5f, kCurve, 800.f}, {0.f, 0.5f, kCurve, -800.f}},      // curvatures that overflow
        {{1.f, 1e30f, kSine, 0.f}},                                     // a duration beyond any count
        {{1.f, 0.3f, 77.f, 0.f}, {0.f, 0.3f, kLinear, 0.f}},            // an unknown shape code
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        RigWorld world(64);
        ASSERT_EQ(world.Perform("/b_alloc", {2, 64, 1}), 0);
        ASSERT_EQ(world.Perform("/b_alloc", {3, 16, 1}), 0);
        ASSERT_EQ(world.Perform("/b_gen", {3, "env", 7.f, 1, -99, -99, 7.f, 1.f, 1, 0.f}), 0);
        ASSERT_EQ(world.Perform("/b_gen", EnvArgs(2, 0.5f, cases[c])), 0);
        for (const float v : BufferSamples(world, 2))
            ASSERT_TRUE(std::isfinite(v)) << v;
        EXPECT_EQ(BufferSamples(world, 3), std::vector<float>(16, 7.f)) << "the neighbouring buffer is untouched";
    }
}

// Durations whose positions lie beyond any sample count, or are not numbers: a stage reaching past
// the end takes what is left, one that ends behind its start takes nothing, and the samples no
// stage wrote hold the last level.
TEST(EnvFill, DurationsBeyondAnyCountAreClampedToTheBuffer)
{
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::vector<float> ramp;
    for (int k = 0; k < 100; ++k)
        ramp.push_back(static_cast<float>(0.75 * k / 100.0));
    const std::vector<float> level(100, 0.75f);
    const struct {
        const char* what;
        float first;
        float second;
        std::vector<float> expected;
    } cases[] = {
        {"far behind, then far ahead", -1e30f, 2e30f, level},
        {"minus, then plus infinity", -kInf, kInf, level},
        {"far ahead, then far behind", 1e30f, -2e30f, ramp},
        {"plus, then minus infinity", kInf, -kInf, ramp},
        {"NaN, then half", std::numeric_limits<float>::quiet_NaN(), 0.5f, level},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RigWorld world(64);
        ASSERT_EQ(world.Perform("/b_alloc", {0, 100, 1}), 0);
        ASSERT_EQ(world.Perform("/b_gen", EnvArgs(0, 0.f, {{0.75f, c.first, kLinear, 0.f},
                                                           {0.75f, c.second, kLinear, 0.f}})),
                  0);
        ExpectClose(BufferSamples(world, 0), c.expected, 1e-7f, "one straight line, or its end level");
    }
}

TEST(EnvFill, MissingArgumentsAndShortStagesLeaveTheRestAtTheLastLevel)
{
    RigWorld world(64);
    ASSERT_EQ(world.Perform("/b_alloc", {0, 10, 1}), 0);
    // Stage count 5 with one stage given: the missing stages read as level 0 of no duration.
    ASSERT_EQ(world.Perform("/b_gen", {0, "env", 1.f, 5, -99, -99, 2.f, 0.5f, kStep, 0.f}), 0);
    const std::vector<float> expected = {2.f, 2.f, 2.f, 2.f, 2.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    EXPECT_EQ(BufferSamples(world, 0), expected);

    // Two-channel buffers are left as they are.
    ASSERT_EQ(world.Perform("/b_alloc", {1, 4, 2}), 0);
    ASSERT_EQ(world.Perform("/b_gen", EnvArgs(1, 1.f, {{1.f, 1.f, kLinear, 0.f}})), 0);
    EXPECT_EQ(BufferSamples(world, 1), std::vector<float>(8, 0.f));
}

}  // namespace
}  // namespace unit_rig::lf_ugens_test
