// The one-operand operator unit: which kernel runs for each operator, rate and block length, what
// it computes first, the demand-rate protocol, operands that are not audio-rate signals, shared
// buffers, and every operator's edge values through real synths at every rate and block length.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "synth/plugins/UnaryOpVectorMath.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnaryOpHarness.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unary_op_ugens_test {
using namespace unop_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMaxFloat = std::numeric_limits<float>::max();

// ---- kernel choice ----

TEST(UnaryOpUGenCtor, KernelByRateAndBlockLength)
{
    const struct {
        uint16_t op;
        int16_t unitRate;
        int length;
        int16_t operandRate;
        UnaryOpKernel expected;
    } cases[] = {
        {kOpInvert, kAudio, 64, kAudio, kInvertKernels.vec64},
        {kOpInvert, kAudio, 48, kAudio, kInvertKernels.vec},
        {kOpInvert, kAudio, 128, kAudio, kInvertKernels.vec},
        {kOpInvert, kAudio, 40, kAudio, kInvertKernels.plain},
        {kOpInvert, kAudio, 1, kAudio, kInvertKernels.one},
        {kOpInvert, kControl, 64, kAudio, kInvertKernels.one},
        {kOpInvert, kScalar, 64, kScalar, kInvertKernels.one},
        {kOpInvert, kDemand, 64, kDemand, kInvertKernels.demand},
        // Without vector kernels the plain one serves multiples of 16.
        {kOpNot, kAudio, 64, kAudio, kNotKernels.plain},
        {kOpRand, kAudio, 48, kAudio, kRandKernels.plain},
        {kOpHanWindow, kAudio, 64, kAudio, kHanWindowKernels.plain},
        // These vector kernels serve 64 as well.
        {kOpSin, kAudio, 64, kAudio, kSinKernels.vec},
        {kOpExp, kAudio, 64, kAudio, kExpKernels.vec},
        {kOpTanh, kAudio, 128, kAudio, kTanhKernels.vec},
        // A control-rate or scalar operand of an audio-rate unit: the held forms.
        {kOpSqrt, kAudio, 64, kControl, kSqrtKernels.heldVec64},
        {kOpSqrt, kAudio, 32, kScalar, kSqrtKernels.heldVec},
        {kOpSqrt, kAudio, 40, kScalar, kSqrtKernels.heldPlain},
        {kOpSqrt, kAudio, 1, kScalar, kSqrtKernels.one},
        // Above the table: pass-through, with zero's one-sample form the plain zero kernel.
        {54, kAudio, 64, kAudio, kThruKernels.vec64},
        {65535, kAudio, 40, kAudio, kThruKernels.plain},
        {65535, kDemand, 1, kDemand, kThruKernels.demand},
        {kOpZero, kControl, 1, kAudio, kZeroKernels.plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("operator " + std::to_string(c.op) + " rate " + std::to_string(c.unitRate) + " n=" +
                     std::to_string(c.length) + " operand rate " + std::to_string(c.operandRate));
        UnaryOpHarness h(c.op, c.length, c.unitRate, c.operandRate);
        h.set(0.25f);
        h.construct();
        EXPECT_EQ(h.unit().mCalcFunc, c.expected);
        EXPECT_NE(c.expected, nullptr);
    }
    EXPECT_EQ(ChooseNormalFunc(kOpCos), kCosKernels.plain);
    EXPECT_EQ(ChooseNormalFunc(54), kThruKernels.plain);
    EXPECT_EQ(ChooseNormalFunc(200), kThruKernels.plain);
}

// The constructor's sample comes from the plain formula also where a vector kernel takes over.
TEST(UnaryOpUGenCtor, FirstSampleComesFromThePlainKernel)
{
    UnaryOpHarness log(kOpLog, 64);
    log.set(0.f);
    log.construct();
    EXPECT_EQ(log.out(0), -kInf);
    log.run();
    EXPECT_EQ(log.out(0), -88.029694f);
    EXPECT_EQ(log.out(63), -88.029694f);

    // sin(2.5) from the library first, from the polynomial afterwards; the two differ in the last
    // bit, which shows which one ran.
    const float library = std::sin(2.5f);
    const float polynomial = _mm_cvtss_f32(simd::lanes::sin(_mm_set1_ps(2.5f)));
    ASSERT_NE(library, polynomial);
    UnaryOpHarness sine(kOpSin, 64);
    sine.set(2.5f);
    sine.construct();
    EXPECT_EQ(sine.out(0), library);
    sine.run();
    EXPECT_EQ(sine.out(0), polynomial);
    EXPECT_EQ(sine.out(63), polynomial);
}

// At vector lengths the constructor's plain sample draws from the synth's generator: one draw, the
// same as at every other length.
TEST(UnaryOpUGenCtor, RandomOperatorDrawsOnceAtConstruction)
{
    for (int length : {1, 40, 48, 64}) {
        UnaryOpHarness h(kOpRand, length);
        h.set(1.f);
        RandGen expected = h.randGen();
        const float u = expected.frand();
        h.construct();
        EXPECT_EQ(h.out(0), u) << length;
        EXPECT_EQ(h.randGen().s1, expected.s1) << length;
        EXPECT_EQ(h.randGen().s2, expected.s2) << length;
        EXPECT_EQ(h.randGen().s3, expected.s3) << length;
    }
}

// ---- operands that hold one value per block ----

// An audio-rate unit fed a control-rate or scalar operand spreads the one value over the block
// and computes as it would on an audio operand holding it. The operand is a one-float allocation,
// so a kernel reading a block from it fails the sanitizer build.
TEST(UnaryOpUGenCtor, OperandWithOneValuePerBlockIsHeldOverTheBlock)
{
    for (uint16_t op : std::initializer_list<uint16_t>{kOpInvert, kOpSqrt, kOpLog, kOpFrac, kOpMidicps, kOpAcos,
                                                       kOpNot, kOpRand, kOpThru2, kOpZero, 300}) {
        for (int length : {40, 48, 64, 128}) {
            SCOPED_TRACE("operator " + std::to_string(op) + " n=" + std::to_string(length));
            UnaryOpHarness held(op, length, kAudio, kControl);
            held.useSingleValueOperand(0.3f);
            held.construct();
            UnaryOpHarness audio(op, length);
            audio.set(0.3f);
            audio.construct();
            EXPECT_EQ(Bits(held.out(0)), Bits(audio.out(0)));
            for (int block = 0; block < 2; ++block) {
                held.run();
                audio.run();
                EXPECT_EQ(held.output(), audio.output());
            }
        }
    }
}

// ---- shared buffers ----

// With the output on the operand's buffer every kernel computes in place and gives what it gives
// with separate buffers; the pass-through leaves the buffer as it is.
TEST(UnaryOpUGenCtor, OutputOnTheOperandsBufferComputesInPlace)
{
    std::vector<float> operand(kMaxBlock);
    for (int i = 0; i < kMaxBlock; ++i)
        operand[i] = 0.37f * static_cast<float>(i - 50);
    for (uint16_t op = 0; op <= kNumUnaryOperators; ++op) {
        for (int length : {40, 48, 64}) {
            SCOPED_TRACE("operator " + std::to_string(op) + " n=" + std::to_string(length));
            UnaryOpHarness apart(op, length);
            UnaryOpHarness shared(op, length);
            shared.shareOutputWithInput();
            apart.set(operand);
            shared.set(operand);
            apart.construct();
            shared.construct();
            shared.set(operand);
            apart.run();
            shared.run();
            for (int i = 0; i < length; ++i)
                ASSERT_PRED2(SameValue, shared.out(i), apart.out(i)) << i;
        }
    }
}

// ---- demand rate ----

// A demand-rate source that plays values and records its calls.
struct DemandSource : Unit {
    float out[1]{};
    float* outBufs[1]{out};
    std::vector<float> values;
    size_t next = 0;
    std::vector<int> calls;

    explicit DemandSource(std::vector<float> v) : Unit{}, values(std::move(v))
    {
        mCalcRate = kDemand;
        mNumOutputs = 1;
        mOutBuf = outBufs;
        mCalcFunc = &DemandSource::Next;
    }
    static void Next(Unit* u, int n)
    {
        DemandSource* self = static_cast<DemandSource*>(u);
        self->calls.push_back(n);
        if (n == 0)
            self->next = 0;
        else
            self->out[0] = self->next < self->values.size() ? self->values[self->next++] : kNaN;
    }
};

struct DemandRig {
    DemandSource source;
    UnaryOpHarness h;
    DemandRig(uint16_t op, std::vector<float> values) : source(std::move(values)), h(op, 1, kDemand, kDemand)
    {
        h.feedFrom(&source, source.out);
        h.construct();
    }
};

// Constructing a demand-rate unit pulls nothing, so a consumer's first pull gets the stream's
// first value; every pull then pulls the source once with the same count.
TEST(UnaryOpDemand, ConsumersGetTheStreamFromItsFirstValue)
{
    DemandRig d(kOpInvert, {1.f, 2.f, 3.f});
    EXPECT_TRUE(d.source.calls.empty());
    EXPECT_EQ(d.h.out(0), 0.f);
    d.h.pull(1);
    EXPECT_EQ(d.h.out(0), -1.f);
    d.h.pull(5);
    EXPECT_EQ(d.h.out(0), -2.f);
    EXPECT_EQ(d.source.calls, (std::vector<int>{1, 5}));
}

TEST(UnaryOpDemand, ResetIsPassedOnAndLeavesTheOutput)
{
    DemandRig d(kOpSquared, {3.f, 4.f});
    d.h.pull(1);
    d.h.pull(1);
    EXPECT_EQ(d.h.out(0), 16.f);
    d.h.pull(0);
    EXPECT_EQ(d.h.out(0), 16.f);
    EXPECT_EQ(d.source.calls.back(), 0);
    d.h.pull(1);
    EXPECT_EQ(d.h.out(0), 9.f);
}

// The end of the stream passes through every operator as the quiet NaN, whatever the formula would
// make of NaN (not: 1, zero: 0, rectwindow: 1) and whatever NaN arrived.
TEST(UnaryOpDemand, EndOfStreamPassesThroughEveryOperator)
{
    const float negativeNaN = std::bit_cast<float>(0xFFC00001u);
    for (uint16_t op = 0; op <= kNumUnaryOperators; ++op) {
        for (float end : {kNaN, negativeNaN}) {
            DemandRig d(op, {end});
            d.h.pull(1);
            EXPECT_EQ(Bits(d.h.out(0)), 0x7FC00000u) << op;
        }
    }
    DemandRig thru(65535, {negativeNaN, 2.5f});
    thru.h.pull(1);
    EXPECT_EQ(Bits(thru.h.out(0)), 0x7FC00000u);
    thru.h.pull(1);
    EXPECT_EQ(thru.h.out(0), 2.5f);
}

// rand_d draws nothing at the end of its stream; coin_d draws before it looks at the operand.
TEST(UnaryOpDemand, RandomOperatorsAtTheEndOfTheStream)
{
    for (uint16_t op : {kOpRand, kOpRand2, kOpLinrand, kOpBilinrand, kOpSum3rand, kOpCoin}) {
        DemandRig d(op, {kNaN});
        const RandGen before = d.h.randGen();
        d.h.pull(1);
        RandGen after = before;
        if (op == kOpCoin)
            after.next();
        EXPECT_EQ(d.h.randGen().s1, after.s1) << op;
        EXPECT_EQ(d.h.randGen().s3, after.s3) << op;
    }
}

// An operand that is not at demand rate is read without a call: an audio-rate one at the
// requested sample (never past its block), a constant at its value.
TEST(UnaryOpDemand, AudioRateOperandIsReadAtTheRequestedSample)
{
    Unit audioSource{};
    audioSource.mCalcRate = kAudio;
    audioSource.mBlockLength = 8;
    alignas(16) float audio[8] = {1.f, 4.f, 9.f, 16.f, 25.f, 36.f, 49.f, 64.f};
    UnaryOpHarness h(kOpSqrt, 1, kDemand, kAudio);
    h.feedFrom(&audioSource, audio);
    h.construct();
    h.pull(5);
    EXPECT_EQ(h.out(0), 5.f);
    h.pull(1);
    EXPECT_EQ(h.out(0), 1.f);
    h.pull(20);  // beyond the source's block: its last sample
    EXPECT_EQ(h.out(0), 8.f);

    UnaryOpHarness constant(kOpSqrt, 1, kDemand, kScalar);
    constant.useSingleValueOperand(36.f);
    constant.construct();
    constant.pull(3);
    EXPECT_EQ(constant.out(0), 6.f);
}

// ---- in synths ----
// Every operator through a real synth: the operand plays the operator's edge values at audio rate
// (also as a control-rate operand of an audio-rate unit), at control rate, as a scalar and as a
// demand stream. Block lengths 1 and 40 run the one-sample and plain kernels, 48, 64 and 128 the
// vector ones, whose values differ where the table says so.

namespace rig = unit_rig;
namespace sd = synthdef_test;

constexpr int kBits = -1;  // compare bit for bit (zero signs included)
// A vector result that means nothing but must be a finite number.
const float kAnyFinite = std::bit_cast<float>(0x7FA00000u);

struct Edge {
    uint16_t op;
    float x;
    float plain;
    float vector;
    int ulps;  // kBits, or the units in the last place allowed (signed zeros equal)
};

Edge Same(uint16_t op, float x, float y, int ulps = kBits) { return {op, x, y, y, ulps}; }
Edge Differ(uint16_t op, float x, float plain, float vector, int ulps = kBits) { return {op, x, plain, vector, ulps}; }

bool Matches(float actual, float expected, int ulps)
{
    if (Bits(expected) == Bits(kAnyFinite))
        return std::isfinite(actual);
    if (std::isnan(expected))
        return std::isnan(actual);
    if (ulps == kBits || !std::isfinite(expected))
        return Bits(actual) == Bits(expected);
    return std::isfinite(actual) && rig::UlpDistance(actual, expected) <= ulps;
}

// Library results are within 2 units in the last place of the correctly rounded value; the
// polynomial ones within their stated bounds, all below 3 ulp for these operands.
constexpr int kLib = 2;

std::vector<Edge> EdgeTable()
{
    return {
        Differ(kOpInvert, 0.f, -0.f, 0.f), Same(kOpInvert, -2.5f, 2.5f), Same(kOpInvert, kInf, -kInf),
        Same(kOpInvert, kNaN, kNaN),
        Same(kOpNot, -0.f, 1.f), Same(kOpNot, 0.f, 1.f), Same(kOpNot, 0.5f, 0.f), Same(kOpNot, -1.f, 1.f),
        Same(kOpNot, kNaN, 1.f),
        Same(kOpBitNot, 5.7f, -6.f), Same(kOpBitNot, -1.5f, 0.f), Same(kOpBitNot, 3.9f, -4.f),
        Same(kOpBitNot, -0.5f, -1.f), Same(kOpBitNot, 3e9f, 2147483648.f), Same(kOpBitNot, -3e9f, 2147483648.f),
        Same(kOpBitNot, kNaN, 2147483648.f), Same(kOpBitNot, kInf, 2147483648.f),
        Same(kOpAbs, -0.f, 0.f), Same(kOpAbs, -3.f, 3.f), Same(kOpAbs, -kInf, kInf),
        Same(kOpCeil, 2.1f, 3.f), Same(kOpCeil, -2.5f, -2.f), Same(kOpCeil, -0.5f, -0.f), Same(kOpCeil, kInf, kInf),
        Same(kOpCeil, kNaN, kNaN), Same(kOpCeil, 1e10f, 1e10f), Same(kOpCeil, 8388607.5f, 8388608.f),
        Same(kOpCeil, -8388607.5f, -8388607.f), Same(kOpCeil, 0.f, 0.f),
        Same(kOpFloor, -2.5f, -3.f), Same(kOpFloor, 2.9f, 2.f), Same(kOpFloor, -0.f, -0.f),
        Same(kOpFloor, -kInf, -kInf), Same(kOpFloor, 8388609.f, 8388609.f), Same(kOpFloor, 0.5f, 0.f),
        Same(kOpFloor, -8388607.5f, -8388608.f), Same(kOpFloor, -3e9f, -3e9f),
        Same(kOpFrac, -0.25f, 0.75f), Same(kOpFrac, -1.75f, 0.25f), Same(kOpFrac, 2.f, 0.f),
        Same(kOpFrac, kInf, kNaN), Same(kOpFrac, 1e10f, 0.f),
        Differ(kOpSign, -0.f, 0.f, -0.f), Differ(kOpSign, kNaN, 0.f, 1.f), Same(kOpSign, -3.f, -1.f),
        Same(kOpSign, 0.f, 0.f),
        Same(kOpSquared, 3.f, 9.f), Same(kOpSquared, -2.f, 4.f),
        Same(kOpCubed, -2.f, -8.f), Same(kOpCubed, 3.f, 27.f),
        Same(kOpSqrt, -9.f, -3.f), Same(kOpSqrt, -4.f, -2.f), Same(kOpSqrt, -0.f, -0.f), Same(kOpSqrt, 16.f, 4.f),
        Same(kOpSqrt, kNaN, kNaN), Same(kOpSqrt, 2.f, 1.4142135f),
        Same(kOpExp, 0.f, 1.f), Differ(kOpExp, 89.f, kInf, kMaxFloat), Same(kOpExp, 1.f, 2.7182817f, kLib),
        // The audio thread flushes subnormal results to zero: the library's e^-100 is one.
        Same(kOpExp, -100.f, 0.f, 0), Same(kOpExp, -kInf, 0.f),
        // The reciprocal estimate differs between processors; one Newton step leaves a few ulp.
        Same(kOpRecip, 4.f, 0.25f, 4), Same(kOpRecip, -2.f, -0.5f, 4), Same(kOpRecip, 0.f, kNaN),
        Same(kOpRecip, -0.f, kNaN), Same(kOpRecip, kInf, kNaN),
        Same(kOpMidicps, 69.f, 440.f), Same(kOpMidicps, 81.f, 880.f, kLib), Same(kOpMidicps, 2000.f, kInf),
        Same(kOpCpsmidi, 440.f, 69.f), Differ(kOpCpsmidi, 0.f, -kInf, -1455.f), Differ(kOpCpsmidi, -440.f, kNaN, 69.f),
        Same(kOpCpsmidi, 880.f, 81.f, kLib),
        Same(kOpMidiratio, 0.f, 1.f), Same(kOpMidiratio, 12.f, 2.f, kLib), Same(kOpMidiratio, -12.f, 0.5f, kLib),
        Same(kOpRatiomidi, 2.f, 12.f, kLib), Same(kOpRatiomidi, 1.f, 0.f), Differ(kOpRatiomidi, 0.f, -kInf, -1524.f),
        Same(kOpDbamp, 0.f, 1.f), Same(kOpDbamp, 20.f, 10.f, kLib), Same(kOpDbamp, -20.f, 0.1f, kLib),
        Same(kOpAmpdb, 1.f, 0.f), Differ(kOpAmpdb, 0.f, -kInf, -764.6162f, kLib), Differ(kOpAmpdb, -1.f, kNaN, 0.f),
        Same(kOpAmpdb, 10.f, 20.f, kLib),
        Same(kOpOctcps, 4.75f, 440.f), Same(kOpOctcps, 5.75f, 880.f, kLib),
        Same(kOpCpsoct, 440.f, 4.75f), Differ(kOpCpsoct, 0.f, -kInf, -122.25f), Differ(kOpCpsoct, -440.f, kNaN, 4.75f),
        Same(kOpLog, 1.f, 0.f), Differ(kOpLog, 0.f, -kInf, -88.029694f), Differ(kOpLog, -1.f, kNaN, -399.59674f, kLib),
        Same(kOpLog, 2.7182817f, 1.f, kLib), Differ(kOpLog, kInf, kInf, 88.72284f),
        Differ(kOpLog2, 0.f, -kInf, -127.f), Same(kOpLog2, 8.f, 3.f, kLib), Differ(kOpLog2, -8.f, kNaN, kAnyFinite),
        Differ(kOpLog10, 0.f, -kInf, -38.230812f), Same(kOpLog10, 1000.f, 3.f, kLib),
        Differ(kOpLog10, -1000.f, 3.f, kAnyFinite),
        Same(kOpSin, 3.1415927f, -8.742278e-08f, kLib), Same(kOpSin, 0.f, 0.f), Same(kOpSin, -0.f, -0.f),
        Same(kOpSin, 1.5707964f, 1.f, kLib), Same(kOpSin, -0.5f, -0.47942555f, kLib),
        Same(kOpCos, 0.f, 1.f), Same(kOpCos, 3.1415927f, -1.f, kLib), Same(kOpCos, -1.f, 0.5403023f, kLib),
        Differ(kOpTan, 0.7853982f, 1.f, 1.0000001f), Same(kOpTan, 0.f, 0.f), Same(kOpTan, -0.5f, -0.5463025f, kLib),
        Differ(kOpAsin, 1.5f, kNaN, 0.f), Same(kOpAsin, 1.f, 1.5707964f), Same(kOpAsin, -0.5f, -0.5235988f, kLib),
        Same(kOpAsin, 0.f, 0.f), Same(kOpAsin, kNaN, kNaN),
        Differ(kOpAcos, -2.f, kNaN, 0.f), Same(kOpAcos, -0.5f, 2.0943952f, kLib), Same(kOpAcos, -0.6f, 2.2142975f, kLib),
        Same(kOpAcos, 1.f, 0.f), Same(kOpAcos, 0.6f, 0.9272952f, kLib),
        Same(kOpAtan, kInf, 1.5707964f), Same(kOpAtan, 1.f, 0.7853982f, kLib), Same(kOpAtan, -0.3f, -0.29145679f, kLib),
        Same(kOpSinh, 0.f, 0.f), Same(kOpSinh, 1.f, 1.1752012f, kLib), Same(kOpSinh, -100.f, -kInf),
        Same(kOpCosh, 0.f, 1.f), Same(kOpCosh, 1.f, 1.5430807f, kLib),
        Same(kOpTanh, 30.f, 1.f), Same(kOpTanh, -30.f, -1.f), Same(kOpTanh, -0.3f, -0.2913126f, kLib),
        Same(kOpTanh, kNaN, kNaN), Same(kOpTanh, 1.f, 0.7615942f, kLib),
        Same(kOpRand, 0.f, 0.f, 0), Same(kOpRand2, 0.f, 0.f, 0), Same(kOpLinrand, 0.f, 0.f, 0),
        Same(kOpBilinrand, 0.f, 0.f, 0), Same(kOpSum3rand, 0.f, 0.f, 0),
        Same(kOpCoin, 1.f, 1.f), Same(kOpCoin, 0.f, 0.f), Same(kOpCoin, -1.f, 0.f), Same(kOpCoin, 2.f, 1.f),
        // The vector form divides through a refined reciprocal estimate.
        Same(kOpDistort, 1.f, 0.5f, 4), Same(kOpDistort, -3.f, -0.75f, 4), Same(kOpDistort, 0.f, 0.f),
        Same(kOpSoftclip, 0.5f, 0.5f), Same(kOpSoftclip, 1.f, 0.75f), Same(kOpSoftclip, -2.f, -0.875f),
        Same(kOpSoftclip, 0.25f, 0.25f),
        Same(kOpZero, 5.f, 0.f), Same(kOpZero, kNaN, 0.f),
        Same(kOpRectWindow, 0.f, 1.f), Same(kOpRectWindow, 1.f, 1.f), Same(kOpRectWindow, -0.0001f, 0.f),
        Same(kOpRectWindow, 1.0001f, 0.f), Same(kOpRectWindow, kNaN, 1.f),
        Same(kOpHanWindow, 0.5f, 1.f), Same(kOpHanWindow, 0.25f, 0.5f), Same(kOpHanWindow, 0.f, 0.f),
        Same(kOpHanWindow, -0.5f, 0.f), Same(kOpHanWindow, kNaN, kNaN),
        Same(kOpWelWindow, 0.5f, 1.f), Same(kOpWelWindow, 0.f, 0.f), Same(kOpWelWindow, 2.f, 0.f),
        Same(kOpWelWindow, kNaN, kNaN),
        Same(kOpTriWindow, 0.25f, 0.5f), Same(kOpTriWindow, 0.75f, 0.5f), Same(kOpTriWindow, 0.5f, 1.f),
        Same(kOpTriWindow, 1.5f, 0.f), Same(kOpTriWindow, kNaN, kNaN),
        Same(kOpRamp, 2.f, 1.f), Same(kOpRamp, -1.f, 0.f), Same(kOpRamp, 0.3f, 0.3f), Differ(kOpRamp, kNaN, kNaN, 1.f),
        Same(kOpScurve, 0.5f, 0.5f), Same(kOpScurve, -1.f, 0.f), Same(kOpScurve, 2.f, 1.f),
        Same(kOpScurve, 0.25f, 0.15625f), Same(kOpScurve, kNaN, kNaN),
    };
}

// The pass-through numbers, each with the same edges.
std::vector<Edge> ThruEdges()
{
    std::vector<Edge> edges;
    for (uint16_t op : std::initializer_list<uint16_t>{kOpThru2, kOpThru3, kOpThru6, kOpThru7, kOpThru45, kOpThru47,
                                                       54, 200, 65535})
        for (float x : {-1.5f, -0.f, kNaN, kInf})
            edges.push_back(Same(op, x, x));
    return edges;
}

// Runs the operator in a new synth of `world` and frees the synth and its definition afterwards, so
// one World serves every case of a block length.
rig::Capture RunOperator(rig::RigWorld& world, uint16_t op, sd::Rate unitRate, const rig::Signal& operand,
                         int numSamples)
{
    static int32_t nodeId = 3000;
    ++nodeId;
    const rig::UnitUnderTest unit{"UnaryOpUGen", unitRate, {operand}, 1, static_cast<int16_t>(op)};
    rig::Capture capture = rig::RunUnit(world, unit, numSamples, nodeId);
    world.Perform("/n_free", {nodeId});
    world.Perform("/d_free", {"rig" + std::to_string(nodeId)});
    return capture;
}

void ExpectEdges(const std::vector<float>& actual, const std::vector<Edge>& edges, bool vector, bool demand,
                 const std::string& where)
{
    ASSERT_GE(actual.size(), edges.size()) << where;
    for (size_t n = 0; n < actual.size(); ++n) {
        const Edge& e = edges[n % edges.size()];
        if (demand && std::isnan(e.x)) {
            EXPECT_EQ(Bits(actual[n]), 0x7FC00000u) << where << ": the end of the stream at value " << n;
            continue;
        }
        const float expected = vector ? e.vector : e.plain;
        EXPECT_TRUE(Matches(actual[n], expected, e.ulps))
            << where << " of " << e.x << " at sample " << n << ": " << actual[n] << " but expected " << expected;
    }
}

TEST(UnaryOpInSynths, EveryOperatorsEdgesAtEveryRateAndBlockLength)
{
    std::map<uint16_t, std::vector<Edge>> byOperator;
    for (const std::vector<Edge>& table : {EdgeTable(), ThruEdges()})
        for (const Edge& e : table)
            byOperator[e.op].push_back(e);
    for (uint16_t op = 0; op < kNumUnaryOperators; ++op)
        EXPECT_TRUE(byOperator.count(op)) << "operator " << op << " has no edge values";

    for (int length : rig::kBlockLengths) {
        rig::RigWorld world(length);
        const bool vector = length % 16 == 0;
        for (const auto& [op, edges] : byOperator) {
            const std::string name = "operator " + std::to_string(op) + " at block length " + std::to_string(length);
            const auto value = [&edges](int64_t i) { return edges[static_cast<size_t>(i) % edges.size()].x; };
            const int blocksForAll = static_cast<int>((edges.size() + length - 1) / length) + 1;

            const rig::Capture audio = RunOperator(world, op, sd::kAudio, rig::Signal::Audio(value), blocksForAll * length);
            ExpectEdges(audio.outputs[0], edges, vector, false, name + ", audio rate");
            EXPECT_TRUE(Matches(audio.first[0], edges[0].plain, edges[0].ulps))
                << name << ": the constructor's sample comes from the plain kernel";

            // An audio-rate unit with a control-rate operand: each block holds one edge value.
            const rig::Capture held = RunOperator(world, op, sd::kAudio, rig::Signal::Control(value),
                                                  static_cast<int>(edges.size()) * length);
            std::vector<Edge> blockwise;
            for (const Edge& e : edges)
                blockwise.insert(blockwise.end(), static_cast<size_t>(length), e);
            ExpectEdges(held.outputs[0], blockwise, vector, false, name + ", held control operand");

            const rig::Capture control =
                RunOperator(world, op, sd::kControl, rig::Signal::Control(value), static_cast<int>(edges.size()));
            ExpectEdges(control.outputs[0], edges, false, false, name + ", control rate");

            const rig::Capture demand =
                RunOperator(world, op, sd::kDemand, rig::Signal::Demand(value), static_cast<int>(edges.size()));
            ExpectEdges(demand.outputs[0], edges, false, true, name + ", demand rate");

            for (const Edge& e : edges) {
                const rig::Capture scalar = RunOperator(world, op, sd::kScalar, rig::Signal::Scalar(e.x), 2);
                ExpectEdges(scalar.outputs[0], {e}, false, false, name + ", scalar rate");
            }
        }
    }
}

// The random operators in a synth draw from the synth's generator: reseeding it replays them.
TEST(UnaryOpInSynths, RandomOperatorsReplayAfterTheGeneratorIsReseeded)
{
    for (int length : {1, 48, 64, 40}) {
        rig::RigWorld world(length);
        for (uint16_t op : {kOpRand, kOpRand2, kOpLinrand, kOpBilinrand, kOpSum3rand, kOpCoin}) {
            SCOPED_TRACE("operator " + std::to_string(op) + " n=" + std::to_string(length));
            const rig::Signal operand = rig::Signal::Audio([](int64_t n) { return 0.5f + 0.001f * static_cast<float>(n); });
            world.world()->mRandGens[0].init(77);
            const rig::Capture first = RunOperator(world, op, sd::kAudio, operand, 4 * std::max(length, 16));
            world.world()->mRandGens[0].init(77);
            const rig::Capture again = RunOperator(world, op, sd::kAudio, operand, 4 * std::max(length, 16));
            world.world()->mRandGens[0].init(78);
            const rig::Capture other = RunOperator(world, op, sd::kAudio, operand, 4 * std::max(length, 16));
            rig::ExpectBitEqual(again.outputs[0], first.outputs[0], "the same seed gives the same draws");
            EXPECT_EQ(Bits(again.first[0]), Bits(first.first[0]));
            EXPECT_NE(other.outputs[0], first.outputs[0]);
        }
    }
}

// A unit spec without its operand is refused when the SynthDef is read.
TEST(UnaryOpInSynths, UnitWithoutAnOperandIsRefused)
{
    rig::RigWorld world(64);
    const rig::UnitUnderTest unit{"UnaryOpUGen", sd::kAudio, {}, 1, kOpInvert};
    EXPECT_FALSE(world.Define(rig::BuildUnitDef(unit)));
}

}  // namespace
}  // namespace unary_op_ugens_test
