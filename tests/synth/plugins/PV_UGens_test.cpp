// The phase-vocoder units on small frames whose results are worked out by hand: each unit's step,
// the conversions between complex and polar form, the random units against the synth's own draws,
// and the frame procedure (negative chains, frames of different sizes, missing memory, triggers).

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/SpectralRig.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::pv_ugens_test {
namespace {

using namespace spectral_test;

constexpr int kA = 1;
constexpr int kB = 2;
constexpr int kPolar = 2;
constexpr int kComplex = 1;
constexpr float kPi = static_cast<float>(std::numbers::pi);

using Frame = std::vector<float>;  // DC, Nyquist, then the pairs

// Polar frames (K = 3): magnitudes and phases.
const Frame kPolarA = {-2.f, 0.5f, 1.f, 0.1f, 3.f, 0.2f, 0.25f, 0.3f};
const Frame kPolarB = {4.f, -1.f, 2.f, 1.f, 0.5f, 2.f, 0.5f, 3.f};
// Complex frames (K = 3): real and imaginary parts.
const Frame kComplexA = {2.f, -3.f, 1.f, 2.f, -3.f, 0.5f, 0.f, -1.f};
const Frame kComplexB = {4.f, 0.5f, 2.f, -1.f, 0.5f, 0.5f, 1.f, 1.f};
// Frames for the units that take the pairs as they are.
const Frame kRawA = {5.f, 6.f, 1.f, 2.f, 3.f, 4.f, 7.f, 8.f};
const Frame kRawB = {10.f, 20.f, 11.f, 12.f, 13.f, 14.f, 17.f, 18.f};

// A chain that carries `buffer` in block 0 and -1 after it: exactly one frame.
Signal OneFrame(int buffer)
{
    return Signal::ControlValues({static_cast<float>(buffer), -1.f});
}

struct PVRun {
    std::vector<float> chain;  // the unit's output per block
    float first = 0;           // its constructor's output
};

// The unit at control rate on frames already in buffers kA (and kB), for `blocks` blocks.
PVRun RunPV(RigWorld& world, const std::string& name, const std::vector<Signal>& inputs, int32_t node = 1000)
{
    const Capture out = RunUnit(world, {name, sd::kControl, inputs}, 2, node);
    return {out.outputs[0], out.first[0]};
}

struct StepCase {
    const char* unit;
    std::vector<float> args;  // scalar inputs after the chain(s)
    bool twoFrames;
    Frame a;
    Frame b;
    int coord;       // of both frames, as written
    Frame expected;  // frame A afterwards
};

// Each unit's step on frames given in the form the unit works in, so no conversion is involved.
std::vector<StepCase> StepCases()
{
    const float third = 1.f / 3.f;
    return {
        {"PV_MagAbove", {1.f}, false, kPolarA, {}, kPolar, {-2.f, 0.f, 1.f, 0.1f, 3.f, 0.2f, 0.f, 0.3f}},
        {"PV_MagBelow", {1.f}, false, kPolarA, {}, kPolar, {0.f, 0.5f, 1.f, 0.1f, 0.f, 0.2f, 0.25f, 0.3f}},
        {"PV_MagClip", {1.f}, false, kPolarA, {}, kPolar, {-1.f, 0.5f, 1.f, 0.1f, 1.f, 0.2f, 0.25f, 0.3f}},
        {"PV_MagSquared", {}, false, kPolarA, {}, kPolar, {4.f, 0.25f, 1.f, 0.1f, 9.f, 0.2f, 0.0625f, 0.3f}},
        {"PV_MagMul", {}, true, kPolarA, kPolarB, kPolar, {-8.f, -0.5f, 2.f, 0.1f, 1.5f, 0.2f, 0.125f, 0.3f}},
        // Each divisor is the larger of B's value and the floor 0.6.
        {"PV_MagDiv", {0.6f}, true, kPolarA, kPolarB, kPolar,
         {-0.5f, 0.5f / 0.6f, 0.5f, 0.1f, 3.f / 0.6f, 0.2f, 0.25f / 0.6f, 0.3f}},
        // DC and Nyquist take B's sign; every bin B's phase.
        {"PV_CopyPhase", {}, true, kPolarA, kPolarB, kPolar, {2.f, -0.5f, 1.f, 1.f, 3.f, 2.f, 0.25f, 3.f}},
        {"PV_Min", {}, true, kPolarA, kPolarB, kPolar, {-2.f, 0.5f, 1.f, 0.1f, 0.5f, 2.f, 0.25f, 0.3f}},
        {"PV_Max", {}, true, kPolarA, kPolarB, kPolar, {4.f, -1.f, 2.f, 1.f, 3.f, 0.2f, 0.5f, 3.f}},
        // Bin 0 is below DC, bin 2 below the threshold; bin 1 and DC are peaks; Nyquist (0.5)
        // is not below 0.5 nor below bin 2.
        {"PV_LocalMax", {0.5f}, false, kPolarA, {}, kPolar, {-2.f, 0.5f, 0.f, 0.1f, 3.f, 0.2f, 0.f, 0.3f}},
        {"PV_PhaseShift", {0.5f, 0.f}, false, kPolarA, {}, kPolar,
         {-2.f, 0.5f, 1.f, 0.1f + 0.5f, 3.f, 0.2f + 0.5f, 0.25f, 0.3f + 0.5f}},
        {"PV_MagSmear", {1.f}, false, kPolarA, {}, kPolar,
         {-2.f, 0.5f, (1.f + 3.f) * third, 0.1f, (1.f + 3.f + 0.25f) * third, 0.2f, (3.f + 0.25f) * third, 0.3f}},
        {"PV_MagSmear", {0.f}, false, kPolarA, {}, kPolar, kPolarA},
        {"PV_MagSmear", {-3.f}, false, kPolarA, {}, kPolar, kPolarA},
        // Stretch 1, shift -0.6: bin i lands at the truncation of i - 0.1.
        {"PV_MagShift", {1.f, -0.6f}, false, kPolarA, {}, kPolar, {-2.f, 0.5f, 4.f, 0.1f, 0.25f, 0.2f, 0.f, 0.3f}},
        {"PV_MagShift", {2.f, 0.f}, false, kPolarA, {}, kPolar, {-2.f, 0.5f, 1.f, 0.1f, 0.f, 0.2f, 3.f, 0.3f}},
        {"PV_PhaseShift90", {}, false, kComplexA, {}, kComplex, {2.f, -3.f, -2.f, 1.f, -0.5f, -3.f, 1.f, 0.f}},
        {"PV_PhaseShift270", {}, false, kComplexA, {}, kComplex, {2.f, -3.f, 2.f, -1.f, 0.5f, 3.f, -1.f, 0.f}},
        {"PV_Conj", {}, false, kComplexA, {}, kComplex, {2.f, -3.f, 1.f, -2.f, -3.f, -0.5f, 0.f, 1.f}},
        // (1 + 2i)(2 - i) = 4 + 3i, (-3 + i/2)(1/2 + i/2) = -7/4 - 5i/4, (-i)(1 + i) = 1 - i.
        {"PV_Mul", {}, true, kComplexA, kComplexB, kComplex, {8.f, -1.5f, 4.f, 3.f, -1.75f, -1.25f, 1.f, -1.f}},
        // (1 + 2i) / (2 - i) = i, (-3 + i/2) / (1/2 + i/2) = -5/2 + 7i/2, -i / (1 + i) = -1/2 - i/2.
        {"PV_Div", {}, true, kComplexA, kComplexB, kComplex, {0.5f, -6.f, 0.f, 1.f, -2.5f, 3.5f, -0.5f, -0.5f}},
        {"PV_Add", {}, true, kComplexA, kComplexB, kComplex, {6.f, -2.5f, 3.f, 1.f, -2.5f, 1.f, 1.f, 0.f}},
        // Every bin moves up by one.
        {"PV_BinShift", {1.f, 1.f, 0.f}, false, kComplexA, {}, kComplex, {2.f, -3.f, 0.f, 0.f, 1.f, 2.f, -3.f, 0.5f}},
        // Half a bin up, interpolated: each bin splits evenly between its own place and the next.
        {"PV_BinShift", {1.f, 0.5f, 1.f}, false, kComplexA, {}, kComplex,
         {2.f, -3.f, 0.5f, 1.f, 0.5f - 1.5f, 1.f + 0.25f, -1.5f, 0.25f - 0.5f}},
        // Teeth 2 (a step of 1/2 per part), phase 1/4, width 1/2: bins 0 and 2 fall above the width.
        {"PV_RectComb", {2.f, 0.25f, 0.5f}, false, kRawA, {}, kPolar, {5.f, 6.f, 0.f, 0.f, 3.f, 4.f, 0.f, 0.f}},
        {"PV_RectComb", {2.f, 0.f, 0.5f}, false, kRawA, {}, kPolar, kRawA},
        {"PV_RectComb2", {2.f, 0.25f, 0.5f}, true, kRawA, kRawB, kPolar, {5.f, 6.f, 11.f, 12.f, 3.f, 4.f, 17.f, 18.f}},
        {"PV_BrickWall", {0.5f}, false, kRawA, {}, kComplex, {0.f, 6.f, 0.f, 0.f, 3.f, 4.f, 7.f, 8.f}},
        {"PV_BrickWall", {-0.5f}, false, kRawA, {}, kComplex, {5.f, 0.f, 1.f, 2.f, 3.f, 4.f, 0.f, 0.f}},
        {"PV_BrickWall", {1.f}, false, kRawA, {}, kComplex, Frame(8, 0.f)},
        {"PV_BrickWall", {-1.f}, false, kRawA, {}, kComplex, Frame(8, 0.f)},
        {"PV_BrickWall", {0.f}, false, kRawA, {}, kComplex, kRawA},
        {"PV_BinWipe", {0.5f}, true, kRawA, kRawB, kPolar, {10.f, 6.f, 11.f, 12.f, 3.f, 4.f, 7.f, 8.f}},
        {"PV_BinWipe", {-0.5f}, true, kRawA, kRawB, kPolar, {5.f, 20.f, 1.f, 2.f, 3.f, 4.f, 17.f, 18.f}},
        {"PV_BinWipe", {-2.f}, true, kRawA, kRawB, kPolar, kRawB},
    };
}

TEST(PVUnits, EachStepTransformsAHandWorkedFrame)
{
    for (const StepCase& c : StepCases()) {
        std::string args;
        for (float a : c.args)
            args += " " + std::to_string(a);
        SCOPED_TRACE(std::string(c.unit) + args);
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kA, static_cast<int>(c.a.size())));
        WriteFrame(world, kA, c.a, c.coord);
        std::vector<Signal> inputs = {OneFrame(kA)};
        if (c.twoFrames) {
            ASSERT_TRUE(AllocBuffer(world, kB, static_cast<int>(c.b.size())));
            WriteFrame(world, kB, c.b, c.coord);
            inputs.push_back(OneFrame(kB));
        }
        for (float a : c.args)
            inputs.push_back(Signal::Scalar(a));
        const PVRun run = RunPV(world, c.unit, inputs);
        EXPECT_EQ(run.first, static_cast<float>(kA));
        EXPECT_EQ(run.chain, (std::vector<float>{kA, -1.f}));
        // Hand-worked values: one or two single-precision operations each, so 2 ulp of their size.
        const Frame actual = ReadFrame(world, kA);
        ASSERT_EQ(actual.size(), c.expected.size());
        for (size_t i = 0; i < actual.size(); ++i) {
            EXPECT_NEAR(actual[i], c.expected[i], 2.4e-7f * std::max(1.f, std::fabs(c.expected[i]))) << "value " << i;
        }
        EXPECT_EQ(Buffer(world, kA).coord, c.coord) << "no conversion was needed";
        if (c.twoFrames) {
            EXPECT_EQ(ReadFrame(world, kB), c.b) << "frame B is read, not written";
        }
    }
}

TEST(PVUnits, CopyGivesTheDestinationTheWholeFrameAndItsForm)
{
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kA, 8));
    ASSERT_TRUE(AllocBuffer(world, kB, 8));
    WriteFrame(world, kA, kPolarA, kPolar);
    WriteFrame(world, kB, kComplexB, kComplex);
    const PVRun run = RunPV(world, "PV_Copy", {OneFrame(kA), OneFrame(kB)});
    EXPECT_EQ(run.first, static_cast<float>(kB));
    EXPECT_EQ(run.chain, (std::vector<float>{kB, -1.f}));
    EXPECT_EQ(ReadFrame(world, kB), kPolarA);
    EXPECT_EQ(Buffer(world, kB).coord, kPolar);
    EXPECT_EQ(ReadFrame(world, kA), kPolarA);
}

TEST(PVUnits, IntegratingPhaseShiftAccumulatesModuloATurn)
{
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kA, 8));
    WriteFrame(world, kA, Frame{1.f, 1.f, 1.f, 0.f, 1.f, 0.f, 1.f, 0.f}, kPolar);
    // Frames in every block; integrating in blocks 0 to 2, then not, then again.
    const std::vector<float> integrate = {1.f, 1.f, 1.f, 0.f, 1.f};
    std::vector<float> phases;
    sd::SynthDef def("shift");
    const int unit = def.addUnit("PV_PhaseShift", sd::kControl,
                                 {def.constant(kA), def.constant(4.f), AddSignal(def, Signal::ControlValues(integrate))});
    AddCapture(def, {sd::output(unit)}, sd::kControl, 64);
    ASSERT_TRUE(world.Start(def, 1000));
    for (int b = 0; b < 5; ++b) {
        world.RunBlock();
        phases.push_back(Samples(world, kA)[3]);
    }
    // The shift applied: 4, 4 + fmod(4), 4 + fmod(8 mod 2pi), 4 (not integrating), then
    // 4 + the accumulated phase kept from block 2.
    const float turn = 6.2831855f;
    const float acc0 = std::fmod(4.f, turn);
    const float acc1 = std::fmod(4.f + acc0, turn);
    const float acc2 = std::fmod(4.f + acc1, turn);
    const float shifts[] = {4.f + 0.f, 4.f + acc0, 4.f + acc1, 4.f, 4.f + acc2};
    float expected = 0.f;
    for (int b = 0; b < 5; ++b) {
        expected += shifts[b];
        EXPECT_NEAR(phases[static_cast<size_t>(b)], expected, 1e-5f) << "block " << b;
    }
}

TEST(PVUnits, ComplexFramesBecomePolarThroughTheTables)
{
    struct Bin {
        float re, im, mag, phase;
    };
    // The documented points, exact through the tables, then general points within the tables'
    // resolution.
    const Bin exact[] = {
        {1.f, 0.f, 1.f, 0.f},
        {-1.f, 0.f, 1.f, kPi},
        {0.f, 2.f, 2.f, static_cast<float>(std::numbers::pi / 2)},
        {0.f, -2.f, 2.f, static_cast<float>(3 * std::numbers::pi / 2)},
        {3.f, 3.f, 3.f * 1.4142135f, static_cast<float>(std::numbers::pi / 2 - static_cast<double>(static_cast<float>(std::numbers::pi / 4)))},
        {0.f, 0.f, 0.f, 0.f},
    };
    Frame frame = {7.f, -8.f};
    for (const Bin& b : exact) {
        frame.push_back(b.re);
        frame.push_back(b.im);
    }
    std::vector<std::pair<float, float>> general;
    for (int i = 0; i < 40; ++i) {
        const float re = static_cast<float>(std::cos(i * 0.37) * (1 + i));
        const float im = static_cast<float>(std::sin(i * 1.13) * (2 + i % 5));
        general.emplace_back(re, im);
        frame.push_back(re);
        frame.push_back(im);
    }
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kA, static_cast<int>(frame.size())));
    WriteFrame(world, kA, frame, kComplex);
    // Magnitudes of at least 0 leave every bin as it is: the frame is only converted.
    RunPV(world, "PV_MagAbove", {OneFrame(kA), Signal::Scalar(0.f)});
    const Frame polar = ReadFrame(world, kA);
    EXPECT_EQ(Buffer(world, kA).coord, kPolar);
    EXPECT_EQ(polar[0], 7.f);
    EXPECT_EQ(polar[1], -8.f);
    for (size_t k = 0; k < std::size(exact); ++k) {
        EXPECT_FLOAT_EQ(polar[2 + 2 * k], exact[k].mag) << "bin " << k;
        EXPECT_FLOAT_EQ(polar[3 + 2 * k], exact[k].phase) << "bin " << k;
    }
    for (size_t k = 0; k < general.size(); ++k) {
        const auto [re, im] = general[k];
        const float mag = polar[2 + 2 * (std::size(exact) + k)];
        const float phase = polar[3 + 2 * (std::size(exact) + k)];
        // The tables step the tangent by 1/1024 and index by truncation: the angle is off by at most
        // atan(1/1024) < 1e-3 rad, the magnitude by the secant's change over one step, 1e-3 of it.
        EXPECT_NEAR(mag, std::hypot(re, im), 1e-3 * std::hypot(re, im)) << "bin " << k;
        EXPECT_GE(phase, -kPi / 4 - 1e-6f);
        EXPECT_LE(phase, 7 * kPi / 4 + 1e-6f);
        const double error = std::remainder(phase - std::atan2(im, re), 2 * std::numbers::pi);
        EXPECT_NEAR(error, 0.0, 1e-3) << "bin " << k;
    }
}

TEST(PVUnits, PolarFramesBecomeComplexThroughTheSineTable)
{
    // Phases of any size and sign, including negative ones that must wrap.
    const float phases[] = {0.f, 0.5f, -1.f, 3.f, -7.f, 10.f, 100.f, -100.f, 1.5707964f};
    Frame frame = {3.f, -4.f};
    for (size_t k = 0; k < std::size(phases); ++k) {
        frame.push_back(static_cast<float>(k + 1));
        frame.push_back(phases[k]);
    }
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kA, static_cast<int>(frame.size())));
    ASSERT_TRUE(AllocBuffer(world, kB, static_cast<int>(frame.size())));
    WriteFrame(world, kA, frame, kPolar);
    WriteFrame(world, kB, Frame(frame.size(), 0.f), kComplex);
    // Adding a complex zero frame only converts A.
    RunPV(world, "PV_Add", {OneFrame(kA), OneFrame(kB)});
    const Frame complex = ReadFrame(world, kA);
    EXPECT_EQ(Buffer(world, kA).coord, kComplex);
    EXPECT_EQ(complex[0], 3.f);
    EXPECT_EQ(complex[1], -4.f);
    for (size_t k = 0; k < std::size(phases); ++k) {
        const double mag = static_cast<double>(k + 1);
        // The phase is truncated to a step of the 8192-point table, 7.7e-4 rad at most.
        const double tolerance = mag * 7.7e-4;
        EXPECT_NEAR(complex[2 + 2 * k], mag * std::cos(phases[k]), tolerance) << "bin " << k;
        EXPECT_NEAR(complex[3 + 2 * k], mag * std::sin(phases[k]), tolerance) << "bin " << k;
    }
}

// The synth's generator as the unit will find it: read after "/s_new", before the first block.
RandGen GeneratorOf(RigWorld& world, int32_t node)
{
    Graph* graph = World_GetGraph(world.world(), node);
    EXPECT_NE(graph, nullptr);
    return graph ? *graph->mRandGen : RandGen{};
}

std::vector<int32_t> Shuffled(RandGen& gen, int32_t numBins)
{
    std::vector<int32_t> order(static_cast<size_t>(numBins));
    for (int32_t m = 0; m < numBins; ++m)
        order[static_cast<size_t>(m)] = m;
    for (int32_t m = 0; m < numBins; ++m) {
        const auto j = static_cast<int32_t>(static_cast<float>(numBins - m) * gen.frand());
        std::swap(order[static_cast<size_t>(m)], order[static_cast<size_t>(j)]);
    }
    return order;
}

// A frame of K bins whose values tell every bin apart: bin k is (k + 1, -(k + 1)).
Frame Distinct(int32_t numBins)
{
    Frame f = {100.f, 200.f};
    for (int32_t k = 0; k < numBins; ++k) {
        f.push_back(static_cast<float>(k + 1));
        f.push_back(-static_cast<float>(k + 1));
    }
    return f;
}

TEST(PVUnits, MagNoiseScalesEachBinByTheSynthsBipolarDraws)
{
    for (const int coord : {kComplex, kPolar}) {
        SCOPED_TRACE(coord);
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kA, 8));
        const Frame frame = coord == kPolar ? kPolarA : kComplexA;
        WriteFrame(world, kA, frame, coord);
        StartUnit(world, {"PV_MagNoise", sd::kControl, {OneFrame(kA)}});
        RandGen gen = GeneratorOf(world, 1000);
        world.RunBlock();
        Frame expected = frame;
        for (size_t k = 0; k < 3; ++k) {
            const float r = gen.frand2();
            expected[2 + 2 * k] *= r;
            if (coord == kComplex)
                expected[3 + 2 * k] *= r;
        }
        expected[0] *= gen.frand2();
        expected[1] *= gen.frand2();
        EXPECT_EQ(ReadFrame(world, kA), expected);
    }
}

TEST(PVUnits, RandCombClearsTheFirstBinsOfTheShuffledOrder)
{
    const int32_t numBins = 15;
    for (const float wipe : {0.f, 0.5f, 1.f}) {
        SCOPED_TRACE(wipe);
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kA, 32));
        WriteFrame(world, kA, Distinct(numBins), kComplex);
        StartUnit(world, {"PV_RandComb", sd::kControl, {OneFrame(kA), Signal::Scalar(wipe), Signal::Scalar(0.f)}});
        RandGen gen = GeneratorOf(world, 1000);
        world.RunBlock();
        const std::vector<int32_t> order = Shuffled(gen, numBins);
        Frame expected = Distinct(numBins);
        const auto cleared = static_cast<int32_t>(static_cast<float>(numBins) * wipe);
        for (int32_t m = 0; m < cleared; ++m)
            expected[2 + 2 * order[m]] = expected[3 + 2 * order[m]] = 0.f;
        if (cleared == numBins)
            expected[0] = expected[1] = 0.f;
        EXPECT_EQ(ReadFrame(world, kA), expected);
    }
}

TEST(PVUnits, ATriggerWhileTheChainIsIdleReshufflesAtTheNextFrame)
{
    const int32_t numBins = 15;
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kA, 32));
    WriteFrame(world, kA, Distinct(numBins), kComplex);
    // Frame, idle with a trigger edge, frame.
    const Signal chain = Signal::ControlValues({kA, -1.f, kA, -1.f});
    const Signal trigger = Signal::ControlValues({0.f, 1.f, 1.f});
    StartUnit(world, {"PV_RandComb", sd::kControl, {chain, Signal::Scalar(1.f / 15.f), trigger}});
    RandGen gen = GeneratorOf(world, 1000);
    world.RunBlock();
    const std::vector<int32_t> first = Shuffled(gen, numBins);
    Frame expected = Distinct(numBins);
    expected[2 + 2 * first[0]] = expected[3 + 2 * first[0]] = 0.f;
    EXPECT_EQ(ReadFrame(world, kA), expected);

    world.RunBlock();
    WriteFrame(world, kA, Distinct(numBins), kComplex);
    world.RunBlock();
    const std::vector<int32_t> second = Shuffled(gen, numBins);
    expected = Distinct(numBins);
    expected[2 + 2 * second[0]] = expected[3 + 2 * second[0]] = 0.f;
    EXPECT_EQ(ReadFrame(world, kA), expected);
}

TEST(PVUnits, RandWipeTakesTheShuffledBinsFromTheSecondFrame)
{
    const int32_t numBins = 7;
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kA, 16));
    ASSERT_TRUE(AllocBuffer(world, kB, 16));
    Frame b = Distinct(numBins);
    for (float& v : b)
        v *= 10.f;
    WriteFrame(world, kA, Distinct(numBins), kComplex);
    WriteFrame(world, kB, b, kComplex);
    StartUnit(world, {"PV_RandWipe", sd::kControl, {OneFrame(kA), OneFrame(kB), Signal::Scalar(3.f / 7.f), Signal::Scalar(0.f)}});
    RandGen gen = GeneratorOf(world, 1000);
    world.RunBlock();
    const std::vector<int32_t> order = Shuffled(gen, numBins);
    Frame expected = Distinct(numBins);
    for (int32_t m = 0; m < 3; ++m) {
        expected[2 + 2 * order[m]] = b[2 + 2 * order[m]];
        expected[3 + 2 * order[m]] = b[3 + 2 * order[m]];
    }
    EXPECT_EQ(ReadFrame(world, kA), expected);
}

TEST(PVUnits, DiffuserOffsetsPhasesOnlyOfTheFractionItsTriggerGives)
{
    const int32_t numBins = 7;
    for (const float trigger : {0.f, 1.f, 0.5f}) {
        SCOPED_TRACE(trigger);
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kA, 16));
        const Frame polar = Distinct(numBins);
        WriteFrame(world, kA, polar, kPolar);
        StartUnit(world, {"PV_Diffuser", sd::kControl, {OneFrame(kA), Signal::Scalar(trigger)}});
        RandGen gen = GeneratorOf(world, 1000);
        world.RunBlock();
        Frame expected = polar;
        const auto k = static_cast<int32_t>(static_cast<float>(numBins) * trigger);
        for (int32_t m = 0; m < numBins; ++m) {
            // Offsets are drawn for every bin at the first frame, whatever the trigger.
            const auto offset = static_cast<float>(static_cast<double>(gen.frand()) * 6.283185307179586);
            if (m < k)
                expected[3 + 2 * m] += offset;
        }
        EXPECT_EQ(ReadFrame(world, kA), expected);
    }
}

TEST(PVUnits, MagFreezeStoresTheFirstFrameAndHoldsItsMagnitudesWhileFrozen)
{
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kA, 8));
    WriteFrame(world, kA, kPolarA, kPolar);
    StartUnit(world, {"PV_MagFreeze", sd::kControl, {Signal::Scalar(kA), Signal::ControlValues({1.f, 1.f, 0.f})}});
    world.RunBlock();
    EXPECT_EQ(ReadFrame(world, kA), kPolarA) << "the first frame is stored, even frozen";
    WriteFrame(world, kA, kPolarB, kPolar);
    world.RunBlock();
    // Magnitudes, DC and Nyquist of the first frame; phases of the new one.
    EXPECT_EQ(ReadFrame(world, kA), (Frame{-2.f, 0.5f, 1.f, 1.f, 3.f, 2.f, 0.25f, 3.f}));
    WriteFrame(world, kA, kPolarB, kPolar);
    world.RunBlock();
    EXPECT_EQ(ReadFrame(world, kA), kPolarB) << "unfrozen: the frame passes and is stored";
}

// The scramble of PV_BinScramble from the synth's draws: targets shuffled, then a source within
// `width` bins of each target, kept inside the bins.
Frame Scrambled(RandGen& gen, const Frame& frame, int32_t numBins, float wipe, float width)
{
    const std::vector<int32_t> to = Shuffled(gen, numBins);
    const auto spread = static_cast<int64_t>(std::clamp(static_cast<double>(static_cast<float>(numBins) * width), -2147483648.0, 2147483647.0));
    std::vector<int32_t> from(static_cast<size_t>(numBins));
    for (int32_t m = 0; m < numBins; ++m) {
        const int64_t lo = std::max<int64_t>(to[m] - spread, 0);
        const int64_t hi = std::min<int64_t>(to[m] + spread, numBins - 1);
        const float at = static_cast<float>(lo) + static_cast<float>(hi - lo) * gen.frand();
        from[m] = std::clamp(static_cast<int32_t>(at), 0, numBins - 1);
    }
    const auto k = static_cast<int32_t>(std::clamp(wipe, 0.f, 1.f) * static_cast<float>(numBins));
    Frame out = frame;
    for (int32_t m = 0; m < numBins; ++m) {
        const int32_t source = m < k ? from[m] : to[m];
        out[2 + 2 * to[m]] = frame[2 + 2 * source];
        out[3 + 2 * to[m]] = frame[3 + 2 * source];
    }
    return out;
}

TEST(PVUnits, BinScrambleMovesBinsOnlyAmongTheFramesOwnBins)
{
    const int32_t numBins = 15;
    const struct {
        float wipe, width;
    } cases[] = {{0.f, 0.2f}, {1.f, 0.2f}, {0.5f, 1.f}, {1.f, 0.f},
                 // Widths that reach beyond the bins on either side, or are negative.
                 {1.f, 50.f}, {1.f, -0.5f}, {1.f, -1e9f}, {1.f, 1e9f}};
    for (const auto& c : cases) {
        SCOPED_TRACE("wipe " + std::to_string(c.wipe) + ", width " + std::to_string(c.width));
        RigWorld world(64);
        // Buffers around the frame hold a value that no bin holds, so a read outside shows.
        for (int buf : {kA - 1, kA, kA + 1}) {
            ASSERT_TRUE(AllocBuffer(world, buf, 32));
            WriteFrame(world, buf, Frame(32, 999.f), kComplex);
        }
        const Frame frame = Distinct(numBins);
        WriteFrame(world, kA, frame, kComplex);
        StartUnit(world, {"PV_BinScramble", sd::kControl,
                          {OneFrame(kA), Signal::Scalar(c.wipe), Signal::Scalar(c.width), Signal::Scalar(0.f)}});
        RandGen gen = GeneratorOf(world, 1000);
        world.RunBlock();
        const Frame actual = ReadFrame(world, kA);
        EXPECT_EQ(actual, Scrambled(gen, frame, numBins, c.wipe, c.width));
        for (int32_t k = 0; k < numBins; ++k) {
            const float v = actual[2 + 2 * k];
            ASSERT_TRUE(v >= 1.f && v <= numBins && v == -actual[3 + 2 * k]) << "bin " << k << " holds " << v;
        }
    }
}

TEST(PVUnits, BrickWallOnAFullSizeFrame)
{
    // K = 511: wipe 0.5 clears DC and bins 0 .. 254; -1 clears everything.
    for (const float wipe : {0.5f, -1.f}) {
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kA, 1024));
        WriteFrame(world, kA, Frame(1024, 1.f), kComplex);
        RunPV(world, "PV_BrickWall", {OneFrame(kA), Signal::Scalar(wipe)});
        const Frame f = ReadFrame(world, kA);
        const size_t cleared = wipe > 0 ? 2 + 2 * 255 : 1024;
        EXPECT_EQ(f[0], 0.f);
        EXPECT_EQ(f[1], wipe > 0 ? 1.f : 0.f);
        for (size_t i = 2; i < 1024; ++i) {
            ASSERT_EQ(f[i], i < cleared ? 0.f : 1.f) << i;
        }
    }
}

TEST(PVUnits, TheFrameProcedurePassesOverWhatItCannotWorkOn)
{
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kA, 8));
    ASSERT_TRUE(AllocBuffer(world, kB, 16));
    WriteFrame(world, kA, kComplexA, kComplex);
    WriteFrame(world, kB, Frame(16, 1.f), kComplex);

    // A negative chain is passed on as -1 and touches nothing.
    PVRun run = RunPV(world, "PV_Conj", {Signal::ControlValues({-1.f, -5.f}), Signal::Scalar(0.f)});
    EXPECT_EQ(run.chain, (std::vector<float>{-1.f, -1.f}));
    EXPECT_EQ(ReadFrame(world, kA), kComplexA);

    // Frames of different sizes: A stays, the chain goes on.
    run = RunPV(world, "PV_Add", {OneFrame(kA), OneFrame(kB)}, 1001);
    EXPECT_EQ(run.chain, (std::vector<float>{kA, -1.f}));
    EXPECT_EQ(ReadFrame(world, kA), kComplexA);

    // A buffer without sample memory: the chain goes on, nothing is read or written.
    int32_t node = 1002;
    for (const char* unit : {"PV_MagSquared", "PV_Conj", "PV_MagSmear", "PV_MagFreeze", "PV_RandComb", "PV_BinScramble"}) {
        SCOPED_TRACE(unit);
        std::vector<Signal> inputs = {OneFrame(9), Signal::Scalar(1.f), Signal::Scalar(0.5f), Signal::Scalar(0.f)};
        run = RunPV(world, unit, inputs, node++);
        EXPECT_EQ(run.chain, (std::vector<float>{9.f, -1.f}));
    }

    // A unit with scratch memory keeps to the bin count of its first frame.
    sd::SynthDef def("smear");
    const int unit = def.addUnit("PV_MagSmear", sd::kControl,
                                 {AddSignal(def, Signal::ControlValues({kA, kB, kA})), def.constant(1.f)});
    AddCapture(def, {sd::output(unit)}, sd::kControl, 64);
    WriteFrame(world, kA, kPolarA, kPolar);
    ASSERT_TRUE(world.Start(def, 2000));
    world.RunBlock();
    EXPECT_NE(ReadFrame(world, kA), kPolarA);
    const Frame b = ReadFrame(world, kB);
    world.RunBlock();
    EXPECT_EQ(ReadFrame(world, kB), b) << "a frame of another size passes unchanged";
}

TEST(PVUnits, UnitsWhoseMemoryThePoolCannotGiveOutputMinusOneForEver)
{
    // A frame of 2^22 samples: every unit's memory for it (8 MB and more) is beyond the rig's
    // 8 MB real-time pool.
    const int samples = 1 << 22;
    const char* units[] = {"PV_MagSmear", "PV_MagShift", "PV_BinShift", "PV_BinScramble", "PV_RandWipe",
                           "PV_Diffuser", "PV_RandComb", "PV_MagFreeze"};
    for (const char* unit : units) {
        SCOPED_TRACE(unit);
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kA, samples));
        ASSERT_TRUE(AllocBuffer(world, kB, samples));
        world.TakeLog();
        const Signal chain = Signal::ControlValues({kA});
        const Capture out = RunUnit(world,
                                    {unit, sd::kControl,
                                     {chain, std::string(unit) == "PV_RandWipe" ? Signal::ControlValues({kB}) : Signal::Scalar(1.f),
                                      Signal::Scalar(1.f), Signal::Scalar(0.f)}},
                                    3);
        EXPECT_EQ(out.outputs[0], (std::vector<float>{-1.f, -1.f, -1.f}));
        EXPECT_EQ(world.TakeLog(), std::vector<std::string>{std::string(unit) +
                                                            "_next: alloc failed, increase server's RT memory (e.g. with the -m option)\n"});
    }
}

TEST(PVUnits, PolarFramesAreTurnedBackByIFFT)
{
    // FFT -> PV_MagAbove(0) (converts to polar, changes nothing) -> IFFT: the input comes back
    // through the table conversions both ways.
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kA, 512));
    sd::SynthDef def("polar");
    // A sine on bin 12 of the 512-point frames, so its energy sits in that bin alone.
    const auto input = [](int64_t n) {
        return static_cast<float>(0.7 * std::sin(2.0 * std::numbers::pi * 12.0 * static_cast<double>(n) / 512.0));
    };
    const int fft = def.addUnit("FFT", sd::kControl,
                                {def.constant(kA), AddSignal(def, Signal::Audio(input)), def.constant(1.f),
                                 def.constant(-1.f), def.constant(1.f), def.constant(0.f)});
    const int pv = def.addUnit("PV_MagAbove", sd::kControl, {sd::output(fft), def.constant(0.f)});
    const int ifft = def.addUnit("IFFT", sd::kAudio, {sd::output(pv), def.constant(-1.f), def.constant(0.f)});
    Capture& out = AddCapture(def, {sd::output(ifft)}, sd::kAudio, 64);
    ASSERT_TRUE(world.Start(def, 1000));
    for (int b = 0; b < 32; ++b)
        world.RunBlock();
    // Each bin's phase is off by up to 1e-3 rad and its magnitude by 1e-3 of it: the sound by at
    // most 2e-3 of the spectrum's size, spread over the frame (the sine's peak bins hold it all).
    const int64_t delay = 512 - 64;
    for (int64_t s = delay; s < 32 * 64; ++s) {
        ASSERT_NEAR(out.outputs[0][static_cast<size_t>(s)], input(s - delay), 2e-3) << s;
    }
}

}  // namespace
}  // namespace unit_rig::pv_ugens_test
