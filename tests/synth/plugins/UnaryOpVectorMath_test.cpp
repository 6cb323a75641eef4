// The one-operand lane functions the vector kernels run: their error against a double-precision
// reference over the ranges they serve, their worked and special values, agreement with the plain
// formulas where the two are meant to be the same operation, and the named array functions.

#include "synth/plugins/UnaryOpVectorMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "synth/plugins/UnaryOpFormulas.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unary_op_vector_math_test {
namespace {

namespace lanes = simd::lanes;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMaxFloat = std::numeric_limits<float>::max();

using Lanes = __m128 (*)(__m128);

float Lane(Lanes f, float x)
{
    return _mm_cvtss_f32(f(_mm_set1_ps(x)));
}

__m128 LogLanes(__m128 x) { return lanes::log<lanes::LogOf::kSigned>(x); }

uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }

// One unit in the last place of a single-precision value of magnitude |v|.
double Ulp(double v)
{
    int exponent = 0;
    std::frexp(v, &exponent);
    return std::ldexp(1.0, std::max(exponent, -125) - 24);
}

struct Bound {
    const char* name;
    Lanes f;
    double (*reference)(double);
    double lo;
    double hi;
    double absolute;  // allowed |error|: absolute + ulps × ulp(reference)
    double ulps;
    const char* why;
};

// Every lane function against the true function, over a grid of its range: the maximal error is
// reported with where it occurred.
TEST(UnaryOpVectorMath, ErrorAgainstTheTrueFunctionStaysWithinItsBound)
{
    const Bound bounds[] = {
        {"exp", lanes::exp, [](double x) { return std::exp(x); }, -87.0, 88.7, 0, 2,
         "the polynomial and the split ln 2 reduction: about one ulp each, 1.4 measured"},
        {"exp near 0", lanes::exp, [](double x) { return std::exp(x); }, -1.0, 1.0, 0, 2, "as above"},
        {"log", LogLanes, [](double x) { return std::log(x); }, 1e-30, 1e30, 4e-7, 2,
         "absolute near ln 1 = 0, where relative error means nothing; about an ulp of the result elsewhere"},
        {"log small", LogLanes, [](double x) { return std::log(x); }, 1e-3, 1e3, 4e-7, 2, "as above"},
        {"log2", lanes::log2, [](double x) { return std::log2(x); }, 1e-3, 1e3, 4e-7, 2,
         "the logarithm's error times the rounded 1/ln 2, plus one rounding"},
        {"log10", lanes::log10, [](double x) { return std::log10(x); }, 1e-3, 1e3, 4e-7, 2, "as log2"},
        {"ratiomidi", lanes::ratiomidi, [](double x) { return 12 * std::log2(x); }, 1e-2, 1e2, 4e-6, 2,
         "the logarithm's error scaled by 12 / ln 2, about 17"},
        {"ampdb", lanes::ampdb, [](double x) { return 20 * std::log10(x); }, 1e-6, 1e2, 4e-6, 2,
         "the logarithm's error scaled by 20 / ln 10, about 9"},
        {"ampdb negative", lanes::ampdb, [](double x) { return 20 * std::log10(-x); }, -1e2, -1e-6, 4e-6, 2,
         "the magnitude's level"},
        // Adding 69 or 4.75 cancels much of the logarithm, whose error stays: that of a number of
        // magnitude up to 70 (or 6) before the sum.
        {"cpsmidi", lanes::cpsmidi, [](double x) { return 12 * std::log2(x / 440) + 69; }, 8, 2e4, 3e-5, 0,
         "four ulp of 64 to 128; 3e-5 semitones is 0.003 cent"},
        {"cpsoct", lanes::cpsoct, [](double x) { return std::log2(x / 440) + 4.75; }, 8, 2e4, 2e-6, 0,
         "four ulp of 4 to 8"},
        // The conversions to a ratio round their argument a two or three times before the
        // exponential; each rounding moves e^a by up to |a| ulp.
        {"midicps", lanes::midicps, [](double x) { return 440 * std::exp2((x - 69) / 12); }, 0, 127, 0, 20,
         "|a| below 4.8 over the MIDI range: 20 ulp is 0.004 cent"},
        {"midiratio", lanes::midiratio, [](double x) { return std::exp2(x / 12); }, -48, 48, 0, 12,
         "|a| below 2.8 over four octaves"},
        {"octcps", lanes::octcps, [](double x) { return 440 * std::exp2(x - 4.75); }, 0, 12, 0, 12,
         "|a| below 5.1"},
        {"dbamp", lanes::dbamp, [](double x) { return std::pow(10.0, x / 20); }, -100, 20, 0, 36,
         "|a| up to 11.5: three roundings of it, and the exponential's two ulp"},
        {"sin", lanes::sin, [](double x) { return std::sin(x); }, -8192, 8192, 1.2e-7, 0,
         "the three-part pi/4 reduction keeps the error near one ulp of 1 up to |x| = 8192"},
        {"cos", lanes::cos, [](double x) { return std::cos(x); }, -8192, 8192, 1.2e-7, 0, "as sin"},
        {"tan", lanes::tan, [](double x) { return std::tan(x); }, -1.4, 1.4, 0, 3,
         "the polynomial and, beyond pi/4, one division"},
        {"asin", lanes::asin, [](double x) { return std::asin(x); }, -1, 1, 2.5e-7, 0,
         "two ulp of pi/2, where the square-root branch folds the result"},
        {"acos", lanes::acos, [](double x) { return std::acos(x); }, -1, 1, 4e-7, 0,
         "the arc sine's error doubled by the 2 asin branches, near pi"},
        {"atan", lanes::atan, [](double x) { return std::atan(x); }, -1000, 1000, 2.4e-7, 0,
         "two ulp of pi/2: a division in the outer branches"},
        {"tanh", lanes::tanh, [](double x) { return std::tanh(x); }, -30, 30, 1e-7, 0,
         "the odd polynomial below 0.625, 1 - 2/(e^2x + 1) above: under one ulp of 1"},
        // "About 22 correct bits": one Newton step on the estimate's 12.
        {"recip", lanes::recip, [](double x) { return 1 / x; }, 1e-3, 1e3, 0, 4, "2^-22 relative is 4 ulp at most"},
        {"recip negative", lanes::recip, [](double x) { return 1 / x; }, -1e3, -1e-3, 0, 4, "as above"},
        {"distort", lanes::distort, [](double x) { return x / (1 + std::fabs(x)); }, -100, 100, 0, 4,
         "a refined reciprocal estimate times x: 22 bits"},
    };
    constexpr int kPoints = 200000;
    for (const Bound& b : bounds) {
        double worst = 0;
        float worstAt = 0;
        bool ok = true;
        for (int i = 0; i <= kPoints; ++i) {
            // Logarithmic spacing over wide positive or negative ranges, linear otherwise.
            double t = b.lo + (b.hi - b.lo) * i / kPoints;
            if (b.lo > 0 && b.hi / b.lo > 1e3)
                t = b.lo * std::pow(b.hi / b.lo, static_cast<double>(i) / kPoints);
            else if (b.hi < 0 && b.lo / b.hi > 1e3)
                t = b.hi * std::pow(b.lo / b.hi, static_cast<double>(i) / kPoints);
            const float x = static_cast<float>(t);
            const double expected = b.reference(x);
            const double error = std::fabs(static_cast<double>(Lane(b.f, x)) - expected);
            const double allowed = b.absolute + b.ulps * Ulp(expected);
            if (!(error <= allowed))
                ok = false;
            if (!(error / allowed <= worst)) {
                worst = error / allowed;
                worstAt = x;
            }
        }
        EXPECT_TRUE(ok) << b.name << ": error " << worst << " times the bound at " << worstAt << " (" << b.why << ")";
    }
}

// The values the approximations are specified to give, bit for bit: clamps, zero signs, the
// results for zero and negative operands that the plain forms turn into -inf or NaN.
TEST(UnaryOpVectorMath, SpecifiedValues)
{
    const struct {
        const char* name;
        Lanes f;
        float x;
        float expected;
    } cases[] = {
        {"exp", lanes::exp, 0.f, 1.f},
        {"exp", lanes::exp, 89.f, kMaxFloat},
        {"exp", lanes::exp, 88.72284f, kMaxFloat},  // the limit itself: unclamped it gives NaN
        {"exp", lanes::exp, -88.0001f, 0.f},
        {"exp", lanes::exp, -kInf, 0.f},
        {"exp", lanes::exp, kInf, kMaxFloat},
        {"log", LogLanes, 0.f, -88.029694f},
        {"log", LogLanes, 1.f, 0.f},
        {"log", LogLanes, kInf, 88.72284f},
        {"log2", lanes::log2, 0.f, -127.f},
        {"log10", lanes::log10, 0.f, -38.230812f},
        {"ampdb", lanes::ampdb, -1.f, 0.f},
        {"cpsmidi", lanes::cpsmidi, 0.f, -1455.f},
        {"cpsmidi", lanes::cpsmidi, -440.f, 69.f},
        {"cpsmidi", lanes::cpsmidi, 440.f, 69.f},
        {"cpsoct", lanes::cpsoct, 440.f, 4.75f},
        {"midicps", lanes::midicps, 69.f, 440.f},
        {"midicps", lanes::midicps, 2000.f, kInf},
        {"midicps", lanes::midicps, -2000.f, 0.f},
        {"midicps", lanes::midicps, 69.f + 12.f * 128.f, kInf},  // its argument is exp's limit
        {"octcps", lanes::octcps, 4.75f, 440.f},
        {"dbamp", lanes::dbamp, 0.f, 1.f},
        {"midiratio", lanes::midiratio, 0.f, 1.f},
        {"sin", lanes::sin, 0.f, 0.f},
        {"sin", lanes::sin, -0.f, -0.f},
        {"cos", lanes::cos, 0.f, 1.f},
        {"tan", lanes::tan, 0.7853982f, 1.0000001f},
        {"tan", lanes::tan, -0.f, -0.f},
        {"asin", lanes::asin, 1.5f, 0.f},
        {"asin", lanes::asin, -1.f, -1.5707964f},
        {"acos", lanes::acos, -2.f, 0.f},
        {"acos", lanes::acos, 1.f, 0.f},
        {"acos", lanes::acos, -0.5f, 2.0943952f},
        {"atan", lanes::atan, kInf, 1.5707964f},
        {"atan", lanes::atan, -kInf, -1.5707964f},
        {"tanh", lanes::tanh, 30.f, 1.f},
        {"tanh", lanes::tanh, -22.5f, -1.f},
        {"invert", lanes::invert, 0.f, 0.f},
        {"invert", lanes::invert, -0.f, 0.f},
        {"sign", lanes::sign, -0.f, -0.f},
        {"sign", lanes::sign, kNaN, 1.f},
        {"sign", lanes::sign, -kNaN, -1.f},
        {"sqrt", lanes::sqrt, -0.f, -0.f},
        {"sqrt", lanes::sqrt, -9.f, -3.f},
        {"ramp", lanes::ramp, kNaN, 1.f},
        {"scurve", lanes::scurve, 1.f, 1.f},
        {"softclip", lanes::softclip, -2.f, -0.875f},
        {"ceil", lanes::ceil, -0.5f, -0.f},
        {"floor", lanes::floor, -0.f, -0.f},
        {"frac", lanes::frac, -1.75f, 0.25f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bits(Lane(c.f, c.x)), Bits(c.expected))
            << c.name << "(" << c.x << ") = " << Lane(c.f, c.x) << ", expected " << c.expected;

    // sin of the float nearest pi: the reduction leaves its distance from pi, -8.74e-8.
    EXPECT_NEAR(Lane(lanes::sin, 3.1415927f), -8.742278e-08f, 1e-14f);
    // The logarithm treats no operand specially: finite results of no meaning where the plain
    // forms give NaN.
    for (float x : {-1.f, -10.f, -0.f, 1e-45f, kNaN})
        EXPECT_TRUE(std::isfinite(Lane(LogLanes, x))) << x;
    for (Lanes f : {lanes::exp, lanes::sin, lanes::cos, lanes::tan, lanes::asin, lanes::acos, lanes::atan,
                    lanes::tanh, lanes::midicps, lanes::sqrt, lanes::recip})
        EXPECT_TRUE(std::isnan(Lane(f, kNaN)));
    EXPECT_TRUE(std::isnan(Lane(lanes::recip, 0.f)));
    EXPECT_TRUE(std::isnan(Lane(lanes::recip, kInf)));
    EXPECT_TRUE(std::isnan(Lane(lanes::frac, kInf)));
}

// Just below -88 the exponential is clamped to 0; just above, its scale by 2^n leaves a positive
// number below the true one (e^-88 is 6.1e-39, the vector form about 3.5e-40).
TEST(UnaryOpVectorMath, ExponentialNearItsLowerLimitStaysPositiveAndSmall)
{
    for (float x = -88.f; x < -87.f; x += 0.01f) {
        const float y = Lane(lanes::exp, x);
        EXPECT_GE(y, 0.f) << x;
        EXPECT_LE(y, std::exp(static_cast<double>(x)) * 1.000001) << x;
    }
}

// Where the Parts call the vector form the same operation as the plain one, the two agree bit for
// bit over operands of every kind: both signs, fractions, whole numbers beyond 2^23 and infinities
// (and NaN, except where a difference is specified). Subnormal operands are left out: whether they
// read as zero depends on the thread's flush-to-zero mode, which the audio thread sets.
TEST(UnaryOpVectorMath, AgreesWithThePlainFormulaWhereThePartsSaySo)
{
    std::vector<float> operands = {0.f, 1.f, 0.5f, 0.49999997f, 1.5f, 2.5f, 8388607.5f, 8388608.f,
                                   8388609.f, 16777217.f, 2147483648.f, 3e9f, 1e20f, kMaxFloat, kInf, 0.25f,
                                   0.75f, 0.99999994f, 1.0000001f, 0.3f};
    for (float x = 0.f; x < 70000.f; x = x * 1.013f + 0.0137f)
        operands.push_back(x);
    const size_t positive = operands.size();
    for (size_t i = 0; i < positive; ++i)
        operands.push_back(-operands[i]);
    const struct {
        const char* name;
        float (*plain)(float);
        Lanes lanes;
        bool sameForZeros;  // invert and sign differ at zeros, sign and ramp at NaN, as specified
        bool sameForNaN;
    } pairs[] = {
        {"invert", unop::invert, lanes::invert, false, true},
        {"abs", unop::abs, lanes::abs, true, true},
        {"ceil", unop::ceil, lanes::ceil, true, true},
        {"floor", unop::floor, lanes::floor, true, true},
        {"frac", unop::frac, lanes::frac, true, true},
        {"sign", unop::sign, lanes::sign, false, false},
        {"sqrt", unop::sqrt, lanes::sqrt, true, true},
        {"softclip", unop::softclip, lanes::softclip, true, true},
        {"ramp", unop::ramp, lanes::ramp, true, false},
        {"scurve", unop::scurve, lanes::scurve, true, true},
    };
    for (const auto& p : pairs) {
        for (float x : operands) {
            if (x == 0.f && !p.sameForZeros)
                continue;
            EXPECT_EQ(Bits(Lane(p.lanes, x)), Bits(p.plain(x))) << p.name << "(" << x << ")";
        }
        if (p.sameForNaN) {
            EXPECT_TRUE(std::isnan(Lane(p.lanes, kNaN))) << p.name;
            EXPECT_TRUE(std::isnan(p.plain(kNaN))) << p.name;
        }
    }
}

// The named array functions run the lane functions over whole arrays, in place too.
TEST(UnaryOpVectorMath, ArrayFunctionsApplyTheirLaneFunctionToEverySample)
{
    const struct {
        const char* name;
        void (*array)(float*, const float*, uint32_t);
        Lanes lanes;
    } functions[] = {
        {"acos", simd::acos_vec_simd, lanes::acos},        {"tanh", simd::tanh_vec_simd, lanes::tanh},
        {"log2", simd::log2_vec_simd, lanes::log2},        {"log10", simd::log10_vec_simd, lanes::log10},
        {"amp2db", simd::amp2db_vec_simd, lanes::ampdb},   {"freq2midi", simd::freq2midi_vec_simd, lanes::cpsmidi},
        {"ratio2midi", simd::ratio2midi_vec_simd, lanes::ratiomidi},
        {"freq2oct", simd::freq2oct_vec_simd, lanes::cpsoct},
    };
    alignas(16) float in[48];
    for (int i = 0; i < 48; ++i)
        in[i] = 0.37f * static_cast<float>(i) - 8.f;
    for (const auto& f : functions) {
        alignas(16) float out[48];
        alignas(16) float inPlace[48];
        std::copy(std::begin(in), std::end(in), inPlace);
        f.array(out, in, 48);
        f.array(inPlace, inPlace, 48);
        for (int i = 0; i < 48; ++i) {
            EXPECT_EQ(Bits(out[i]), Bits(Lane(f.lanes, in[i]))) << f.name << " " << i;
            EXPECT_EQ(Bits(inPlace[i]), Bits(out[i])) << f.name << " " << i;
        }
    }
    alignas(16) float in64[64];
    alignas(16) float out64[64];
    for (int i = 0; i < 64; ++i)
        in64[i] = 1.3f * static_cast<float>(i) - 40.1f;
    simd::frac_vec_simd(out64, in64);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(Bits(out64[i]), Bits(unop::frac(in64[i]))) << i;
}

}  // namespace
}  // namespace unary_op_vector_math_test
