// What every block kernel shares: the ramp of a control operand (plain running sum or four-lane
// ramp), the value kept for the next block, NaN control values, results with the output buffer
// shared with an input, and vector kernels held against their plain twins.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "synth/server/InterfaceTable.h"
#include "tests/synth/plugins/BinaryOpHarness.h"

namespace binary_op_kernel_family_test {
using namespace binop_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// absdif with a = 0 outputs |b|: the ramp values of b themselves.
TEST(BinaryOpRamp, PlainKernelAddsTheSlopeOncePerSampleAndKeepsTheSum)
{
    BinaryOpHarness h(kOpAbsdif, kAudio, kControl, 10);
    h.set(0, 0.f);
    h.set(1, 0.f);
    h.construct();
    h.set(1, 1.f);
    h.run();
    const float expected[] = {0.f,          0.1000000015f, 0.2000000030f, 0.3000000119f, 0.4000000060f,
                              0.5f,         0.6000000238f, 0.7000000477f, 0.8000000715f, 0.9000000954f};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(h.out(i), expected[i]) << i;
    EXPECT_EQ(h.unit().lastIn1, 1.0000001192f);
    // The input stays 1: the kept value differs from it, so the next block ramps again, but by
    // less than half a unit in the last place per sample, so it holds its value.
    h.run();
    EXPECT_EQ(h.out(0), 1.0000001192f);
    EXPECT_EQ(h.out(9), 1.0000001192f);
    EXPECT_EQ(h.unit().lastIn1, 1.0000001192f);
}

// Four lanes x, x + s, x + 2s, (x + 2s) + s, then 4s added per group; the new value is kept.
TEST(BinaryOpRamp, VectorKernelRampsFourLanesAndKeepsTheNewValue)
{
    BinaryOpHarness h(kOpAdd, kAudio, kControl, 48);
    h.set(0, 0.f);
    h.set(1, 0.f);
    h.construct();
    h.set(1, 0.1f);
    h.run();
    const float s = 0.1f * static_cast<float>(1.0 / 48);
    const float s2 = s + s;
    const float s4 = s2 + s2;
    float lanes[4] = {0.f, s, s2, s2 + s};
    for (int group = 0; group < 12; ++group) {
        for (int lane = 0; lane < 4; ++lane) {
            EXPECT_EQ(Bits(h.out(group * 4 + lane)), Bits(lanes[lane])) << group * 4 + lane;
            lanes[lane] += s4;
        }
    }
    EXPECT_EQ(h.unit().lastIn1, 0.1f);
}

// While the input stays at a value the plain sum missed, the plain kernel ramps over less than half
// a unit in the last place and so keeps using its own value; a vector kernel uses the input's.
TEST(BinaryOpRamp, AfterAMissedTargetPlainKeepsItsValueAndVectorUsesTheInput)
{
    BinaryOpHarness plain(kOpRound, kAudio, kControl, 64);
    BinaryOpHarness vector(kOpLt, kAudio, kControl, 64);
    for (BinaryOpHarness* h : {&plain, &vector}) {
        h->set(0, 0.f);
        h->set(1, 0.f);
        h->construct();
        h->set(1, 0.1f);
        h->run();
        h->run();
    }
    EXPECT_EQ(plain.unit().lastIn1, 0.0999999419f);
    // round(0, q) is 0 for every q; the kept value is what is observable here.
    vector.set(0, 0.0999999419f);
    vector.run();
    EXPECT_EQ(vector.out(63), 1.f);  // 0.0999999419 < 0.1 for every sample
}

// The gain ramps 0, 1/64, ..., 63/64, and 1 applies from the next block on, where it copies. With a
// power-of-two block the slope is exact, so the plain sum (length 8) and the vector lanes (16, 64)
// both reach exactly 1.
TEST(BinaryOpRamp, MulGainFromZeroToOne)
{
    for (int length : {64, 16, 8}) {
        BinaryOpHarness h(kOpMul, kAudio, kControl, length);
        std::vector<float> signal(length);
        for (int i = 0; i < length; ++i)
            signal[i] = 0.75f + static_cast<float>(i);
        h.set(0, signal);
        h.set(1, 0.f);
        h.construct();
        h.set(1, 1.f);
        h.run();
        for (int i = 0; i < length; ++i)
            EXPECT_EQ(h.out(i), signal[i] * (static_cast<float>(i) / static_cast<float>(length))) << i;
        EXPECT_EQ(h.unit().lastIn1, 1.f) << length;  // also the plain sum, for these lengths
        h.run();
        for (int i = 0; i < length; ++i)
            EXPECT_EQ(Bits(h.out(i)), Bits(signal[i])) << i;
    }
}

// A NaN control value is never unchanged: its block ramps with a NaN slope. The plain kernel then
// keeps NaN for good; a vector kernel keeps the input and recovers one block after it.
TEST(BinaryOpRamp, NaNControlValue)
{
    for (int length : {10, 16}) {
        SCOPED_TRACE(length);
        BinaryOpHarness h(kOpAdd, kAudio, kControl, length);
        h.set(0, 1.f);
        h.set(1, 2.f);
        h.construct();
        h.set(1, kNaN);
        h.run();
        EXPECT_EQ(h.out(0), 3.f);
        EXPECT_TRUE(std::isnan(h.out(1)));
        h.set(1, 2.f);
        h.run();
        EXPECT_TRUE(std::isnan(h.out(0)));
        h.run();
        if (length == 16) {
            EXPECT_EQ(h.out(0), 3.f);
            EXPECT_EQ(h.out(15), 3.f);
        } else {
            EXPECT_TRUE(std::isnan(h.out(0)));
            EXPECT_TRUE(std::isnan(h.out(9)));
        }
    }
}

// -0 equals +0: unchanged, nothing ramped, nothing written.
TEST(BinaryOpRamp, NegativeZeroAgainstPositiveZeroIsUnchanged)
{
    for (int length : {10, 48}) {
        BinaryOpHarness h(kOpLt, kControl, kAudio, length);
        h.set(0, 0.f);
        h.set(1, -1.f);
        h.construct();
        h.set(0, -0.f);
        h.run();
        EXPECT_EQ(Bits(h.unit().lastIn0), Bits(0.f));
    }
}

std::vector<float> Noise(std::mt19937& rng, int n, float scale)
{
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

// Runs three blocks with the control operand stepping 0.5, 0.5, 2 (an unchanged block, then a
// ramp), the output either separate or in the buffer of input `shared`; returns every sample.
std::vector<float> ThreeBlocks(uint16_t op, const PairSpec& pair, int length, int shared, uint32_t seed)
{
    std::mt19937 rng(seed);
    BinaryOpHarness h(op, pair.rate0, pair.rate1, length);
    const auto fill = [&] {
        h.set(0, Noise(rng, length, 3.f));
        h.set(1, Noise(rng, length, 3.f));
    };
    const float controls[] = {0.5f, 0.5f, 0.5f, 2.f};
    const int control = pair.rate0 == kControl ? 0 : 1;
    fill();
    if (pair.rate0 == kControl || pair.rate1 == kControl)
        h.set(control, controls[0]);
    if (shared >= 0)
        h.shareOutputWith(shared);
    h.construct();
    std::vector<float> all;
    for (int block = 1; block <= 3; ++block) {
        fill();
        if (pair.rate0 == kControl || pair.rate1 == kControl)
            h.set(control, controls[block]);
        h.run();
        for (int i = 0; i < length; ++i)
            all.push_back(h.out(i));
    }
    return all;
}

// A unit registered without the no-alias flag may write its output over an input buffer; every
// kernel must give the same numbers then.
TEST(BinaryOpKernels, OutputSharedWithAnInputGivesTheSameResult)
{
    for (uint16_t op = 0; op < kNumBinaryOperators; ++op) {
        for (const PairSpec& pair : kPairs) {
            for (int length : {10, 48, 64}) {
                const std::vector<float> separate = ThreeBlocks(op, pair, length, -1, op * 7 + length);
                for (int shared : {0, 1}) {
                    if ((shared == 0 ? pair.rate0 : pair.rate1) != kAudio)
                        continue;
                    const std::vector<float> aliased = ThreeBlocks(op, pair, length, shared, op * 7 + length);
                    for (size_t i = 0; i < separate.size(); ++i) {
                        ASSERT_EQ(Bits(aliased[i]), Bits(separate[i]))
                            << "operator " << op << " " << pair.name << " n=" << length << " sharing input "
                            << shared << ", sample " << i;
                    }
                }
            }
        }
    }
}

// Vector kernels against the plain kernel of the same operator and pair, on the same block with no
// ramp: equal bit for bit. The operators whose vector forms compute differently are left to their
// own tests (pow, and div by a scalar); clip2 is held to positive bounds, where both forms agree.
TEST(BinaryOpKernels, VectorKernelsMatchThePlainKernels)
{
    const struct {
        uint16_t op;
        const BinaryOpKernelSet* kernels;
    } ops[] = {
        {kOpAdd, &kAddKernels},       {kOpSub, &kSubKernels},       {kOpMul, &kMulKernels},
        {kOpDiv, &kDivKernels},       {kOpEq, &kEqKernels},         {kOpNeq, &kNeqKernels},
        {kOpLt, &kLtKernels},         {kOpGt, &kGtKernels},         {kOpLe, &kLeKernels},
        {kOpGe, &kGeKernels},         {kOpMin, &kMinKernels},       {kOpMax, &kMaxKernels},
        {kOpRing1, &kRing1Kernels},   {kOpRing2, &kRing2Kernels},   {kOpRing3, &kRing3Kernels},
        {kOpRing4, &kRing4Kernels},   {kOpDifsqr, &kDifsqrKernels}, {kOpSumsqr, &kSumsqrKernels},
        {kOpSqrsum, &kSqrsumKernels}, {kOpSqrdif, &kSqrdifKernels}, {kOpClip2, &kClip2Kernels},
        {kOpFirstarg, &kFirstargKernels},
    };
    std::mt19937 rng(7);
    for (const auto& entry : ops) {
        for (int p = 0; p < kNumBinaryOpPairs; ++p) {
            if (entry.op == kOpDiv && p == kPairAI)
                continue;
            // The four-lane kernels at 48 and 64, and the eight-lane ones where the processor has them.
            const struct {
                int length;
                BinaryOpKernel vector;
                const char* form;
            } forms[] = {{48, entry.kernels->vec[p], "vector"},
                         {64, entry.kernels->vec64[p], "vector"},
                         {64, BinaryOpWideSupported() ? entry.kernels->wide64[p] : nullptr, "wide"}};
            for (const auto& [length, vector, form] : forms) {
                if (!vector)
                    continue;
                SCOPED_TRACE("operator " + std::to_string(entry.op) + " " + kPairs[p].name + " " + form +
                             " n=" + std::to_string(length));
                BinaryOpHarness h(entry.op, kPairs[p].rate0, kPairs[p].rate1, length);
                std::vector<float> a = Noise(rng, length, 4.f);
                std::vector<float> b = Noise(rng, length, 4.f);
                if (entry.op == kOpClip2)
                    for (float& x : b)
                        x = std::fabs(x) + 0.25f;
                a[5] = b[5];  // the comparisons' equal case
                h.set(0, a);
                h.set(1, b);
                h.construct();
                vector(&h.unit(), length);
                const std::vector<float> fromVector = h.output();
                entry.kernels->plain[p](&h.unit(), length);
                const std::vector<float> fromPlain = h.output();
                for (int i = 0; i < length; ++i)
                    ASSERT_EQ(Bits(fromVector[i]), Bits(fromPlain[i])) << "sample " << i;
            }
        }
    }
}

}  // namespace
}  // namespace binary_op_kernel_family_test
