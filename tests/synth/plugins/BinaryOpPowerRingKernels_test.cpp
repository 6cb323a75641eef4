// pow's block kernels: the library power at plain lengths, the polynomial power at multiples of 16,
// with the sign of a negative base kept in both; amclip's and the ring operators' special values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/synth/plugins/BinaryOpHarness.h"

namespace binary_op_power_ring_kernels_test {
using namespace binop_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(BinaryOpPowKernels, ResultDependsOnTheBlockLength)
{
    for (const PairSpec& pair : kPairs) {
        EXPECT_EQ(RunConstant(kOpPow, pair.rate0, pair.rate1, 50, 3.f, 2.f)[49], 9.f);
        EXPECT_EQ(RunConstant(kOpPow, pair.rate0, pair.rate1, 48, 3.f, 2.f)[47], 9.000001f);
        EXPECT_EQ(RunConstant(kOpPow, pair.rate0, pair.rate1, 50, 0.f, 0.f)[49], 1.f);
        EXPECT_EQ(RunConstant(kOpPow, pair.rate0, pair.rate1, 64, 0.f, 0.f)[63], 0.f);
        for (int length : {1, 10, 48, 64}) {
            EXPECT_EQ(RunConstant(kOpPow, pair.rate0, pair.rate1, length, -8.f, 2.f)[length - 1], -64.f);
            EXPECT_NEAR(RunConstant(kOpPow, pair.rate0, pair.rate1, length, -8.f, 1.f / 3.f)[length - 1], -2.f, 4e-7f);
        }
    }
}

// The vector kernels ramp inside the polynomial power and keep the new value.
TEST(BinaryOpPowKernels, VectorRampKeepsTheNewValue)
{
    for (int control : {0, 1}) {
        BinaryOpHarness h(kOpPow, control == 0 ? kControl : kAudio, control == 0 ? kAudio : kControl, 32);
        h.set(1 - control, 2.f);
        h.set(control, 1.f);
        h.construct();
        h.set(control, 1.1f);
        h.run();
        EXPECT_EQ(control == 0 ? h.unit().lastIn0 : h.unit().lastIn1, 1.1f);
        EXPECT_EQ(h.out(0), control == 0 ? 1.f : 2.f);  // the ramp starts at the kept value 1: 1^2 or 2^1
    }
}

TEST(BinaryOpAmclipKernels, WorkedValues)
{
    for (const PairSpec& pair : kPairs) {
        for (int length : {10, 48}) {
            EXPECT_EQ(RunConstant(kOpAmclip, pair.rate0, pair.rate1, length, 0.5f, 2.f)[3], 1.f);
            EXPECT_EQ(RunConstant(kOpAmclip, pair.rate0, pair.rate1, length, 0.5f, -2.f)[3], 0.f);
        }
    }
    // Two audio inputs follow the formula, NaN and all.
    EXPECT_TRUE(std::isnan(RunConstant(kOpAmclip, kAudio, kAudio, 10, 0.5f, kNaN)[3]));
    EXPECT_TRUE(std::isnan(RunConstant(kOpAmclip, kAudio, kAudio, 10, 0.5f, -kInf)[3]));
}

// The ring operators with a constant control first operand that copies the second input keep it
// unchanged even where the formula would not (an infinite sample).
TEST(BinaryOpRingKernels, ConstantFirstOperandThatCopies)
{
    for (auto [op, a] : {std::pair{kOpRing2, 0.f}, {kOpRing3, 1.f}}) {
        for (int length : {10, 48, 64}) {
            BinaryOpHarness h(op, kControl, kAudio, length);
            h.set(0, a);
            h.set(1, std::vector<float>{kInf, -3.f, 0.5f});
            h.construct();
            h.run();
            EXPECT_EQ(h.out(0), kInf);
            EXPECT_EQ(h.out(1), -3.f);
            EXPECT_EQ(h.out(2), 0.5f);
        }
    }
}

}  // namespace
}  // namespace binary_op_power_ring_kernels_test
