// Gendy1, Gendy2 and Gendy3 against the polygons they draw: with zero step scales the breakpoints
// drawn at construction repeat period after period, and at any speed, step scale or distribution
// the output stays within [-1, 1]. The step distributions against their closed forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "synth/plugins/GendynUGens.h"
#include "synth/server/RandGen.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::gendyn_ugens_test {
namespace {

constexpr double kPi = std::numbers::pi;

RandGen SeededGenerator(RigWorld& world)
{
    world.world()->mRandGens[0].init(77);
    return world.world()->mRandGens[0];
}

// The closed forms of the distributions, in double precision.
double Distribution(int kind, double a, double f)
{
    switch (kind) {
    case 1:
        return std::tan(std::atan(10.0 * a) * (2.0 * f - 1.0)) / a * 0.1;
    case 2: {
        const double c = 0.499 * a + 0.5;
        const double g = (f - 0.5) * 0.998 * a + 0.5;
        return std::log((1.0 - g) / g) / std::log((1.0 - c) / c);
    }
    case 3: {
        const double k = a * 1.5692255;
        return 2.0 * std::log(std::tan(f * k) / std::tan(k) * 0.999 + 0.001) * -0.1447648 - 1.0;
    }
    case 4:
        return std::sin((f - 0.5) * 3.1415927 * a) / std::sin(1.5707963 * a);
    case 5:
        return 2.0 * std::log(f * -0.999 * a + 1.0) / std::log(a * -0.999 + 1.0) - 1.0;
    case 6:
        return 2.0 * a - 1.0;
    default:
        return 2.0 * f - 1.0;
    }
}

TEST(GendynDistribution, EachKindFollowsItsFormulaWithinOneStep)
{
    // Single-precision library functions against double: a few ulp of the intermediate terms,
    // which the divisions of kinds 2, 3 and 5 magnify up to about 100-fold for a = 0.1: 2e-5.
    for (int kind = -1; kind <= 7; ++kind) {
        for (float a : {0.1f, 0.5f, 1.f}) {
            // Kind 3 falls from 1 to -1 as f rises; the others rise.
            const float direction = kind == 3 ? -1.f : 1.f;
            float previous = -2.f;
            for (int i = 0; i < 1000; ++i) {
                const float f = static_cast<float>(i) / 1000.f;
                const float v = Gendyn_distribution(kind, a, f);
                SCOPED_TRACE("kind " + std::to_string(kind) + ", a " + std::to_string(a) + ", f " + std::to_string(f));
                ASSERT_NEAR(v, Distribution(kind, a, f), 2e-5);
                ASSERT_GE(v, -1.f - 2e-5f);
                ASSERT_LE(v, 1.f + 2e-5f);
                ASSERT_GE(direction * v, previous - 2e-5f) << "monotone in f";
                previous = direction * v;
            }
        }
    }
}

TEST(GendynDistribution, ParametersOutsideTheRangeAreLimitedAndLinearIgnoresThem)
{
    for (int kind = 1; kind <= 6; ++kind) {
        for (float f : {0.f, 0.3f, 0.99f}) {
            EXPECT_EQ(Gendyn_distribution(kind, 7.f, f), Gendyn_distribution(kind, 1.f, f)) << kind;
            EXPECT_EQ(Gendyn_distribution(kind, -3.f, f), Gendyn_distribution(kind, 0.0001f, f)) << kind;
        }
    }
    for (int kind : {0, 7, 100, -1}) {
        for (float a : {-5.f, 0.3f, 50.f})
            EXPECT_EQ(Gendyn_distribution(kind, a, 0.3f), 0.3f + 0.3f - 1.f) << kind;
    }
    EXPECT_EQ(Gendyn_distribution(6, 0.25f, 0.9f), -0.5f);
}

struct WalkCase {
    const char* name;
    const char* unit;
    int drawsPerBreakpoint;  // at construction
    float memory;
    float used;              // breakpoints used
    int cycle;               // breakpoints the polygon cycles through
    float freq;
};

// The inputs of Gendy1 or Gendy2 with both step scales 0 and the frequency fixed.
std::vector<Signal> WalkInputs(const WalkCase& c, int ampKind = 1, int durKind = 3)
{
    std::vector<Signal> in = {Signal::Scalar(static_cast<float>(ampKind)), Signal::Scalar(static_cast<float>(durKind)),
                              Signal::Scalar(0.5f),   Signal::Scalar(0.5f),
                              Signal::Scalar(c.freq), Signal::Scalar(c.freq),
                              Signal::Scalar(0.f),    Signal::Scalar(0.f),
                              Signal::Scalar(c.memory), Signal::Scalar(c.used)};
    if (std::string(c.unit) == "Gendy2") {
        in.push_back(Signal::Scalar(1.05f));
        in.push_back(Signal::Scalar(0.1f));
    }
    return in;
}

TEST(Gendy1And2, WithZeroStepScalesTheConstructedBreakpointsRepeat)
{
    // Nothing walks, so segment s (s = 0, 1, ...) runs from A(s) to A(s + 1), where A(0) = 0 and
    // A(s) is the amplitude drawn at construction for breakpoint s mod used, and every segment
    // lasts 1 / speed samples with speed = used * freq * sample duration. The output at sample n
    // is the polygon at t = n * speed.
    const WalkCase cases[] = {
        {"Gendy1, all 4 breakpoints", "Gendy1", 2, 4.f, 4.f, 4, 375.f},
        {"Gendy1, 2 of 5 breakpoints", "Gendy1", 2, 5.f, 2.f, 2, 200.f},
        {"Gendy1, 0 used means all", "Gendy1", 2, 3.f, 0.f, 3, 500.f},
        {"Gendy1, more than the memory means all", "Gendy1", 2, 3.f, 50.f, 3, 500.f},
        {"Gendy1, one breakpoint", "Gendy1", 2, 1.f, 1.f, 1, 300.f},
        {"Gendy2, all 6 breakpoints", "Gendy2", 4, 6.f, 6.f, 6, 250.f},
        {"Gendy2, 3 of 8 breakpoints", "Gendy2", 4, 8.f, 3.f, 3, 300.f},
    };
    constexpr int kNumSamples = 1200;
    for (const WalkCase& c : cases) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            RandGen rgen = SeededGenerator(world);
            std::vector<double> amps;
            for (int i = 0; i < static_cast<int>(c.memory); ++i) {
                amps.push_back(rgen.frand() * 2.f - 1.f);
                for (int d = 1; d < c.drawsPerBreakpoint; ++d)
                    rgen.next();
            }
            const Capture out = RunUnit(world, {c.unit, sd::kAudio, WalkInputs(c)}, kNumSamples);
            const float speed = static_cast<float>(c.cycle) * (c.freq * static_cast<float>(1.0 / kSampleRate));
            const auto A = [&](int64_t s) { return s == 0 ? 0.0 : amps[static_cast<size_t>(s % c.cycle)]; };
            std::vector<float> expected;
            for (int n = 0; n < kNumSamples; ++n) {
                const double t = n * static_cast<double>(speed);
                const auto s = static_cast<int64_t>(std::floor(t));
                const double frac = t - static_cast<double>(s);
                expected.push_back(static_cast<float>((1.0 - frac) * A(s) + frac * A(s + 1)));
            }
            // The unit adds the speed once per sample in double precision: its phase stays within
            // 1e-12 of n * speed, and the result is rounded once to single precision.
            ExpectClose(out.outputs[0], expected, 1e-6f, "the polygon through the constructed breakpoints");
            EXPECT_EQ(out.first[0], 0.f);
        }
    }
}

struct PeriodCase {
    const char* name;
    float memory;
    float used;
    float freq;
};

TEST(Gendy3, WithZeroStepScalesEveryPeriodIsTheSame)
{
    // Durations drawn at construction are mirrored into [0.01, 1] and then stay; each period of
    // 1 / freq seconds is split by them, normalised to their sum. Breakpoint 0 has amplitude 0,
    // the others their constructed amplitudes, and the last segment runs to the 0 of the guard.
    // Within a segment of normalised length L the weight of the next breakpoint is the phase
    // into the segment times the whole part of 1 / L.
    const PeriodCase cases[] = {
        {"4 breakpoints at 100 Hz", 4.f, 4.f, 100.f},
        {"3 of 6 breakpoints at 150 Hz", 6.f, 3.f, 150.f},
        {"0 used means all", 5.f, 0.f, 120.f},
    };
    constexpr int kNumSamples = 2000;
    for (const PeriodCase& c : cases) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            RandGen rgen = SeededGenerator(world);
            std::vector<float> amps;
            std::vector<float> durs;
            for (int i = 0; i < static_cast<int>(c.memory); ++i) {
                amps.push_back(rgen.frand() * 2.f - 1.f);
                const float d = rgen.frand();
                durs.push_back(d < 0.01f ? 0.02f - d : d);
                rgen.next();
            }
            amps[0] = 0.f;
            const int used = c.used >= 1.f ? static_cast<int>(c.used) : static_cast<int>(c.memory);
            float sum = 0.f;
            for (int j = 0; j < used; ++j)
                sum += durs[static_cast<size_t>(j)];
            std::vector<double> starts{0.0};
            for (int j = 0; j < used; ++j)
                starts.push_back(starts.back() + static_cast<double>(1.f / sum * durs[static_cast<size_t>(j)]));
            const std::vector<Signal> inputs = {
                Signal::Scalar(2.f),    Signal::Scalar(4.f),      Signal::Scalar(0.3f),   Signal::Scalar(0.6f),
                Signal::Scalar(c.freq), Signal::Scalar(0.f),      Signal::Scalar(0.f),    Signal::Scalar(c.memory),
                Signal::Scalar(c.used)};
            const Capture out = RunUnit(world, {"Gendy3", sd::kAudio, inputs}, kNumSamples);
            const float speed = c.freq * static_cast<float>(1.0 / kSampleRate);
            std::vector<float> expected;
            double phase = 1.0;
            for (int n = 0; n < kNumSamples; ++n) {
                if (phase >= 1.0)
                    phase -= 1.0;
                int j = 0;
                while (j + 1 < used && phase >= starts[static_cast<size_t>(j + 1)])
                    ++j;
                const double length = starts[static_cast<size_t>(j + 1)] - starts[static_cast<size_t>(j)];
                const float w = static_cast<float>((phase - starts[static_cast<size_t>(j)]) * std::trunc(1.0 / length));
                const float next = j + 1 < used ? amps[static_cast<size_t>(j + 1)] : 0.f;
                expected.push_back((1.f - w) * amps[static_cast<size_t>(j)] + w * next);
                phase += speed;
            }
            // The same operations on the same values; the segment is found by search instead of
            // stepping, which agrees while every segment lasts at least one sample, as all do at
            // these frequencies. Rounding of the sum of normalised lengths: 1e-6.
            ExpectClose(out.outputs[0], expected, 1e-6f, "the period drawn at construction");
            EXPECT_EQ(out.first[0], 0.f);
        }
    }
}

TEST(Gendy3, AtFrequencyZeroItNeverStartsASecondPeriod)
{
    // The first period walks every breakpoint (amplitude draws for all but breakpoint 0, a
    // duration draw for each); then the phase stands still at the start of breakpoint 0, whose
    // amplitude is 0.
    RigWorld world(64);
    RandGen expected = SeededGenerator(world);
    const std::vector<Signal> inputs = {Signal::Scalar(0.f), Signal::Scalar(0.f), Signal::Scalar(1.f),
                                        Signal::Scalar(1.f), Signal::Scalar(0.f), Signal::Scalar(0.5f),
                                        Signal::Scalar(0.5f), Signal::Scalar(8.f), Signal::Scalar(8.f)};
    const Capture out = RunUnit(world, {"Gendy3", sd::kAudio, inputs}, 640);
    ExpectBitEqual(out.outputs[0], std::vector<float>(640, 0.f), "breakpoint 0 held");
    for (int i = 0; i < 8 * 3 + (8 + 7); ++i)
        expected.next();
    EXPECT_EQ(world.world()->mRandGens[0].s1, expected.s1);
    EXPECT_EQ(world.world()->mRandGens[0].s2, expected.s2);
    EXPECT_EQ(world.world()->mRandGens[0].s3, expected.s3);
}

struct RangeCase {
    const char* what;
    float minFreq;
    float maxFreq;
    float ampScale;
    float durScale;
};

TEST(Gendy, StaysWithinRangeAtAnySpeedAndStepScale)
{
    // The output interpolates between two breakpoints, whose amplitudes are folded into [-1, 1],
    // whatever the inputs: faster than a segment per sample, backwards, huge step scales, every
    // distribution. (Segments shorter than a sample must not extrapolate past their breakpoints.)
    const RangeCase cases[] = {
        {"ordinary", 200.f, 800.f, 0.5f, 0.5f},
        {"several segments per sample", 1.e5f, 1.e6f, 0.5f, 0.5f},
        {"a segment per sample and more", 48000.f, 48000.f, 1.f, 1.f},
        {"infinite frequency", std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 1.f, 1.f},
        {"backwards", -500.f, -100.f, 1.f, 1.f},
        {"through zero", -2000.f, 2000.f, 1.f, 1.f},
        {"huge steps", 100.f, 3000.f, 50.f, 50.f},
    };
    for (const RangeCase& c : cases) {
        RigWorld world(64);
        int32_t node = 1000;
        for (int kind = 0; kind <= 7; ++kind) {
            for (const char* unit : {"Gendy1", "Gendy2", "Gendy3"}) {
                SCOPED_TRACE(std::string(c.what) + ", " + unit + ", kind " + std::to_string(kind));
                const float k = static_cast<float>(kind);
                std::vector<Signal> inputs;
                if (std::string(unit) == "Gendy3") {
                    inputs = {Signal::Scalar(k), Signal::Scalar(k), Signal::Scalar(0.7f), Signal::Scalar(0.2f),
                              Signal::Scalar(c.maxFreq), Signal::Scalar(c.ampScale), Signal::Scalar(c.durScale),
                              Signal::Scalar(12.f), Signal::Scalar(12.f)};
                } else {
                    inputs = {Signal::Scalar(k), Signal::Scalar(k), Signal::Scalar(0.7f), Signal::Scalar(0.2f),
                              Signal::Scalar(c.minFreq), Signal::Scalar(c.maxFreq), Signal::Scalar(c.ampScale),
                              Signal::Scalar(c.durScale), Signal::Scalar(12.f), Signal::Scalar(12.f),
                              Signal::Scalar(3.7f), Signal::Scalar(0.31f)};
                }
                const Capture out = RunUnit(world, {unit, sd::kAudio, inputs}, 4800, ++node);
                world.Perform("/n_free", {node});
                for (size_t n = 0; n < out.outputs[0].size(); ++n) {
                    const float v = out.outputs[0][n];
                    ASSERT_TRUE(v >= -1.f && v <= 1.f) << "sample " << n << " is " << v;
                }
            }
        }
    }
}

TEST(Gendy, AMemoryThePoolCannotHoldLeavesASilentDoneUnit)
{
    for (const char* unit : {"Gendy1", "Gendy2", "Gendy3"}) {
        SCOPED_TRACE(unit);
        RigWorld world(64);
        const size_t freeBefore = World_TotalFree(world.world());
        world.TakeLog();
        std::vector<Signal> inputs(12, Signal::Scalar(1.f));
        inputs[std::string(unit) == "Gendy3" ? 7 : 8] = Signal::Scalar(1.e8f);
        const Capture out = RunUnit(world, {unit, sd::kAudio, inputs}, 128);
        ExpectBitEqual(out.outputs[0], std::vector<float>(128, 0.f), "silent");
        EXPECT_EQ(world.TakeLog(), std::vector<std::string>{std::string(unit) +
                                                            "_Ctor: alloc failed, increase server's RT memory (e.g. "
                                                            "with the -m option)\n"});
        world.Perform("/n_free", {1000});
        world.RunBlock();
        EXPECT_EQ(World_TotalFree(world.world()), freeBefore) << "what was allocated is returned";
    }
}

}  // namespace
}  // namespace unit_rig::gendyn_ugens_test
