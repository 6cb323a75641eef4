// The demand-rate drivers through real synths at every block length: when Demand, Duty and TDuty
// take values from their streams and what they hold, how resets restart the streams, that a
// stream is asked for the value of the very sample being computed, the done actions, and the
// segments of DemandEnvGen against the closed forms of their shapes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::demand_ugens_test {
namespace {

constexpr float kEnd = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Values = std::vector<float>;

Signal S(float value) { return Signal::Scalar(value); }
Signal D(Values values) { return Signal::DemandValues(std::move(values)); }

// An audio signal that is 1 exactly at the given samples and 0 elsewhere.
Signal PulsesAt(std::vector<int64_t> samples)
{
    return Signal::Audio([samples](int64_t n) { return std::find(samples.begin(), samples.end(), n) != samples.end() ? 1.f : 0.f; });
}

// Held values of each output of a Demand: the values taken from each stream at each trigger
// sample, kept where a stream has ended.
std::vector<Values> HeldAt(const std::vector<int64_t>& triggers, const std::vector<Values>& streams, int count)
{
    std::vector<Values> out(streams.size());
    for (size_t s = 0; s < streams.size(); ++s) {
        float held = 0.f;
        size_t next = 0;
        for (int64_t n = 0; n < count; ++n) {
            if (std::find(triggers.begin(), triggers.end(), n) != triggers.end() && next < streams[s].size())
                held = streams[s][next++];
            out[s].push_back(held);
        }
    }
    return out;
}

TEST(Demand, TakesTheNextValueOfEveryStreamAtEachTriggerAndHoldsIt)
{
    const std::vector<int64_t> triggers = {3, 70, 140, 200};
    const std::vector<Values> streams = {{1, 2}, {10, 20, 30, 40}};
    const std::vector<Values> expected = HeldAt(triggers, streams, 260);
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        sd::SynthDef def("demand");
        const int demand = def.addUnit("Demand", sd::kAudio,
                                       {AddSignal(def, PulsesAt(triggers)), def.constant(0.f), AddSignal(def, D(streams[0])),
                                        AddSignal(def, D(streams[1]))}, 2);
        const int done = def.addUnit("Done", sd::kAudio, {sd::output(demand)});
        Capture& capture = AddCapture(def, {sd::output(demand, 0), sd::output(demand, 1), sd::output(done)}, sd::kAudio, blockLength);
        ASSERT_TRUE(world.Start(def, 1000));
        for (int b = 0; b < (260 + blockLength - 1) / blockLength; ++b)
            world.RunBlock();
        capture.outputs[0].resize(260);
        capture.outputs[1].resize(260);
        ExpectBitEqual(capture.outputs[0], expected[0], "the first stream ends at the third trigger: 2 is kept");
        ExpectBitEqual(capture.outputs[1], expected[1], "four values at four triggers");
        // The done flag is set in the block of the trigger that found the first stream ended.
        const size_t flagged = static_cast<size_t>(140 / blockLength * blockLength);
        EXPECT_EQ(capture.outputs[2][flagged - 1], 0.f);
        EXPECT_EQ(capture.outputs[2][flagged], 1.f);
        EXPECT_EQ(capture.first[0], 0.f);
    }
}

TEST(Demand, AResetRestartsTheStreamsAndATriggerOnTheSameSampleGivesTheirFirstValues)
{
    const Signal trig = PulsesAt({2, 10, 20, 30});
    const Signal reset = PulsesAt({20});
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(world, {"Demand", sd::kAudio, {trig, reset, D({1, 2, 3, 4})}}, 40);
        Values expected(40, 0.f);
        std::fill(expected.begin() + 2, expected.end(), 1.f);
        std::fill(expected.begin() + 10, expected.end(), 2.f);
        std::fill(expected.begin() + 20, expected.end(), 1.f);
        std::fill(expected.begin() + 30, expected.end(), 2.f);
        ExpectBitEqual(out.outputs[0], expected, "restarted at sample 20, where the trigger takes its first value");
    }
}

TEST(Demand, ReadsAStreamAtTheSampleOfTheTrigger)
{
    // Dseq over an audio-rate item: the item is read at the trigger's sample, through the pull.
    const Signal ramp = Signal::Audio([](int64_t n) { return static_cast<float>(n); });
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        sd::SynthDef def("offsets");
        const int seq = def.addUnit("Dseq", sd::kDemand, {def.constant(kInf), AddSignal(def, ramp)});
        const int demand = def.addUnit("Demand", sd::kAudio, {AddSignal(def, PulsesAt({5, 77, 130})), def.constant(0.f), sd::output(seq)});
        Capture& capture = AddCapture(def, {sd::output(demand)}, sd::kAudio, blockLength);
        ASSERT_TRUE(world.Start(def, 1000));
        for (int b = 0; b < (200 + blockLength - 1) / blockLength; ++b)
            world.RunBlock();
        EXPECT_EQ(capture.outputs[0][5], 5.f);
        EXPECT_EQ(capture.outputs[0][77], 77.f);
        EXPECT_EQ(capture.outputs[0][199], 130.f);
    }
}

TEST(Demand, AControlTriggerTakesItsValueAtTheFirstSampleAndHoldsItOverTheBlock)
{
    for (const int blockLength : {40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Signal trig = Signal::ControlValues({0.f, 1.f, 0.f, 1.f});
        // An audio reset in the middle of block 3 restarts the stream after that block's trigger.
        const Signal reset = PulsesAt({3 * blockLength + 5});
        const Capture out = RunUnit(world, {"Demand", sd::kAudio, {trig, reset, D({1, 2, 3})}}, 5 * blockLength);
        Values expected(static_cast<size_t>(5 * blockLength), 0.f);
        std::fill(expected.begin() + blockLength, expected.end(), 1.f);
        std::fill(expected.begin() + 3 * blockLength, expected.end(), 2.f);
        ExpectBitEqual(out.outputs[0], expected, "whole blocks of each value");
        // At control rate: one value per control period.
        const Capture k = RunUnit(world, {"Demand", sd::kControl, {trig, S(0), D({1, 2, 3})}}, 5, 1001);
        ExpectBitEqual(k.outputs[0], Values{0, 1, 1, 2, 2}, "one trigger per period");
    }
}

// ---- Duty, TDuty ------------------------------------------------------------------------------

// Durations and levels taken as Duty takes them: counts in single precision, the overshoot of each
// duration carried into the next. `impulses` gives TDuty's output.
Values DutyModel(const Values& durations, const Values& levels, float sampleRate, int count, bool impulses, bool gapFirst)
{
    Values out;
    size_t d = 0, l = 0;
    const auto nextDuration = [&] { return d < durations.size() ? durations[d++] : kEnd; };
    const auto nextLevel = [&] { return l < levels.size() ? levels[l++] : kEnd; };
    float counter = 0.f, level = 0.f;
    if (impulses) {
        counter = gapFirst ? nextDuration() * sampleRate : 0.f;
    } else {
        counter = nextDuration() * sampleRate;
        const float x = nextLevel();
        level = std::isnan(x) ? 0.f : x;
    }
    for (int n = 0; n < count; ++n) {
        float y = impulses ? 0.f : level;
        if (counter <= 0.f) {
            counter = nextDuration() * sampleRate + counter;
            const float x = nextLevel();
            if (impulses)
                y = std::isnan(x) ? 0.f : x;
            else if (!std::isnan(x))
                y = level = x;
        }
        out.push_back(y);
        counter -= 1.f;
    }
    return out;
}

TEST(Duty, StepsAtTheEndOfEachDurationCarryingFractions)
{
    // 2^-15 s is 1.46484375 samples, exactly: steps after 2, 1, 2, 1 ... samples while the
    // carried fractions add up.
    const float sr = 48000.f;
    const float aboutOneAndAHalf = std::ldexp(1.f, -15);
    const Values levels = {1, 2, 3, 4, 5, 6, 7, 8};
    const Values durations(8, aboutOneAndAHalf);
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(world, {"Duty", sd::kAudio, {D(durations), S(0), S(0), D(levels)}}, 10);
        ExpectBitEqual(out.outputs[0], Values{1, 1, 2, 3, 3, 4, 5, 5, 6, 7}, "2, 1, 2, 1 ... samples");
        ExpectBitEqual(out.outputs[0], DutyModel(durations, levels, sr, 10, false, false), "the same from the model");
        EXPECT_EQ(out.first[0], 1.f) << "the constructor takes the first level";
        // Other durations through the model, including one that is not a whole number of samples.
        const Values mixed = {0.001f, 0.0003f, 0.0021f, 0.00001f, 0.0005f, 0.003f};
        const Capture m = RunUnit(world, {"Duty", sd::kAudio, {D(mixed), S(0), S(0), D(levels)}}, 400, 1001);
        ExpectBitEqual(m.outputs[0], DutyModel(mixed, levels, sr, 400, false, false), "steps where the carried counts fall");
    }
}

TEST(Duty, HalfASecondStepsEvery24000Samples)
{
    RigWorld world(64);
    const Capture out = RunUnit(world, {"Duty", sd::kAudio, {S(0.5f), S(0), S(0), D({1, 2, 3})}}, 48001);
    const Values& o = out.outputs[0];
    EXPECT_EQ(o[23999], 1.f);
    EXPECT_EQ(o[24000], 2.f);
    EXPECT_EQ(o[47999], 2.f);
    EXPECT_EQ(o[48000], 3.f);
}

TEST(Duty, AResetRestartsTheLevelAndDurationStreams)
{
    const Values levels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const float d = 1.f / 64.f;  // 750 samples
    for (const int blockLength : {1, 64, 128}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        // A reset edge at sample 2000 (audio) ...
        const Capture edge = RunUnit(world, {"Duty", sd::kAudio, {S(d), PulsesAt({2000}), S(0), D(levels)}}, 3000);
        const Values& e = edge.outputs[0];
        EXPECT_EQ(e[1999], 3.f);
        EXPECT_EQ(e[2000], 1.f) << "the restarted level stream answers its first value at once";
        EXPECT_EQ(e[2749], 1.f);
        EXPECT_EQ(e[2750], 2.f);
        // ... and a stream of reset times: every 1/16 s (3000 samples) the streams start over.
        const Capture times = RunUnit(world, {"Duty", sd::kAudio, {S(d), D({1.f / 16, 1.f / 16, 1.f / 16}), S(0), D(levels)}}, 7000, 1001);
        const Values& t = times.outputs[0];
        for (const int start : {0, 3000, 6000}) {
            EXPECT_EQ(t[static_cast<size_t>(start + 10)], 1.f) << start;
            EXPECT_EQ(t[static_cast<size_t>(start + 2999 < 7000 ? start + 2999 : 6999)], start + 2999 < 7000 ? 4.f : 2.f) << start;
        }
    }
}

// A level stream that ends makes Duty call its done action at every step and keep its level; a
// duration stream that ends calls it once and stops stepping. Done action 1 pauses the synth, so
// each call shows as "/n_off"; "/n_run" resumes it.
TEST(Duty, EndedStreamsCallTheDoneAction)
{
    const float d = 10.f / 48000.f;
    const struct {
        const char* name;
        Signal durations;
        Signal levels;
        int pausesAfterResuming;
        float held;
    } cases[] = {
        {"levels end", S(d), D({1, 2}), 1, 2.f},
        {"durations end", D({d, d}), D({1, 2, 3, 4}), 0, 3.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RigWorld world(64);
        Capture& capture = StartUnit(world, {"Duty", sd::kAudio, {c.durations, S(0), S(1), c.levels}});
        const auto offs = [&](int blocks) {
            int count = 0;
            for (int b = 0; b < blocks; ++b) {
                world.RunBlock();
                for (const std::string& m : world.TakeMessages())
                    count += m.rfind("/n_off 1000", 0) == 0;
            }
            return count;
        };
        EXPECT_EQ(offs(3), 1);
        EXPECT_EQ(capture.outputs[0].back(), c.held);
        world.Perform("/n_run", {1000, 1});
        EXPECT_EQ(offs(3), c.pausesAfterResuming);
    }
    // Done action 2 frees the synth when the durations end.
    RigWorld world(64);
    const Capture freed = RunUnit(world, {"Duty", sd::kAudio, {D({d, d}), S(0), S(2), S(1)}}, 64 * 10);
    EXPECT_TRUE(freed.synthEnded);
}

TEST(TDuty, EmitsEachLevelOnceAtItsStep)
{
    const float d = 5.f / 48000.f;
    const Values levels = {0.5f, -1.f, 2.f, 0.f, 3.f};
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture now = RunUnit(world, {"TDuty", sd::kAudio, {S(d), S(0), S(0), D(levels), S(0)}}, 30);
        ExpectBitEqual(now.outputs[0], DutyModel(Values(10, d), levels, 48000.f, 30, true, false), "a level at the first sample");
        EXPECT_EQ(now.outputs[0][0], 0.5f);
        const Capture gap = RunUnit(world, {"TDuty", sd::kAudio, {S(d), S(0), S(0), D(levels), S(1)}}, 30, 1001);
        ExpectBitEqual(gap.outputs[0], DutyModel(Values(10, d), levels, 48000.f, 30, true, true), "the first impulse one duration later");
        EXPECT_EQ(gap.outputs[0][0], 0.f);
        EXPECT_EQ(gap.first[0], 0.f);
    }
}

// ---- DemandEnvGen ------------------------------------------------------------------------------

enum Shape { kStep = 0, kLinear = 1, kExponential = 2, kSine = 3, kWelch = 4, kCurve = 5, kSquared = 6, kCubed = 7 };

double ShapeAt(int shape, double a, double b, double x, double curve)
{
    switch (shape) {
    case kStep:
        return b;
    case kLinear:
        return a + (b - a) * x;
    case kExponential: {
        const double start = a != 0.0 ? a : (b < 0.0 ? -1e-4 : 1e-4);
        const double end = b != 0.0 ? b : (start < 0.0 ? -1e-4 : 1e-4);
        return start * std::pow(end / start, x);
    }
    case kSine:
        return a + (b - a) * (1.0 - std::cos(std::numbers::pi * x)) * 0.5;
    case kWelch:
        return b >= a ? a + (b - a) * std::sin(std::numbers::pi * 0.5 * x) : b + (a - b) * std::cos(std::numbers::pi * 0.5 * x);
    case kCurve:
        return std::fabs(curve) < 0.001 ? a + (b - a) * x : a + (b - a) * (1.0 - std::exp(curve * x)) / (1.0 - std::exp(curve));
    case kSquared: {
        const double ra = std::copysign(std::sqrt(std::fabs(a)), a);
        const double rb = std::copysign(std::sqrt(std::fabs(b)), b);
        const double r = ra + (rb - ra) * x;
        return r * std::fabs(r);
    }
    case kCubed: {
        const double r = std::cbrt(a) + (std::cbrt(b) - std::cbrt(a)) * x;
        return r * r * r;
    }
    default:
        return a;
    }
}

struct Segment {
    float level;
    float samples;  // duration in samples
};

// The envelope's samples from its first level through the segments: each segment's length is its
// duration plus the fraction the previous one left over, its samples the steps 1 .. ceil(length)
// along the shape. The constructor's sample is the first step.
Values EnvelopeReference(float first, const std::vector<Segment>& segments, int shape, float curve)
{
    Values out;
    double level = first;
    double carry = 0.0;
    for (const Segment& s : segments) {
        const double length = static_cast<double>(static_cast<float>(s.samples / 48000.f)) * 48000.0 + carry;
        const int steps = static_cast<int>(std::ceil(length));
        const double x1 = std::max(1.0, length);
        const int used = length <= 1.0 ? kLinear : shape;
        // The curve shape spreads its exponent over the whole number of steps.
        const double span = used == kCurve && std::fabs(curve) >= 0.001 ? std::ceil(x1) : x1;
        double reached = level;
        for (int k = 1; k <= steps; ++k)
            out.push_back(static_cast<float>(reached = ShapeAt(used, level, s.level, k / span, curve)));
        level = reached;
        carry = length - steps;
    }
    return out;
}

std::vector<Signal> EnvInputs(const Values& levels, const Values& seconds, float shape, float curve, const Signal& gate,
                              const Signal& reset, float doneAction = 0.f)
{
    return {D(levels), D(seconds), S(shape), S(curve), gate, reset, S(1), S(0), S(1), S(doneAction)};
}

TEST(DemandEnvGen, EveryShapeFollowsItsClosedForm)
{
    const struct {
        const char* name;
        int shape;
        float curve;
        float a, b, c;
    } cases[] = {
        {"linear", kLinear, 0.f, 0.f, 1.f, -0.5f},     {"exponential", kExponential, 0.f, 0.1f, 1.f, 0.05f},
        {"exponential from and to 0: 0.0001", kExponential, 0.f, 0.f, 1.f, 0.f},
        {"sine", kSine, 0.f, 0.f, 1.f, -0.5f},         {"welch", kWelch, 0.f, 0.f, 1.f, -0.5f},
        {"curve -3", kCurve, -3.f, 0.25f, 1.f, -0.5f}, {"curve 0.0005 is linear", kCurve, 0.0005f, 0.f, 1.f, -0.5f},
        {"squared", kSquared, 0.f, 0.f, 1.f, -0.5f},   {"cubed", kCubed, 0.f, -0.3f, 1.f, -0.5f},
    };
    for (const auto& c : cases) {
        // Segments of 100.5 and 150.25 samples: the fractions carry across segments and blocks.
        const std::vector<Segment> segments = {{c.b, 100.5f}, {c.c, 150.25f}};
        const Values expected = EnvelopeReference(c.a, segments, c.shape, c.curve);
        for (const int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            const Capture out = RunUnit(world, {"DemandEnvGen", sd::kAudio,
                                                EnvInputs({c.a, c.b, c.c}, {100.5f / 48000.f, 150.25f / 48000.f}, static_cast<float>(c.shape), c.curve, S(1), S(0))},
                                        250);
            // The recurrences run in double precision over at most 151 steps; the closed forms
            // differ from them by rounding only (far below 1e-5 for levels up to 1), while a step
            // off by one sample moves a segment by at least 1 / 150.
            EXPECT_NEAR(out.first[0], expected[0], 1e-5f);
            ExpectClose(out.outputs[0], Values(expected.begin() + 1, expected.begin() + 251), 1e-5f, "the shape's closed form");
        }
    }
}

TEST(DemandEnvGen, ASegmentShorterThanTwoSamplesIsLinear)
{
    RigWorld world(64);
    // 1.5 samples of sine from 0 to 1, then 10 linear samples back to 0.
    const Capture out = RunUnit(world, {"DemandEnvGen", sd::kAudio, EnvInputs({0, 1, 0}, {1.5f / 48000.f, 10.f / 48000.f}, kSine, 0, S(1), S(0))}, 3);
    // Linear over the unrounded length 1.5: steps of 1 / 1.5, where a sine would start at 0.75.
    EXPECT_NEAR(out.first[0], 1.f / 1.5f, 1e-6f);
    EXPECT_NEAR(out.outputs[0][0], 2.f / 1.5f, 1e-6f);
}

TEST(DemandEnvGen, EndedStreamsEndTheEnvelopeWithItsDoneAction)
{
    const float ten = 10.f / 48000.f;
    // Levels and durations end at the same boundary: the level settles on the last end level and
    // done action 2 frees the synth.
    RigWorld world(64);
    const Capture both = RunUnit(world, {"DemandEnvGen", sd::kAudio, EnvInputs({0, 1, 0.5f}, {ten, ten}, kLinear, 0, S(1), S(0), 2)}, 64 * 4);
    EXPECT_TRUE(both.synthEnded);
    EXPECT_NEAR(both.outputs[0][25], 0.5f, 1e-6f);
    // Only the durations end: the envelope holds and nothing ends while the gate is open.
    const Capture hold = RunUnit(world, {"DemandEnvGen", sd::kAudio, EnvInputs({0, 1, 0.5f, 0.25f, 0}, {ten}, kLinear, 0, S(1), S(0), 2)}, 64 * 4, 1001);
    EXPECT_FALSE(hold.synthEnded);
    EXPECT_NEAR(hold.outputs[0].back(), 1.f, 1e-6f) << "held (practically) at the last level reached";
}

TEST(DemandEnvGen, TheGateReleasesFreezesAndTheResetJumpsOrGlides)
{
    const float ten = 10.f / 48000.f;
    // A gate between 0 and 1: the segment in progress (5 control periods) ends the envelope, with
    // its done action.
    RigWorld w64(64);
    const Capture release = RunUnit(w64, {"DemandEnvGen", sd::kControl, EnvInputs({0, 1, 0}, {5.f / 750, 5.f / 750}, kLinear, 0, S(0.5f), S(0), 2)}, 20);
    EXPECT_TRUE(release.synthEnded);
    EXPECT_LE(release.outputs[0].size(), 6u);

    // A gate of 0 from the third block on freezes the level where it is: a control gate acts
    // after the block it is read in.
    const Capture frozen = RunUnit(w64, {"DemandEnvGen", sd::kAudio, EnvInputs({0, 1}, {1000.f / 48000.f}, kLinear, 0, Signal::ControlValues({1, 1, 0}), S(0))}, 64 * 6);
    const Values& f = frozen.outputs[0];
    EXPECT_LT(f[191], 0.2f);
    EXPECT_EQ(f[192 + 10], f[191]) << "no further step";
    EXPECT_EQ(f.back(), f[191]);

    // A reset of 2 jumps to the restarted level stream's first level; a reset of 1 glides to the
    // next one from where the envelope is. With a gate that is not audio-rate the reset is read at
    // the first sample of each block.
    for (const float r : {2.f, 1.f}) {
        SCOPED_TRACE(r);
        const Signal reset = Signal::Audio([r](int64_t n) { return n == 128 ? r : 0.f; });
        const Capture out = RunUnit(w64, {"DemandEnvGen", sd::kAudio, EnvInputs({0.25f, 1, 0}, {ten * 20, ten * 20}, kLinear, 0, S(1), reset)}, 160, r > 1 ? 1002 : 1003);
        const Values& o = out.outputs[0];
        if (r > 1) {
            // Restarted at 0.25, the next segment runs toward 1 again.
            EXPECT_NEAR(o[128], 0.25f + 0.75f / 200.f, 1e-6f);
        } else {
            // From the level at sample 127 toward 1 over 200 samples.
            EXPECT_NEAR(o[128], o[127] + (1.f - o[127]) / 200.f, 1e-6f);
        }
    }
}

}  // namespace
}  // namespace unit_rig::demand_ugens_test
