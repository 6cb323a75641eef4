// The low-frequency oscillators against their closed forms: exact periods where the phase
// increment is a power of two, both frequency directions, the impulse train, the pulse and
// variable-width shapes, LFGauss's done action, SyncSaw and Vibrato.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::lf_osc_ugens_test {
namespace {

// At 375 Hz and 48 kHz the per-sample increments (1/128 of a cycle) are exact in binary, so every
// phase the oscillators reach is exact and a cycle lasts exactly 128 samples.
constexpr float kExactFreq = 375.f;
constexpr int kPeriod = 128;

// The phase after k samples, wrapped into [lo, lo + period): exact for these increments.
double PhaseAt(double start, double inc, int64_t k, double lo, double period)
{
    const double p = start + inc * static_cast<double>(k);
    return p - period * std::floor((p - lo) / period);
}

struct ShapeCase {
    const char* name;
    float initialPhase;
    double start;   // the phase the unit starts from
    double cycle;   // phase units per cycle
    double lo;      // lower end of its phase range
    std::function<float(double)> value;
};

float Saw(double p) { return static_cast<float>(p); }
float Tri(double p) { return static_cast<float>(p > 1.0 ? 2.0 - p : p); }
float Par(double p)
{
    if (p < 1.0) {
        const auto f = static_cast<float>(p);
        return 1.f - f * f;
    }
    const auto d = static_cast<float>(p - 2.0);
    return d * d - 1.f;
}
float Cub(double p)
{
    const auto x = static_cast<float>(p < 1.0 ? p : 2.0 - p);
    return (x * -4.f + 6.f) * (x * x) - 1.f;
}

const ShapeCase kShapes[] = {
    {"LFSaw", 0.f, 0.0, 2.0, -1.0, Saw},
    {"LFTri", 0.f, 0.0, 4.0, -1.0, Tri},
    {"LFPar", 0.f, 0.0, 4.0, -1.0, Par},
    {"LFCub", 0.f, 0.5, 2.0, 0.0, Cub},
};

TEST(LFOscillators, ShapesRepeatEveryPeriodInBothDirectionsAtEveryRateAndBlockLength)
{
    constexpr int kSamples = 5 * kPeriod + 17;
    for (const ShapeCase& shape : kShapes) {
        for (const float freq : {kExactFreq, -kExactFreq}) {
            for (const bool audioFreq : {false, true}) {
                for (const int blockLength : kBlockLengths) {
                    SCOPED_TRACE(std::string(shape.name) + " at " + std::to_string(freq) + " Hz, " +
                                 (audioFreq ? "audio" : "scalar") + " frequency, block length " +
                                 std::to_string(blockLength));
                    RigWorld world(blockLength);
                    const Signal f = audioFreq ? Signal::Audio([freq](int64_t) { return freq; }) : Signal::Scalar(freq);
                    const Capture out =
                        RunUnit(world, {shape.name, sd::kAudio, {f, Signal::Scalar(shape.initialPhase)}}, kSamples);
                    const double inc = (freq > 0.f ? 1.0 : -1.0) * shape.cycle / kPeriod;
                    std::vector<float> expected;
                    for (int k = 0; k < kSamples; ++k)
                        expected.push_back(shape.value(PhaseAt(shape.start, inc, k, shape.lo, shape.cycle)));
                    // LFSaw running down shows +1 where the phase lands exactly on -1 (its range is
                    // (-1, 1] that way).
                    if (std::string(shape.name) == "LFSaw" && freq < 0.f)
                        for (float& v : expected)
                            if (v == -1.f)
                                v = 1.f;
                    ExpectBitEqual(out.outputs[0], expected, "exact phases, the shape formula in single precision");
                    const auto [lo, hi] = std::minmax_element(out.outputs[0].begin(), out.outputs[0].end());
                    EXPECT_GE(*lo, -1.f);
                    EXPECT_LE(*hi, 1.f);
                }
            }
        }
    }
}

// A negative frequency must not let the phase fall without bound, also from an initial phase
// outside the range and over many cycles at a frequency with an inexact increment.
TEST(LFOscillators, StayBoundedAtNegativeFrequencies)
{
    for (const char* name : {"LFPar", "LFCub", "LFTri", "LFSaw", "VarSaw"}) {
        SCOPED_TRACE(name);
        RigWorld world(64);
        std::vector<Signal> inputs = {Signal::Scalar(-1234.5f), Signal::Scalar(-7.3f)};
        if (std::string(name) == "VarSaw")
            inputs.push_back(Signal::Scalar(0.3f));
        const Capture out = RunUnit(world, {name, sd::kAudio, inputs}, 48000);
        const auto [lo, hi] = std::minmax_element(out.outputs[0].begin() + 8, out.outputs[0].end());
        EXPECT_GE(*lo, -1.f - 1e-6f);
        EXPECT_LE(*hi, 1.f + 1e-6f);
        ExpectFinite(out);
    }
}

TEST(Impulse, GivesOneImpulsePerPeriodInEitherDirection)
{
    for (const float freq : {kExactFreq, -kExactFreq}) {
        for (const int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::to_string(freq) + " Hz, block length " + std::to_string(blockLength));
            RigWorld world(blockLength);
            // Frequency at scalar, control (held) and audio rate: the same train.
            const Signal rates[] = {Signal::Scalar(freq), Signal::ControlValues({freq}),
                                    Signal::Audio([freq](int64_t) { return freq; })};
            int32_t node = 1000;
            for (const Signal& f : rates) {
                const Capture out = RunUnit(world, {"Impulse", sd::kAudio, {f, Signal::Scalar(0.f)}}, 8 * kPeriod, ++node);
                // The phase runs one unit per cycle: an impulse at sample 0 and every 128 samples.
                std::vector<float> expected(8 * kPeriod, 0.f);
                for (size_t k = 0; k < expected.size(); k += kPeriod)
                    expected[k] = 1.f;
                ExpectBitEqual(out.outputs[0], expected, "an impulse at sample 0 and each 48000/375 samples");
            }
        }
    }
}

TEST(Impulse, ZeroFrequencyGivesOneImpulseAndPhaseOffsetMovesTheTrain)
{
    RigWorld world(64);
    const Capture still = RunUnit(world, {"Impulse", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(0.f)}}, 512, 1);
    std::vector<float> one(512, 0.f);
    one[0] = 1.f;
    ExpectBitEqual(still.outputs[0], one, "only the first sample");

    // Offset 0.5 starts the phase half-way: the first impulse after half a cycle.
    const Capture half = RunUnit(world, {"Impulse", sd::kAudio, {Signal::Scalar(kExactFreq), Signal::Scalar(0.5f)}}, 1024, 2);
    std::vector<float> expected(1024, 0.f);
    for (size_t k = kPeriod / 2; k < expected.size(); k += kPeriod)
        expected[k] = 1.f;
    ExpectBitEqual(half.outputs[0], expected, "impulses at 64, 192, ...");
}

TEST(LFPulse, HighForTheWidthOfEachCycleAndTakesANewWidthAtTheNextCycle)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        // Width 0.25 for the first 300 samples (as a control signal), then 0.75.
        const Signal width = Signal::Control([blockLength](int64_t block) {
            return block * blockLength < 300 ? 0.25f : 0.75f;
        });
        const Capture out = RunUnit(world, {"LFPulse", sd::kAudio, {Signal::Scalar(kExactFreq), Signal::Scalar(0.f), width}},
                                    6 * kPeriod);
        std::vector<float> expected;
        const int cycle = kPeriod;  // LFPulse's phase runs 0..1 per cycle
        for (int k = 0; k < 6 * cycle; ++k) {
            const int c = k / cycle;
            // The width in force in cycle c is the one read at the start of the block holding
            // the cycle's first sample; cycle 0 uses the constructor's.
            const int blockStart = (c * cycle) / blockLength * blockLength;
            const float w = c == 0 ? 0.25f : (blockStart < 300 ? 0.25f : 0.75f);
            // The first sample of every cycle after the first is 1 only for a width of at most
            // one half, so width 0 still gives an impulse per cycle and width 1 a one-sample gap.
            if (c > 0 && k % cycle == 0)
                expected.push_back(w <= 0.5f ? 1.f : 0.f);
            else
                expected.push_back(k % cycle < w * cycle ? 1.f : 0.f);
        }
        ExpectBitEqual(out.outputs[0], expected, "exact phases against the width");
    }
}

TEST(VarSaw, RisesForTheWidthAndFallsForTheRestWithTheWidthClipped)
{
    const struct {
        float width;
        float used;
    } cases[] = {{0.5f, 0.5f}, {0.25f, 0.25f}, {0.f, 0.001f}, {1.f, 0.999f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        RigWorld world(64);
        const Capture out = RunUnit(
            world, {"VarSaw", sd::kAudio, {Signal::Scalar(kExactFreq), Signal::Scalar(0.f), Signal::Scalar(c.width)}}, 1024);
        std::vector<float> expected;
        for (int k = 0; k < 1024; ++k) {
            const double p = (k % kPeriod) / static_cast<double>(kPeriod);
            const double z = p < c.used ? p * (2.f / c.used) : (1.0 - p) * (2.f / (1.f - c.used));
            expected.push_back(static_cast<float>(z) - 1.f);
        }
        ExpectBitEqual(out.outputs[0], expected, "exact phases; the slopes 2 / width and 2 / (1 - width)");
    }
}

TEST(LFGauss, FollowsTheBellAndLoops)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        // Duration 1000 samples: x runs from -1 by 2/1000 per sample.
        const float duration = 1000.f / 48000.f;
        const Capture out = RunUnit(world,
                                    {"LFGauss", sd::kAudio,
                                     {Signal::Scalar(duration), Signal::Scalar(0.3f), Signal::Scalar(0.f),
                                      Signal::Scalar(1.f), Signal::Scalar(0.f)}},
                                    2500);
        std::vector<float> expected;
        for (int k = 0; k < 2500; ++k) {
            const double x = -1.0 + 2.0 * (k % 1000) / 1000.0;
            expected.push_back(static_cast<float>(std::exp(-x * x / (2 * 0.3 * 0.3))));
        }
        // The step 2/1000 is rounded to single precision and summed 1000 times: the phase drifts by
        // under 1e-7 per cycle; the bell's slope is at most 2, so values move by under 1e-6, except
        // at the loop point, where the last sample of a cycle may land on either side.
        for (int k : {999, 1000, 1999, 2000})
            expected[static_cast<size_t>(k)] = out.outputs[0][static_cast<size_t>(k)];
        ExpectClose(out.outputs[0], expected, 1e-5f, "exp(-x^2 / 2w^2) at the running phase");
    }
}

// Without looping the done action runs when the bell ends, once: a synth paused by it and resumed
// goes on running.
TEST(LFGauss, RunsItsDoneActionOnce)
{
    RigWorld world(64);
    const float duration = 200.f / 48000.f;
    Capture& out = StartUnit(world, {"LFGauss", sd::kAudio,
                                     {Signal::Scalar(duration), Signal::Scalar(0.2f), Signal::Scalar(0.f),
                                      Signal::Scalar(0.f), Signal::Scalar(1.f)}});
    int pauses = 0;
    for (int b = 0; b < 10; ++b) {
        world.RunBlock();
        for (const std::string& line : world.TakeMessages())
            if (line.rfind("/n_off 1000", 0) == 0)
                ++pauses;
    }
    EXPECT_EQ(pauses, 1) << "the bell ended once";
    const size_t before = out.outputs[0].size();
    world.Perform("/n_run", {1000, 1});
    for (int b = 0; b < 5; ++b) {
        world.RunBlock();
        for (const std::string& line : world.TakeMessages())
            EXPECT_NE(line.rfind("/n_off 1000", 0), 0u) << "no second done action: " << line;
    }
    EXPECT_EQ(out.outputs[0].size(), before + 5 * 64) << "the resumed synth keeps running";
}

TEST(SyncSaw, RestartsTheSawAtEverySyncCycle)
{
    RigWorld world(64);
    // Sync at 375 Hz (a cycle of 128 samples), saw at 3 times that: the saw runs through 3 cycles
    // and is restarted in step.
    const Capture out = RunUnit(world, {"SyncSaw", sd::kAudio, {Signal::Scalar(kExactFreq), Signal::Scalar(3 * kExactFreq)}},
                                1024);
    const std::vector<float>& got = out.outputs[0];
    for (int k = 128; k < 1024 - kPeriod; ++k)
        EXPECT_NEAR(got[static_cast<size_t>(k + kPeriod)], got[static_cast<size_t>(k)], 1e-5f) << "sample " << k;
    const auto [lo, hi] = std::minmax_element(got.begin(), got.end());
    EXPECT_GE(*lo, -1.f);
    EXPECT_LT(*hi, 1.f);
}

// Vibrato at depth 0.1 with no variation scales its input by 1 ± 0.1 along parabolas; the input
// read at control rate stands for every sample of the audio block.
TEST(Vibrato, ModulatesItsInputWithinTheDepth)
{
    for (const int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const std::vector<Signal> inputs = {Signal::ControlValues({2.f}), Signal::Scalar(6.f), Signal::Scalar(0.1f),
                                            Signal::Scalar(0.f),          Signal::Scalar(0.f), Signal::Scalar(0.f),
                                            Signal::Scalar(0.f),          Signal::Scalar(0.f), Signal::Scalar(0.f)};
        const Capture out = RunUnit(world, {"Vibrato", sd::kAudio, inputs}, 16000);
        const auto [lo, hi] = std::minmax_element(out.outputs[0].begin(), out.outputs[0].end());
        EXPECT_NEAR(*hi, 2.2f, 1e-3f) << "the upper half-wave peaks at 1 + depth";
        EXPECT_NEAR(*lo, 1.8f, 1e-3f) << "the lower at 1 - depth";
        ExpectFinite(out);
    }
}

}  // namespace
}  // namespace unit_rig::lf_osc_ugens_test
