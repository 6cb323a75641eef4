// Every operator's formula, held against worked values, in every kernel form that computes it: the
// one-sample kernel, the demand kernel, and the block kernels of each rate pair at a plain length
// (10), a vector length (48) and the unrolled length (64). The forms that deliberately differ for a
// case are excluded in its row and checked on their own elsewhere.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/synth/plugins/BinaryOpHarness.h"

namespace binary_op_formulas_test {
using namespace binop_test;

namespace {

// As an expected value this matches a NaN of any sign or payload, because SameValue asks
// std::isnan of both sides instead of using ==, which is false for NaN even against itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bits that a row of kCases and a Form have in common. A row is skipped for a form when the two
// masks share at least one bit, so a row can combine several reasons with |. kAll is 0 and
// therefore never excludes anything.
enum Skip : unsigned {
    kAll = 0,
    kNoDemand = 1u << 0,  // the demand form ends on NaN operands or has its own formula
    kNoAK = 1u << 1,      // a shortcut for an unchanged control b gives another value
    // Drops both the ka and the ia forms, since each holds the first operand constant. The
    // firstarg row still runs with aa, ak and ai.
    kNoKA = 1u << 2,
    // Drops the block lengths divisible by 16. The pow rows are thus held to the one-sample forms
    // and n=10.
    kNoVector = 1u << 3,  // the vector forms compute differently
};

// One worked value: a goes to input 0, b to input 1. The result is compared without a tolerance,
// so digits such as 5.7573595 select a single float. A zero passes with either sign, which is why
// SignedZeros checks signs separately.
struct FormulaCase {
    uint16_t op;
    float a;
    float b;
    float expected;
    // Defaults to no exclusion, so a row that leaves it out must hold in every block form and in
    // the demand form.
    unsigned skip = kAll;
};

// Exact results: each is the single-precision value of the operator's definition.
const FormulaCase kCases[] = {
    {kOpAdd, 1.5f, 2.25f, 3.75f},
    {kOpSub, 1.5f, 2.25f, -0.75f},
    {kOpMul, 1.5f, -2.f, -3.f},
    {kOpDiv, -7.f, 2.f, -3.5f},
    {kOpDiv, 1.f, 0.f, kInf, kNoAK | kNoVector},
    {kOpIdiv, 7.f, 2.f, 3.f},
    {kOpIdiv, -7.f, 2.f, -4.f},
    {kOpIdiv, 7.f, -2.f, -4.f},
    {kOpIdiv, 7.5f, 2.f, 3.f},
    {kOpIdiv, 1.f, 0.f, kInf},
    {kOpMod, -1.f, 3.f, 2.f},
    {kOpMod, 5.f, -3.f, -1.f},
    {kOpMod, 3.f, 3.f, 0.f},
    {kOpMod, 2.f, 3.f, 2.f},
    {kOpMod, 7.f, 0.f, 0.f, kNoAK},
    {kOpMod, -7.f, 0.f, 0.f, kNoAK},
    {kOpMod, 10.5f, 3.f, 1.5f},
    {kOpMod, 2.f, kNaN, 2.f, kNoDemand},
    {kOpEq, kNaN, kNaN, 0.f, kNoDemand},
    {kOpEq, 0.f, -0.f, 1.f},
    {kOpEq, 1.f, 2.f, 0.f},
    {kOpNeq, kNaN, kNaN, 1.f, kNoDemand},
    {kOpNeq, 1.f, kNaN, 1.f, kNoDemand},
    {kOpNeq, 1.f, 1.f, 0.f},
    {kOpLt, 1.f, 2.f, 1.f},
    {kOpLt, kNaN, 2.f, 0.f, kNoDemand},
    {kOpGt, 1.f, 2.f, 0.f},
    {kOpGt, 2.f, kNaN, 0.f, kNoDemand},
    {kOpLe, kInf, kInf, 1.f},
    {kOpLe, 3.f, 2.f, 0.f},
    {kOpGe, 2.f, 2.f, 1.f},
    {kOpGe, -kInf, -kInf, 1.f},
    {kOpMin, kNaN, 1.f, 1.f, kNoDemand},
    {kOpMin, 1.f, kNaN, kNaN, kNoDemand},
    {kOpMin, -1.f, 2.f, -1.f},
    {kOpMax, kNaN, 1.f, 1.f, kNoDemand},
    {kOpMax, 1.f, kNaN, kNaN, kNoDemand},
    {kOpMax, -1.f, 2.f, 2.f},
    {kOpAnd, 5.9f, 3.2f, 1.f},
    {kOpAnd, 7.9f, 3.2f, 3.f},
    {kOpAnd, kNaN, -1.f, -2147483648.f, kNoDemand},
    {kOpAnd, 3e9f, -1.f, -2147483648.f},
    {kOpOr, -1.5f, 0.f, -1.f},
    {kOpOr, -1.5f, 4.f, -1.f},
    {kOpXor, 5.f, 1.f, 4.f},
    {kOpLeftShift, 1.f, 33.f, 2.f},
    {kOpLeftShift, 3.f, 2.f, 12.f},
    {kOpLeftShift, 1.f, 31.f, -2147483648.f},
    {kOpLeftShift, 1.f, -1.f, -2147483648.f},
    {kOpRightShift, -8.f, 1.f, -4.f},
    {kOpRightShift, 1024.f, 32.f, 1024.f},
    {kOpGcd, 12.f, 18.f, 6.f},
    {kOpGcd, -12.f, 18.f, 6.f},
    {kOpGcd, -12.f, -18.f, -6.f},
    {kOpGcd, 0.f, -5.f, -5.f},
    {kOpGcd, 0.f, 0.f, 0.f},
    {kOpGcd, -4.f, -6.f, -2.f},
    {kOpGcd, -1.f, -7.f, -1.f},
    {kOpGcd, 7.f, 1.f, 1.f},
    {kOpLcm, 4.f, 6.f, 12.f},
    {kOpLcm, -4.f, 6.f, -12.f},
    {kOpLcm, -4.f, -6.f, -12.f},
    {kOpLcm, 0.f, 7.f, 0.f},
    {kOpRound, 2.5f, 1.f, 3.f},
    {kOpRound, -2.5f, 1.f, -2.f},
    {kOpRound, 0.49999997f, 1.f, 1.f},
    {kOpRound, 0.3f, 0.25f, 0.25f},
    {kOpRound, 1.25f, 0.5f, 1.5f},
    {kOpRound, 7.f, 2.f, 8.f},
    {kOpRound, 1.2345f, 0.f, 1.2345f},
    {kOpRound, 1.5f, -1.f, 1.f},
    {kOpRound, -1.5f, -1.f, -2.f},
    {kOpRound, 1.f, kNaN, kNaN, kNoDemand},
    {kOpRound, 1.f, kInf, kNaN},
    {kOpRoundUp, 2.1f, 0.5f, 2.5f},
    {kOpRoundUp, 2.5f, 1.f, 3.f},
    {kOpRoundUp, -2.5f, 1.f, -2.f},
    {kOpRoundUp, 1.3f, -1.f, 1.f},
    {kOpRoundUp, -1.3f, -1.f, -2.f},
    {kOpRoundUp, 1.2345f, -0.f, 1.2345f},
    {kOpTrunc, -2.5f, 1.f, -3.f},
    {kOpTrunc, 1.25f, 0.5f, 1.f},
    {kOpTrunc, 1.3f, -1.f, 2.f},
    {kOpTrunc, -1.3f, -1.f, -1.f},
    {kOpAtan2, 1.f, 0.f, 1.5707964f},
    {kOpAtan2, 0.f, -1.f, 3.1415927f},
    {kOpAtan2, -0.f, -1.f, -3.1415927f},
    {kOpAtan2, 1.f, -1.f, 2.3561945f},
    {kOpHypot, 3.f, 4.f, 5.f},
    {kOpHypot, kInf, kNaN, kInf, kNoDemand},
    {kOpHypotx, 3.f, 4.f, 5.7573595f},
    {kOpHypotx, 3.f, -4.f, 5.7573595f},
    {kOpHypotx, 1.f, 1.f, 1.5857865f},
    {kOpHypotx, -7.f, 0.f, 7.f},
    {kOpHypotx, kInf, kNaN, kNaN, kNoDemand},
    {kOpRing1, 0.5f, 0.5f, 0.75f},
    {kOpRing2, 0.5f, 0.5f, 1.25f},
    {kOpRing3, 0.5f, 0.5f, 0.125f},
    {kOpRing4, 0.5f, 0.25f, 0.03125f},
    {kOpRing1, 3.f, 1.f, 6.f},
    {kOpRing3, 3.f, 1.f, 9.f},
    {kOpRing4, 3.f, 1.f, 6.f},
    {kOpRing4, 1.f, 3.f, -6.f},
    {kOpDifsqr, 3.f, 2.f, 5.f},
    {kOpDifsqr, kInf, kInf, kNaN},
    {kOpSumsqr, 2e19f, 0.f, kInf},
    {kOpSumsqr, 3.f, 4.f, 25.f},
    {kOpSqrsum, -3.f, 3.f, 0.f},
    {kOpSqrsum, 1.f, 2.f, 9.f},
    {kOpSqrdif, 2.5f, 2.5f, 0.f},
    {kOpSqrdif, 1.f, 4.f, 9.f},
    {kOpAbsdif, kInf, kInf, kNaN},
    {kOpAbsdif, 0.f, -0.f, 0.f},
    {kOpAbsdif, 1.f, 4.f, 3.f},
    {kOpDifsqr, 1.f, kNaN, kNaN, kNoDemand},
    {kOpThresh, 0.5f, 1.f, 0.f},
    {kOpThresh, 1.f, 1.f, 1.f},
    {kOpThresh, -1.f, -1.f, -1.f},
    {kOpThresh, 0.5f, kNaN, 0.5f, kNoDemand},
    {kOpAmclip, 3.f, -2.f, 0.f},
    {kOpAmclip, 3.f, 2.f, 6.f},
    {kOpAmclip, 0.5f, 2.f, 1.f},
    {kOpAmclip, 0.5f, -2.f, 0.f},
    {kOpScaleneg, 2.f, 7.f, 2.f},
    {kOpScaleneg, 3.f, 0.5f, 3.f},
    {kOpScaleneg, -2.f, 0.5f, -1.f, kNoDemand},
    {kOpClip2, 5.f, 1.f, 1.f},
    {kOpClip2, -5.f, 1.f, -1.f},
    {kOpClip2, 0.25f, 1.f, 0.25f},
    {kOpClip2, 2.f, 1.f, 1.f},
    {kOpClip2, -3.f, 1.f, -1.f},
    {kOpClip2, -2.f, -1.f, 1.f, kNoDemand},
    {kOpExcess, 1.5f, 1.f, 0.5f},
    {kOpExcess, -1.5f, 1.f, -0.5f},
    {kOpExcess, 0.5f, 1.f, 0.f},
    {kOpExcess, 3.f, 1.f, 2.f},
    {kOpExcess, -3.f, 1.f, -2.f},
    {kOpExcess, kNaN, 1.f, 0.f, kNoDemand},
    {kOpFold2, 1.25f, 1.f, 0.75f},
    {kOpFold2, -3.5f, 1.f, 0.5f},
    {kOpFold2, 1.5f, 1.f, 0.5f},
    {kOpFold2, -1.5f, 1.f, -0.5f},
    {kOpFold2, 3.5f, 1.f, -0.5f},
    {kOpFold2, 2.f, 1.f, 0.f},
    {kOpFold2, 3.f, 1.f, -1.f},
    {kOpFold2, 1.f, 1.f, 1.f},
    {kOpFold2, kInf, 1.f, kNaN},
    {kOpFold2, 0.3f, -1.f, -2.2999999523f},
    {kOpFold2, 1.5f, -1.f, -2.5f},
    {kOpFold2, 0.7f, kNaN, 0.7f, kNoDemand},
    {kOpWrap2, 1.25f, 1.f, -0.75f},
    {kOpWrap2, -1.f, 1.f, -1.f},
    {kOpWrap2, 1.f, 1.f, -1.f},
    {kOpWrap2, 1.5f, 1.f, -0.5f},
    {kOpWrap2, -1.5f, 1.f, 0.5f},
    {kOpWrap2, 3.5f, 1.f, -0.5f},
    {kOpWrap2, 2.f, 1.f, 0.f},
    {kOpWrap2, 3.f, 1.f, -1.f},
    {kOpWrap2, kInf, 1.f, kNaN},
    {kOpWrap2, 0.3f, -1.f, 0.2999999523f},
    {kOpWrap2, 1.5f, -1.f, -0.5f},
    {kOpWrap2, 0.7f, kNaN, 0.7f, kNoDemand},
    {kOpPow, -8.f, 2.f, -64.f, kNoVector},
    {kOpPow, -2.f, 2.f, -4.f, kNoVector},
    {kOpPow, 2.f, -1.f, 0.5f, kNoVector},
    {kOpPow, 0.f, 0.f, 1.f, kNoVector},
    {kOpFirstarg, 3.f, 5.f, 3.f, kNoKA},
};

// One way to wire the harness. The three rates share a type and BinaryOpHarness takes unitRate
// last, not first as here, so swapping them in the call would still compile.
struct Form {
    std::string name;
    int16_t unitRate;
    int16_t rate0;
    int16_t rate1;
    int blockLength;
    // Skip bits that remove this form from a row. kNoDemand appears in none of them, because the
    // demand kernel has a test of its own that checks that bit directly.
    unsigned excludedBy;
};

// Builds 17 forms: two of one sample, then five rate pairs at each of three lengths. The row 1 / 0
// with kNoAK | kNoVector loses the ten forms at 48 and 64 and ak at 10, which leaves six that must
// give infinity.
std::vector<Form> AllForms()
{
    std::vector<Form> forms = {
        {"one-sample", kControl, kControl, kControl, 1, kAll},
        {"one-sample, audio inputs", kAudio, kAudio, kAudio, 1, kAll},
    };
    for (int length : {10, 48, 64}) {
        // 10 % 16 is 10, so that length gets no bit; 48 and 64 leave 0 and are marked as vector
        // lengths.
        const unsigned vector = length % 16 == 0 ? kNoVector : kAll;
        const std::string suffix = " n=" + std::to_string(length);
        forms.push_back({"aa" + suffix, kAudio, kAudio, kAudio, length, vector});
        forms.push_back({"ak" + suffix, kAudio, kAudio, kControl, length, vector | kNoAK});
        forms.push_back({"ka" + suffix, kAudio, kControl, kAudio, length, vector | kNoKA});
        forms.push_back({"ia" + suffix, kAudio, kScalar, kAudio, length, vector | kNoKA});
        // A scalar b does not get kNoAK, unlike a control b. The rows for mod by 0 therefore still
        // run here and must give the formula's 0, where the ak form lets the dividend through.
        forms.push_back({"ai" + suffix, kAudio, kAudio, kScalar, length, vector});
    }
    return forms;
}

std::string Describe(const FormulaCase& c)
{
    return "operator " + std::to_string(c.op) + " (" + std::to_string(c.a) + ", " + std::to_string(c.b) + ")";
}

TEST(BinaryOpFormulas, EveryFormGivesTheDefinedValue)
{
    const std::vector<Form> forms = AllForms();
    for (const FormulaCase& c : kCases) {
        SCOPED_TRACE(Describe(c));
        for (const Form& form : forms) {
            // One shared bit is enough: a row with only kNoAK skips ak at all three lengths,
            // although the ak form at 48 also carries kNoVector.
            if (c.skip & form.excludedBy)
                continue;
            SCOPED_TRACE(form.name);
            // A new harness for each row and form keeps values held by one unit from reaching the
            // next case.
            BinaryOpHarness h(c.op, form.rate0, form.rate1, form.blockLength, form.unitRate);
            // Both inputs must be filled before construct(), which already computes the first
            // sample from them. The whole buffer gets the value, so a control operand reading
            // sample 0 sees the same number as an audio operand.
            h.set(0, c.a);
            h.set(1, c.b);
            h.construct();
            // The constructor's sample is what later units of the synth read.
            EXPECT_PRED2(SameValue, h.out(0), c.expected) << "constructor's first sample";
            // Two blocks run but only the second is compared, so the result also has to survive
            // whatever the unit carries over from the first.
            h.run();
            h.run();
            // ASSERT leaves the whole test at the first wrong sample, so later rows and forms go
            // unreported; the EXPECT on the constructor's sample lets the loop go on.
            for (int i = 0; i < h.blockLength(); ++i)
                ASSERT_PRED2(SameValue, h.out(i), c.expected) << "sample " << i;
        }
    }
}

TEST(BinaryOpFormulas, DemandFormGivesTheDefinedValue)
{
    for (const FormulaCase& c : kCases) {
        if (c.skip & kNoDemand)
            continue;
        SCOPED_TRACE(Describe(c));
        // A demand unit gets a block length of 1 from the harness. Its inputs are plain scalar
        // wires with no source unit, so the operands stay fixed.
        BinaryOpHarness h(c.op, kScalar, kScalar, 1, kDemand);
        h.set(0, c.a);
        h.set(1, c.b);
        h.construct();
        // The count must be nonzero, since a pull of 0 is a reset. Only the value after this pull
        // is checked, not the constructor's.
        h.pull(1);
        EXPECT_PRED2(SameValue, h.out(0), c.expected);
    }
}

// Signs of zero results that the worked values above cannot tell apart.
TEST(BinaryOpFormulas, SignedZeros)
{
    struct ZeroCase {
        uint16_t op;
        float a;
        float b;
        // The expected sign bit of the zero: true means -0. Rounding -0.5 up to a multiple of 1
        // gives ceil(-0.5) = -0, hence true.
        bool negative;
    };
    const ZeroCase cases[] = {
        {kOpRoundUp, -0.5f, 1.f, true},   // ceil keeps the sign of a zero result
        {kOpWrap2, 0.7f, 0.f, true},      // a bound of +0 maps every number to -0
        {kOpWrap2, 0.f, 0.f, true},
        {kOpFold2, 0.7f, 0.f, true},
        {kOpFold2, 0.f, 0.f, false},      // except that fold2 keeps +0 for an input of zero
        {kOpFold2, -0.f, 0.f, false},
        {kOpSqrsum, -3.f, 3.f, false},
        {kOpAbsdif, 0.f, -0.f, false},
        {kOpLt, 2.f, 1.f, false},         // a false comparison is +0
        {kOpDifsqr, 2.f, -2.f, false},
        {kOpDifsqr, -2.f, 2.f, false},
        {kOpExcess, kNaN, 1.f, false},
    };
    for (const ZeroCase& c : cases) {
        SCOPED_TRACE("operator " + std::to_string(c.op) + " (" + std::to_string(c.a) + ", " + std::to_string(c.b) + ")");
        // One sample, a plain length and a vector length, so that the kernel forms must agree on
        // the sign as well as the value.
        for (int length : {1, 10, 48}) {
            const std::vector<float> out = RunConstant(c.op, kAudio, kAudio, length, c.a, c.b);
            // This holds for +0 and -0 alike and only establishes that the result is zero;
            // std::signbit then tells the two apart.
            EXPECT_EQ(out[0], 0.f);
            EXPECT_EQ(std::signbit(out[0]), c.negative) << "block length " << length;
        }
    }
}

// Swapping the inputs negates difsqr exactly and leaves sqrdif and absdif unchanged.
TEST(BinaryOpFormulas, SymmetriesOfTheSquareOperators)
{
    // No pair has operands of equal magnitude, so difsqr is never zero here. With 2 and -2 it is
    // +0 in both orders, and negating one side would then fail the bitwise comparison.
    const float values[][2] = {{1.1f, 2.7f}, {-3.25f, 0.1f}, {1e10f, 3e-5f}, {-7.f, -7.5f}};
    for (const auto& v : values) {
        for (int length : {10, 64}) {
            // Both inputs are constant, so one sample stands for the block; index 3 lies inside
            // either length.
            const auto difsqr = RunConstant(kOpDifsqr, kAudio, kAudio, length, v[0], v[1]);
            const auto difsqrSwapped = RunConstant(kOpDifsqr, kAudio, kAudio, length, v[1], v[0]);
            EXPECT_EQ(Bits(difsqr[3]), Bits(-difsqrSwapped[3]));
            for (uint16_t op : {kOpSqrdif, kOpAbsdif}) {
                EXPECT_EQ(Bits(RunConstant(op, kAudio, kAudio, length, v[0], v[1])[3]),
                          Bits(RunConstant(op, kAudio, kAudio, length, v[1], v[0])[3]));
            }
        }
    }
}

// lcm and gcd of operands far outside the 64-bit range, of infinities and of NaN are defined by
// their conversions; what matters is that none of them faults (the most negative 64-bit value
// divided by -1 would).
TEST(BinaryOpFormulas, IntegerOperatorsOfOutOfRangeOperandsDoNotFault)
{
    // As a float, 9.223372e18f is exactly 2^63, one more than the largest signed 64-bit integer,
    // and its negative is the smallest one. -1 and 0 are included as the divisors that can make an
    // integer division trap.
    const float extremes[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, -9.223372e18f, 9.223372e18f, -1.f, 0.f};
    // Seven operators over 81 ordered pairs, so each extreme value appears on both sides of the
    // operator.
    for (uint16_t op : {kOpLcm, kOpGcd, kOpAnd, kOpOr, kOpXor, kOpLeftShift, kOpRightShift}) {
        for (float a : extremes) {
            for (float b : extremes) {
                const float out = RunConstant(op, kAudio, kAudio, 10, a, b)[0];
                // A fault would end the process before this line. The check itself adds that the
                // result comes from an integer, which cannot convert to NaN.
                EXPECT_FALSE(std::isnan(out)) << op << " " << a << " " << b;
            }
        }
    }
    // Both operands convert to -2^63: the magnitude of their product is 2^126 over a divisor of 2^63.
    EXPECT_EQ(RunConstant(kOpLcm, kAudio, kAudio, 10, kNaN, kNaN)[0], -9.223372e18f);
    // The gcd of two negative operands is negative, as with -12 and -18 giving -6. Here that sign
    // also makes the result representable: -2^63 fits in 64 bits, +2^63 does not.
    EXPECT_EQ(RunConstant(kOpGcd, kAudio, kAudio, 10, kNaN, kNaN)[0], -9.223372e18f);
}

}  // namespace
}  // namespace binary_op_formulas_test
