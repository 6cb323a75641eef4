// The arithmetic kernels' shortcuts for a constant operand, where they give other numbers than the
// formula would: clears and copies that ignore infinite and NaN samples, the reciprocal of a
// constant divisor, and a constant modulus of 0.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/synth/plugins/BinaryOpHarness.h"

using namespace binop_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values a shortcut must not look at.
const std::vector<float> kAwkward = {kNaN, kInf, -kInf, -0.f, 1e-40f, 3.5f, -7.25f, 1e38f};

struct ShortcutCase {
    std::string what;
    uint16_t op;
    int16_t rate0;
    int16_t rate1;
    float constant;  // the control or scalar operand, unchanged over the blocks
    enum { kZeros, kCopy } result;
};

TEST(BinaryOpArithmeticKernels, ConstantOperandShortcuts)
{
    const ShortcutCase cases[] = {
        {"mul by a constant 0 clears even NaN and infinity", kOpMul, kAudio, kControl, 0.f, ShortcutCase::kZeros},
        {"mul by a constant 0 (ka)", kOpMul, kControl, kAudio, 0.f, ShortcutCase::kZeros},
        {"mul by a constant 1 copies bit for bit", kOpMul, kAudio, kControl, 1.f, ShortcutCase::kCopy},
        {"mul by a constant 1 (ka)", kOpMul, kControl, kAudio, 1.f, ShortcutCase::kCopy},
        {"add of a constant 0 copies, -0 included", kOpAdd, kAudio, kControl, 0.f, ShortcutCase::kCopy},
        {"add of a constant 0 (ka)", kOpAdd, kControl, kAudio, 0.f, ShortcutCase::kCopy},
        {"sub of a constant 0 copies", kOpSub, kAudio, kControl, 0.f, ShortcutCase::kCopy},
        {"div by a constant 1 copies", kOpDiv, kAudio, kControl, 1.f, ShortcutCase::kCopy},
        {"div by a constant 0 clears", kOpDiv, kAudio, kControl, 0.f, ShortcutCase::kZeros},
        {"div of a constant 0 clears", kOpDiv, kControl, kAudio, 0.f, ShortcutCase::kZeros},
        {"idiv of a constant 0 clears", kOpIdiv, kControl, kAudio, 0.f, ShortcutCase::kZeros},
        {"mod by a constant 0 lets the dividend through", kOpMod, kAudio, kControl, 0.f, ShortcutCase::kCopy},
        {"mod of a constant 0 clears", kOpMod, kControl, kAudio, 0.f, ShortcutCase::kZeros},
        {"amclip by a constant 0 clears", kOpAmclip, kAudio, kControl, 0.f, ShortcutCase::kZeros},
        {"amclip by a constant -2 clears", kOpAmclip, kAudio, kControl, -2.f, ShortcutCase::kZeros},
        {"ring1 with a constant b of 0 copies a", kOpRing1, kAudio, kControl, 0.f, ShortcutCase::kCopy},
        {"ring1 with a constant a of 0 clears", kOpRing1, kControl, kAudio, 0.f, ShortcutCase::kZeros},
        {"ring2 with a constant b of 0 copies a", kOpRing2, kAudio, kControl, 0.f, ShortcutCase::kCopy},
        {"ring2 with a constant a of 0 copies b", kOpRing2, kControl, kAudio, 0.f, ShortcutCase::kCopy},
        {"ring3 with a constant b of 0 clears", kOpRing3, kAudio, kControl, 0.f, ShortcutCase::kZeros},
        {"ring3 with a constant a of 0 clears", kOpRing3, kControl, kAudio, 0.f, ShortcutCase::kZeros},
        {"ring3 with a constant a of 1 copies b", kOpRing3, kControl, kAudio, 1.f, ShortcutCase::kCopy},
        {"ring4 with a constant b of 0 clears", kOpRing4, kAudio, kControl, 0.f, ShortcutCase::kZeros},
        {"ring4 with a constant a of 0 clears", kOpRing4, kControl, kAudio, 0.f, ShortcutCase::kZeros},
    };
    for (const ShortcutCase& c : cases) {
        const int audio = c.rate0 == kAudio ? 0 : 1;
        for (int length : {8, 16, 48, 64}) {
            SCOPED_TRACE(c.what + ", n=" + std::to_string(length));
            BinaryOpHarness h(c.op, c.rate0, c.rate1, length);
            std::vector<float> signal;
            for (int i = 0; i < length; ++i)
                signal.push_back(kAwkward[i % kAwkward.size()]);
            h.set(audio, signal);
            h.set(1 - audio, c.constant);
            h.construct();
            h.run();
            h.run();
            for (int i = 0; i < length; ++i) {
                const uint32_t expected = c.result == ShortcutCase::kZeros ? Bits(0.f) : Bits(signal[i]);
                ASSERT_EQ(Bits(h.out(i)), expected) << "sample " << i;
            }
        }
    }
}

// sub has no shortcut for a constant first operand of 0: it gives -b.
TEST(BinaryOpArithmeticKernels, SubFromConstantZeroNegates)
{
    for (int length : {10, 48, 64}) {
        const std::vector<float> out = RunConstant(kOpSub, kControl, kAudio, length, 0.f, 2.5f);
        EXPECT_EQ(out[length - 1], -2.5f);
    }
}

// A constant divisor is applied as its reciprocal; by a scalar at a vector length the reciprocal
// is an estimate refined once, within 2 units in the last place of the true quotient and NaN for a
// divisor of 0.
TEST(BinaryOpArithmeticKernels, DivisionByAConstant)
{
    const float divisors[] = {3.f, 7.f, -0.1f, 1e-3f, 12345.678f};
    for (float divisor : divisors) {
        for (int length : {10, 48, 64}) {
            BinaryOpHarness h(kOpDiv, kAudio, kScalar, length);
            std::vector<float> a;
            for (int i = 0; i < length; ++i)
                a.push_back(static_cast<float>(i) * 0.37f - 5.f);
            h.set(0, a);
            h.set(1, divisor);
            h.construct();
            h.run();
            const float reciprocal = 1.f / divisor;
            for (int i = 0; i < length; ++i) {
                if (length % 16 == 0) {
                    EXPECT_NEAR(h.out(i), a[i] / divisor, 2.5e-7f * std::fabs(a[i] / divisor)) << i;
                } else {
                    EXPECT_EQ(h.out(i), a[i] * reciprocal) << i;
                }
            }
        }
    }
    // By a scalar 0: IEEE at plain lengths, NaN in every sample of a vector length.
    const std::vector<float> plain = RunConstant(kOpDiv, kAudio, kScalar, 10, 2.f, 0.f);
    EXPECT_EQ(plain[9], kInf);
    EXPECT_TRUE(std::isnan(RunConstant(kOpDiv, kAudio, kScalar, 10, 0.f, 0.f)[9]));
    EXPECT_EQ(RunConstant(kOpDiv, kAudio, kScalar, 10, -2.f, 0.f)[9], -kInf);
    for (int length : {48, 64})
        for (float a : {2.f, 0.f, -2.f})
            EXPECT_TRUE(std::isnan(RunConstant(kOpDiv, kAudio, kScalar, length, a, 0.f)[length - 1]));
}

// idiv with a control divisor that stays the same fills every sample of the block.
TEST(BinaryOpArithmeticKernels, IdivWithAnUnchangedControlDivisor)
{
    BinaryOpHarness h(kOpIdiv, kAudio, kControl, 40);
    h.set(0, std::vector<float>(40, -7.f));
    h.set(1, 2.f);
    h.construct();
    h.run();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(h.out(i), -4.f);
}

// A ramp value of exactly 0 for the modulus gives 0, as the formula says.
TEST(BinaryOpArithmeticKernels, ModRampThroughZero)
{
    BinaryOpHarness h(kOpMod, kAudio, kControl, 8);
    h.set(0, 5.f);
    h.set(1, -4.f);
    h.construct();
    h.set(1, 4.f);  // ramp -4, -3, ..., 3: sample 4 is exactly 0
    h.run();
    const float expected[] = {-3.f, -1.f, -1.f, 0.f, 0.f, 0.f, 1.f, 2.f};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(h.out(i), expected[i]) << i;
}

}  // namespace
