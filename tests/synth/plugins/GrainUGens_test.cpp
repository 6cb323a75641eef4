// GrainIn, GrainSin, GrainFM, GrainBuf and Warp1 on fixtures with closed forms: a constant input
// read through a window of ones makes the output count the live grains, the built-in window is
// sin^2((k + 1) pi / N), pan gains are cosines and sines of quarter turns, sine grains follow
// their integer phase, and ramp and quadratic buffers read back as their positions. Then the
// inputs that once led outside a buffer or an output, or silenced a channel for good.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "synth/server/RandGen.h"
#include "tests/synth/plugins/BufferRig.h"

namespace unit_rig::grain_ugens_test {
namespace {

constexpr int32_t kNode = 1000;
constexpr double kPi = std::numbers::pi;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string kTooMany = "Too many grains!\n";
const std::string kOutOfRange = "Envelope buffer out of range!\n";

// A duration whose grain length truncates to `samples` (half a sample over it, so that rounding
// the seconds to float cannot fall below).
float DurationOf(int samples) { return static_cast<float>((samples + 0.5) / kSampleRate); }

// The grain length the units compute for a duration in seconds.
double LengthOf(float duration) { return std::max(4.0, static_cast<double>(duration) * kSampleRate); }

// One-sample pulses at the given samples.
Signal Pulses(std::vector<int64_t> at)
{
    return Signal::Audio([at = std::move(at)](int64_t n) {
        return std::find(at.begin(), at.end(), n) != at.end() ? 1.f : 0.f;
    });
}

// Buffer 1: a window of ones, so that a grain's samples are its source times its pan gain.
constexpr float kOnes = 1.f;
void AllocOnes(RigWorld& world, int bufnum = 1) { AllocFilled(world, bufnum, 8, 1, std::vector<float>(8, 1.f)); }

// The number of grains live at every sample, for grains given as (start, length).
std::vector<float> LiveCount(const std::vector<std::pair<int, int>>& grains, int numSamples)
{
    std::vector<float> count(static_cast<size_t>(numSamples), 0.f);
    for (auto [start, length] : grains)
        for (int t = start; t < std::min(numSamples, start + length); ++t)
            count[static_cast<size_t>(t)] += 1.f;
    return count;
}

// The built-in window's weight of a grain's k-th sample.
double Bell(int k, double length) { return std::pow(std::sin((k + 1) * kPi / length), 2.0); }

// GrainIn inputs: trigger, duration, input signal, pan, envelope buffer, pool size.
UnitUnderTest GrainInUnit(Signal trigger, Signal duration, Signal input, float pan, float env, float pool = 64,
                          int outputs = 1)
{
    return {"GrainIn",
            sd::kAudio,
            {std::move(trigger), std::move(duration), std::move(input), Signal::Scalar(pan), Signal::Scalar(env),
             Signal::Scalar(pool)},
            outputs};
}

const Signal kConstantOne = Signal::Audio([](int64_t) { return 1.f; });

// ---------------------------------------------------------------------------------------------
// Triggers and the pool

TEST(GrainTriggers, EachRiseStartsOneGrainOfItsLength)
{
    // Through a window of ones on a constant 1, the output counts the live grains. Audio triggers
    // start grains at their sample; control-rate ones at the start of the block they rise in. A
    // trigger held above 0 starts one grain only.
    struct Case {
        const char* what;
        bool control;
        std::function<float(int64_t)> trigger;  // per sample or per block
        std::vector<int> starts;                // in samples; control: in blocks
    };
    const std::vector<Case> cases = {
        {"pulses", false, [](int64_t n) { return n == 5 || n == 90 || n == 100 || n == 333 ? 1.f : 0.f; }, {5, 90, 100, 333}},
        {"held high", false, [](int64_t n) { return n >= 7 && n < 300 ? 0.5f : (n >= 310 && n < 311 ? 2.f : 0.f); }, {7, 310}},
        {"negative between", false, [](int64_t n) { return n % 50 == 20 ? 1.f : -1.f; }, {20, 70, 120, 170, 220, 270, 320, 370}},
        {"control", true, [](int64_t b) { return b == 2 || b == 3 || b == 5 ? 1.f : 0.f; }, {2, 5}},
    };
    constexpr int kLength = 37;
    constexpr int kSamples = 400;
    for (const Case& c : cases) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            AllocOnes(world);
            const Signal trigger = c.control ? Signal::Control(c.trigger) : Signal::Audio(c.trigger);
            const Capture out = RunUnit(
                world, GrainInUnit(trigger, Signal::Scalar(DurationOf(kLength)), kConstantOne, 0.f, kOnes), kSamples);
            std::vector<std::pair<int, int>> grains;
            for (int s : c.starts)
                grains.emplace_back(c.control ? s * blockLength : s, kLength);
            ExpectBitEqual(out.outputs[0], LiveCount(grains, kSamples), "one grain of 37 samples per rise");
            EXPECT_TRUE(world.TakeLog().empty());
        }
    }
}

TEST(GrainTriggers, ATriggerInTheFirstSampleStartsItsGrainInTheConstructor)
{
    // The constructor computes the grain's first sample; the first block goes on from its second.
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out =
            RunUnit(world, GrainInUnit(Pulses({0}), Signal::Scalar(DurationOf(20)), kConstantOne, 0.f, -1.f), 40);
        const double length = LengthOf(DurationOf(20));
        EXPECT_NEAR(out.first[0], Bell(0, length), 2e-7);
        for (int k = 0; k < 40; ++k)
            ASSERT_NEAR(out.outputs[0][k], k < 19 ? Bell(k + 1, length) : 0.0, 2e-7) << k;
    }
}

TEST(GrainTriggers, APoolHoldsOneGrainFewerThanItsSize)
{
    // Grains of 200 samples triggered at 10, 20 and 300: with a pool of 2 the second is refused,
    // with 3 all sound; pools of 1, 0 or less refuse every trigger. Each refusal is logged.
    struct Case {
        float pool;
        std::vector<std::pair<int, int>> grains;
        int refused;
    };
    const std::vector<Case> cases = {
        {3.f, {{10, 200}, {20, 200}, {300, 200}}, 0},
        {2.f, {{10, 200}, {300, 200}}, 1},
        {2.9f, {{10, 200}, {300, 200}}, 1},
        {1.f, {}, 3},
        {0.f, {}, 3},
        {-4.f, {}, 3},
    };
    for (const Case& c : cases) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE("pool " + std::to_string(c.pool) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            AllocOnes(world);
            world.TakeLog();
            const Capture out = RunUnit(world,
                                        GrainInUnit(Pulses({10, 20, 300}), Signal::Scalar(DurationOf(200)),
                                                    kConstantOne, 0.f, kOnes, c.pool),
                                        600);
            ExpectBitEqual(out.outputs[0], LiveCount(c.grains, 600), "the grains the pool holds");
            EXPECT_EQ(world.TakeLog(), std::vector<std::string>(static_cast<size_t>(c.refused), kTooMany));
        }
    }
}

TEST(GrainTriggers, APoolTheMemoryCannotHoldSilencesTheUnit)
{
    const struct {
        UnitUnderTest unit;
        const char* message;
    } cases[] = {
        {GrainInUnit(Pulses({3}), Signal::Scalar(0.01f), kConstantOne, 0.f, -1.f, 1e9f),
         "GrainIn_next_k: alloc failed, increase server's RT memory (e.g. with the -m option)\n"},
        {{"GrainSin", sd::kAudio,
          {Pulses({3}), Signal::Scalar(0.01f), Signal::Scalar(440.f), Signal::Scalar(0.f), Signal::Scalar(-1.f),
           Signal::Scalar(1e9f)}},
         "GrainSin_next_k: alloc failed, increase server's RT memory (e.g. with the -m option)\n"},
        {{"GrainFM", sd::kAudio,
          {Pulses({3}), Signal::Scalar(0.01f), Signal::Scalar(440.f), Signal::Scalar(220.f), Signal::Scalar(1.f),
           Signal::Scalar(0.f), Signal::Scalar(-1.f), Signal::Scalar(1e9f)}},
         "GrainFM_next_k: alloc failed, increase server's RT memory (e.g. with the -m option)\n"},
        {{"GrainBuf", sd::kAudio,
          {Pulses({3}), Signal::Scalar(0.01f), Signal::Scalar(0.f), Signal::Scalar(1.f), Signal::Scalar(0.f),
           Signal::Scalar(2.f), Signal::Scalar(0.f), Signal::Scalar(-1.f), Signal::Scalar(1e9f)}},
         "GrainBuf_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit.name);
        RigWorld world(64);
        AllocFilled(world, 0, 100, 1, std::vector<float>(100, 1.f));
        world.TakeLog();
        const Capture out = RunUnit(world, c.unit, 256);
        ExpectBitEqual(out.outputs[0], std::vector<float>(256, 0.f), "silent without a pool");
        EXPECT_EQ(world.TakeLog(), std::vector<std::string>{c.message});
        EXPECT_EQ(FindUnit(world, kNode, c.unit.name)->mDone, 1);
    }
}

TEST(GrainTriggers, DemandRateParametersArePulledAtEachGrainStart)
{
    // Durations from a stream, one value per grain: 10, 25 and 6 samples.
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        AllocOnes(world);
        const Signal durations = Signal::DemandValues({DurationOf(10), DurationOf(25), DurationOf(6)});
        const Capture out =
            RunUnit(world, GrainInUnit(Pulses({4, 50, 130}), durations, kConstantOne, 0.f, kOnes), 200);
        ExpectBitEqual(out.outputs[0], LiveCount({{4, 10}, {50, 25}, {130, 6}}, 200), "each grain its own duration");
    }
}

// ---------------------------------------------------------------------------------------------
// Windows

TEST(GrainWindows, TheBuiltInWindowIsASineSquaredBell)
{
    // Any negative envelope number selects it. The trigger comes at the last sample of the second
    // block, so the grain goes on in the next one. Grain lengths of 4 samples at least; a length
    // of 10.7 plays 10 samples weighted for 10.7.
    const struct {
        float duration;
        float env;
        int samples;
    } cases[] = {
        {static_cast<float>(10.7 / kSampleRate), -1.f, 10},
        {DurationOf(64), -0.5f, 64},
        {DurationOf(100), -100.f, 100},
        {static_cast<float>(2.5 / kSampleRate), -1.f, 4},
        {0.f, -1.f, 4},
        {-1.f, -1.f, 4},
    };
    for (const auto& c : cases) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE("duration " + std::to_string(c.duration * kSampleRate) + ", block " +
                         std::to_string(blockLength));
            RigWorld world(blockLength);
            const int start = 2 * blockLength - 1;
            const Capture out =
                RunUnit(world, GrainInUnit(Pulses({start}), Signal::Scalar(c.duration), kConstantOne, 0.f, c.env),
                        start + 150);
            const double length = LengthOf(c.duration);
            ASSERT_EQ(static_cast<int>(length), c.samples);
            std::vector<float> expected(static_cast<size_t>(start + 150), 0.f);
            for (int k = 0; k < c.samples; ++k)
                expected[static_cast<size_t>(start + k)] = static_cast<float>(Bell(k, length));
            // The recurrence in double drifts far below float precision over 100 samples; each
            // weight is rounded to float once: within 1.2e-7 of the bell.
            ExpectClose(out.outputs[0], expected, 1.2e-7f, "sin^2((k + 1) pi / N)");
        }
    }
}

// The window an envelope table gives a grain of `length` samples: the table read across the
// grain, linearly interpolated, the point after its last sample being its first.
std::vector<float> TableWindow(const std::vector<float>& table, double length, int samples)
{
    std::vector<float> w;
    const double inc = static_cast<double>(table.size()) / length;
    for (int k = 0; k < samples; ++k) {
        const double pos = k * inc;
        const auto i = static_cast<size_t>(pos);
        const double f = pos - static_cast<double>(i);
        const float a = table[i % table.size()];
        const float b = table[(i + 1) % table.size()];
        w.push_back(static_cast<float>(a + (b - a) * f));
    }
    return w;
}

TEST(GrainWindows, AnEnvelopeBufferIsReadOnceAcrossTheGrain)
{
    // Its interleaved samples are read as one run whatever its channel count.
    const std::vector<float> table = {0.f, 1.f, 0.5f, -0.25f, 0.75f, 0.125f};
    const struct {
        int frames;
        int channels;
        int length;
    } cases[] = {{6, 1, 10}, {6, 1, 61}, {3, 2, 17}, {2, 3, 9}};
    for (const auto& c : cases) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::to_string(c.channels) + " channels, length " + std::to_string(c.length) + ", block " +
                         std::to_string(blockLength));
            RigWorld world(blockLength);
            AllocFilled(world, 2, c.frames, c.channels, table);
            const float duration = DurationOf(c.length);
            const Capture out =
                RunUnit(world, GrainInUnit(Pulses({3}), Signal::Scalar(duration), kConstantOne, 0.f, 2.f), 80);
            std::vector<float> expected(80, 0.f);
            const std::vector<float> w = TableWindow(table, LengthOf(duration), c.length);
            std::copy(w.begin(), w.end(), expected.begin() + 3);
            // The position is summed sample by sample and the fraction is rounded to float:
            // a few float steps of values below 1.
            ExpectClose(out.outputs[0], expected, 1e-6f, "the table interpolated across the grain");
        }
    }
}

TEST(GrainWindows, EnvelopeBufferProblemsRefuseOrHoldGrains)
{
    RigWorld world(64);
    AllocOnes(world);
    world.TakeLog();
    // Out of range (the World has 64 buffers) is logged; a buffer without samples refuses quietly.
    for (float env : {64.f, 1e9f, kNaN, kInf, 5.f}) {
        SCOPED_TRACE(env);
        const Capture out =
            RunUnit(world, GrainInUnit(Pulses({3, 9}), Signal::Scalar(0.01f), kConstantOne, 0.f, env), 128);
        ExpectBitEqual(out.outputs[0], std::vector<float>(128, 0.f), "no grain");
        const std::vector<std::string> log = world.TakeLog();
        EXPECT_EQ(log, std::vector<std::string>(env == 5.f ? 0 : 2, kOutOfRange));
        world.Perform("/n_free", {kNode});
    }
}

TEST(GrainWindows, GrainsWaitWhileTheirEnvelopeBufferHasNoSamples)
{
    // A grain of 300 samples from sample 10; its envelope buffer is freed after block 1 and
    // filled again after block 4. Meanwhile it holds its state, then plays the rest of its
    // samples. A buffer refilled shorter than the position reached is read modulo its length.
    for (int newFrames : {8, 3}) {
        SCOPED_TRACE(newFrames);
        RigWorld world(64);
        AllocOnes(world);
        Capture& out = StartUnit(world, GrainInUnit(Pulses({10}), Signal::Scalar(DurationOf(300)), kConstantOne, 0.f, kOnes));
        for (int block = 0; block < 10; ++block) {
            if (block == 2)
                world.Perform("/b_free", {1});
            if (block == 5)
                AllocFilled(world, 1, newFrames, 1, std::vector<float>(static_cast<size_t>(newFrames), 1.f));
            world.RunBlock();
        }
        std::vector<float> expected(640, 0.f);
        std::fill(expected.begin() + 10, expected.begin() + 128, 1.f);   // 118 samples
        std::fill(expected.begin() + 320, expected.begin() + 502, 1.f);  // the other 182
        ExpectBitEqual(out.outputs[0], expected, "played, held for three blocks, played to its end");
    }
}

// ---------------------------------------------------------------------------------------------
// Panning

TEST(GrainPanning, GainsFollowThePanLawForTwoAndFourOutputs)
{
    const float c45 = static_cast<float>(std::cos(kPi / 4));
    struct Case {
        int outputs;
        float pan;
        std::vector<float> gains;
    };
    const std::vector<Case> cases = {
        {1, 0.7f, {1.f}},
        {1, kNaN, {1.f}},
        {2, -1.f, {1.f, 0.f}},
        {2, 0.f, {c45, c45}},
        {2, 1.f, {0.f, 1.f}},
        {2, 3.f, {0.f, 1.f}},
        {2, -7.f, {1.f, 0.f}},
        {2, kInf, {0.f, 1.f}},
        {2, kNaN, {c45, c45}},
        {4, 0.f, {c45, c45, 0.f, 0.f}},
        {4, 0.5f, {0.f, c45, c45, 0.f}},
        {4, 1.f, {0.f, 0.f, c45, c45}},
        {4, -1.f, {0.f, 0.f, c45, c45}},
        {4, -0.5f, {c45, 0.f, 0.f, c45}},
        {4, 5.f, {0.f, 0.f, c45, c45}},
        {4, 0.125f, {static_cast<float>(std::cos(3 * kPi / 8)), static_cast<float>(std::sin(3 * kPi / 8)), 0.f, 0.f}},
        {4, kInf, {c45, c45, 0.f, 0.f}},
        {4, -kInf, {c45, c45, 0.f, 0.f}},
        {4, kNaN, {c45, c45, 0.f, 0.f}},
        // Just below 0: q + 1 rounds to 1, which wraps to channel 3 and so to output 0.
        {3, -1e-9f, {c45, c45, 0.f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outputs) + " outputs, pan " + std::to_string(c.pan));
        RigWorld world(64);
        AllocOnes(world);
        const Capture out =
            RunUnit(world, GrainInUnit(Pulses({5}), Signal::Scalar(DurationOf(20)), kConstantOne, c.pan, kOnes, 8,
                                       c.outputs),
                    64);
        ASSERT_EQ(out.outputs.size(), static_cast<size_t>(c.outputs));
        for (int ch = 0; ch < c.outputs; ++ch) {
            SCOPED_TRACE(ch);
            for (int k = 0; k < 64; ++k) {
                // The angle is q * pi/2 in float, its cosine and sine within 1e-7 of the closed form.
                ASSERT_NEAR(out.outputs[ch][k], k >= 5 && k < 25 ? c.gains[ch] : 0.f, 1e-7f) << k;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// GrainIn, GrainSin and GrainFM sources

TEST(GrainIn, EachGrainIsTheLiveInputThroughItsWindow)
{
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.013 * static_cast<double>(n)) + 0.25); };
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const float duration = DurationOf(90);
        const Capture out =
            RunUnit(world, GrainInUnit(Pulses({30, 100}), Signal::Scalar(duration), Signal::Audio(input), 0.f, -1.f),
                    300);
        std::vector<float> expected(300, 0.f);
        for (int start : {30, 100})
            for (int k = 0; k < 90; ++k)
                expected[static_cast<size_t>(start + k)] +=
                    static_cast<float>(input(start + k) * Bell(k, LengthOf(duration)));
        // One rounding of the window and of each product and sum: 3e-7 at values below 2.5.
        ExpectClose(out.outputs[0], expected, 3e-7f, "input times window, overlapping grains summed");
    }
}

// The sine of a phase of 2^29 units per cycle.
double SineOfPhase(int32_t phase)
{
    return std::sin(2.0 * kPi * static_cast<double>(static_cast<uint32_t>(phase) & 0x1FFFFFFFu) / 536870912.0);
}

// Phase units per sample for 1 Hz, formed as the units form it.
constexpr double kFreqFactor = 8192.0 * (1.0 / kSampleRate) * 65536.0;
int32_t PhaseIncrement(float freq) { return static_cast<int32_t>(static_cast<double>(freq) * kFreqFactor); }

// GrainSin inputs: trigger, duration, frequency, pan, envelope buffer, pool size.
UnitUnderTest GrainSinUnit(Signal trigger, float duration, Signal freq, float pan = 0.f, float env = -1.f)
{
    return {"GrainSin",
            sd::kAudio,
            {std::move(trigger), Signal::Scalar(duration), std::move(freq), Signal::Scalar(pan), Signal::Scalar(env),
             Signal::Scalar(16.f)}};
}

// GrainFM inputs: trigger, duration, carrier, modulator, index, pan, envelope buffer, pool size.
UnitUnderTest GrainFMUnit(Signal trigger, float duration, float carrier, float modulator, float index)
{
    return {"GrainFM",
            sd::kAudio,
            {std::move(trigger), Signal::Scalar(duration), Signal::Scalar(carrier), Signal::Scalar(modulator),
             Signal::Scalar(index), Signal::Scalar(0.f), Signal::Scalar(-1.f), Signal::Scalar(16.f)}};
}

TEST(GrainSin, EachGrainIsASineFromPhaseZeroThroughTheBell)
{
    // The phase advances by the truncated increment per sample, so the reference is the sine of
    // exactly that phase; the table's interpolation error is below (2 pi / 8192)^2 / 8 = 7.4e-8.
    const float duration = DurationOf(400);
    const double length = LengthOf(duration);
    for (float freq : {440.f, 1000.5f, 12345.f, -300.f}) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::to_string(freq) + " Hz, block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            const Capture out = RunUnit(world, GrainSinUnit(Pulses({3}), duration, Signal::Scalar(freq)), 450);
            std::vector<float> expected(450, 0.f);
            const int32_t inc = PhaseIncrement(freq);
            for (int k = 0; k < 400; ++k)
                expected[static_cast<size_t>(3 + k)] =
                    static_cast<float>(SineOfPhase(static_cast<int32_t>(static_cast<uint32_t>(inc) * k)) * Bell(k, length));
            EXPECT_EQ(out.outputs[0][3], 0.f) << "every grain starts at phase 0";
            // Table error plus a few roundings of values below 1.
            ExpectClose(out.outputs[0], expected, 3e-7f, "sine of the integer phase times the bell");
        }
    }
}

TEST(GrainFM, IndexZeroIsThePlainSineOfGrainSin)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        // One World at a time: each runs on the engine heap it makes.
        const Capture fm = [&] {
            RigWorld world(blockLength);
            return RunUnit(world, GrainFMUnit(Pulses({7, 200}), DurationOf(300), 523.25f, 97.f, 0.f), 600);
        }();
        RigWorld world(blockLength);
        const Capture sine =
            RunUnit(world, GrainSinUnit(Pulses({7, 200}), DurationOf(300), Signal::Scalar(523.25f)), 600);
        ExpectBitEqual(fm.outputs[0], sine.outputs[0], "the same integer phase through the same window");
    }
}

TEST(GrainFM, TheCarrierSwingsByIndexTimesModulatorFrequency)
{
    // Reference: the carrier phase integrates carrier + deviation * sin(modulator phase), in
    // double precision with the same truncation to whole phase units per sample.
    const float carrier = 800.f, modulator = 130.f, index = 3.f;
    const float duration = DurationOf(500);
    const double length = LengthOf(duration);
    std::vector<float> expected(520, 0.f);
    int32_t carrierPhase = 0, modPhase = 0;
    const int32_t modInc = PhaseIncrement(modulator);
    for (int k = 0; k < 500; ++k) {
        const double mod = SineOfPhase(modPhase);
        expected[static_cast<size_t>(10 + k)] = static_cast<float>(SineOfPhase(carrierPhase) * Bell(k, length));
        const auto step = static_cast<int32_t>((mod * static_cast<double>(modulator * index) + carrier) * kFreqFactor);
        carrierPhase = static_cast<int32_t>(static_cast<uint32_t>(carrierPhase) + static_cast<uint32_t>(step));
        modPhase = static_cast<int32_t>(static_cast<uint32_t>(modPhase) + static_cast<uint32_t>(modInc));
    }
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(world, GrainFMUnit(Pulses({10}), duration, carrier, modulator, index), 520);
        // The table's modulator value differs from the sine by 1e-7, which moves a step by up to
        // one phase unit now and then: over 500 samples the carrier drifts by at most 500 units,
        // 6e-6 rad.
        ExpectClose(out.outputs[0], expected, 1e-5f, "phase modulation by the modulator's sine");
    }
}

// ---------------------------------------------------------------------------------------------
// GrainBuf

// GrainBuf inputs: trigger, duration, buffer, rate, position, interpolation, pan, envelope, pool.
UnitUnderTest GrainBufUnit(Signal trigger, float duration, float bufnum, float rate, float pos, float interp,
                           float pan = 0.f, float env = kOnes, float pool = 16, int outputs = 1)
{
    return {"GrainBuf",
            sd::kAudio,
            {std::move(trigger), Signal::Scalar(duration), Signal::Scalar(bufnum), Signal::Scalar(rate),
             Signal::Scalar(pos), Signal::Scalar(interp), Signal::Scalar(pan), Signal::Scalar(env), Signal::Scalar(pool)},
            outputs};
}

TEST(GrainBuf, InterpolationModesReproduceRampAndQuadraticBuffers)
{
    // Rate 0.25 from a quarter of the way in: positions with fractions of 0, 1/4, 1/2 and 3/4,
    // exact in float. Linear reading reproduces a ramp and cubic reading a quadratic exactly;
    // no interpolation gives the frame below; linear reading of a quadratic is the chord.
    constexpr int kFrames = 64;
    const auto ramp = [](double x) { return x; };
    const auto square = [](double x) { return x * x; };
    struct Case {
        float mode;
        bool quadratic;
        std::function<double(double)> expected;
    };
    const std::vector<Case> cases = {
        {0.f, false, [](double x) { return std::floor(x); }},
        {1.f, true, [](double x) { return std::floor(x) * std::floor(x); }},
        {2.f, false, ramp},
        {3.f, false, ramp},
        {3.f, true, [](double x) { const double i = std::floor(x); return i * i + (2 * i + 1) * (x - i); }},
        {4.f, true, square},
        {4.f, false, ramp},
        {9.f, true, square},
    };
    for (const Case& c : cases) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.quadratic ? " quadratic" : " ramp") + ", block " +
                         std::to_string(blockLength));
            RigWorld world(blockLength);
            AllocOnes(world);
            std::vector<float> table;
            for (int i = 0; i < kFrames; ++i)
                table.push_back(static_cast<float>(c.quadratic ? i * i : i));
            AllocFilled(world, 3, kFrames, 1, table);
            const Capture out = RunUnit(world, GrainBufUnit(Pulses({5}), DurationOf(100), 3, 0.25f, 0.25f, c.mode), 120);
            std::vector<float> expected(120, 0.f);
            for (int k = 0; k < 100; ++k)
                expected[static_cast<size_t>(5 + k)] = static_cast<float>(c.expected(16.0 + 0.25 * k));
            ExpectBitEqual(out.outputs[0], expected, "every step exact for these integers and quarters");
        }
    }
}

TEST(GrainBuf, PositionsWrapRoundTheBufferEitherWay)
{
    // A ramp of 128 frames (frame i holds 1000 + i) read without interpolation shows the frame
    // read; the positions are multiples of 1/128 of it, exact in float.
    struct Case {
        const char* what;
        float rate;
        float pos;
        float bufferRate;
        std::vector<float> frames;
    };
    const std::vector<Case> cases = {
        {"forward", 1.f, 0.5f, 48000.f, {64, 65, 66, 67}},
        {"backward over the start", -1.f, 2.f / 128, 48000.f, {2, 1, 0, 127, 126}},
        {"forward over the end", 1.f, 126.f / 128, 48000.f, {126, 127, 0, 1}},
        {"past the end", 1.f, 1.5f, 48000.f, {64, 65}},
        {"before the start", 1.f, -0.25f, 48000.f, {96, 97}},
        {"far beyond", 3.f, 12.5f, 48000.f, {64, 67, 70}},
        {"half-speed buffer", 1.f, 10.f / 128, 24000.f, {10, 10, 11, 11, 12}},
        // So close below 0 that adding the length rounds to the length itself.
        {"tiny negative", 1.f, -1e-17f, 48000.f, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        for (int blockLength : {1, 40, 64}) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            AllocOnes(world);
            std::vector<float> ramp = Ramp(128);
            for (float& v : ramp)
                v += 1000.f;
            AllocFilled(world, 3, 128, 1, ramp);
            world.world()->mBuffers[3].sampleRate = c.bufferRate;
            const Capture out = RunUnit(world, GrainBufUnit(Pulses({2}), DurationOf(50), 3, c.rate, c.pos, 1.f), 60);
            for (size_t k = 0; k < c.frames.size(); ++k)
                EXPECT_EQ(out.outputs[0][2 + k], 1000.f + c.frames[k]) << k;
        }
    }
}

TEST(GrainBuf, GrainsThatCannotReadTheirBufferDoNotStart)
{
    // A stereo buffer, a buffer without samples, a start position that is not finite: no grain
    // and no message.
    struct Case {
        const char* what;
        float bufnum;
        float pos;
    };
    const std::vector<Case> cases = {
        {"stereo", 4, 0.f}, {"no samples", 6, 0.f}, {"infinite position", 3, kInf}, {"NaN position", 3, kNaN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RigWorld world(64);
        AllocOnes(world);
        AllocFilled(world, 3, 100, 1, std::vector<float>(100, 1.f));
        AllocFilled(world, 4, 100, 2, std::vector<float>(200, 1.f));
        world.TakeLog();
        Capture& out = StartUnit(world, GrainBufUnit(Pulses({10}), DurationOf(50), c.bufnum, 1.f, c.pos, 1.f, 0.f,
                                                     kOnes, 2.f));
        world.RunBlock();
        world.RunBlock();
        ExpectBitEqual(out.outputs[0], std::vector<float>(128, 0.f), "no grain");
        EXPECT_TRUE(world.TakeLog().empty());
    }
}

TEST(GrainBuf, AFinishedGrainKeepsItsSlotUntilTheNextBlock)
{
    // A grain of 100 samples from sample 0 of block 1 (sample 64) plays 64 then 36 samples and is
    // removed in block 3's pass: a pool of 2 refuses a trigger at sample 170 and takes one at 200.
    RigWorld world(64);
    AllocOnes(world);
    AllocFilled(world, 3, 1000, 1, std::vector<float>(1000, 1.f));
    world.TakeLog();
    const Capture out =
        RunUnit(world, GrainBufUnit(Pulses({64, 170, 200}), DurationOf(100), 3, 1.f, 0.f, 1.f, 0.f, kOnes, 2.f), 320);
    ExpectBitEqual(out.outputs[0], LiveCount({{64, 100}, {200, 100}}, 320), "the second trigger refused");
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{kTooMany});
}

TEST(GrainBuf, BufferLookupUsesLocalBuffersElseBufferZero)
{
    // A number beyond the World's 64 buffers and the synth's (no) local buffers reads buffer 0,
    // as does a negative one.
    for (float bufnum : {1000.f, -3.f, 64.f}) {
        SCOPED_TRACE(bufnum);
        RigWorld world(64);
        AllocOnes(world);
        AllocFilled(world, 0, 10, 1, std::vector<float>(10, 0.5f));
        const Capture out = RunUnit(world, GrainBufUnit(Pulses({1}), DurationOf(5), bufnum, 1.f, 0.f, 2.f), 10);
        ExpectBitEqual(out.outputs[0], std::vector<float>{0.f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.f, 0.f, 0.f, 0.f}, "buffer 0");
    }
}

TEST(GrainBuf, AGrainWhoseBufferGoesAwayCountsDownSilently)
{
    // The buffer is freed after block 1 while a 200-sample grain from sample 10 plays: the grain
    // is silent from then on and its slot is free again when its time is up (pool of 2).
    RigWorld world(64);
    AllocOnes(world);
    AllocFilled(world, 3, 1000, 1, std::vector<float>(1000, 1.f));
    world.TakeLog();
    Capture& out =
        StartUnit(world, GrainBufUnit(Pulses({10, 300}), DurationOf(200), 3, 1.f, 0.f, 1.f, 0.f, kOnes, 2.f));
    for (int block = 0; block < 8; ++block) {
        if (block == 2)
            world.Perform("/b_free", {3});
        if (block == 4)
            AllocFilled(world, 3, 1000, 1, std::vector<float>(1000, 1.f));
        world.RunBlock();
    }
    ExpectBitEqual(out.outputs[0], LiveCount({{10, 118}, {300, 200}}, 512), "silent after the free, next grain plays");
    EXPECT_TRUE(world.TakeLog().empty());
}

TEST(GrainBuf, PansOverSeveralOutputsAndIgnoresPanWithOne)
{
    const float c45 = static_cast<float>(std::cos(kPi / 4));
    struct Case {
        int outputs;
        float pan;
        std::vector<float> gains;
    };
    const std::vector<Case> cases = {
        {1, 1.f, {1.f}}, {2, -1.f, {1.f, 0.f}}, {2, 0.f, {c45, c45}}, {4, 0.5f, {0.f, c45, c45, 0.f}}, {4, kNaN, {c45, c45, 0.f, 0.f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outputs) + " outputs, pan " + std::to_string(c.pan));
        RigWorld world(64);
        AllocOnes(world);
        AllocFilled(world, 3, 100, 1, std::vector<float>(100, 1.f));
        const Capture out =
            RunUnit(world, GrainBufUnit(Pulses({4}), DurationOf(10), 3, 1.f, 0.f, 2.f, c.pan, kOnes, 16, c.outputs), 20);
        for (int ch = 0; ch < c.outputs; ++ch)
            for (int k = 0; k < 20; ++k)
                ASSERT_NEAR(out.outputs[ch][k], k >= 4 && k < 14 ? c.gains[ch] : 0.f, 1e-7f) << ch << " " << k;
    }
}

TEST(GrainBuf, CubicReadingOfTinyBuffersStaysInside)
{
    // One frame: every neighbour is that frame. Two frames: the neighbours alternate.
    for (int frames : {1, 2, 3}) {
        SCOPED_TRACE(frames);
        RigWorld world(64);
        AllocOnes(world);
        AllocFilled(world, 3, frames, 1, std::vector<float>(static_cast<size_t>(frames), 0.75f));
        const Capture out = RunUnit(world, GrainBufUnit(Pulses({2}), DurationOf(40), 3, 0.3f, 0.f, 4.f), 64);
        for (int k = 0; k < 64; ++k)
            ASSERT_NEAR(out.outputs[0][k], k >= 2 && k < 42 ? 0.75f : 0.f, 1e-6f) << k;
    }
}

// ---------------------------------------------------------------------------------------------
// Warp1

// Warp1 inputs: buffer, pointer, frequency scale, window size, envelope, overlaps, ratio, interp.
UnitUnderTest Warp1Unit(float bufnum, Signal pointer, float freqScale, float windowSize, float env, float overlaps,
                        float ratio, float interp = 1.f, int outputs = 1)
{
    return {"Warp1",
            sd::kAudio,
            {Signal::Scalar(bufnum), std::move(pointer), Signal::Scalar(freqScale), Signal::Scalar(windowSize),
             Signal::Scalar(env), Signal::Scalar(overlaps), Signal::Scalar(ratio), Signal::Scalar(interp)},
            outputs};
}

// The sum of built-in windows of grains given as (start, length) over a buffer of ones.
std::vector<float> BellSum(const std::vector<std::pair<int, double>>& grains, int numSamples)
{
    std::vector<double> sum(static_cast<size_t>(numSamples), 0.0);
    for (auto [start, length] : grains)
        for (int k = 0; k < static_cast<int>(length) && start + k < numSamples; ++k)
            sum[static_cast<size_t>(start + k)] += Bell(k, length);
    return std::vector<float>(sum.begin(), sum.end());
}

TEST(Warp1, GrainsStartEveryWindowOverOverlapsSamples)
{
    // Window 0.1 s (4800 samples) with 2 overlaps: a grain at sample 0 and every 2400 samples,
    // each 4800 long; once two overlap their bells sum to sin^2 + cos^2 = 1.
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        AllocFilled(world, 3, 1000, 1, std::vector<float>(1000, 1.f));
        const Capture out = RunUnit(world, Warp1Unit(3, Signal::Scalar(0.f), 1.f, 0.1f, -1.f, 2.f, 0.f), 12000);
        std::vector<std::pair<int, double>> grains;
        for (int s = 0; s < 12000; s += 2400)
            grains.emplace_back(s, 4800.0);
        // Each bell weight is rounded to float and up to two are summed: 2.4e-7.
        ExpectClose(out.outputs[0], BellSum(grains, 12000), 2.4e-7f, "bells every 2400 samples");
        EXPECT_EQ(out.first[0], 0.f);
        for (int t = 2400; t < 12000; ++t)
            ASSERT_NEAR(out.outputs[0][t], 1.f, 1e-6f) << t;
    }
}

TEST(Warp1, ThePointerSelectsWhereGrainsReadAndWraps)
{
    // Back-to-back grains of 100 samples (overlaps 1) through a window of ones on a ramp of 400
    // frames: each grain reads from pointer * 400 at the frequency scale, wrapped.
    struct Case {
        float pointer;
        float scale;
        int first;  // frame read at each grain's start
    };
    for (const Case& c : {Case{0.5f, 1.f, 200}, Case{1.25f, 1.f, 100}, Case{-0.25f, 1.f, 300}, Case{0.25f, 2.f, 100},
                          Case{0.1f, -1.f, 40}}) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE("pointer " + std::to_string(c.pointer) + ", scale " + std::to_string(c.scale) + ", block " +
                         std::to_string(blockLength));
            RigWorld world(blockLength);
            AllocOnes(world);
            AllocFilled(world, 3, 400, 1, Ramp(400));
            const float window = static_cast<float>(100.25 / kSampleRate);
            const Capture out = RunUnit(world, Warp1Unit(3, Signal::Scalar(c.pointer), c.scale, window, kOnes, 1.f, 0.f), 500);
            for (int t = 0; t < 500; ++t) {
                const int frame = ((c.first + static_cast<int>(c.scale) * (t % 100)) % 400 + 400) % 400;
                ASSERT_EQ(out.outputs[0][t], static_cast<float>(frame)) << t;
            }
        }
    }
}

TEST(Warp1, EachOutputReadsItsOwnChannel)
{
    // Stereo ramp: left i, right -i. With a mono buffer two outputs are silent and done.
    std::vector<float> stereo;
    for (int i = 0; i < 300; ++i) {
        stereo.push_back(static_cast<float>(i));
        stereo.push_back(-static_cast<float>(i));
    }
    RigWorld world(64);
    AllocOnes(world);
    AllocFilled(world, 3, 300, 2, stereo);
    AllocFilled(world, 4, 300, 1, Ramp(300));
    const float window = static_cast<float>(50.25 / kSampleRate);
    const Capture out = RunUnit(world, Warp1Unit(3, Signal::Scalar(0.f), 1.f, window, kOnes, 1.f, 0.f, 1.f, 2), 200);
    for (int t = 0; t < 200; ++t) {
        ASSERT_EQ(out.outputs[0][t], static_cast<float>(t % 50)) << t;
        ASSERT_EQ(out.outputs[1][t], -static_cast<float>(t % 50)) << t;
    }
    const Capture silent = RunUnit(world, Warp1Unit(4, Signal::Scalar(0.f), 1.f, window, kOnes, 1.f, 0.f, 1.f, 2), 200, 1001);
    ExpectBitEqual(silent.outputs[0], std::vector<float>(200, 0.f), "more outputs than channels");
    ExpectBitEqual(silent.outputs[1], std::vector<float>(200, 0.f), "more outputs than channels");
    EXPECT_EQ(FindUnit(world, 1001, "Warp1")->mDone, 1);
}

TEST(Warp1, RandomisedWindowsTakeOneDrawPerGrain)
{
    // Ratio 1 and one overlap: each grain lasts max(4, floor(L + L r)) with r drawn from the
    // synth's generator per grain, the next starting when it ends; lengths range from about 4 to
    // about 2L.
    constexpr double kL = 480.0;
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        world.world()->mRandGens[0].init(1234);
        RandGen draws = world.world()->mRandGens[0];
        AllocFilled(world, 3, 1000, 1, std::vector<float>(1000, 1.f));
        const Capture out = RunUnit(world, Warp1Unit(3, Signal::Scalar(0.f), 1.f, 0.01f, -1.f, 1.f, 1.f), 20000);
        std::vector<std::pair<int, double>> grains;
        double shortest = 1e9, longest = 0;
        for (int s = 0; s < 20000;) {
            const double length = std::max(4.0, std::floor(kL + kL * (1.0 * draws.frand2())));
            grains.emplace_back(s, length);
            shortest = std::min(shortest, length);
            longest = std::max(longest, length);
            s += static_cast<int>(length);
        }
        ExpectClose(out.outputs[0], BellSum(grains, 20000), 1.2e-7f, "one bell per drawn length");
        EXPECT_LT(shortest, 0.3 * kL);
        EXPECT_GT(longest, 1.7 * kL);
        EXPECT_LE(longest, 2 * kL);
    }
}

TEST(Warp1, EnvelopeNumbersTruncateTowardZero)
{
    // -0.5 is buffer 0 (here a window of 0.5), not the built-in window; 70 is out of range: the
    // grain is refused with a message, and the next falls due a whole interval later.
    RigWorld world(64);
    AllocFilled(world, 0, 4, 1, std::vector<float>(4, 0.5f));
    AllocFilled(world, 3, 1000, 1, std::vector<float>(1000, 1.f));
    const Capture halves = RunUnit(world, Warp1Unit(3, Signal::Scalar(0.f), 1.f, 0.01f, -0.5f, 2.f, 0.f), 960);
    for (int t = 0; t < 960; ++t)
        ASSERT_EQ(halves.outputs[0][t], t < 240 ? 0.5f : 1.f) << t;
    world.TakeLog();
    const Capture none = RunUnit(world, Warp1Unit(3, Signal::Scalar(0.f), 1.f, 0.01f, 70.f, 2.f, 0.f), 192, 1001);
    ExpectBitEqual(none.outputs[0], std::vector<float>(192, 0.f), "no grain");
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>(1, kOutOfRange));
}

TEST(Warp1, ChannelsKeepStartingGrainsAtTheirLimitAndAtAnyOverlap)
{
    // Overlaps that ask for more than 63 live grains, or a countdown of 0 or below, once stopped
    // a channel for good. Grains keep falling due: through a window of ones on a buffer of ones
    // the output counts live grains, which never drops to 0 and never passes the limit.
    for (float overlaps : {100.f, 1e6f, 0.f, -3.f, kNaN}) {
        for (int blockLength : {1, 40, 64}) {
            SCOPED_TRACE("overlaps " + std::to_string(overlaps) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            AllocOnes(world);
            AllocFilled(world, 3, 1000, 1, std::vector<float>(1000, 1.f));
            const Capture out =
                RunUnit(world, Warp1Unit(3, Signal::Scalar(0.f), 1.f, 0.005f, kOnes, overlaps, 0.f), 5000);
            const auto [lo, hi] = std::minmax_element(out.outputs[0].begin(), out.outputs[0].end());
            EXPECT_GE(*lo, 1.f);
            // At most 63 grains hold slots; grains that end within a block free theirs before the
            // block's new grains start, so up to 63 more may still be sounding.
            EXPECT_LE(*hi, 126.f);
            EXPECT_GE(*std::max_element(out.outputs[0].begin() + 4000, out.outputs[0].end()), 40.f);
        }
    }
}

TEST(Warp1, PositionsThatAreNotFiniteReadTheFirstFrame)
{
    // A pointer or frequency scale that is not finite has no place in the buffer.
    const struct {
        float pointer;
        float scale;
    } cases[] = {{kNaN, 1.f}, {kInf, 1.f}, {0.5f, kInf}, {0.5f, kNaN}, {1e30f, 1e30f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pointer) + " " + std::to_string(c.scale));
        RigWorld world(64);
        AllocOnes(world);
        AllocFilled(world, 3, 100, 1, Ramp(100));
        world.world()->mBuffers[3].data[0] = 7.f;
        for (float interp : {1.f, 2.f, 4.f}) {
            const Capture out =
                RunUnit(world, Warp1Unit(3, Signal::Scalar(c.pointer), c.scale, 0.01f, kOnes, 2.f, 0.f, interp), 256,
                        1000 + static_cast<int>(interp));
            ExpectFinite(out);
            for (float v : out.outputs[0])
                ASSERT_LE(std::fabs(v), 2.f * 99.f);
        }
    }
}

TEST(Warp1, OutputsBeyondSixteenStaySilent)
{
    RigWorld world(64);
    AllocOnes(world);
    AllocFilled(world, 3, 100, 17, std::vector<float>(1700, 1.f));
    const Capture out = RunUnit(world, Warp1Unit(3, Signal::Scalar(0.f), 1.f, 0.001f, kOnes, 1.f, 0.f, 1.f, 17), 128);
    for (int ch = 0; ch < 16; ++ch)
        ExpectBitEqual(out.outputs[ch], std::vector<float>(128, 1.f), "grains back to back");
    ExpectBitEqual(out.outputs[16], std::vector<float>(128, 0.f), "beyond the unit's channels");
}

}  // namespace
}  // namespace unit_rig::grain_ugens_test
