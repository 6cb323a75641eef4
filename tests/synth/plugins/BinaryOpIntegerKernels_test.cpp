// The integer operators' block kernels: a ramped control operand steps through the truncations of
// its ramp; out-of-range and NaN operands convert to the most negative integer.

#include <gtest/gtest.h>

#include <limits>

#include "tests/synth/plugins/BinaryOpHarness.h"

using namespace binop_test;

namespace {

TEST(BinaryOpIntegerKernels, RampedControlOperandIsTruncatedSampleBySample)
{
    // and with -1 (every bit set) shows the integer operand itself.
    for (auto [rate0, rate1, control] : {std::tuple{kAudio, kControl, 1}, {kControl, kAudio, 0}}) {
        BinaryOpHarness h(kOpAnd, rate0, rate1, 8);
        h.set(1 - control, -1.f);
        h.set(control, 0.f);
        h.construct();
        h.set(control, 4.f);
        h.run();
        const float expected[] = {0.f, 0.f, 1.f, 1.f, 2.f, 2.f, 3.f, 3.f};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(h.out(i), expected[i]) << i;
    }
}

TEST(BinaryOpIntegerKernels, NaNAndOutOfRangeOperandsConvertToTheMostNegativeInteger)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int length : {10, 64}) {
        EXPECT_EQ(RunConstant(kOpAnd, kAudio, kScalar, length, nan, -1.f)[3], -2147483648.f);
        EXPECT_EQ(RunConstant(kOpOr, kAudio, kControl, length, 0.f, 5e9f)[3], -2147483648.f);
        EXPECT_EQ(RunConstant(kOpXor, kScalar, kAudio, length, -3e9f, 0.f)[3], -2147483648.f);
        // A shift count beyond 31 uses its low five bits in every form.
        EXPECT_EQ(RunConstant(kOpLeftShift, kAudio, kAudio, length, 1.f, 33.f)[3], 2.f);
        EXPECT_EQ(RunConstant(kOpRightShift, kAudio, kAudio, length, -8.f, 65.f)[3], -4.f);
    }
}

}  // namespace
