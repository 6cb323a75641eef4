// The plain kernels of every operator without random numbers against the function they stand for,
// computed in double precision over the operands that matter: the tolerance of each says how far
// the single-precision formula may lie from it, and why.

#include "synth/plugins/UnaryOpFormulas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnaryOpHarness.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unary_op_formulas_test {
using namespace unop_test;

namespace {

// Checks each operator in two ways. The first test builds evenly or geometrically spaced operands,
// sends them through the real unit block by block, and compares every output with a
// double-precision reference, allowing an absolute error plus a number of units in the last place.
// The second calls the one-sample formulas directly and compares bits, which covers what the sweep
// cannot see: signed zeros, NaN, infinities and the limits of integer conversion. The sweep
// reports one failure per operator, at its worst operand.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One unit in the last place of a normal single-precision value of magnitude |v|.
double Ulp(double v)
{
    // frexp returns a mantissa in [0.5, 1), so a 24-bit float with this exponent has spacing
    // 2^(exponent - 24). For v = 1 the exponent is 1 and the result 2^-23.
    int exponent = 0;
    std::frexp(v, &exponent);
    // The floor of -125 stops the spacing at 2^-149, the smallest subnormal step. A zero has
    // exponent 0 from frexp and so yields 2^-24, which is the unit that applies wherever a
    // reference value is exactly zero.
    return std::ldexp(1.0, std::max(exponent, -125) - 24);
}

// Runs the operator's plain kernel (block length 40) over the operands, a block at a time.
std::vector<float> RunPlain(uint16_t op, const std::vector<float>& operands)
{
    // The length must not be a multiple of 16, or operators with vector kernels would run those
    // instead; it must also exceed 1, which selects the one-sample form.
    constexpr int kLength = 40;
    UnaryOpHarness h(op, kLength);
    // The constructor already computes a sample from the operand, so the buffer is filled before
    // it runs. An empty list uses 0 rather than reading a first element that does not exist.
    h.set(operands.empty() ? 0.f : operands[0]);
    h.construct();
    std::vector<float> out;
    // One unit serves all blocks. Each run overwrites the output buffer, so its samples are copied
    // out before the next block starts.
    for (size_t start = 0; start < operands.size(); start += kLength) {
        std::vector<float> block(operands.begin() + static_cast<long>(start),
                                 operands.begin() + static_cast<long>(std::min(operands.size(), start + kLength)));
        // The kernel processes all 40 samples, so a short last block is padded with zeros. With
        // 4001 operands the 101st block holds one real value and 39 zeros.
        block.resize(kLength, 0.f);
        h.set(block);
        h.run();
        // The second condition drops the results of the padding, keeping the output as long as the
        // operand list and matched to it index by index.
        for (int i = 0; i < kLength && start + static_cast<size_t>(i) < operands.size(); ++i)
            out.push_back(h.out(i));
    }
    return out;
}

// Returns points + 1 values with both ends included; points must be positive. The product is taken
// in double before the division, so a symmetric range hits zero exactly at its middle: -2 + 4 ×
// 2000 / 4000 = 0.
std::vector<float> Grid(double lo, double hi, int points)
{
    std::vector<float> grid;
    for (int i = 0; i <= points; ++i)
        grid.push_back(static_cast<float>(lo + (hi - lo) * i / points));
    return grid;
}

// Neighbouring values have a constant ratio, so every decade gets the same number of operands.
// Both ends must be nonzero with the same sign; with positive ends neither zero nor a negative
// operand appears, which suits the logarithms and the reciprocal.
std::vector<float> LogGrid(double lo, double hi, int points)
{
    std::vector<float> grid;
    for (int i = 0; i <= points; ++i)
        grid.push_back(static_cast<float>(lo * std::pow(hi / lo, static_cast<double>(i) / points)));
    return grid;
}

struct Reference {
    uint16_t op;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    double (*f)(double);
    std::vector<float> operands;
    // An absolute allowance is needed where a result passes through zero by cancellation. The
    // cpsmidi reference does so near 8.18, where 12 × log2(x / 440) is about -69: the error keeps
    // the size of the terms while the unit of the tiny result shrinks.
    double absolute;  // allowed |error|: absolute + ulps × ulp(reference)
    double ulps;
    // Only printed with a failure; it takes no part in the comparison.
    const char* why;
};

TEST(UnaryOpFormulas, PlainKernelsFollowTheirFunctions)
{
    // Gives 4001 operands per operator. On the window range -0.5 to 1.5 the step is 0.0005, so
    // indices 1000 and 3000 land exactly on the edges 0 and 1.
    constexpr int kPoints = 4000;
    // The ranges keep references finite: exp, sinh and cosh stop at 80 because e^80 is about
    // 5.5e34, still below the float maximum. The log10 range starts at -9999.7 so that the grid
    // steps over zero, passing 0.15 at its middle, since an infinite reference would make the
    // error NaN. A tolerance of 0 and 0 demands equality, and 0.5 ulp demands a correctly rounded
    // result.
    const std::vector<Reference> references = {
        {kOpInvert, [](double x) { return -x; }, Grid(-1e3, 1e3, kPoints), 0, 0, "a sign flip"},
        {kOpNot, [](double x) { return x > 0 ? 0.0 : 1.0; }, Grid(-2, 2, kPoints), 0, 0, "a comparison"},
        {kOpBitNot, [](double x) { return static_cast<double>(~static_cast<int64_t>(std::trunc(x))); },
         Grid(-1e6, 1e6, kPoints), 0, 0, "whole numbers in the 32-bit range are exact"},
        {kOpAbs, [](double x) { return std::fabs(x); }, Grid(-1e3, 1e3, kPoints), 0, 0, "exact"},
        {kOpCeil, [](double x) { return std::ceil(x); }, Grid(-1e4, 1e4, kPoints), 0, 0, "exact"},
        {kOpFloor, [](double x) { return std::floor(x); }, Grid(-1e4, 1e4, kPoints), 0, 0, "exact"},
        {kOpFrac, [](double x) { return x - std::floor(x); }, Grid(-1e4, 1e4, kPoints), 0, 0,
         "x - floor(x) loses nothing: both are within a factor 2^24 of each other"},
        {kOpSign, [](double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0; }, Grid(-2, 2, kPoints), 0, 0, "exact"},
        {kOpSquared, [](double x) { return x * x; }, Grid(-1e3, 1e3, kPoints), 0, 0.5, "one rounding"},
        {kOpCubed, [](double x) { return x * x * x; }, Grid(-1e3, 1e3, kPoints), 0, 1.5, "two roundings"},
        {kOpSqrt, [](double x) { return x < 0 ? -std::sqrt(-x) : std::sqrt(x); }, Grid(-1e4, 1e4, kPoints), 0, 0.5,
         "the correctly rounded root"},
        {kOpRecip, [](double x) { return 1 / x; }, LogGrid(1e-3, 1e3, kPoints), 0, 4,
         "about 22 correct bits: the estimate's 12 bits, squared by one Newton step"},
        {kOpExp, [](double x) { return std::exp(x); }, Grid(-80, 80, kPoints), 0, 2, "the library within 2 ulp"},
        {kOpLog, [](double x) { return std::log(x); }, LogGrid(1e-30, 1e30, kPoints), 0, 2, "the library"},
        {kOpLog2, [](double x) { return std::log2(x); }, LogGrid(1e-30, 1e30, kPoints), 0, 2, "the library"},
        {kOpLog10, [](double x) { return std::log10(std::fabs(x)); }, Grid(-9999.7, 1e4, kPoints), 0, 2,
         "the library, of the magnitude"},
        {kOpSin, [](double x) { return std::sin(x); }, Grid(-100, 100, kPoints), 0, 2, "the library"},
        {kOpCos, [](double x) { return std::cos(x); }, Grid(-100, 100, kPoints), 0, 2, "the library"},
        {kOpTan, [](double x) { return std::tan(x); }, Grid(-1.5, 1.5, kPoints), 0, 2, "the library"},
        {kOpAsin, [](double x) { return std::asin(x); }, Grid(-1, 1, kPoints), 0, 2, "the library"},
        {kOpAcos, [](double x) { return std::acos(x); }, Grid(-1, 1, kPoints), 0, 2, "the library"},
        {kOpAtan, [](double x) { return std::atan(x); }, Grid(-1e3, 1e3, kPoints), 0, 2, "the library"},
        {kOpSinh, [](double x) { return std::sinh(x); }, Grid(-80, 80, kPoints), 0, 2, "the library"},
        {kOpCosh, [](double x) { return std::cosh(x); }, Grid(-80, 80, kPoints), 0, 2, "the library"},
        {kOpTanh, [](double x) { return std::tanh(x); }, Grid(-20, 20, kPoints), 0, 2, "the library"},
        // The conversions round their argument before the library function; each rounding of an
        // argument a moves 2^a by about |a| ulp, and 1/12, 1/440 and 0.05 are rounded constants.
        {kOpMidicps, [](double x) { return 440 * std::exp2((x - 69) / 12); }, Grid(0, 127, kPoints), 0, 8,
         "|a| below 5.75: 8 ulp is 0.002 cent"},
        {kOpMidiratio, [](double x) { return std::exp2(x / 12); }, Grid(-48, 48, kPoints), 0, 6, "|a| up to 4"},
        {kOpOctcps, [](double x) { return 440 * std::exp2(x - 4.75); }, Grid(0, 12, kPoints), 0, 6, "|a| up to 7.25"},
        {kOpDbamp, [](double x) { return std::pow(10.0, x / 20); }, Grid(-100, 20, kPoints), 0, 16,
         "|x × 0.05| up to 5, a power of ten: log2(10) × 5 ulp, plus the rounded 0.05"},
        {kOpCpsmidi, [](double x) { return 12 * std::log2(x / 440) + 69; }, LogGrid(8, 2e4, kPoints), 3e-5, 0,
         "the logarithm of the rounded quotient, times 12, before 69 cancels much of it: 4 ulp of 64 to 128"},
        {kOpCpsoct, [](double x) { return std::log2(x / 440) + 4.75; }, LogGrid(8, 2e4, kPoints), 2e-6, 0,
         "as cpsmidi, without the 12: 4 ulp of 4 to 8"},
        {kOpRatiomidi, [](double x) { return 12 * std::log2(x); }, LogGrid(1e-2, 1e2, kPoints), 1e-6, 2,
         "one library call and one product"},
        {kOpAmpdb, [](double x) { return 20 * std::log10(x); }, LogGrid(1e-6, 1e2, kPoints), 1e-6, 2,
         "one library call and one product"},
        {kOpDistort, [](double x) { return x / (1 + std::fabs(x)); }, Grid(-100, 100, kPoints), 0, 2,
         "a rounded sum, then one division: two roundings of relative 2^-24 each"},
        {kOpSoftclip, [](double x) { return std::fabs(x) <= 0.5 ? x : (std::fabs(x) - 0.25) / x; },
         Grid(-10, 10, kPoints), 0, 1, "a rounded difference, then one division"},
        {kOpRectWindow, [](double x) { return x < 0 || x > 1 ? 0.0 : 1.0; }, Grid(-0.5, 1.5, kPoints), 0, 0, "exact"},
        {kOpHanWindow, [](double x) { return x < 0 || x > 1 ? 0.0 : 0.5 - 0.5 * std::cos(2 * M_PI * x); },
         Grid(-0.5, 1.5, kPoints), 3e-7, 0,
         "the rounded 2 pi (1.7e-7 off) and the rounded product x 2 pi (up to 2.7e-7), halved, then the cosine "
         "and two roundings of 3e-8"},
        {kOpWelWindow, [](double x) { return x < 0 || x > 1 ? 0.0 : std::sin(M_PI * x); }, Grid(-0.5, 1.5, kPoints),
         0, 0.5, "the double-precision sine, rounded once"},
        {kOpTriWindow, [](double x) { return x < 0 || x > 1 ? 0.0 : 1 - std::fabs(2 * x - 1); },
         Grid(-0.5, 1.5, kPoints), 0, 0.5, "2x is exact, 2 - 2x rounded once"},
        {kOpRamp, [](double x) { return x <= 0 ? 0.0 : x >= 1 ? 1.0 : x; }, Grid(-0.5, 1.5, kPoints), 0, 0, "exact"},
        {kOpScurve, [](double x) { return x <= 0 ? 0.0 : x >= 1 ? 1.0 : x * x * (3 - 2 * x); },
         Grid(-0.5, 1.5, kPoints), 0, 2, "three roundings of values within a factor 3 of the result"},
    };
    for (const Reference& r : references) {
        const std::vector<float> actual = RunPlain(r.op, r.operands);
        // Stops the test before the loop below could index two lists of different lengths.
        ASSERT_EQ(actual.size(), r.operands.size());
        double worst = 0;
        float worstAt = 0;
        for (size_t i = 0; i < actual.size(); ++i) {
            // The reference receives the operand after its rounding to float, exactly as the
            // kernel did, so the rounding of the grid itself never counts as error.
            const double expected = r.f(r.operands[i]);
            const double allowed = r.absolute + r.ulps * Ulp(expected);
            // Subtraction makes +0 and -0 equal, so a wrong zero sign passes here; the bit
            // comparisons in SpecifiedValues check those.
            const double error = std::fabs(static_cast<double>(actual[i]) - expected);
            // The negated comparisons are deliberate: every comparison with NaN is false, so a NaN
            // error enters the branch, whereas error > allowed would let it through.
            if (!(error <= allowed) && !(error <= worst)) {
                worst = error;
                worstAt = r.operands[i];
            }
        }
        // worst changes only when an operand exceeds its allowance, so 0 means that all of them
        // passed. A recorded NaN also differs from 0 and fails.
        EXPECT_EQ(worst, 0.0) << "operator " << r.op << " at " << worstAt << ": error " << worst << " (" << r.why
                              << ")";
    }
}

// The exactly specified values of the plain forms, one sample at a time.
TEST(UnaryOpFormulas, SpecifiedValues)
{
    const struct {
        // Points at the one-sample formula itself, called without a unit, a buffer or a block.
        float (*f)(float);
        float x;
        float expected;
    } cases[] = {
        {unop::invert, 0.f, -0.f},       {unop::logical_not, -0.f, 1.f},  {unop::logical_not, kNaN, 1.f},
        {unop::bit_not, 3.9f, -4.f},     {unop::bit_not, -0.5f, -1.f},    {unop::bit_not, 3e9f, 2147483648.f},
        {unop::bit_not, kNaN, 2147483648.f}, {unop::bit_not, -2147483648.f, 2147483648.f},
        {unop::bit_not, 2147483520.f, -2147483520.f},  // the largest float below 2^31 still converts
        {unop::sqrt, -9.f, -3.f},        {unop::sqrt, -0.f, -0.f},        {unop::frac, -1.75f, 0.25f},
        {unop::frac, 2.f, 0.f},          {unop::sign, -0.f, 0.f},         {unop::sign, kNaN, 0.f},
        {unop::log10, -1000.f, 3.f},     {unop::midicps, 69.f, 440.f},    {unop::cpsmidi, 440.f, 69.f},
        {unop::octcps, 4.75f, 440.f},    {unop::cpsoct, 440.f, 4.75f},    {unop::dbamp, 0.f, 1.f},
        {unop::ampdb, 1.f, 0.f},         {unop::softclip, 0.5f, 0.5f},    {unop::softclip, 1.f, 0.75f},
        {unop::softclip, -2.f, -0.875f}, {unop::distort, 1.f, 0.5f},      {unop::distort, -3.f, -0.75f},
        {unop::rect_window, 0.f, 1.f},   {unop::rect_window, 1.f, 1.f},   {unop::rect_window, kNaN, 1.f},
        {unop::han_window, 0.5f, 1.f},   {unop::han_window, 0.25f, 0.5f}, {unop::wel_window, 0.5f, 1.f},
        {unop::tri_window, 0.25f, 0.5f}, {unop::tri_window, 0.75f, 0.5f}, {unop::tri_window, 0.5f, 1.f},
        {unop::ramp, 2.f, 1.f},          {unop::ramp, -1.f, 0.f},         {unop::ramp, 0.3f, 0.3f},
        {unop::scurve, 0.5f, 0.5f},
    };
    // Comparing bits tells -0 from +0, which == would not. No row expects NaN, whose bit pattern
    // may vary, so those results go through isnan below.
    for (const auto& c : cases)
        EXPECT_EQ(Bits(c.f(c.x)), Bits(c.expected)) << c.x;
    // NaN where the library gives it: logarithms of negatives, and no absolute value but log10's.
    for (float (*f)(float) : {unop::log, unop::log2, unop::ampdb, unop::cpsmidi, unop::ratiomidi, unop::cpsoct})
        EXPECT_TRUE(std::isnan(f(-1.f)));
    // log10 belongs in this list though not in the one above, since the magnitude of zero is still
    // zero. The scale and offset of the conversions leave minus infinity unchanged.
    for (float (*f)(float) : {unop::log, unop::log2, unop::log10, unop::ampdb, unop::ratiomidi, unop::cpsoct,
                              unop::cpsmidi})
        EXPECT_EQ(f(0.f), -std::numeric_limits<float>::infinity());
    // NaN is neither below 0 nor above 1, so range tests do not catch it and it has to come out of
    // the formula. rect_window is left out because its value inside the range is a constant, and
    // the table expects 1.
    for (float (*f)(float) : {unop::ramp, unop::scurve, unop::han_window, unop::wel_window, unop::tri_window})
        EXPECT_TRUE(std::isnan(f(kNaN)));
    // The Newton step multiplies the operand by its estimate, and at these operands that is zero
    // times infinity, hence NaN instead of the infinity or zero a division would give.
    for (float x : {0.f, -0.f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
        EXPECT_TRUE(std::isnan(unop::recip(x))) << x;
}

}  // namespace
}  // namespace unary_op_formulas_test
