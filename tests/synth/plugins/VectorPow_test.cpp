// The polynomial power on four lanes: its worked values, its limits (zero base, overflow,
// underflow, NaN), the sign rule, its closeness to the library power, and the operand kinds.

#include "synth/plugins/VectorPow.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace vector_pow_test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMaxFloat = std::numeric_limits<float>::max();

// One lane's result (all 16 lanes hold the same operands).
float SignedPower(float base, float exponent)
{
    alignas(16) float bases[16];
    alignas(16) float out[16];
    for (float& b : bases)
        b = base;
    simd::spow_vec_simd(out, bases, exponent, 16);
    return out[15];
}

TEST(VectorPow, WorkedValues)
{
    const struct {
        float base;
        float exponent;
        float expected;
    } cases[] = {
        {2.f, 3.f, 8.f},
        {0.5f, -1.f, 2.f},
        {100.f, 0.5f, 10.f},
        {3.f, 2.f, std::bit_cast<float>(0x41100001u)},  // one unit in the last place above 9
        {0.f, 0.f, 0.f},        // the library power gives 1
        {0.f, -1.f, 0.f},       // the library power gives infinity
        {-2.f, 2.f, -4.f},      // the result takes the base's sign
        {10.f, 40.f, kMaxFloat},
        {2.7182817f, 88.72284f, kMaxFloat},  // ln e is exactly 1 here: the limit itself, once NaN
        {10.f, -40.f, 0.f},     // the library power gives a subnormal number
        {1.f, 123.f, 1.f},
        {kNaN, 1.f, kMaxFloat}, // a NaN base reads as a number near 2^129
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::bit_cast<uint32_t>(SignedPower(c.base, c.exponent)), std::bit_cast<uint32_t>(c.expected))
            << c.base << " ^ " << c.exponent;
    EXPECT_NEAR(SignedPower(-8.f, 1.f / 3.f), -2.f, 4e-7f);
    EXPECT_TRUE(std::isnan(SignedPower(2.f, kNaN)));
    EXPECT_TRUE(std::signbit(SignedPower(-0.f, 2.f)));
    EXPECT_FALSE(std::signbit(SignedPower(0.f, 2.f)));
}

// Against the double-precision power over a grid of operands whose results are normal numbers. The
// logarithm's absolute error, a few units of 2^-24, is multiplied by the exponent before the
// exponential, so the result's relative error grows with |z| = |y ln x|: measured in units of
// (1 + |z|) single-precision epsilons it stays below 2.
TEST(VectorPow, CloseToTheLibraryPower)
{
    double worst = 0;
    const double epsilon = std::numeric_limits<float>::epsilon();
    for (float base = 0.001f; base < 1000.f; base *= 1.37f) {
        for (float exponent = -6.f; exponent <= 6.f; exponent += 0.3125f) {
            const double reference = std::pow(static_cast<double>(base), static_cast<double>(exponent));
            if (reference < 1e-30 || reference > 1e30)
                continue;
            const double error = std::fabs(SignedPower(base, exponent) - reference) / reference;
            worst = std::max(worst, error / ((1.0 + std::fabs(std::log(reference))) * epsilon));
        }
    }
    EXPECT_LT(worst, 2.0);
}

// Every operand kind gives the lane-by-lane result of the vector-vector form on the same values;
// the unsigned form differs only in not copying the sign.
TEST(VectorPow, OperandKindsAgreeWithTheVectorForm)
{
    constexpr uint32_t n = 32;
    alignas(16) float bases[n];
    alignas(16) float exponents[n];
    for (uint32_t i = 0; i < n; ++i) {
        bases[i] = 0.25f + 0.5f * static_cast<float>(i);
        exponents[i] = -1.5f + 0.125f * static_cast<float>(i);
    }
    const auto vectorForm = [&](const float* b, const float* e) {
        std::vector<float> out(n);
        alignas(16) float tmp[n];
        simd::spow_vec_simd(tmp, b, e, n);
        out.assign(tmp, tmp + n);
        return out;
    };
    const auto same = [](const float* actual, const std::vector<float>& expected) {
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(actual[i]), std::bit_cast<uint32_t>(expected[i])) << i;
    };
    alignas(16) float out[n];
    alignas(16) float broadcast[n];

    // Scalar exponent and scalar base.
    for (float& x : broadcast)
        x = 1.75f;
    simd::spow_vec_simd(out, bases, 1.75f, n);
    same(out, vectorForm(bases, broadcast));
    simd::spow_vec_simd(out, 1.75f, exponents, n);
    same(out, vectorForm(broadcast, exponents));
    simd::pow_vec_simd(out, 1.75f, exponents, n);
    same(out, vectorForm(broadcast, exponents));
    for (float& x : broadcast)
        x = -1.75f;
    simd::pow_vec_simd(out, -1.75f, exponents, n);
    const std::vector<float> signedResult = vectorForm(broadcast, exponents);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_EQ(out[i], -signedResult[i]) << i;

    // Ramps: lanes v, v + s, v + 2s, (v + 2s) + s, then 4s added per group.
    const float v = 0.5f;
    const float s = 0.0371f;
    alignas(16) float ramp[n];
    const float s2 = s + s;
    const float s4 = s2 + s2;
    float lanes[4] = {v, v + s, v + s2, (v + s2) + s};
    for (uint32_t i = 0; i < n; ++i) {
        ramp[i] = lanes[i % 4];
        if (i % 4 == 3)
            for (float& lane : lanes)
                lane += s4;
    }
    simd::spow_vec_simd(out, bases, simd::detail::scalar_ramp_argument<float>{v, s}, n);
    same(out, vectorForm(bases, ramp));
    simd::spow_vec_simd(out, simd::detail::scalar_ramp_argument<float>{v, s}, exponents, n);
    same(out, vectorForm(ramp, exponents));
}

}  // namespace
}  // namespace vector_pow_test
