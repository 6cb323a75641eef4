// Osc, OscN and COsc reading a wavetable from a sound buffer, against closed forms, and their
// handling of tables they cannot read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "synth/common/SynthTables.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

std::vector<float> SineCycle(int points)
{
    std::vector<float> v;
    for (int k = 0; k < points; ++k)
        v.push_back(static_cast<float>(std::sin(kTwoPi * k / points)));
    return v;
}

// Allocates buffer `bufnum` with `samples` frames of one channel and writes `values` into it.
void FillBuffer(RigWorld& world, int bufnum, int samples, const std::vector<float>& values)
{
    ASSERT_EQ(world.Perform("/b_alloc", {bufnum, samples, 1}), 0);
    // In pieces that each fit one command.
    constexpr size_t kPiece = 4096;
    for (size_t start = 0; start < values.size(); start += kPiece) {
        const size_t count = std::min(kPiece, values.size() - start);
        std::vector<osc_test::Arg> args{bufnum, static_cast<int>(start), static_cast<int>(count)};
        for (size_t i = start; i < start + count; ++i)
            args.emplace_back(values[i]);
        ASSERT_EQ(world.Perform("/b_setn", args), 0);
    }
}

std::vector<float> AsWavetable(const std::vector<float>& signal)
{
    std::vector<float> table(2 * signal.size());
    SignalAsWavetable(signal.data(), table.data(), static_cast<int32_t>(signal.size()));
    return table;
}

std::vector<float> Sine(double freq, double phase, int numSamples, double amp = 1.0)
{
    std::vector<float> out;
    for (int n = 0; n < numSamples; ++n)
        out.push_back(static_cast<float>(amp * std::sin(kTwoPi * freq * n / kSampleRate + phase)));
    return out;
}

struct OscCase {
    const char* name;
    Signal freq;
    Signal phase;
};

TEST(Osc, InterpolatedWavetableSineForEveryKernel)
{
    constexpr int kPoints = 512;
    constexpr int kNumSamples = 400;
    const std::vector<OscCase> cases = {
        {"freq audio, phase audio", Signal::Audio([](int64_t) { return 440.f; }), Signal::Audio([](int64_t) { return 1.f; })},
        {"freq audio, phase control", Signal::Audio([](int64_t) { return 440.f; }), Signal::Control([](int64_t) { return 1.f; })},
        {"freq control, phase audio", Signal::Control([](int64_t) { return 440.f; }), Signal::Audio([](int64_t) { return 1.f; })},
        {"freq control, phase control", Signal::Control([](int64_t) { return 440.f; }), Signal::Scalar(1.f)},
    };
    for (const OscCase& c : cases) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            FillBuffer(world, 3, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
            const Capture out = RunUnit(world, {"Osc", sd::kAudio, {Signal::Scalar(3.f), c.freq, c.phase}}, kNumSamples);
            // Linear interpolation over 512 points errs by up to (2 pi / 512)^2 / 8 = 1.9e-5; each
            // increment is truncated to whole phase units (2 pi / 2^25 rad = 1.9e-7), which adds
            // up to 7.5e-5 rad over 400 samples. 1e-4 covers both.
            ExpectClose(out.outputs[0], Sine(440.0, 1.0, kNumSamples), 1e-4f, "sine of 512 interpolated points");
            EXPECT_NEAR(out.first[0], std::sin(1.0), 2e-5f) << "interpolation only";
        }
    }
}

TEST(Osc, PhaseInputJumpIsReachedByTheEndOfTheBlock)
{
    constexpr int kPoints = 1024;
    for (int blockLength : {40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        FillBuffer(world, 0, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
        const Signal phase = Signal::ControlValues({0.f, 0.f, 2.f, 2.f});
        const Capture out =
            RunUnit(world, {"Osc", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(100.f), phase}}, 4 * blockLength);
        // Block 2 spreads the jump evenly: sample i of it sits at 2 i / L of the way.
        const std::vector<float> ramp = RampedControl(phase, blockLength, 4 * blockLength, RampForm::kPlain);
        std::vector<float> expected;
        for (int n = 0; n < 4 * blockLength; ++n)
            expected.push_back(static_cast<float>(std::sin(kTwoPi * 100.0 * n / kSampleRate + ramp[n])));
        // Interpolation over 1024 points: 5e-6; the per-block extra increment is truncated to
        // whole phase units, one unit per sample at most (1e-5 rad over a block).
        ExpectClose(out.outputs[0], expected, 3e-5f, "phase ramped across the block");
    }
}

TEST(OscN, ReadsTablePointsWithoutInterpolation)
{
    constexpr int kPoints = 256;
    RigWorld world(64);
    const std::vector<float> table = SineCycle(kPoints);
    FillBuffer(world, 0, kPoints, table);
    const Capture out =
        RunUnit(world, {"OscN", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(300.f), Signal::Scalar(0.f)}}, 320);
    for (size_t n = 0; n < out.outputs[0].size(); ++n)
        ASSERT_NE(std::find(table.begin(), table.end(), out.outputs[0][n]), table.end()) << "sample " << n;
    // Holding a point instead of interpolating lags by up to one point: 2 pi / 256 = 0.025.
    ExpectClose(out.outputs[0], Sine(300.0, 0.0, 320), 0.025f, "plain 256-point sine");
}

TEST(COsc, ZeroBeatIsTwiceTheSingleOscillator)
{
    constexpr int kPoints = 512;
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        FillBuffer(world, 0, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
        const Capture out =
            RunUnit(world, {"COsc", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(440.f), Signal::Scalar(0.f)}}, 300);
        // Two oscillators of the Osc bound above, over 300 samples: 2 * (1.9e-5 + 5.6e-5).
        ExpectClose(out.outputs[0], Sine(440.0, 0.0, 300, 2.0), 2e-4f, "twice one oscillator");
    }
}

TEST(COsc, BeatIsTheSumOfTwoOscillators)
{
    constexpr int kPoints = 512;
    RigWorld world(64);
    FillBuffer(world, 0, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
    const Capture out =
        RunUnit(world, {"COsc", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(440.f), Signal::Scalar(20.f)}}, 600);
    std::vector<float> expected;
    for (int n = 0; n < 600; ++n)
        expected.push_back(static_cast<float>(std::sin(kTwoPi * 450.0 * n / kSampleRate) +
                                              std::sin(kTwoPi * 430.0 * n / kSampleRate)));
    // Two oscillators of the Osc bound over 600 samples: 2 * (1.9e-5 + 1.1e-4).
    ExpectClose(out.outputs[0], expected, 3e-4f, "two interpolated sines");
}

struct BadTableCase {
    const char* unit;
    int samples;
    const char* message;  // null: silence without a message
};

TEST(TableOscillators, UnreadableTablesGiveSilenceAndTheirMessage)
{
    const std::vector<BadTableCase> cases = {
        {"Osc", 1000, "Warning: size of wavetable not a power of two (Osc)\n"},
        {"Osc", 131073, "Warning: wave table too big (Osc)\n"},
        {"OscN", 768, "Warning: size of wavetable not a power of two (OscN)\n"},
        {"COsc", 1000, "Warning: size of wavetable not a power of two (COsc)\n"},
        {"Osc", 0, nullptr},  // never allocated: no sample memory
    };
    for (const BadTableCase& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " " + std::to_string(c.samples));
        RigWorld world(64);
        if (c.samples > 0)
            FillBuffer(world, 0, c.samples, std::vector<float>(8, 0.5f));
        world.TakeLog();
        const Capture out =
            RunUnit(world, {c.unit, sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(440.f), Signal::Scalar(0.f)}}, 192);
        ExpectBitEqual(out.outputs[0], std::vector<float>(192, 0.f), "silence");
        const std::vector<std::string> log = world.TakeLog();
        if (c.message == nullptr) {
            EXPECT_TRUE(log.empty());
        } else {
            // The constructor's sample and each of the three blocks report once.
            EXPECT_EQ(log, std::vector<std::string>(4, c.message));
        }
    }
}

TEST(TableOscillators, LargestTableRunsWithoutMessage)
{
    // 131072 samples (65536 pairs) is the largest readable table.
    RigWorld world(64);
    constexpr int kPoints = 65536;
    FillBuffer(world, 0, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
    const Capture out = RunUnit(
        world, {"Osc", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(1000.f), Signal::Scalar(0.25f)}}, 256);
    // 2^32 phase units per cycle: each truncated increment errs by under 1.5e-9 rad and the
    // interpolation by 1e-9; the single-precision frequency factor (6e-8 relative) leaves 2e-6
    // rad after 256 samples at 1000 Hz; 4e-6 covers them with the output's rounding.
    ExpectClose(out.outputs[0], Sine(1000.0, 0.25, 256), 4e-6f, "sine of the largest table");
    EXPECT_TRUE(world.TakeLog().empty());
}

}  // namespace
}  // namespace unit_rig
