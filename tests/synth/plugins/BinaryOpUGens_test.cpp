// The operator unit's construction: which kernel runs for each operator, rate pair and block
// length, what it computes first, and the demand-rate protocol. Kernel choice shows in behaviour:
// the plain kernels keep the running sum of a control ramp, the vector kernels the new value.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "synth/server/World.h"
#include "tests/synth/plugins/BinaryOpHarness.h"
#include "tests/synth/plugins/UnitRig.h"

namespace binary_op_ugens_test {
using namespace binop_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The value a plain kernel keeps after ramping from 0 to `target` over n samples.
float PlainRampSum(float target, int n)
{
    const float slope = target * static_cast<float>(1.0 / n);
    float x = 0.f;
    for (int i = 0; i < n; ++i)
        x += slope;
    return x;
}

// Ramps the control input of pair ak (input 1) or ka (input 0) from 0 to 0.1 over one block and
// returns the kept value.
float KeptAfterRamp(uint16_t op, BinaryOpPair pair, int blockLength)
{
    const bool controlIsB = pair == kPairAK;
    BinaryOpHarness h(op, controlIsB ? kAudio : kControl, controlIsB ? kControl : kAudio, blockLength);
    h.set(0, 0.5f);
    h.set(1, 0.5f);
    h.set(controlIsB ? 1 : 0, 0.f);
    h.construct();
    h.set(controlIsB ? 1 : 0, 0.1f);
    h.run();
    return controlIsB ? h.unit().lastIn1 : h.unit().lastIn0;
}

bool HasVectorKernel(uint16_t op, BinaryOpPair pair)
{
    switch (op) {
    case kOpAdd: case kOpSub: case kOpMul: case kOpDiv: case kOpEq: case kOpNeq: case kOpLt:
    case kOpGt: case kOpLe: case kOpGe: case kOpMin: case kOpMax: case kOpPow: case kOpDifsqr:
    case kOpSumsqr: case kOpSqrsum: case kOpSqrdif: case kOpClip2:
        return true;
    case kOpRing1: case kOpRing2: case kOpRing3: case kOpRing4:
        return pair != kPairAK && pair != kPairKA;
    default:
        return false;
    }
}

// At multiples of 16 an operator with vector kernels ramps the vector way; every other operator,
// the unnamed numbers included, keeps its plain kernel at every length.
TEST(BinaryOpUGenCtor, VectorKernelsRunExactlyWhereTheOperatorHasThem)
{
    std::vector<uint16_t> ops;
    for (uint16_t op = 0; op < 50; ++op)
        ops.push_back(op);
    ops.push_back(65535);
    for (uint16_t op : ops) {
        if (op == kOpFirstarg)
            continue;  // below: its ak kernel ignores the control input
        for (BinaryOpPair pair : {kPairAK, kPairKA}) {
            for (int length : {16, 48, 64, 128, 40, 50}) {
                SCOPED_TRACE("operator " + std::to_string(op) + (pair == kPairAK ? " ak" : " ka") + " n=" +
                             std::to_string(length));
                const bool vector = length % 16 == 0 && HasVectorKernel(op, pair);
                EXPECT_EQ(Bits(KeptAfterRamp(op, pair, length)), Bits(vector ? 0.1f : PlainRampSum(0.1f, length)));
            }
        }
    }
}

TEST(BinaryOpUGenCtor, PlainRampAt64KeepsTheSumOfItsSlopes)
{
    EXPECT_EQ(KeptAfterRamp(kOpRound, kPairAK, 64), 0.0999999419f);
    EXPECT_EQ(KeptAfterRamp(kOpLt, kPairAK, 64), 0.1f);
    EXPECT_EQ(KeptAfterRamp(kOpAbsdif, kPairAK, 48), PlainRampSum(0.1f, 48));
}

// The installed kernel for the usual case, mul of two audio inputs, by block length.
TEST(BinaryOpUGenCtor, MulOfTwoAudioInputsPicksTheKernelForTheBlockLength)
{
    const struct {
        int length;
        BinaryOpKernel expected;
    } cases[] = {
        // Eight lanes where the processor has them, else four.
        {64, BinaryOpWideSupported() ? kMulKernels.wide64[kPairAA] : kMulKernels.vec64[kPairAA]},
        {32, kMulKernels.vec[kPairAA]},
        {48, kMulKernels.vec[kPairAA]},
        {10, kMulKernels.plain[kPairAA]},
        {1, kMulKernels.one},
    };
    for (const auto& c : cases) {
        BinaryOpHarness h(kOpMul, kAudio, kAudio, c.length);
        h.construct();
        EXPECT_EQ(h.unit().mCalcFunc, c.expected) << c.length;
    }
    BinaryOpHarness exprand(kOpExprand, kScalar, kAudio, 32);
    exprand.construct();
    EXPECT_EQ(exprand.unit().mCalcFunc, kExprandKernels.plain[kPairIA]);
}

TEST(BinaryOpUGenCtor, OperatorNumbersWithoutAnOperatorAdd)
{
    for (int16_t index : {0, 28, 29, 49, -1, -32768}) {
        for (int length : {1, 10, 64}) {
            BinaryOpHarness h(static_cast<uint16_t>(index), kAudio, kAudio, length);
            h.set(0, 1.25f);
            h.set(1, 2.5f);
            h.construct();
            h.run();
            EXPECT_EQ(h.out(length - 1), 3.75f) << index << " n=" << length;
        }
    }
}

// At block length 1 the inputs' rates play no part: sample 0 of each input is read.
TEST(BinaryOpUGenCtor, ControlRateUnitReadsSampleZeroOfAudioInputs)
{
    BinaryOpHarness h(kOpSub, kAudio, kAudio, 64, kControl);
    h.set(0, std::vector<float>{5.f, 100.f, 100.f});
    h.set(1, std::vector<float>{2.f, 100.f, 100.f});
    h.construct();
    EXPECT_EQ(h.out(0), 3.f);
    h.set(0, 9.f);
    h.run();
    EXPECT_EQ(h.out(0), 7.f);
    EXPECT_EQ(h.blockLength(), 1);
}

// The first sample is computed by the plain kernel at construction, before any block.
TEST(BinaryOpUGenCtor, ConstructorComputesTheFirstSampleWithThePlainKernel)
{
    for (int length : {10, 48, 64}) {
        BinaryOpHarness h(kOpClip2, kAudio, kAudio, length);
        h.set(0, 0.5f);
        h.set(1, -1.f);  // plain clip2 gives -1, the vector form 1
        h.construct();
        EXPECT_EQ(h.out(0), -1.f) << length;
        h.run();
        EXPECT_EQ(h.out(1), length % 16 == 0 ? 1.f : -1.f) << length;
    }
}

// Pairs without kernels: zero_aa clears the whole block, zero_1 only sample 0.
TEST(BinaryOpUGenCtor, UnsupportedRatePairsOutputZeros)
{
    const struct {
        int16_t rate0;
        int16_t rate1;
        bool wholeBlock;
    } cases[] = {
        {kControl, kControl, true}, {kControl, kScalar, true}, {kScalar, kScalar, true},
        {kScalar, kControl, true},  {kControl, kDemand, true}, {kScalar, kDemand, true},
        {kAudio, kDemand, false},   {kDemand, kAudio, false},  {kDemand, kDemand, false},
    };
    for (const auto& c : cases) {
        for (int length : {10, 48, 64}) {
            SCOPED_TRACE(std::to_string(c.rate0) + "," + std::to_string(c.rate1) + " n=" + std::to_string(length));
            BinaryOpHarness h(kOpAdd, c.rate0, c.rate1, length);
            h.set(0, 3.f);
            h.set(1, 4.f);
            h.construct();
            std::fill(h.outBuffer(), h.outBuffer() + length, 9.f);
            h.run();
            EXPECT_EQ(h.out(0), 0.f);
            EXPECT_EQ(h.out(length - 1), c.wholeBlock ? 0.f : 9.f);
        }
    }
}

TEST(BinaryOpUGenCtor, FirstargCopiesInputZeroButAddsForAControlOrScalarFirstInput)
{
    for (int length : {10, 48, 64}) {
        for (auto [rate0, rate1] : {std::pair{kAudio, kAudio}, {kAudio, kControl}, {kAudio, kScalar}}) {
            BinaryOpHarness h(kOpFirstarg, rate0, rate1, length);
            h.set(0, std::vector<float>{1.f, 2.f, 3.f});
            h.set(1, 10.f);
            h.construct();
            h.set(1, 20.f);  // a changing control input is ignored too
            h.run();
            EXPECT_EQ(h.out(0), 1.f);
            EXPECT_EQ(h.out(2), 3.f);
            EXPECT_EQ(h.unit().lastIn1, 10.f);
        }
        for (int16_t rate0 : {kControl, kScalar}) {
            BinaryOpHarness h(kOpFirstarg, rate0, kAudio, length);
            h.set(0, 1.f);
            h.set(1, 10.f);
            h.construct();
            h.run();
            EXPECT_EQ(h.out(length - 1), 11.f) << length;
        }
    }
}

// A demand-rate source that plays values and counts its calls.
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
    DemandSource a;
    DemandSource b;
    BinaryOpHarness h;
    DemandRig(uint16_t op, std::vector<float> as, std::vector<float> bs)
        : a(std::move(as)), b(std::move(bs)), h(op, kDemand, kDemand, 1, kDemand)
    {
        h.feedFrom(0, &a);
        h.feedFrom(1, &b);
        h.unit().mInBuf[0] = a.out;
        h.unit().mInBuf[1] = b.out;
        h.construct();
    }
};

TEST(BinaryOpDemand, OutputsZeroUntilPulledAndPullsNothingAtConstruction)
{
    DemandRig d(kOpMul, {2.f, 3.f}, {5.f, 7.f});
    EXPECT_EQ(d.h.out(0), 0.f);
    EXPECT_TRUE(d.a.calls.empty());
    EXPECT_TRUE(d.b.calls.empty());
    d.h.pull(1);
    EXPECT_EQ(d.h.out(0), 10.f);
    d.h.pull(4);
    EXPECT_EQ(d.h.out(0), 21.f);
    EXPECT_EQ(d.a.calls, (std::vector<int>{1, 4}));
    EXPECT_EQ(d.b.calls, (std::vector<int>{1, 4}));
}

TEST(BinaryOpDemand, ResetResetsBothInputsInOrderAndWritesNothing)
{
    DemandRig d(kOpAdd, {1.f, 2.f}, {10.f, 20.f});
    d.h.pull(1);
    d.h.pull(1);
    EXPECT_EQ(d.h.out(0), 22.f);
    d.h.pull(0);
    EXPECT_EQ(d.h.out(0), 22.f);
    EXPECT_EQ(d.a.calls.back(), 0);
    EXPECT_EQ(d.b.calls.back(), 0);
    d.h.pull(1);
    EXPECT_EQ(d.h.out(0), 11.f);
}

// The end of either stream ends this one, and the second input is pulled all the same.
TEST(BinaryOpDemand, EndOfEitherStreamEndsTheResult)
{
    DemandRig d(kOpAdd, {1.f}, {10.f, 20.f, 30.f});
    d.h.pull(1);
    EXPECT_EQ(d.h.out(0), 11.f);
    d.h.pull(1);
    EXPECT_EQ(Bits(d.h.out(0)), 0x7FC00000u);
    EXPECT_EQ(d.b.calls.size(), 2u);
    EXPECT_EQ(d.b.next, 2u);

    // eq and neq of NaN also end the stream, though their formulas would give 0 and 1.
    for (uint16_t op : {kOpEq, kOpNeq, kOpMax}) {
        DemandRig e(op, {kNaN}, {kNaN});
        e.h.pull(1);
        EXPECT_TRUE(std::isnan(e.h.out(0))) << op;
    }
}

// Inputs not at demand rate are read without a call: an audio-rate source at the consumer's
// sample, never past its own block; any other at its first element.
TEST(BinaryOpDemand, AudioRateInputIsReadAtTheRequestedSample)
{
    Unit audioSource{};
    audioSource.mCalcRate = kAudio;
    audioSource.mBlockLength = 4;
    alignas(16) float audio[4] = {1.f, 2.f, 3.f, 4.f};
    BinaryOpHarness h(kOpAdd, kAudio, kScalar, 1, kDemand);
    h.feedFrom(0, &audioSource);
    h.unit().mInBuf[0] = audio;
    h.set(1, 100.f);
    h.construct();
    h.pull(3);
    EXPECT_EQ(h.out(0), 103.f);
    h.pull(1);
    EXPECT_EQ(h.out(0), 101.f);
    h.pull(9);  // beyond the source's block: its last sample
    EXPECT_EQ(h.out(0), 104.f);
}

TEST(BinaryOpDemand, DemandFormulasOfScalenegClip2AndExcess)
{
    const struct {
        uint16_t op;
        float a;
        float b;
        float expected;
    } cases[] = {
        {kOpScaleneg, -2.f, 0.5f, 1.f}, {kOpScaleneg, 2.f, 0.5f, 2.f}, {kOpClip2, 0.f, -1.f, 0.f},
        {kOpClip2, 5.f, -1.f, 1.f},     {kOpClip2, -5.f, -1.f, -1.f},  {kOpExcess, 5.f, -1.f, 4.f},
        {kOpExcess, 0.5f, 1.f, 0.f},    {kOpExcess, -1.5f, 1.f, -0.5f},
    };
    for (const auto& c : cases) {
        BinaryOpHarness h(c.op, kScalar, kScalar, 1, kDemand);
        h.set(0, c.a);
        h.set(1, c.b);
        h.construct();
        h.pull(1);
        EXPECT_EQ(h.out(0), c.expected) << c.op << " " << c.a << " " << c.b;
    }
    // The one-sample form of clip2 with a negative bound: -1 for a = 0.
    EXPECT_EQ(RunConstant(kOpClip2, kControl, kControl, 1, 0.f, -1.f)[0], -1.f);
}

// ---- In synths ----
// The unit inside a real synth, built from a SynthDef, fed by signal units at each rate. Every
// operator at every rate pair must give the same samples at block lengths 32, 48, 64, 100 and 128
// (vector, vector, unrolled, plain, vector), except where a vector form computes differently.

namespace rig = unit_rig;
namespace sd = synthdef_test;

// Audio test signals: irrational steps, both signs, away from the operators' special points.
float SignalA(int64_t n) { return 3.f * std::sin(0.05f * static_cast<float>(n)) + 0.3f; }
float SignalB(int64_t n) { return 2.f * std::cos(0.031f * static_cast<float>(n)) - 0.45f; }

struct SynthPair {
    const char* name;
    sd::Rate rate0;
    sd::Rate rate1;
};
constexpr SynthPair kSynthPairs[] = {{"aa", sd::kAudio, sd::kAudio},
                                     {"ak", sd::kAudio, sd::kControl},
                                     {"ka", sd::kControl, sd::kAudio},
                                     {"ia", sd::kScalar, sd::kAudio},
                                     {"ai", sd::kAudio, sd::kScalar}};

rig::Signal InputSignal(sd::Rate rate, float (*audio)(int64_t), float constant)
{
    switch (rate) {
    case sd::kAudio: return rig::Signal::Audio(audio);
    case sd::kControl: return rig::Signal::Control([constant](int64_t) { return constant; });
    default: return rig::Signal::Scalar(constant);
    }
}

// Runs the operator in a new synth of `world` and frees the synth afterwards, so one World serves
// every case of a block length.
rig::Capture RunInSynth(rig::RigWorld& world, uint16_t op, const SynthPair& pair, int numSamples)
{
    static int32_t nodeId = 2000;
    ++nodeId;
    // The random operators draw from the synth's generator, seeded from the clock: fix it.
    world.world()->mRandGens[0].init(2024);
    const rig::UnitUnderTest unit{"BinaryOpUGen",
                                  sd::kAudio,
                                  {InputSignal(pair.rate0, SignalA, 1.375f), InputSignal(pair.rate1, SignalB, 0.625f)},
                                  1,
                                  static_cast<int16_t>(op)};
    rig::Capture capture = rig::RunUnit(world, unit, numSamples, nodeId);
    world.Perform("/n_free", {nodeId});
    return capture;
}

TEST(BinaryOpInSynths, EveryOperatorAtEveryRatePairAgreesAcrossBlockLengths)
{
    constexpr int kSamples = 640;
    constexpr int kLengths[] = {32, 48, 64, 128, 100};  // the vector lengths, then the plain one
    constexpr int kPlain = 4;
    // outputs[length][op][pair]; one World at a time (each has the engine heap to itself).
    std::vector<std::vector<std::vector<std::vector<float>>>> outputs(std::size(kLengths));
    for (size_t l = 0; l < std::size(kLengths); ++l) {
        rig::RigWorld world(kLengths[l]);
        outputs[l].resize(kNumBinaryOperators);
        for (uint16_t op = 0; op < kNumBinaryOperators; ++op)
            for (const SynthPair& pair : kSynthPairs)
                outputs[l][op].push_back(RunInSynth(world, op, pair, kSamples).outputs[0]);
    }
    for (uint16_t op = 0; op < kNumBinaryOperators; ++op) {
        for (size_t p = 0; p < std::size(kSynthPairs); ++p) {
            const SynthPair& pair = kSynthPairs[p];
            SCOPED_TRACE("operator " + std::to_string(op) + " " + pair.name);
            const std::vector<float>& vector = outputs[0][op][p];
            ASSERT_EQ(vector.size(), static_cast<size_t>(kSamples));
            for (size_t l = 1; l < kPlain; ++l) {
                SCOPED_TRACE(kLengths[l]);
                rig::ExpectBitEqual(outputs[l][op][p], vector, "every vector length runs the same lane arithmetic");
            }
            const std::vector<float>& plain = outputs[kPlain][op][p];
            if (op == kOpPow) {
                rig::ExpectWithinUlps(plain, vector, 32, "the polynomial power's error grows with |b ln a|, below 17 here");
            } else if (op == kOpDiv && pair.rate1 == sd::kScalar) {
                rig::ExpectWithinUlps(plain, vector, 2, "a refined reciprocal estimate against the rounded true reciprocal");
            } else if (op == kOpClip2 && pair.rate1 == sd::kAudio) {
                // SignalB crosses zero, and for a negative bound clip2's lane form gives other
                // numbers by design (its own tests hold both forms); the constant bounds are positive.
            } else {
                rig::ExpectBitEqual(plain, vector, "the vector kernels compute each sample as the plain ones do");
            }
        }
    }
}

// Against the definitions, sample by sample, at the plain length: catches operands swapped or a
// pair wired to the wrong kernel. The random operators are checked by range elsewhere.
TEST(BinaryOpInSynths, OutputFollowsTheOperatorOnItsInputs)
{
    constexpr int kSamples = 300;
    rig::RigWorld world(100);
    const struct {
        uint16_t op;
        float (*formula)(float, float);
    } ops[] = {
        {kOpAdd, [](float a, float b) { return a + b; }},
        {kOpSub, [](float a, float b) { return a - b; }},
        {kOpMul, [](float a, float b) { return a * b; }},
        {kOpDiv, [](float a, float b) { return a / b; }},
        {kOpLt, [](float a, float b) { return a < b ? 1.f : 0.f; }},
        {kOpMin, [](float a, float b) { return a < b ? a : b; }},
        {kOpAtan2, [](float a, float b) { return std::atan2(a, b); }},
        {kOpThresh, [](float a, float b) { return a < b ? 0.f : a; }},
    };
    for (const auto& entry : ops) {
        for (const SynthPair& pair : kSynthPairs) {
            SCOPED_TRACE("operator " + std::to_string(entry.op) + " " + pair.name);
            const rig::Capture out = RunInSynth(world, entry.op, pair, kSamples);
            std::vector<float> expected;
            for (int n = 0; n < kSamples; ++n) {
                const float a = pair.rate0 == sd::kAudio ? SignalA(n) : 1.375f;
                const float b = pair.rate1 == sd::kAudio ? SignalB(n) : 0.625f;
                expected.push_back(entry.formula(a, b));
            }
            // Division by a scalar multiplies by the reciprocal: half a unit in the last place more.
            if (entry.op == kOpDiv)
                rig::ExpectWithinUlps(out.outputs[0], expected, 1, "a constant divisor's reciprocal is rounded once");
            else
                rig::ExpectBitEqual(out.outputs[0], expected, "each sample is one IEEE operation or a library call");
            EXPECT_PRED2(SameValue, out.first[0], expected[0]);
        }
    }
}

// A control operand that moves every block ramps across it. The steps are multiples of 0.5 and the
// lengths powers of two, so the plain running sum lands exactly on each new value and the rig's
// reference ramp (which keeps the new value) holds for both forms.
TEST(BinaryOpInSynths, ControlOperandRampsAcrossEachBlock)
{
    const rig::Signal control = rig::Signal::Control([](int64_t block) { return 0.5f * static_cast<float>(block % 5); });
    for (int length : {8, 64}) {
        rig::RigWorld world(length);
        const rig::UnitUnderTest unit{"BinaryOpUGen", sd::kAudio, {rig::Signal::Audio(SignalA), control}, 1, kOpMul};
        const rig::Capture out = rig::RunUnit(world, unit, 10 * length);
        const std::vector<float> ramp = rig::RampedControl(control, length, 10 * length, rig::RampFormFor(length));
        std::vector<float> expected;
        for (int n = 0; n < 10 * length; ++n)
            expected.push_back(SignalA(n) * ramp[n]);
        rig::ExpectClose(out.outputs[0], expected, 0.f,
                         "one product per sample; a gain held at 0 clears, so zeros carry no sign");
    }
}

// A control-rate unit computes once per block from its inputs' first values.
TEST(BinaryOpInSynths, ControlRateUnit)
{
    rig::RigWorld world(64);
    const rig::UnitUnderTest unit{"BinaryOpUGen",
                                  sd::kControl,
                                  {rig::Signal::Control([](int64_t block) { return static_cast<float>(block); }),
                                   rig::Signal::Scalar(3.f)},
                                  1,
                                  kOpHypotx};
    const rig::Capture out = rig::RunUnit(world, unit, 8);
    for (int block = 0; block < 8; ++block) {
        const float a = static_cast<float>(block);
        EXPECT_EQ(out.outputs[0][block], (std::min(a, 3.f) * -0.41421357f) + (3.f + a));
    }
}

// A unit spec without two inputs is refused when the SynthDef is read: it never reads a port it
// lacks.
TEST(BinaryOpInSynths, UnitWithoutTwoInputsIsRefused)
{
    rig::RigWorld world(64);
    const rig::UnitUnderTest unit{"BinaryOpUGen", sd::kAudio, {rig::Signal::Audio(SignalA)}, 1, kOpAdd};
    EXPECT_FALSE(world.Define(rig::BuildUnitDef(unit)));
}

}  // namespace
}  // namespace binary_op_ugens_test
