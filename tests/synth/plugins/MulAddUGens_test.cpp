// MulAdd, Sum3 and Sum4 held against per-sample references built from the same single-precision
// operations, at every block length and rate combination.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::mul_add_ugens_test {
namespace {

constexpr int kSamples = 300;  // several blocks at every length, never a whole number of 64s
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One operand of a reference: a signal, and how its values reach the kernel.
struct Operand {
    std::string label;
    Signal signal;

    // The value the kernel uses at sample n: audio samples as they are, control inputs ramped
    // across each block as the kernel form at this block length ramps them, scalars held.
    std::vector<float> Values(int blockLength, int numSamples) const
    {
        if (signal.rate == sd::kControl)
            return RampedControl(signal, blockLength, numSamples, RampFormFor(blockLength));
        std::vector<float> v(static_cast<size_t>(numSamples));
        for (int n = 0; n < numSamples; ++n)
            v[static_cast<size_t>(n)] = signal.at(signal.rate == sd::kAudio ? n : 0);
        return v;
    }
};

float AudioIn(int64_t n)
{
    return std::sin(0.05f * static_cast<float>(n)) * 3.f - 0.25f;
}

// Control values that change, hold (the unchanged path, where 0 and 1 take shortcuts) and ramp
// again. Held values are what a scalar of that value would give.
Operand ControlMul()
{
    return {"kr mul", Signal::ControlValues({0.5f, 0.5f, -1.75f, 0.f, 0.f, 1.f, 1.f, 3.f, 0.1f})};
}
Operand ControlAdd()
{
    return {"kr add", Signal::ControlValues({0.f, 0.f, 1.f, 1.f, -2.5f, 0.f, 0.f, 0.3f})};
}
Operand AudioOperand(const char* label, float scale)
{
    return {label, Signal::Audio([scale](int64_t n) { return std::cos(0.031f * static_cast<float>(n)) * scale; })};
}
Operand ScalarOperand(float value)
{
    return {"ir " + std::to_string(value) + (std::signbit(value) ? " (-)" : ""), Signal::Scalar(value)};
}

// MulAdd at audio rate, every mul rate against every add rate, including the constants 0, −0 and 1
// that select the shortcut kernels.
TEST(MulAddTest, AudioRateMatchesInTimesMulPlusAddForEveryRateCombination)
{
    const std::vector<Operand> muls = {AudioOperand("ar mul", 2.f), ControlMul(),        ScalarOperand(1.f),
                                       ScalarOperand(0.f),          ScalarOperand(-0.f), ScalarOperand(2.5f)};
    const std::vector<Operand> adds = {AudioOperand("ar add", 0.5f), ControlAdd(), ScalarOperand(0.f),
                                       ScalarOperand(-0.f), ScalarOperand(0.75f)};
    const Operand in{"ar in", Signal::Audio(AudioIn)};
    for (int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        int32_t node = 1000;
        for (const Operand& mul : muls) {
            for (const Operand& add : adds) {
                SCOPED_TRACE(mul.label + " / " + add.label + " at block length " + std::to_string(blockLength));
                const Capture out =
                    RunUnit(world, {"MulAdd", sd::kAudio, {in.signal, mul.signal, add.signal}}, kSamples, ++node);
                world.Perform("/n_free", {node});
                const std::vector<float> x = in.Values(blockLength, kSamples);
                const std::vector<float> m = mul.Values(blockLength, kSamples);
                const std::vector<float> a = add.Values(blockLength, kSamples);
                std::vector<float> expected(kSamples);
                for (size_t n = 0; n < expected.size(); ++n)
                    expected[n] = x[n] * m[n] + a[n];
                // The kernel performs these very operations (product rounded, then sum rounded;
                // shortcuts for 0 and 1 give the same value up to the sign of a zero, which a
                // tolerance of 0 ignores), so any difference is a fault.
                ExpectClose(out.outputs[0], expected, 0.f, "same IEEE operations");
                EXPECT_EQ(out.first[0], x[0] * m[0] + a[0]) << "constructor's first sample";
                ExpectFinite(out);
            }
        }
    }
}

TEST(MulAddTest, ControlAndScalarRateComputeOneSampleFromFirstValues)
{
    // A control-rate unit reads its audio input's first sample of each block; a scalar-rate one
    // keeps its constructor's value for the synth's life.
    for (int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture kr =
            RunUnit(world, {"MulAdd", sd::kControl, {Signal::Audio(AudioIn), Signal::Scalar(2.f), Signal::Scalar(1.f)}},
                    6, 1001);
        std::vector<float> expected;
        for (int b = 0; b < 6; ++b)
            expected.push_back(AudioIn(static_cast<int64_t>(b) * blockLength) * 2.f + 1.f);
        ExpectBitEqual(kr.outputs[0], expected, "in[first sample of block] * mul + add");

        const Capture ir = RunUnit(
            world, {"MulAdd", sd::kScalar, {Signal::Scalar(3.f), Signal::Scalar(-0.5f), Signal::Scalar(4.f)}}, 4, 1002);
        ExpectBitEqual(ir.outputs[0], std::vector<float>(4, 2.5f), "computed once by the constructor");
    }
}

// The shortcuts are observable only through signed zeros and non-finite values; these cases pin
// them down bit for bit.
struct ShortcutCase {
    const char* name;
    Signal in, mul, add;
    std::vector<float> expected;  // per sample of block 0 and on (held signals)
};

TEST(MulAddTest, ShortcutsKeepSignsAndSkipNonFiniteInputs)
{
    const float payloadNaN = std::bit_cast<float>(0x7FC01234u);
    const std::vector<ShortcutCase> cases = {
        {"mul 1, add 0: an exact copy, NaN payloads and -0 included",
         Signal::AudioValues({payloadNaN, -0.f, 1.5f}), Signal::Scalar(1.f), Signal::Scalar(0.f),
         {payloadNaN, -0.f, 1.5f}},
        {"mul 0: the add alone, no 0 * inf", Signal::AudioValues({kInf, kNaN, -kInf}), Signal::Scalar(0.f),
         Signal::AudioValues({0.5f, 1.5f, 2.5f}), {0.5f, 1.5f, 2.5f}},
        {"mul -0 counts as 0", Signal::AudioValues({kInf}), Signal::Scalar(-0.f), Signal::Scalar(0.25f), {0.25f}},
        {"mul 0, add 0: +0", Signal::AudioValues({kNaN}), Signal::Scalar(0.f), Signal::Scalar(-0.f), {0.f}},
        {"add -0 is not added: a product of -0 stays -0", Signal::AudioValues({-0.f}),
         Signal::AudioValues({2.f}), Signal::Scalar(-0.f), {-0.f}},
        {"an unchanged control add of 0 is not added", Signal::AudioValues({-0.f}), Signal::AudioValues({2.f}),
         Signal::ControlValues({0.f}), {-0.f}},
        {"a non-zero scalar add is always added", Signal::AudioValues({-0.f}), Signal::AudioValues({2.f}),
         Signal::Scalar(0.5f), {0.5f}},
        {"a control mul settled on 0 gives the add alone", Signal::AudioValues({kInf}),
         Signal::ControlValues({0.f}), Signal::AudioValues({7.f}), {7.f}},
        {"a control mul of 0 with a control add", Signal::AudioValues({kNaN}), Signal::ControlValues({0.f}),
         Signal::ControlValues({-3.f}), {-3.f}},
    };
    for (int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        int32_t node = 2000;
        for (const ShortcutCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at block length " + std::to_string(blockLength));
            const Capture out = RunUnit(world, {"MulAdd", sd::kAudio, {c.in, c.mul, c.add}}, 130, ++node);
            world.Perform("/n_free", {node});
            std::vector<float> expected(130, c.expected.back());
            std::copy(c.expected.begin(), c.expected.end(), expected.begin());
            ExpectBitEqual(out.outputs[0], expected, c.name);
            EXPECT_EQ(std::bit_cast<uint32_t>(out.first[0]), std::bit_cast<uint32_t>(expected[0]));
        }
    }
}

TEST(MulAddTest, ControlAddSteppingFromZeroToOneRampsAcrossOneBlock)
{
    // At 64 samples the step 1/64 and all its multiples are exact, in either ramp form.
    RigWorld world(64);
    const Capture out = RunUnit(
        world, {"MulAdd", sd::kAudio, {Signal::Audio(AudioIn), Signal::Scalar(0.f), Signal::ControlValues({0.f, 1.f})}},
        192);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(out.outputs[0][static_cast<size_t>(k)], 0.f);
        EXPECT_EQ(out.outputs[0][static_cast<size_t>(64 + k)], static_cast<float>(k) / 64.f) << k;
        EXPECT_EQ(out.outputs[0][static_cast<size_t>(128 + k)], 1.f) << k;
    }
}

TEST(MulAddTest, NanControlInputCountsAsChangedInEveryBlock)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture mul = RunUnit(
            world, {"MulAdd", sd::kAudio, {Signal::Audio(AudioIn), Signal::ControlValues({kNaN}), Signal::Scalar(1.f)}},
            kSamples, 1001);
        const Capture add = RunUnit(
            world, {"MulAdd", sd::kAudio, {Signal::Audio(AudioIn), Signal::Scalar(2.f), Signal::ControlValues({kNaN})}},
            kSamples, 1002);
        for (const Capture* c : {&mul, &add}) {
            EXPECT_TRUE(std::isnan(c->first[0]));
            for (float v : c->outputs[0])
                ASSERT_TRUE(std::isnan(v));
        }
    }
}

TEST(MulAddTest, InputsWithoutAKernelGiveSilenceNotACrash)
{
    // A demand-rate mul or add has no variant; a control-rate signal into an audio-rate unit holds
    // its one value across the block instead of being read as a block it does not have.
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Signal demand{sd::kDemand, [](int64_t) { return 5.f; }};
        const Capture silent =
            RunUnit(world, {"MulAdd", sd::kAudio, {Signal::Audio(AudioIn), demand, Signal::Scalar(1.f)}}, 200, 1001);
        ExpectBitEqual(silent.outputs[0], std::vector<float>(200, 0.f), "no kernel for a demand-rate mul");

        const Signal control = Signal::Control([](int64_t block) { return static_cast<float>(block); });
        const Capture held =
            RunUnit(world, {"MulAdd", sd::kAudio, {control, Signal::Scalar(2.f), Signal::Scalar(1.f)}}, 200, 1002);
        std::vector<float> expected;
        for (int n = 0; n < 200; ++n)
            expected.push_back(static_cast<float>(n / blockLength) * 2.f + 1.f);
        ExpectBitEqual(held.outputs[0], expected, "the control signal held over each block");
    }
}

// --- Sum3 and Sum4 ------------------------------------------------------------------------------

Operand SumOperand(sd::Rate rate, int index)
{
    const float scale = 0.5f + static_cast<float>(index);
    switch (rate) {
    case sd::kAudio:
        return {"ar", Signal::Audio([scale](int64_t n) { return std::cos(0.02f * scale * static_cast<float>(n)) * scale; })};
    case sd::kControl:
        return {"kr", Signal::ControlValues({scale, scale, -scale, 0.1f * scale, 0.1f * scale, 4.f})};
    default:
        return {"ir", Signal::Scalar(scale * 0.3f)};
    }
}

const char* RateLetter(sd::Rate rate)
{
    return rate == sd::kAudio ? "a" : rate == sd::kControl ? "k" : "i";
}

TEST(SumTest, Sum3AndSum4MatchTheirSumsForEveryOrderedRateCombination)
{
    const sd::Rate rates[] = {sd::kAudio, sd::kControl, sd::kScalar};
    const Operand in0{"ar", Signal::Audio(AudioIn)};
    for (int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        int32_t node = 3000;
        const auto values = [&](const Operand& o) { return o.Values(blockLength, kSamples); };
        for (sd::Rate r1 : rates) {
            for (sd::Rate r2 : rates) {
                if (r2 > r1)
                    continue;  // a rising order: see the next test
                const Operand u1 = SumOperand(r1, 1), u2 = SumOperand(r2, 2);
                const std::string kernel = std::string("a") + RateLetter(r1) + RateLetter(r2);
                SCOPED_TRACE("Sum3 " + kernel + " at block length " + std::to_string(blockLength));
                const Capture out =
                    RunUnit(world, {"Sum3", sd::kAudio, {in0.signal, u1.signal, u2.signal}}, kSamples, ++node);
                world.Perform("/n_free", {node});
                const std::vector<float> x = values(in0), a = values(u1), b = values(u2);
                std::vector<float> expected(kSamples);
                for (size_t n = 0; n < expected.size(); ++n)
                    expected[n] = (x[n] + a[n]) + b[n];
                ExpectBitEqual(out.outputs[0], expected, "(in0 + in1) + in2, the kernel's own operations");
                EXPECT_EQ(out.first[0], expected[0]);
                for (sd::Rate r3 : rates) {
                    if (r3 > r2)
                        continue;
                    const Operand u3 = SumOperand(r3, 3);
                    SCOPED_TRACE(std::string("Sum4 third input ") + RateLetter(r3));
                    const Capture out4 = RunUnit(
                        world, {"Sum4", sd::kAudio, {in0.signal, u1.signal, u2.signal, u3.signal}}, kSamples, ++node);
                    world.Perform("/n_free", {node});
                    const std::vector<float> c = values(u3);
                    for (size_t n = 0; n < expected.size(); ++n)
                        expected[n] = (x[n] + a[n]) + (b[n] + c[n]);
                    ExpectBitEqual(out4.outputs[0], expected, "(in0 + in1) + (in2 + in3), pairwise");
                    EXPECT_EQ(out4.first[0], expected[0]);
                }
            }
        }
    }
}

TEST(SumTest, Sum3WithRisingRatesHoldsFirstValuesAndSum4HasNoKernel)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Signal in0 = Signal::Audio(AudioIn);
        const Signal in1 = Signal::ControlValues({1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f});
        const auto in2 = [](int64_t n) { return static_cast<float>(n) * 0.001f; };
        // Input 1 control, input 2 audio: input 1 without a ramp, input 2 held at its first sample.
        const Capture sum3 = RunUnit(world, {"Sum3", sd::kAudio, {in0, in1, Signal::Audio(in2)}}, kSamples, 1001);
        std::vector<float> expected(kSamples);
        for (int n = 0; n < kSamples; ++n) {
            const int block = n / blockLength;
            expected[static_cast<size_t>(n)] =
                (AudioIn(n) + in1.at(block)) + in2(static_cast<int64_t>(block) * blockLength);
        }
        ExpectBitEqual(sum3.outputs[0], expected, "next_aii reads first values each block");

        // Inputs 1 to 3 at audio, scalar, control: a rising rate, no kernel: silence.
        const Capture sum4 =
            RunUnit(world, {"Sum4", sd::kAudio, {in0, Signal::Audio(in2), Signal::Scalar(1.f), in1}}, kSamples, 1002);
        ExpectBitEqual(sum4.outputs[0], std::vector<float>(kSamples, 0.f), "no kernel for a rising order");
    }
}

TEST(SumTest, Sum4GroupsSequentiallyAtControlRateAndPairwiseAtAudioRate)
{
    const float tiny = std::ldexp(1.f, -24);
    const std::vector<Signal> inputs = {Signal::Scalar(1.f), Signal::Scalar(0.f), Signal::Scalar(tiny),
                                        Signal::Scalar(tiny)};
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture kr = RunUnit(world, {"Sum4", sd::kControl, inputs}, 3, 1001);
        ExpectBitEqual(kr.outputs[0], std::vector<float>(3, 1.f), "((1 + 0) + 2^-24) + 2^-24 rounds to 1 twice");
        std::vector<Signal> audio = inputs;
        audio[0] = Signal::Audio([](int64_t) { return 1.f; });
        const Capture ar = RunUnit(world, {"Sum4", sd::kAudio, audio}, 130, 1002);
        ExpectBitEqual(ar.outputs[0], std::vector<float>(130, 1.f + 2 * tiny), "(1 + 0) + (2^-24 + 2^-24)");
    }
}

TEST(SumTest, ControlInputsRampAndNanPropagates)
{
    RigWorld world(64);
    const Signal zero = Signal::Audio([](int64_t) { return 0.f; });
    const Capture step = RunUnit(
        world, {"Sum3", sd::kAudio, {zero, Signal::ControlValues({0.f, 1.f}), Signal::Scalar(0.f)}}, 192, 1001);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(step.outputs[0][static_cast<size_t>(64 + k)], static_cast<float>(k) / 64.f) << k;
        EXPECT_EQ(step.outputs[0][static_cast<size_t>(128 + k)], 1.f) << k;
    }
    const Capture nan = RunUnit(
        world, {"Sum4", sd::kAudio, {zero, Signal::ControlValues({kNaN}), Signal::Scalar(0.f), Signal::Scalar(0.f)}},
        192, 1002);
    EXPECT_TRUE(std::isnan(nan.first[0]));
    for (float v : nan.outputs[0])
        ASSERT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace unit_rig::mul_add_ugens_test
