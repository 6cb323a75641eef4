// Osc, OscN, COsc, VOsc and VOsc3 reading wavetables from sound buffers, against closed forms, and their
// handling of tables they cannot read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "synth/common/SynthTables.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::table_oscillators_test {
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

TEST(TableOscillators, PhaseInputJumpIsReachedByTheEndOfTheBlock)
{
    // Osc over buffer 0, and VOsc half-way between two copies of the same table.
    constexpr int kPoints = 1024;
    const Signal phase = Signal::ControlValues({0.f, 0.f, 2.f, 2.f});
    const std::vector<UnitUnderTest> units = {
        {"Osc", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(100.f), phase}},
        {"VOsc", sd::kAudio, {Signal::Scalar(0.5f), Signal::Scalar(100.f), phase}},
    };
    for (const UnitUnderTest& unit : units) {
        for (int blockLength : {40, 64}) {
            SCOPED_TRACE(unit.name + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            FillBuffer(world, 0, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
            FillBuffer(world, 1, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
            const Capture out = RunUnit(world, unit, 4 * blockLength);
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


// --- VOsc and VOsc3 ----------------------------------------------------------------------------

namespace vosc {

// A wavetable holding the constant `value`: every pair is (value, 0), so any phase reads `value`
// exactly and a cross-fade between constant tables k and k + 1 shows its level without rounding.
std::vector<float> ConstantTable(float value, int points = 8)
{
    std::vector<float> table;
    for (int k = 0; k < points; ++k) {
        table.push_back(value);
        table.push_back(0.f);
    }
    return table;
}

// World buffers 0 .. count-1, buffer k a constant table of value k: the output of VOsc over
// them is the position it reads, pair by pair.
void FillStaircase(RigWorld& world, int count)
{
    for (int k = 0; k < count; ++k)
        FillBuffer(world, k, 16, ConstantTable(static_cast<float>(k)));
}

std::vector<float> Concat(std::vector<float> a, const std::vector<float>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `count` samples from `start` by steps of `step` (exact for the dyadic values used below).
std::vector<float> Ramp(float start, float step, int count)
{
    std::vector<float> out;
    for (int j = 0; j < count; ++j)
        out.push_back(start + step * static_cast<float>(j));
    return out;
}

UnitUnderTest VOscUnit(Signal position, Signal freq = Signal::Scalar(0.f), Signal phase = Signal::Scalar(0.f))
{
    return {"VOsc", sd::kAudio, {std::move(position), std::move(freq), std::move(phase)}};
}

UnitUnderTest VOsc3Unit(Signal position, float freq = 0.f)
{
    return {"VOsc3", sd::kAudio,
            {std::move(position), Signal::Scalar(freq), Signal::Scalar(freq), Signal::Scalar(freq)}};
}

}  // namespace vosc

TEST(VOsc, CrossfadesAdjacentTablesByThePositionsFraction)
{
    // Buffer 2 a sine, buffer 3 a sine of the second harmonic; at 2.25 the output is three
    // quarters of the first and a quarter of the second, read at the same phase, for both kernels.
    constexpr int kPoints = 512;
    constexpr int kNumSamples = 300;
    std::vector<float> harmonic;
    for (int k = 0; k < kPoints; ++k)
        harmonic.push_back(static_cast<float>(std::sin(2.0 * kTwoPi * k / kPoints)));
    const std::vector<std::pair<const char*, Signal>> phases = {
        {"phase control", Signal::Control([](int64_t) { return 0.5f; })},
        {"phase audio", Signal::Audio([](int64_t) { return 0.5f; })},
    };
    for (const auto& [name, phase] : phases) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::string(name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            FillBuffer(world, 2, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
            FillBuffer(world, 3, 2 * kPoints, AsWavetable(harmonic));
            const Capture out =
                RunUnit(world, vosc::VOscUnit(Signal::Scalar(2.25f), Signal::Scalar(440.f), phase), kNumSamples);
            std::vector<float> expected;
            for (int n = 0; n < kNumSamples; ++n) {
                const double theta = kTwoPi * 440.0 * n / kSampleRate + 0.5;
                expected.push_back(static_cast<float>(0.75 * std::sin(theta) + 0.25 * std::sin(2.0 * theta)));
            }
            // The bounds of Osc's 512-point sine (interpolation 1.9e-5, truncated increments
            // 5.6e-5 rad over 300 samples), doubled for the second harmonic's steeper slope.
            ExpectClose(out.outputs[0], expected, 2e-4f, "three quarters of buffer 2, a quarter of buffer 3");
            ExpectFinite(out);
        }
    }
}

TEST(VOsc, AudioPhaseInputOffsetsEverySample)
{
    constexpr int kPoints = 1024;
    RigWorld world(48);
    FillBuffer(world, 0, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
    FillBuffer(world, 1, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
    const auto phaseAt = [](int64_t n) { return static_cast<float>(0.01 * static_cast<double>(n)); };
    const Capture out =
        RunUnit(world, vosc::VOscUnit(Signal::Scalar(0.f), Signal::Scalar(200.f), Signal::Audio(phaseAt)), 240);
    std::vector<float> expected;
    for (int n = 0; n < 240; ++n)
        expected.push_back(static_cast<float>(std::sin(kTwoPi * 200.0 * n / kSampleRate + phaseAt(n))));
    // Interpolation 5e-6; truncated increments and offsets 2e-7 rad each.
    ExpectClose(out.outputs[0], expected, 2e-5f, "running phase plus each sample's offset");
}

struct SweepCase {
    const char* name;
    const char* unit;
    float from;
    float to;
    std::vector<float> block;  // the 64 samples of the block in which the position moves
};

TEST(VOsc, MovingPositionIsFollowedSegmentBySegment)
{
    using vosc::Concat;
    using vosc::Ramp;
    // Over the staircase the output is the level a segment reaches plus its first buffer; VOsc3
    // sums three oscillators, so its values are three times as large.
    const std::vector<SweepCase> cases = {
        // 1.5 -> 3.5 splits at 2 and 3 into 16, 16 and 32 samples: each count after the first is
        // the segment's own share (16, 32) less the 16 already done.
        {"rising across two integers", "VOsc", 1.5f, 3.5f,
         Concat(Concat(Ramp(1.5f, 0.5f / 16, 16), Ramp(2.f, 1.f / 16, 16)), Ramp(3.f, 0.5f / 32, 32))},
        // Starting exactly on 3 and falling stays on pair (3, 4) with a level running below 0.
        {"falling from an integer", "VOsc", 3.f, 2.5f, Ramp(3.f, -0.5f / 64, 64)},
        // 3.5 -> 1.5 falls through 3 and 2: segments 3.5->3 (16), 3->2 (32 - 16 = 16), 2->1.5.
        {"falling across two integers", "VOsc", 3.5f, 1.5f,
         Concat(Concat(Ramp(3.5f, -0.5f / 16, 16), Ramp(3.f, -1.f / 16, 16)), Ramp(2.f, -0.5f / 32, 32))},
        // VOsc3 subtracts before converting; its rising cut truncates.
        {"VOsc3 rising across two integers", "VOsc3", 1.5f, 3.5f,
         Concat(Concat(Ramp(4.5f, 1.5f / 16, 16), Ramp(6.f, 3.f / 16, 16)), Ramp(9.f, 1.5f / 32, 32))},
    };
    for (const SweepCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigWorld world(64);
        vosc::FillStaircase(world, 6);
        const Signal position = Signal::ControlValues({c.from, c.to});
        const UnitUnderTest unit = std::string(c.unit) == "VOsc" ? vosc::VOscUnit(position) : vosc::VOsc3Unit(position);
        const Capture out = RunUnit(world, unit, 192);
        const float scale = std::string(c.unit) == "VOsc" ? 1.f : 3.f;
        const float restTo = scale * c.to;
        const std::vector<float> expected = Concat(
            Concat(std::vector<float>(64, scale * c.from), c.block), std::vector<float>(64, restTo));
        // Constant tables and dyadic steps: every product and sum is exact.
        ExpectBitEqual(out.outputs[0], expected, "the staircase traces the position");
    }
}

struct PositionCase {
    const char* name;
    float position;
    float vosc;   // VOsc's output over the staircase of 64 buffers
    float vosc3;  // VOsc3's (three oscillators)
};

TEST(VOsc, PositionsAtAndBeyondTheEdgesReadADefinedPair)
{
    const std::vector<PositionCase> cases = {
        {"inside", 10.25f, 10.25f, 3 * 10.25f},
        // VOsc takes the floor, VOsc3 truncates: at -0.25 both read pair (0, 1), at levels 0.75
        // and -0.25.
        {"negative fraction", -0.25f, 0.75f, -0.75f},
        {"far below", -7.5f, 0.5f, 3 * -0.5f},
        {"last whole pair", 62.5f, 62.5f, 3 * 62.5f},
        // b + 1 reaches the buffer count: World buffers 0 and 1 at the fraction.
        {"last buffer", 63.f, 0.f, 0.f},
        {"last buffer plus a fraction", 63.5f, 0.5f, 1.5f},
        {"beyond the buffers", 1000.75f, 0.75f, 2.25f},
        {"beyond every integer", 1e30f, 0.f, 0.f},
        {"largest float", 3.4e38f, 0.f, 0.f},
    };
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* unit : {"VOsc", "VOsc3"}) {
            SCOPED_TRACE(unit);
            RigWorld world(64);
            vosc::FillStaircase(world, 64);
            const Signal position = Signal::Scalar(c.position);
            const bool isVOsc = std::string(unit) == "VOsc";
            const Capture out = RunUnit(world, isVOsc ? vosc::VOscUnit(position) : vosc::VOsc3Unit(position), 128);
            // Constant tables: exact.
            ExpectBitEqual(out.outputs[0], std::vector<float>(128, isVOsc ? c.vosc : c.vosc3), "the pair's level");
        }
    }
}

TEST(VOsc, ExtremeSweepsStayFiniteAndInsideTheBuffers)
{
    // Jumps across the whole float range within one block. The segment loop takes at least one
    // sample per segment, so it ends; every pair it names is a real pair (the sanitizers watch
    // the reads).
    const std::vector<std::vector<float>> sweeps = {
        {0.5f, 1e30f, 0.5f}, {-3.4e38f, 3.4e38f, -3.4e38f}, {62.9f, 63.1f, 62.9f}, {1e-45f, 2e-45f, 0.f}};
    for (const std::vector<float>& sweep : sweeps) {
        for (const char* unit : {"VOsc", "VOsc3"}) {
            SCOPED_TRACE(std::string(unit) + " from " + std::to_string(sweep[0]));
            RigWorld world(40);
            vosc::FillStaircase(world, 64);
            const Signal position = Signal::ControlValues(sweep);
            const Capture out = RunUnit(
                world, std::string(unit) == "VOsc" ? vosc::VOscUnit(position) : vosc::VOsc3Unit(position), 200);
            ExpectFinite(out);
        }
    }
}

TEST(VOsc, PositionThatIsNotANumberIsSilentAndTheUnitRecovers)
{
    // A NaN or infinite position names no pair and no fraction: silence for that block, and the
    // position and phase kept, so the next finite position cross-fades from the last one.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        for (const char* unit : {"VOsc", "VOsc3"}) {
            SCOPED_TRACE(std::string(unit) + " " + std::to_string(bad));
            RigWorld world(64);
            vosc::FillStaircase(world, 8);
            const Signal position = Signal::ControlValues({2.5f, bad, 2.5f});
            const bool isVOsc = std::string(unit) == "VOsc";
            const Capture out = RunUnit(world, isVOsc ? vosc::VOscUnit(position) : vosc::VOsc3Unit(position), 192);
            const float scale = isVOsc ? 1.f : 3.f;
            const std::vector<float> expected = vosc::Concat(
                vosc::Concat(std::vector<float>(64, scale * 2.5f), std::vector<float>(64, 0.f)),
                std::vector<float>(64, scale * 2.5f));
            ExpectBitEqual(out.outputs[0], expected, "silent block between two readings of 2.5");
        }
    }
    // A NaN position at construction takes its table size from pair (0, 1) and plays once the
    // position is finite.
    RigWorld world(64);
    vosc::FillStaircase(world, 8);
    const Capture out = RunUnit(world, vosc::VOscUnit(Signal::ControlValues({nan, 1.25f})), 128);
    ExpectBitEqual(out.outputs[0], vosc::Concat(std::vector<float>(64, 0.f), std::vector<float>(64, 1.25f)),
                   "silence, then the position");
}

struct UnusablePairCase {
    const char* name;
    int firstSamples;   // 0: buffer 1 never allocated
    int secondSamples;  // 0: buffer 2 never allocated
    const char* message;
};

TEST(VOsc, UnusablePairsGiveSilenceAndKeepTheState)
{
    const std::vector<UnusablePairCase> cases = {
        {"second buffer of another size", 16, 32, nullptr},
        {"second buffer empty", 16, 0, nullptr},
        {"table size not a power of two", 24, 24, "Warning: size of wavetable not a power of two (%s)\n"},
        {"table too big", 262144, 262144, "Warning: wave table too big (%s)\n"},
        // One sample holds no whole pair; reading it would leave the buffer.
        {"one sample", 1, 1, "Warning: size of wavetable not a power of two (%s)\n"},
        {"no buffer at all", 0, 0, "Warning: size of wavetable not a power of two (%s)\n"},
    };
    for (const UnusablePairCase& c : cases) {
        for (const char* unit : {"VOsc", "VOsc3"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + unit);
            RigWorld world(64);
            if (c.firstSamples > 0)
                FillBuffer(world, 1, c.firstSamples, std::vector<float>(std::min(c.firstSamples, 8), 0.5f));
            if (c.secondSamples > 0)
                FillBuffer(world, 2, c.secondSamples, std::vector<float>(std::min(c.secondSamples, 8), 0.5f));
            world.TakeLog();
            const Signal position = Signal::Scalar(1.5f);
            const bool isVOsc = std::string(unit) == "VOsc";
            const Capture out = RunUnit(world, isVOsc ? vosc::VOscUnit(position) : vosc::VOsc3Unit(position), 192);
            ExpectBitEqual(out.outputs[0], std::vector<float>(192, 0.f), "silence");
            std::vector<std::string> expectedLog;
            if (c.message) {
                char line[128];
                std::snprintf(line, sizeof line, c.message, unit);
                // The constructor's sample and each of the three blocks report once.
                expectedLog.assign(4, line);
            }
            EXPECT_EQ(world.TakeLog(), expectedLog);
        }
    }
}

TEST(VOsc, BadTableIsSilentWithoutMessagesBelowVerbosityMinusOne)
{
    RigWorld world(64);
    FillBuffer(world, 0, 24, std::vector<float>(8, 0.5f));
    FillBuffer(world, 1, 24, std::vector<float>(8, 0.5f));
    world.world()->mVerbosity = -2;
    world.TakeLog();
    const Capture out = RunUnit(world, vosc::VOscUnit(Signal::Scalar(0.f)), 128);
    ExpectBitEqual(out.outputs[0], std::vector<float>(128, 0.f), "silence");
    EXPECT_TRUE(world.TakeLog().empty());
}

TEST(VOsc, PairFilledAfterConstructionPlaysFromTheKeptPhase)
{
    // The pair is empty for the first blocks, then filled: the unit recovers by itself, and
    // its phase did not move while it was silent.
    constexpr int kPoints = 256;
    RigWorld world(64);
    FillBuffer(world, 0, 2 * kPoints, std::vector<float>(8, 0.f));
    Capture& out = StartUnit(world, vosc::VOscUnit(Signal::Scalar(0.f), Signal::Scalar(375.f)));
    world.RunBlock();
    FillBuffer(world, 1, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
    FillBuffer(world, 0, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
    world.RunBlock();
    ASSERT_EQ(out.outputs[0].size(), 128u);
    const std::vector<float> silent(out.outputs[0].begin(), out.outputs[0].begin() + 64);
    const std::vector<float> playing(out.outputs[0].begin() + 64, out.outputs[0].end());
    // Block 0 read buffer 0 of zeros while buffer 1 was empty: silence either way.
    ExpectBitEqual(silent, std::vector<float>(64, 0.f), "empty pair");
    // 375 Hz is exactly 2 table points per sample at 48 kHz, so the sine starts again at phase 0.
    ExpectClose(playing, Sine(375.0, 0.0, 64), 1e-4f, "256-point sine from phase 0");
}

TEST(VOsc3, ThreeOscillatorsSumInEachTable)
{
    constexpr int kPoints = 512;
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        FillBuffer(world, 4, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
        FillBuffer(world, 5, 2 * kPoints, AsWavetable(SineCycle(kPoints)));
        const Capture out = RunUnit(world,
                                    {"VOsc3", sd::kAudio,
                                     {Signal::Scalar(4.5f), Signal::Scalar(200.f), Signal::Scalar(300.f),
                                      Signal::Control([](int64_t) { return 500.f; })}},
                                    300);
        std::vector<float> expected;
        for (int n = 0; n < 300; ++n) {
            const double t = kTwoPi * n / kSampleRate;
            expected.push_back(static_cast<float>(std::sin(200 * t) + std::sin(300 * t) + std::sin(500 * t)));
        }
        // Three oscillators of the 512-point bound (1.9e-5 + 5.6e-5 each).
        ExpectClose(out.outputs[0], expected, 3e-4f, "sum of three sines");
    }
}

}  // namespace
}  // namespace unit_rig::table_oscillators_test
