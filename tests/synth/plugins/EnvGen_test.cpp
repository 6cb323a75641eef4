// EnvGen held against the closed forms of its segment shapes, through real synths at every block
// length, at audio and control rate; gate handling (sustain, loop, release, forced release,
// retrigger), scaling inputs, done actions and malformed envelopes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <numbers>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

// Describes envelopes as plain data, plays them through an EnvGen unit in a RigWorld and compares
// the captured samples with values worked out independently. EnvInputs flattens an Envelope into
// the unit's input list, and OpenGateReference walks the same Envelope through ShapeAt; both
// convert lengths with Seconds, so they agree on every rounded duration. Gate tests round the
// gate's closing time up to a whole block, because a control gate has one value per block, and
// derive the release from the level at that sample. Where several runs share one world, each uses
// its own node id. Done actions are observed through the synthEnded flag or the node messages.
enum Shape { kStep = 0, kLinear = 1, kExponential = 2, kSine = 3, kWelch = 4, kCurve = 5, kSquared = 6, kCubed = 7, kHold = 8 };

// A stage's length is kept in samples and turned into seconds only in EnvInputs, with the rate the
// unit runs at. The same stage therefore gives the same number of output values at audio and at
// control rate, and one expectation serves both.
struct Stage {
    float level;
    double samples;  // duration in samples of the unit's rate (control periods at control rate)
    int shape = kLinear;
    float curve = 0.f;
};

// The defaults describe an envelope without scaling, bias, stretching or a done action. In the
// reference a loop node counts only from 0 upwards, so the default of -99 means sustaining rather
// than looping at a release node.
struct Envelope {
    float initial = 0.f;
    std::vector<Stage> stages;
    float releaseNode = -99.f;
    float loopNode = -99.f;
    float levelScale = 1.f;
    float levelBias = 0.f;
    float timeScale = 1.f;
    float doneAction = 0.f;
    float numStagesOverride = -1.f;  // a stage count that disagrees with the stages given
};

// A control-rate unit calculates once per block, so its rate is the sample rate divided by the
// block length; with blocks of 64, a 640-sample duration is 10 control values.
double UnitRate(sd::Rate rate, int blockLength)
{
    return rate == sd::kAudio ? kSampleRate : kSampleRate / blockLength;
}

// Seconds that last `samples` samples at `unitRate`: the single-precision duration nearest above,
// so that a whole number of samples is not cut one short by the rounding of the duration.
float Seconds(double samples, double unitRate)
{
    auto seconds = static_cast<float>(samples / unitRate);
    // The comparison is made in double, so it sees the rounding of the float. Without the nudge, a
    // duration meant as 100 samples could come out as 99.99999 and be truncated to 99, shifting
    // every later stage by one sample.
    while (static_cast<double>(seconds) * unitRate < samples)
        seconds = std::nextafter(seconds, 1e30f);
    return seconds;
}

// The order is the unit's input layout: the gate, eight header values, then four values per stage,
// so stage k starts at input 9 + 4k. Levels and durations go in unscaled, since applying
// levelScale, levelBias and timeScale is part of what is tested.
std::vector<Signal> EnvInputs(const Envelope& env, const Signal& gate, double unitRate)
{
    // A negative override means the true number of stages. An override of 0 or more is passed on
    // as it is, which lets a test claim 5 stages while supplying the inputs of one.
    const float numStages =
        env.numStagesOverride >= 0.f ? env.numStagesOverride : static_cast<float>(env.stages.size());
    std::vector<Signal> in = {gate,
                              Signal::Scalar(env.levelScale),
                              Signal::Scalar(env.levelBias),
                              Signal::Scalar(env.timeScale),
                              Signal::Scalar(env.doneAction),
                              Signal::Scalar(env.initial),
                              Signal::Scalar(numStages),
                              Signal::Scalar(env.releaseNode),
                              Signal::Scalar(env.loopNode)};
    for (const Stage& s : env.stages) {
        in.push_back(Signal::Scalar(s.level));
        in.push_back(Signal::Scalar(Seconds(s.samples, unitRate)));
        in.push_back(Signal::Scalar(static_cast<float>(s.shape)));
        in.push_back(Signal::Scalar(s.curve));
    }
    return in;
}

UnitUnderTest EnvGenUnit(const Envelope& env, const Signal& gate, sd::Rate rate, int blockLength)
{
    return {"EnvGen", rate, EnvInputs(env, gate, UnitRate(rate, blockLength))};
}

// --- Reference -------------------------------------------------------------------------------
// The course of one segment from `a` to `b` at fraction x of its length, as each shape defines it.
double ShapeAt(int shape, double a, double b, double x, double curve)
{
    switch (shape) {
    case kStep:
        return b;
    case kHold:
        return a;
    case kLinear:
        return a + (b - a) * x;
    case kExponential: {
        // A geometric course cannot leave or reach 0, so a zero start becomes 0.0001 with the sign
        // of the target. For 0 to 1 the ratio is 1 / 0.0001 = 10000.
        const double start = a != 0.0 ? a : (b < 0.0 ? -1e-4 : 1e-4);
        // A zero end takes the sign of the start, which keeps the ratio positive. Two nonzero
        // levels of opposite sign would make the ratio negative and pow return NaN for fractional
        // x, so exponential stages need both levels on the same side of 0.
        const double end = b != 0.0 ? b : (start < 0.0 ? -1e-4 : 1e-4);
        return start * std::pow(end / start, x);
    }
    case kSine:
        return a + (b - a) * (1.0 - std::cos(std::numbers::pi * x)) * 0.5;
    // Rising follows a quarter sine up from a, falling a quarter cosine down to b, so the two are
    // not mirror images in time. Halfway from 0 to 1 the level is 0.707; halfway from 1 to -0.5 it
    // is -0.5 + 1.5 * 0.707 = 0.561.
    case kWelch:
        return b >= a ? a + (b - a) * std::sin(std::numbers::pi * 0.5 * x)
                      : b + (a - b) * std::cos(std::numbers::pi * 0.5 * x);
    case kCurve:
        // Near curve 0 both numerator and denominator of the exponential form approach 0, so it is
        // replaced by its limit, the straight line. The float 0.001f is slightly above 0.001 once
        // widened to double and so still takes the exponential form.
        if (std::fabs(curve) < 0.001)
            return a + (b - a) * x;
        // Positive curves start slowly and negative ones quickly: at half the length, curve 4 has
        // covered about 12 % of the way and curve -3 about 82 %.
        return a + (b - a) * (1.0 - std::exp(curve * x)) / (1.0 - std::exp(curve));
    // The signed square root moves linearly and is squared with its sign restored, so a course may
    // cross 0. From 1 to -0.5 the roots are 1 and -0.707; halfway the root is 0.146 and the level
    // 0.021.
    case kSquared: {
        const double ra = std::copysign(std::sqrt(std::fabs(a)), a);
        const double rb = std::copysign(std::sqrt(std::fabs(b)), b);
        const double r = ra + (rb - ra) * x;
        return r * std::fabs(r);
    }
    // The cube root and the cube both preserve sign, so unlike the squared shape this needs no
    // separate sign handling.
    case kCubed: {
        const double r = std::cbrt(a) + (std::cbrt(b) - std::cbrt(a)) * x;
        return r * r * r;
    }
    default:
        return a;
    }
}

// The envelope with its gate open from the first calculation on: every stage in turn, each from
// the level the previous one reached, lengths carried with their fractional parts; at a release
// node the envelope loops or sustains; after the last stage it holds the final target.
std::vector<float> OpenGateReference(const Envelope& env, double unitRate, int numSamples)
{
    std::vector<float> out;
    // Scale and bias are applied to float operands and the result is widened only afterwards, so
    // the double-precision walk starts from single-precision levels like those the unit receives.
    const auto scaled = [&](float level) { return static_cast<double>(level * env.levelScale + env.levelBias); };
    double level = scaled(env.initial);
    double remainder = 0.0;
    size_t stage = 0;
    while (out.size() < static_cast<size_t>(numSamples)) {
        const Stage& s = env.stages[stage];
        const double target = scaled(s.level);
        // The remainder left by the previous stage is added before truncation. With 2.5 samples
        // per stage, the first length is 2.5 and lasts 2 samples; the second is 2.5 + 0.5 = 3 and
        // lasts 3, leaving nothing to carry.
        const double length =
            static_cast<double>(Seconds(s.samples, unitRate) * env.timeScale) * unitRate + remainder;
        const int whole = static_cast<int>(length);
        // A stage lasts at least one sample, however short it is. The remainder may then be
        // negative: a length of 0.4 still takes 1 sample and carries -0.6, which shortens the next
        // stage.
        const int count = whole >= 2 ? whole : 1;
        remainder = length - count;
        // Positions are measured against the unrounded length, not the sample count. The floor of
        // 1 keeps a stage shorter than one sample from stepping beyond its target, and avoids a
        // division by 0.
        const double len = std::max(1.0, length);
        // Below two whole samples the shape is ignored and a linear step is taken, which
        // StageShorterThanTwoSamplesIsLinearWhateverItsShape checks on the unit itself.
        const int shape = whole >= 2 ? s.shape : kLinear;
        for (int j = 0; j < count; ++j)
            out.push_back(static_cast<float>(ShapeAt(shape, level, target, j / len, s.curve)));
        // A hold shows its start level to the end and jumps to its target when the next stage begins.
        const double reached = ShapeAt(shape, level, target, count / len, s.curve);
        // The next stage starts from the level actually reached, which can fall short of the
        // target: 2 samples of a 2.5-sample rise from 0 to 1 end at 0.8.
        level = shape == kHold ? target : reached;
        if (stage + 1 == static_cast<size_t>(env.releaseNode)) {
            // Looping changes only the stage index. The level and the fractional remainder run on,
            // so a later pass starts where the last one ended and not from the initial level.
            if (env.loopNode >= 0.f) {
                stage = static_cast<size_t>(env.loopNode);
                continue;
            }
            // Sustaining shows the exact target rather than the level reached, which is why the
            // gate tests can compare the sustain level with EQ.
            out.resize(static_cast<size_t>(numSamples), static_cast<float>(target));
            break;
        }
        // After the last stage, one sample still shows the level reached, and the exact target
        // fills the rest. For an exponential towards 0 that is one sample of 0.0001 followed by
        // zeros.
        if (++stage == env.stages.size()) {
            out.push_back(static_cast<float>(reached));
            out.resize(static_cast<size_t>(numSamples), static_cast<float>(target));
            break;
        }
    }
    // A stage is always written out whole, so the buffer may have run past the requested count;
    // this cuts it back.
    out.resize(static_cast<size_t>(numSamples));
    return out;
}

// Tolerance for levels of magnitude up to 2: the running level is double, but the vector kernel
// ramps linear and exponential segments in single-precision lanes across a block (up to 32 groups
// of 4, each adding one rounding of about 1.2e-7 relative), and the exponential's ratio is rounded
// to single precision before being raised to the block length. A one-sample shift of a segment
// of 100 samples moves the output by at least 0.005, far outside this.
constexpr float kLevelTolerance = 2e-5f;

std::string Label(sd::Rate rate, int blockLength)
{
    return std::string(rate == sd::kAudio ? "audio" : "control") + " rate, block length " + std::to_string(blockLength);
}

constexpr sd::Rate kRates[] = {sd::kAudio, sd::kControl};

// --- Shapes ----------------------------------------------------------------------------------

struct ShapeCase {
    const char* name;
    int shape;
    float curve;
    float a, b, c;  // initial level, end of stage 0, end of stage 1
};

// Checks the stage course, the handover between two stages and the 40 values after the end, 377
// values in all. The second stage starts from the level the first one reached, so an error in the
// first also shows in the second.
TEST(EnvGenTest, EveryShapeFollowsItsClosedFormAtEveryRateAndBlockLength)
{
    // Two stages per case, so each shape is seen rising and falling (welch differs between them).
    const ShapeCase cases[] = {
        {"step", kStep, 0.f, 0.f, 1.f, -0.5f},
        {"linear", kLinear, 0.f, 0.f, 1.f, -0.5f},
        {"exponential", kExponential, 0.f, 0.1f, 1.f, 0.05f},
        {"sine", kSine, 0.f, 0.f, 1.f, -0.5f},
        {"welch", kWelch, 0.f, 0.f, 1.f, -0.5f},
        {"curve +4", kCurve, 4.f, 0.f, 1.f, -0.5f},
        {"curve -3", kCurve, -3.f, 0.25f, 1.f, -0.5f},
        {"curve 0.0005 is linear", kCurve, 0.0005f, 0.f, 1.f, -0.5f},
        {"curve 0.001 bends", kCurve, 0.001f, 0.f, 1.f, -0.5f},
        {"squared", kSquared, 0.f, 0.f, 1.f, -0.5f},
        {"cubed", kCubed, 0.f, -0.3f, 1.f, -0.5f},
        {"hold", kHold, 0.f, 0.2f, 1.f, -0.5f},
    };
    // The long second stage covers whole blocks of every length, where the vector kernel's fast
    // paths run.
    constexpr int kTotal = 37 + 300 + 40;
    for (const sd::Rate rate : kRates) {
        for (const int blockLength : kBlockLengths) {
            // One world serves all the shapes at a given rate and block length. Each run takes a
            // new node id and is freed afterwards, because with done action 0 the ended envelope
            // does not free its synth.
            RigWorld world(blockLength);
            int32_t node = 1000;
            for (const ShapeCase& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + Label(rate, blockLength));
                Envelope env;
                env.initial = c.a;
                env.stages = {{c.b, 37, c.shape, c.curve}, {c.c, 300, c.shape, c.curve}};
                const Capture out = RunUnit(world, EnvGenUnit(env, Signal::Scalar(1.f), rate, blockLength), kTotal, ++node);
                world.Perform("/n_free", {node});
                const std::vector<float> expected = OpenGateReference(env, UnitRate(rate, blockLength), kTotal);
                ExpectClose(out.outputs[0], expected, kLevelTolerance,
                            "double-precision recurrence, single-precision vector lanes");
                // The constructor's own sample is captured apart from the block outputs. It must
                // equal the first block sample: constructing the unit must not advance the
                // envelope.
                EXPECT_NEAR(out.first[0], expected[0], kLevelTolerance) << "the constructor's sample starts the first stage";
                ExpectFinite(out);
            }
        }
    }
}

TEST(EnvGenTest, CurveBelowThresholdIsExactlyLinearAndAboveItBends)
{
    RigWorld world(64);
    const auto run = [&](float curve, int32_t node) {
        Envelope env;
        env.stages = {{1.f, 100, kCurve, curve}};
        return RunUnit(world, EnvGenUnit(env, Signal::Scalar(1.f), sd::kAudio, 64), 100, node).outputs[0];
    };
    Envelope linear;
    linear.stages = {{1.f, 100, kLinear}};
    const std::vector<float> line = RunUnit(world, EnvGenUnit(linear, Signal::Scalar(1.f), sd::kAudio, 64), 100, 1).outputs[0];
    ExpectBitEqual(run(0.0005f, 2), line, "a curve under 0.001 is set up as the linear shape");
    // The expected drop at mid-segment is 0.000125, so a margin of 0.0001 is passed by the true
    // curve but not by a straight line; float rounding near 0.5 is about a thousand times smaller.
    const std::vector<float> bent = run(0.001f, 3);
    // At mid-segment, a curvature of 0.001 lowers the level by about 0.001 / 8.
    EXPECT_LT(bent[50], line[50] - 1e-4f);
}

TEST(EnvGenTest, ExponentialNeverStartsOrEndsAtZero)
{
    RigWorld world(40);
    Envelope env;
    env.initial = 0.f;
    // The first stage tests the replacement of a zero start, the second that of a zero end. The
    // rise ends at sample 50 and the fall at sample 100.
    env.stages = {{1.f, 50, kExponential}, {0.f, 50, kExponential}};
    const std::vector<float> out =
        RunUnit(world, EnvGenUnit(env, Signal::Scalar(1.f), sd::kAudio, 40), 120, 1).outputs[0];
    EXPECT_FLOAT_EQ(out[0], 1e-4f) << "a start at 0 is replaced by 0.0001";
    // Sample 99 is one step of fifty before the end of the fall, so it lies above 0.0001 by the
    // fiftieth root of 10000: about 0.00012.
    EXPECT_NEAR(out[99], 1e-4f * std::pow(1e4f, 1.f / 50.f), 1e-8f) << "towards 0 the course aims at 0.0001";
    EXPECT_NEAR(out[100], 1e-4f, 1e-9f) << "it reaches 0.0001";
    EXPECT_EQ(out[110], 0.f) << "the ended envelope holds its final target";

    Envelope negative;
    negative.stages = {{-1.f, 50, kExponential}};
    const std::vector<float> down =
        RunUnit(world, EnvGenUnit(negative, Signal::Scalar(1.f), sd::kAudio, 40), 10, 2).outputs[0];
    EXPECT_FLOAT_EQ(down[0], -1e-4f) << "towards a negative target it starts at -0.0001";
}

TEST(EnvGenTest, FractionalLengthsCarryIntoTheNextStage)
{
    // Four linear stages of 2.5 samples each last 2, 3, 2 and 3 samples.
    RigWorld world(48);
    Envelope env;
    env.stages = {{1.f, 2.5, kLinear}, {0.f, 2.5, kLinear}, {1.f, 2.5, kLinear}, {0.f, 2.5, kLinear}};
    const std::vector<float> out =
        RunUnit(world, EnvGenUnit(env, Signal::Scalar(1.f), sd::kAudio, 48), 12, 1).outputs[0];
    // Each stage steps by 1/2.5 of its rise over its unrounded length of 2.5 samples, from the level
    // the previous one reached: boundaries at samples 2, 5, 7 and 10.
    const std::vector<float> expected = {0.f, 0.4f, 0.8f, 0.8f * 2 / 3, 0.8f / 3, 0.f, 0.4f, 0.8f, 0.8f * 2 / 3, 0.8f / 3, 0.f, 0.f};
    ExpectClose(out, expected, 1e-6f, "a handful of double-precision steps");
    ExpectClose(out, OpenGateReference(env, kSampleRate, 12), 1e-6f, "the same through the reference");
}

// A length of 1.5 truncates to one sample, so the shape must not apply: a step would already show
// 1 at sample 0 instead of 0.5. The node id includes the shape code to keep the four runs distinct
// in one world.
TEST(EnvGenTest, StageShorterThanTwoSamplesIsLinearWhateverItsShape)
{
    RigWorld world(40);
    for (const int shape : {kStep, kExponential, kSine, kHold}) {
        SCOPED_TRACE("shape " + std::to_string(shape));
        Envelope env;
        env.initial = 0.5f;
        env.stages = {{1.f, 1.5, shape}, {0.f, 10, kLinear}};
        const std::vector<float> out =
            RunUnit(world, EnvGenUnit(env, Signal::Scalar(1.f), sd::kAudio, 40), 3, 10 + shape).outputs[0];
        EXPECT_FLOAT_EQ(out[0], 0.5f) << "the one-sample stage shows its start level";
        // The step covers the whole unrounded length 1.5, so one sample reaches a third of the way.
        EXPECT_NEAR(out[1], 0.5f + 0.5f / 1.5f, 1e-6f);
    }
}

// The scaled levels are 0 * 2 + 0.5 = 0.5, 1 * 2 + 0.5 = 2.5 and 0.25 * 2 + 0.5 = 1; the lengths
// double to 100 and 50 samples. The last 50 of the 200 samples check that the held final level is
// scaled too.
TEST(EnvGenTest, LevelScaleBiasAndTimeScaleApplyToEveryStage)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(Label(sd::kAudio, blockLength));
        RigWorld world(blockLength);
        Envelope env;
        env.initial = 0.f;
        env.stages = {{1.f, 50, kLinear}, {0.25f, 25, kSine}};
        env.levelScale = 2.f;
        env.levelBias = 0.5f;
        env.timeScale = 2.f;
        const Capture out = RunUnit(world, EnvGenUnit(env, Signal::Scalar(1.f), sd::kAudio, blockLength), 200);
        // From 0.5 to 2.5 over 100 samples, then to 1.0 over 50.
        std::vector<float> expected;
        for (int j = 0; j < 100; ++j)
            expected.push_back(0.5f + 2.f * static_cast<float>(j) / 100.f);
        for (int j = 0; j < 50; ++j)
            expected.push_back(static_cast<float>(2.5 - 1.5 * (1.0 - std::cos(std::numbers::pi * j / 50.0)) * 0.5));
        expected.resize(200, 1.f);
        ExpectClose(out.outputs[0], expected, 2 * kLevelTolerance, "as the shape test, levels up to 2.5");
    }
}

// --- Gate ------------------------------------------------------------------------------------

// An ADSR-like envelope: attack to 1, decay to the sustain level 0.5 (release node 2), release to 0.
Envelope Adsr(float doneAction = 0.f)
{
    Envelope env;
    env.stages = {{1.f, 10, kLinear}, {0.5f, 10, kLinear}, {0.f, 20, kLinear}};
    // Stages 0 and 1 run while the gate is open, so the sustain starts at sample 20. Stage 2 is
    // entered only when the gate closes.
    env.releaseNode = 2.f;
    env.doneAction = doneAction;
    return env;
}

// Calculations of `perBlock` samples each needed to cover `samples` samples.
int BlocksCovering(int samples, int perBlock)
{
    // Integer division rounded up: 200 samples in blocks of 64 give 263 / 64 = 4 blocks, so the
    // gate closes at sample 256. With 1 sample per calculation it closes at 200.
    return (samples + perBlock - 1) / perBlock;
}

// A gate open for `openBlocks` calculations, then `after`.
Signal GateOpenFor(int openBlocks, float after)
{
    return Signal::Control([openBlocks, after](int64_t block) { return block < openBlocks ? 1.f : after; });
}

TEST(EnvGenTest, SustainsExactlyWhileTheGateIsOpenAndReleasesWhenItCloses)
{
    for (const sd::Rate rate : kRates) {
        for (const int blockLength : kBlockLengths) {
            SCOPED_TRACE(Label(rate, blockLength));
            RigWorld world(blockLength);
            // The capture holds a whole block per calculation at audio rate but a single value at
            // control rate, so sample positions are calculations times this number.
            const int per = rate == sd::kAudio ? blockLength : 1;
            const int openBlocks = BlocksCovering(200, per);
            const int release = openBlocks * per;  // first sample with the gate closed
            const Capture out =
                RunUnit(world, EnvGenUnit(Adsr(2.f), GateOpenFor(openBlocks, 0.f), rate, blockLength), release + 20 + 3 * per);
            const std::vector<float>& o = out.outputs[0];
            for (int n = 20; n < release; ++n)
                ASSERT_EQ(o[static_cast<size_t>(n)], 0.5f) << "sustain at sample " << n;
            // Done action 2 may end the capture before the requested length, so the index is
            // checked against what was recorded.
            for (int j = 0; j < 20 && release + j < static_cast<int>(o.size()); ++j)
                EXPECT_NEAR(o[static_cast<size_t>(release + j)], 0.5f - 0.5f * static_cast<float>(j) / 20.f, kLevelTolerance)
                    << "release sample " << j;
            EXPECT_TRUE(out.synthEnded) << "done action 2 frees the synth after the release";
            // The release ends at sample release + 20, and the synth may live no longer than the
            // calculation containing it. With one value per calculation that allows exactly
            // release + 21 values.
            EXPECT_LE(o.size(), static_cast<size_t>(release + 20 + per));
        }
    }
}

TEST(EnvGenTest, ReleaseInTheMiddleOfAStageStartsFromTheCurrentLevel)
{
    for (const int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(Label(sd::kAudio, blockLength));
        RigWorld world(blockLength);
        Envelope env = Adsr();
        env.stages[0].samples = 300;  // still attacking when the gate closes
        const int openBlocks = BlocksCovering(120, blockLength);
        const int release = openBlocks * blockLength;
        const std::vector<float> o =
            RunUnit(world, EnvGenUnit(env, GateOpenFor(openBlocks, 0.f), sd::kAudio, blockLength), release + 40).outputs[0];
        // The gate closes after 120 samples rounded up to a block: at sample 120 for blocks of 1
        // and 40, at 128 for blocks of 64, where the attack has reached 128 / 300 = 0.427. The
        // decay stage is skipped and the release falls from there to 0 in its usual 20 samples.
        const double from = static_cast<double>(release) / 300.0;
        for (int j = 0; j < 20; ++j)
            EXPECT_NEAR(o[static_cast<size_t>(release + j)], from * (1.0 - j / 20.0), kLevelTolerance) << j;
        EXPECT_EQ(o[static_cast<size_t>(release + 25)], 0.f);
    }
}

TEST(EnvGenTest, LoopNodeRepeatsTheStagesBeforeTheReleaseNode)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(Label(sd::kAudio, blockLength));
        RigWorld world(blockLength);
        Envelope env;
        env.initial = 0.f;
        env.stages = {{1.f, 10, kLinear}, {0.f, 30, kSine}, {-1.f, 20, kLinear}};
        env.releaseNode = 2.f;
        env.loopNode = 0.f;
        const int openBlocks = BlocksCovering(205, blockLength);
        const int release = openBlocks * blockLength;
        const std::vector<float> o =
            RunUnit(world, EnvGenUnit(env, GateOpenFor(openBlocks, 0.f), sd::kAudio, blockLength), release + 30).outputs[0];
        const std::vector<float> looping = OpenGateReference(env, kSampleRate, release);
        ExpectClose(std::span(o).first(static_cast<size_t>(release)), looping, kLevelTolerance,
                    "stages 0 and 1 repeat every 40 samples");
        // The release stage starts from wherever the loop was.
        const double from = OpenGateReference(env, kSampleRate, release + 1).back();
        for (int j = 0; j < 20; ++j)
            EXPECT_NEAR(o[static_cast<size_t>(release + j)], from + (-1.0 - from) * j / 20.0, kLevelTolerance) << j;
        EXPECT_EQ(o[static_cast<size_t>(release + 25)], -1.f);
    }
}

TEST(EnvGenTest, ForcedReleaseGoesToTheLastTargetInTheGivenTimeIgnoringTimeScale)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(Label(sd::kAudio, blockLength));
        RigWorld world(blockLength);
        Envelope env = Adsr(2.f);
        env.timeScale = 2.f;  // stretches the stages (attack 20, decay 20) but not the forced release
        const int openBlocks = BlocksCovering(100, blockLength);
        const int release = openBlocks * blockLength;
        // Gate -1 - t releases over t seconds: here 100 samples.
        const float gate = -1.f - Seconds(100, kSampleRate);
        const Capture out =
            RunUnit(world, EnvGenUnit(env, GateOpenFor(openBlocks, gate), sd::kAudio, blockLength), release + 200);
        const std::vector<float>& o = out.outputs[0];
        EXPECT_EQ(o[static_cast<size_t>(release) - 1], 0.5f);
        // Adding the duration to -1 in single precision drops its low bits, so the length
        // recovered from the gate is not exactly 100 samples. Using the recovered value keeps that
        // difference out of the tolerance.
        const double length = static_cast<double>(-1.f - gate) * kSampleRate;  // the override as the unit computes it
        for (int j = 0; j < 100; ++j)
            ASSERT_NEAR(o[static_cast<size_t>(release + j)], 0.5 * (1.0 - j / length), kLevelTolerance) << j;
        EXPECT_TRUE(out.synthEnded);
    }
}

TEST(EnvGenTest, ForcedReleaseStartsFromTheRunningLevelWhateverTheLastShape)
{
    // The last stage's set-up may move its start level (a step jumps to its target, a hold returns
    // to the previous target); the forced release leaves the running level where it is.
    for (const int shape : {kStep, kHold}) {
        SCOPED_TRACE("last shape " + std::to_string(shape));
        RigWorld world(40);
        Envelope env = Adsr();
        env.stages[2].shape = shape;
        const float gate = -1.f - Seconds(30, kSampleRate);
        // The gate changes after two blocks of 40, at sample 80, so the 30-sample release ends
        // near sample 110. A step that took its new start level would already show 0 from sample
        // 80.
        const std::vector<float> o =
            RunUnit(world, EnvGenUnit(env, GateOpenFor(2, gate), sd::kAudio, 40), 120).outputs[0];
        for (int n = 20; n < 110; ++n)
            ASSERT_EQ(o[static_cast<size_t>(n)], 0.5f) << "held through the release, sample " << n;
        EXPECT_EQ(o[115], 0.f) << "the target once the release has ended";
    }
}

// A gate of -1 encodes a release time of 0. The shortest stage is still one sample long, so the
// sustain level appears once more at the closing sample and the target follows.
TEST(EnvGenTest, GateMinusOneReleasesWithinOneSample)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(Label(sd::kAudio, blockLength));
        RigWorld world(blockLength);
        Envelope env = Adsr();
        const int openBlocks = BlocksCovering(100, blockLength);
        const int release = openBlocks * blockLength;
        const std::vector<float> o =
            RunUnit(world, EnvGenUnit(env, GateOpenFor(openBlocks, -1.f), sd::kAudio, blockLength), release + 10).outputs[0];
        EXPECT_EQ(o[static_cast<size_t>(release)], 0.5f) << "the forced release's one sample shows the start";
        for (int j = 1; j < 10; ++j)
            EXPECT_NEAR(o[static_cast<size_t>(release + j)], 0.f, 1e-6f) << j;
    }
}

TEST(EnvGenTest, ReopeningTheGateDuringReleaseRestartsFromTheCurrentLevel)
{
    for (const int blockLength : {1, 48, 64}) {
        SCOPED_TRACE(Label(sd::kAudio, blockLength));
        RigWorld world(blockLength);
        Envelope env = Adsr();
        const int per = blockLength;
        const int closeAt = BlocksCovering(100, per);
        const int reopenAt = closeAt + BlocksCovering(10, per);
        const Signal gate = Signal::Control([=](int64_t b) { return (b < closeAt || b >= reopenAt) ? 1.f : 0.f; });
        const std::vector<float> o =
            RunUnit(world, EnvGenUnit(env, gate, sd::kAudio, blockLength), reopenAt * per + 20).outputs[0];
        const int reopen = reopenAt * per;
        const int closed = reopen - closeAt * per;  // samples of release before reopening
        // With blocks of 1 the gate is closed for 10 samples, so the attack restarts at 0.5 * (1 -
        // 10 / 20) = 0.25. With blocks of 48 and 64 the 20-sample release is already over; min
        // keeps the level at 0 instead of going negative.
        const double current = 0.5 * (1.0 - std::min(closed, 20) / 20.0);
        EXPECT_NEAR(o[static_cast<size_t>(reopen)], current, kLevelTolerance) << "restart from the current level";
        for (int j = 0; j < 10; ++j)
            EXPECT_NEAR(o[static_cast<size_t>(reopen + j)], current + (1.0 - current) * j / 10.0, kLevelTolerance) << j;
    }
}

TEST(EnvGenTest, AudioRateGateStartsTheEnvelopeAtTheSampleItOpens)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(Label(sd::kAudio, blockLength));
        RigWorld world(blockLength);
        Envelope env = Adsr();
        // Open at sample 10, close at 70, reopen at 130 (mid-release).
        const Signal gate = Signal::Audio([](int64_t n) { return (n >= 10 && n < 70) || n >= 130 ? 1.f : 0.f; });
        const std::vector<float> o = RunUnit(world, EnvGenUnit(env, gate, sd::kAudio, blockLength), 160).outputs[0];
        // The opening sample itself belongs to this range: the attack shows its start level there
        // and moves first at sample 11.
        for (int n = 0; n <= 10; ++n)
            EXPECT_EQ(o[static_cast<size_t>(n)], 0.f) << n;
        for (int j = 0; j < 10; ++j)
            EXPECT_NEAR(o[static_cast<size_t>(10 + j)], j / 10.0, kLevelTolerance) << j;
        EXPECT_EQ(o[69], 0.5f) << "sustaining";
        for (int j = 0; j < 20; ++j)
            EXPECT_NEAR(o[static_cast<size_t>(70 + j)], 0.5 * (1.0 - j / 20.0), kLevelTolerance) << j;
        EXPECT_NEAR(o[129], 0.f, 1e-6f) << "released; the level reached holds";
        EXPECT_NEAR(o[130], 0.f, 1e-6f);
        EXPECT_NEAR(o[131], 0.1f, kLevelTolerance) << "the attack starts again at the sample the gate opened";
    }
}

TEST(EnvGenTest, AudioRateGateForcedReleaseStartsAtItsSample)
{
    RigWorld world(64);
    Envelope env = Adsr();
    const float released = -1.f - Seconds(10, kSampleRate);
    // The gate changes at sample 45, inside the first block of 64, so the unit must split the
    // block there rather than act at the block's edge.
    const Signal gate = Signal::Audio([=](int64_t n) { return n < 45 ? 1.f : released; });
    const std::vector<float> o = RunUnit(world, EnvGenUnit(env, gate, sd::kAudio, 64), 80).outputs[0];
    EXPECT_EQ(o[44], 0.5f);
    const double length = static_cast<double>(-1.f - released) * kSampleRate;
    for (int j = 0; j < 10; ++j)
        EXPECT_NEAR(o[static_cast<size_t>(45 + j)], 0.5 * (1.0 - j / length), kLevelTolerance) << j;
    EXPECT_NEAR(o[60], 0.5 * (1.0 - 10 / length), 1e-6) << "the audio-gate form holds the level reached";
}

// --- Done actions and construction ------------------------------------------------------------

TEST(EnvGenTest, DoneActionTwoFreesTheSynthWhenTheEnvelopeEnds)
{
    for (const sd::Rate rate : kRates) {
        for (const int blockLength : kBlockLengths) {
            SCOPED_TRACE(Label(rate, blockLength));
            RigWorld world(blockLength);
            Envelope env;
            env.stages = {{1.f, 30, kLinear}, {0.f, 30, kLinear}};
            env.doneAction = 2.f;
            const int per = rate == sd::kAudio ? blockLength : 1;
            const Capture out = RunUnit(world, EnvGenUnit(env, Signal::Scalar(1.f), rate, blockLength), 60 + 4 * per);
            EXPECT_TRUE(out.synthEnded);
            // The ending block is the last one calculated.
            EXPECT_EQ(out.outputs[0].size(), static_cast<size_t>((60 / per + 1) * per));
        }
    }
}

TEST(EnvGenTest, ClosedGateAtConstructionWithDoneActionTwoFreesTheSynthAtItsStart)
{
    RigWorld world(64);
    Envelope env = Adsr(2.f);
    env.initial = 0.25f;
    // StartUnit is used rather than RunUnit so that the constructor's sample can be read before
    // any block has run. The synth must then be gone after a single block.
    Capture& capture = StartUnit(world, EnvGenUnit(env, Signal::Scalar(0.f), sd::kAudio, 64));
    EXPECT_EQ(capture.first[0], 0.25f);
    world.RunBlock();
    bool ended = false;
    for (const std::string& line : world.TakeMessages())
        ended = ended || line.rfind("/n_end 1000", 0) == 0;
    EXPECT_TRUE(ended);
}

TEST(EnvGenTest, ClosedGateAtConstructionPerformsTheDoneActionOnce)
{
    // Done action 1 pauses the synth and reports "/n_off"; the envelope that ended while being
    // constructed must not end again at its first calculations.
    RigWorld world(64);
    Envelope env = Adsr(1.f);
    StartUnit(world, EnvGenUnit(env, Signal::Scalar(0.f), sd::kAudio, 64));
    int offs = 0;
    for (int b = 0; b < 4; ++b) {
        world.RunBlock();
        for (const std::string& line : world.TakeMessages())
            offs += line.rfind("/n_off 1000", 0) == 0;
    }
    EXPECT_EQ(offs, 1);
}

TEST(EnvGenTest, ClosedGateWaitsAtTheInitialLevelUntilItOpens)
{
    RigWorld world(40);
    Envelope env = Adsr();
    env.initial = 0.25f;
    // The gate opens at block 3, which is sample 120. That sample still shows 0.25 as the attack's
    // start, and sample 121 is the first to move, to 0.25 + 0.75 / 10 = 0.325.
    const Signal gate = Signal::Control([](int64_t b) { return b < 3 ? 0.f : 1.f; });
    const std::vector<float> o = RunUnit(world, EnvGenUnit(env, gate, sd::kAudio, 40), 130).outputs[0];
    for (int n = 0; n < 120; ++n)
        ASSERT_EQ(o[static_cast<size_t>(n)], 0.25f) << n;
    EXPECT_NEAR(o[121], 0.25f + 0.75f / 10.f, kLevelTolerance);
}

// Three different levels tell the phases apart: 0.75 is the stage level as given, 0.5 is the
// initial level 0.25 * 2, and 1.5 is the stage level 0.75 * 2. The gate opens at sample 80 and the
// 40-sample hold lasts until 120.
TEST(EnvGenTest, HoldFirstStageWaitsAtItsUnscaledLevelThenHoldsTheScaledInitialLevel)
{
    RigWorld world(40);
    Envelope env;
    env.initial = 0.25f;
    env.levelScale = 2.f;
    env.stages = {{0.75f, 40, kHold}, {0.f, 40, kLinear}};
    const Signal gate = Signal::Control([](int64_t b) { return b < 2 ? 0.f : 1.f; });
    Capture& capture = StartUnit(world, EnvGenUnit(env, gate, sd::kAudio, 40));
    EXPECT_EQ(capture.first[0], 0.75f) << "a closed gate at construction shows the first stage's level as given";
    for (int b = 0; b < 4; ++b)
        world.RunBlock();
    const std::vector<float>& o = capture.outputs[0];
    ASSERT_EQ(o.size(), 160u);
    for (int n = 0; n < 80; ++n)
        ASSERT_EQ(o[static_cast<size_t>(n)], 0.75f) << "waiting, sample " << n;
    for (int n = 80; n < 120; ++n)
        ASSERT_EQ(o[static_cast<size_t>(n)], 0.5f) << "the hold keeps the scaled initial level, sample " << n;
    EXPECT_EQ(o[120], 1.5f) << "then the next stage starts from the hold's scaled target";
}

TEST(EnvGenTest, RetriggeredEnvelopePerformsItsDoneActionAgain)
{
    // Done action 1 pauses the synth; "/n_off" arrives for each end.
    RigWorld world(64);
    Envelope env;
    env.stages = {{1.f, 20, kLinear}};
    env.doneAction = 1.f;
    const Signal gate = Signal::Control([](int64_t b) { return b % 3 == 0 ? 1.f : 0.f; });
    StartUnit(world, EnvGenUnit(env, gate, sd::kAudio, 64));
    int offs = 0;
    for (int b = 0; b < 6; ++b) {
        world.RunBlock();
        for (const std::string& line : world.TakeMessages())
            offs += line.rfind("/n_off 1000", 0) == 0;
        // The gate opens in blocks 0 and 3. The first end leaves the synth paused, so it is set
        // running again after block 2, in time for the second opening; without that there would be
        // no second report.
        if (b == 2)
            world.Perform("/n_run", {1000, 1});
    }
    EXPECT_EQ(offs, 2);
}

TEST(EnvGenTest, UnknownShapeCodeHoldsItsStartLevelForItsDuration)
{
    // Every sample of every block is written: the stage keeps its start level, and the next stage
    // starts from there.
    for (const sd::Rate rate : kRates) {
        for (const int blockLength : kBlockLengths) {
            SCOPED_TRACE(Label(rate, blockLength));
            RigWorld world(blockLength);
            Envelope env;
            env.initial = 0.25f;
            // Code 42 matches none of the shapes, so the level stays at 0.25 instead of heading
            // for 1. The linear stage then falls from 0.25, not from the target that was never
            // reached.
            env.stages = {{1.f, 50, 42}, {0.f, 50, kLinear}};
            const std::vector<float> o =
                RunUnit(world, EnvGenUnit(env, Signal::Scalar(1.f), rate, blockLength), 110).outputs[0];
            std::vector<float> expected(50, 0.25f);
            for (int j = 0; j < 50; ++j)
                expected.push_back(0.25f * (1.f - static_cast<float>(j) / 50.f));
            expected.resize(110, 0.f);
            ExpectClose(o, expected, kLevelTolerance, "a held level, then double-precision linear steps");
        }
    }
}

// --- Malformed envelopes ----------------------------------------------------------------------

bool Logged(RigWorld& world, const std::string& text)
{
    const std::vector<std::string> lines = world.TakeLog();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(EnvGenTest, StageCountBeyondTheInputsSilencesAndEndsTheSynth)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(Label(sd::kAudio, blockLength));
        RigWorld world(blockLength);
        world.TakeLog();
        Envelope env;
        env.stages = {{1.f, 20, kLinear}};
        // Five stages are announced but only the inputs of one are supplied. The first stage must
        // play normally for its 20 samples; the failure comes when the second is due.
        env.numStagesOverride = 5.f;
        const Capture out = RunUnit(world, EnvGenUnit(env, Signal::Scalar(1.f), sd::kAudio, blockLength), 400);
        const std::vector<float>& o = out.outputs[0];
        EXPECT_TRUE(out.synthEnded);
        EXPECT_TRUE(Logged(world, "envelope went past end of inputs."));
        ASSERT_GE(o.size(), 20u);
        for (int j = 0; j < 20; ++j)
            EXPECT_NEAR(o[static_cast<size_t>(j)], j / 20.0, kLevelTolerance);
        // The output must drop to 0, not hold the level 1 that the valid stage was heading for.
        for (size_t n = 20; n < o.size(); ++n)
            ASSERT_EQ(o[n], 0.f) << "the rest of the failing block is silent, sample " << n;
    }
}

TEST(EnvGenTest, MalformedEnvelopesNeverReadPastTheInputs)
{
    struct Case {
        const char* name;
        // These values follow EnvInputs' order: level scale, level bias, time scale, done action,
        // initial level, stage count, release node, loop node, then four per stage. They are
        // written out raw so that counts and nodes can contradict the number of stages supplied.
        std::vector<float> inputs;  // after the gate
        // The gate value from the third calculation on: 1 leaves the gate open, 0 asks for an
        // ordinary release and -1 for a forced one, so that each path reads its stage inputs with
        // the bad header.
        float gateAfter;
    };
    const Case cases[] = {
        {"header only", {1, 0, 1, 0, 0, 1, -99, -99}, 1.f},
        {"stage count huge, forced release", {1, 0, 1, 0, 0, 2e9f, -99, -99, 1, 0.001f, 1, 0}, -1.f},
        {"stage count negative, forced release", {1, 0, 1, 0, 0, -50, -99, -99, 1, 0.001f, 1, 0}, -1.f},
        {"stage count NaN", {1, 0, 1, 0, 0, std::nanf(""), -99, -99, 1, 0.001f, 1, 0}, -1.f},
        {"release node past the stages", {1, 0, 1, 0, 0, 1, 7, -99, 1, 0.001f, 1, 0}, 0.f},
        {"loop node past the inputs", {1, 0, 1, 0, 0, 3, 1, 2, 1, 0.001f, 1, 0}, 0.f},
        {"infinite duration", {1, 0, 1, 0, 0, 1, -99, -99, 1, std::numeric_limits<float>::infinity(), 1, 0}, 0.f},
        {"unknown shape code", {1, 0, 1, 0, 0, 1, -99, -99, 1, 0.01f, 42, 0}, 1.f},
    };
    for (const int blockLength : {1, 40, 64}) {
        for (const sd::Rate rate : kRates) {
            RigWorld world(blockLength);
            int32_t node = 1000;
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + Label(rate, blockLength));
                UnitUnderTest unit{"EnvGen", rate, {GateOpenFor(2, c.gateAfter)}};
                for (float v : c.inputs)
                    unit.inputs.push_back(Signal::Scalar(v));
                const Capture out = RunUnit(world, unit, 300, ++node);
                // Some of these envelopes may end their own synth, so only those still running are
                // freed before the next case.
                if (!out.synthEnded)
                    world.Perform("/n_free", {node});
                for (float v : out.outputs[0])
                    ASSERT_TRUE(std::isfinite(v));
                // The supplied levels are 0 and 1, with scale 1 and bias 0. A magnitude above 1
                // therefore cannot come from this envelope and would point to a value read from
                // elsewhere.
                for (float v : out.outputs[0])
                    ASSERT_LE(std::fabs(v), 1.f);
            }
        }
    }
}

}  // namespace
}  // namespace unit_rig
