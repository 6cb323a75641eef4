// The smoothing units against closed forms: the lags' frequency responses and step responses
// (a cascade of k equal one-pole stages in closed form), their coefficient ramps, Ramp's straight
// segments and VarLag's glides.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/synth/plugins/FilterResponse.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::lag_ugens_test {
namespace {

// The one-pole coefficient that falls by 60 dB in `seconds` at the rig's rate.
double Coef60(float seconds) { return std::exp(-6.907755278982137 / (static_cast<double>(seconds) * kSampleRate)); }

// The shortest single-precision duration whose product with the sample rate is at least `samples`,
// so a duration meant as a whole number of samples is not truncated one short.
float SecondsOf(double samples)
{
    auto seconds = static_cast<float>(samples / kSampleRate);
    while (static_cast<double>(seconds) * kSampleRate < samples)
        seconds = std::nextafter(seconds, 1e30f);
    return seconds;
}

// What is left of a unit step after n samples through k stages of coefficient b: each stage keeps
// b of its own error and takes on 1 - b of the error of the stage before it, which sums to
// b^n * sum_{j<k} C(n - 1 + j, j) (1 - b)^j.
double StepResidue(int n, int k, double b)
{
    if (n == 0)
        return 1.0;
    double sum = 0.0;
    double choose = 1.0;  // C(n - 1 + j, j)
    for (int j = 0; j < k; ++j) {
        sum += choose * std::pow(1.0 - b, j);
        choose = choose * (n + j) / (j + 1);
    }
    return std::pow(b, n) * sum;
}

struct LagCase {
    const char* name;
    int stages;
    bool upDown;
};

constexpr LagCase kLags[] = {
    {"Lag", 1, false},   {"Lag2", 2, false},  {"Lag3", 3, false},
    {"LagUD", 1, true},  {"Lag2UD", 2, true}, {"Lag3UD", 3, true},
};

std::vector<Signal> LagTimes(const LagCase& c, float rise, float fall, sd::Rate rate)
{
    std::vector<Signal> in = {Signal::Scalar(0.f), Constant(rise, rate)};
    if (c.upDown)
        in.push_back(Constant(fall, rate));
    return in;
}

TEST(Lag, EveryLagIsACascadeOfOnePolesInFrequency)
{
    // Rise and fall times equal: the up/down forms are then the plain lags. A lag of 2 ms keeps the
    // transient below 1e-7 after the 2048 samples of settling (0.001^(2048 / 96) per stage).
    const float t = 0.002f;
    const double b = Coef60(t);
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (const LagCase& c : kLags) {
            for (sd::Rate rate : {sd::kScalar, sd::kControl}) {
                SCOPED_TRACE(std::string(c.name) + " rate " + std::to_string(rate) + " block " +
                             std::to_string(blockLength));
                const auto expected = [&](double w) {
                    return std::pow(Rational({1.0 - b}, {1.0, -b}, w), c.stages);
                };
                const auto points = MeasureResponse(runner, {c.name, sd::kAudio, LagTimes(c, t, t, rate)},
                                                    {50.0, 300.0, 2000.0, 12000.0}, expected);
                // The filter runs in double precision; the transient is below 1e-7 and the fit of
                // 2048 single-precision samples errs by about 1e-8, so 0.001 dB and 0.01 degrees
                // hold with a wide margin wherever the gain is above -40 dB.
                ExpectResponse(points, 0.001, 0.01, "k one-pole stages");
            }
        }
    }
}

TEST(Lag, AStepIsSixtyDecibelsFromItsTargetAfterTheLagTime)
{
    // The input is 0 for one sample, then 1. Each stage takes 60 dB off what is left in the lag
    // time, so after T sr samples a single stage is 0.001 from the step.
    constexpr int kLagSamples = 480;
    const float t = SecondsOf(kLagSamples);
    const double b = Coef60(t);
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (const LagCase& c : kLags) {
            SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(blockLength));
            const Capture out = runner.Run(
                {c.name, sd::kAudio, {Signal::AudioValues({0.f, 1.f}), Signal::Scalar(t), Signal::Scalar(t)}}, 1200);
            std::vector<float> expected = {0.f};
            for (int n = 1; n < 1200; ++n)
                expected.push_back(static_cast<float>(1.0 - StepResidue(n, c.stages, b)));
            // Double-precision stages rounded once to float: within 2 ulp of 1 (1.2e-7).
            ExpectClose(out.outputs[0], expected, 1.2e-7f, "k stages of a step");
            if (c.stages == 1) {
                EXPECT_NEAR(1.0 - out.outputs[0][kLagSamples], 0.001, 1e-6) << "60 dB after the lag time";
            }
            EXPECT_EQ(out.first[0], 0.f) << "the first output is the first input sample";
        }
    }
}

TEST(Lag, UpAndDownFormsRiseWithTheRiseTimeAndFallWithTheFallTime)
{
    // A step up from 0 to 1 at sample 1 and back down at sample 3001, each long after the other
    // has settled (1e-60 of it left), so every stage moves in one direction at a time.
    const float rise = SecondsOf(100);
    const float fall = SecondsOf(400);
    const double bu = Coef60(rise);
    const double bd = Coef60(fall);
    constexpr int kDown = 3001;
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (const LagCase& c : kLags) {
            if (!c.upDown)
                continue;
            SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(blockLength));
            const Signal square = Signal::Audio([](int64_t n) { return n >= 1 && n < kDown ? 1.f : 0.f; });
            const Capture out =
                runner.Run({c.name, sd::kAudio, {square, Signal::Scalar(rise), Signal::Scalar(fall)}}, 6000);
            std::vector<float> expected = {0.f};
            for (int n = 1; n < 6000; ++n) {
                const double y = n < kDown ? 1.0 - StepResidue(n, c.stages, bu)
                                           : StepResidue(n - kDown + 1, c.stages, bd);
                expected.push_back(static_cast<float>(y));
            }
            // The level left of the rise when the fall starts is below 1e-60: the same 2 ulp as above.
            ExpectClose(out.outputs[0], expected, 1.2e-7f, "rise, then fall, each k stages of a step");
        }
    }
}

TEST(Lag, Lag3UDStagesEachPickTheirCoefficientByTheirOwnDirection)
{
    // Up at sample 1, down again at sample 40 while the later stages are still rising: the first
    // stage falls at once, the others keep rising until their input drops below them. Reference:
    // the three stages stepped one sample at a time in double precision.
    const float rise = SecondsOf(30);
    const float fall = SecondsOf(90);
    const double bu = Coef60(rise);
    const double bd = Coef60(fall);
    const auto input = [](int64_t n) { return n >= 1 && n < 40 ? 1.f : 0.f; };
    std::vector<float> expected;
    double y[3] = {0, 0, 0};
    for (int n = 0; n < 400; ++n) {
        double x = input(n);
        for (double& stage : y) {
            const double b = stage < x ? bu : bd;
            stage = x + b * (stage - x);
            x = stage;
        }
        expected.push_back(static_cast<float>(y[2]));
    }
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(
            world, {"Lag3UD", sd::kAudio, {Signal::Audio(input), Signal::Scalar(rise), Signal::Scalar(fall)}}, 400);
        // Same operations in the same order; the state flush at block ends changes nothing here
        // (no state falls below 1e-15 within 400 samples).
        ExpectClose(out.outputs[0], expected, 1e-7f, "per-stage direction");
    }
}

TEST(Lag, ChangedLagTimeRampsTheCoefficientAcrossTheBlockStepFirst)
{
    // The lag time changes at block 2: within that block the coefficient moves from the old to the
    // new value, the step added before each sample's use, so the block's last sample uses the new
    // one; at block length 1 the new value applies at once.
    const float t1 = 0.001f;
    const float t2 = 0.02f;
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.05 * static_cast<double>(n))); };
        RigWorld world(blockLength);
        const int numSamples = 4 * blockLength + 200;
        const Capture out = RunUnit(
            world, {"Lag", sd::kAudio, {Signal::Audio(input), Signal::ControlValues({t1, t1, t2})}}, numSamples);
        std::vector<float> expected;
        double y = input(0);
        const double b1 = Coef60(t1);
        const double b2 = Coef60(t2);
        for (int n = 0; n < numSamples; ++n) {
            const int block = n / blockLength;
            const int j = n % blockLength;
            double b = block < 2 ? b1 : b2;
            if (block == 2 && blockLength > 1) {
                b = b1;
                const double step = (b2 - b1) * (1.0 / blockLength);
                for (int k = 0; k <= j; ++k)
                    b += step;
            }
            const double x = input(n);
            y = x + b * (y - x);
            expected.push_back(static_cast<float>(y));
        }
        // The reference adds the same steps in the same order: equal up to the flush of y at block
        // ends, which never triggers here. One ulp of slack for the float rounding of outputs.
        ExpectWithinUlps(out.outputs[0], expected, 1, "coefficient ramp, step first");
    }
}

TEST(Lag, ZeroLagTimePassesTheInput)
{
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (const LagCase& c : kLags) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(blockLength));
            const auto input = [](int64_t n) { return static_cast<float>(std::cos(0.3 * static_cast<double>(n))); };
            const Capture out = runner.Run(
                {c.name, sd::kAudio, {Signal::Audio(input), Signal::Scalar(0.f), Signal::Scalar(0.f)}}, 300);
            std::vector<float> expected;
            for (int n = 0; n < 300; ++n)
                expected.push_back(input(n));
            ExpectBitEqual(out.outputs[0], expected, "coefficient 0: y = x");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Ramp

// Straight segments of `segment` samples: the first sample is x0, then from sample 1 on each
// segment starts at the level the previous one reached and heads for the input at its own start.
std::vector<float> RampReference(const std::function<float(int64_t)>& x, int segment, int numSamples)
{
    std::vector<float> out = {x(0)};
    double level = x(0);
    for (int start = 1; start < numSamples; start += segment) {
        const double slope = (static_cast<double>(x(start)) - level) / segment;
        for (int j = 0; j < segment && start + j < numSamples; ++j) {
            out.push_back(static_cast<float>(level));
            level += slope;
        }
    }
    return out;
}

TEST(Ramp, SegmentsHeadForTheInputSampledAtEachSegmentStart)
{
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.01 * static_cast<double>(n)) * 3.0); };
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (int segment : {1, 7, 64, 100}) {
            const float duration = segment == 1 ? 0.f : SecondsOf(segment);
            SCOPED_TRACE("segment " + std::to_string(segment) + ", block " + std::to_string(blockLength));
            const Capture out = runner.Run({"Ramp", sd::kAudio, {Signal::Audio(input), Signal::Scalar(duration)}}, 1000);
            // The level is summed in double precision over at most 100 steps: far below float
            // resolution; the tolerance covers the rounding of the output only (3 is the peak).
            ExpectClose(out.outputs[0], RampReference(input, segment, 1000), 3e-7f, "piecewise-linear ramp");
        }
    }
}

TEST(Ramp, DurationBelowOneSampleDelaysTheInputByOneSample)
{
    const auto input = [](int64_t n) { return static_cast<float>(n % 7) - 3.f; };
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (float duration : {0.f, -1.f, 1e-6f}) {
            SCOPED_TRACE(std::to_string(duration) + " " + std::to_string(blockLength));
            const Capture out = runner.Run({"Ramp", sd::kAudio, {Signal::Audio(input), Signal::Scalar(duration)}}, 200);
            std::vector<float> expected = {input(0)};
            for (int n = 1; n < 200; ++n)
                expected.push_back(input(n - 1));
            ExpectBitEqual(out.outputs[0], expected, "one-sample segments");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// VarLag

TEST(VarLag, GlidesInAStraightLineAndLandsOnTheTarget)
{
    // Start 2, target 5 over 100 samples; the target then moves to -1 (at block 300 / L) with a
    // glide of 50 samples from wherever the output is.
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        const int changeBlock = (300 + blockLength - 1) / blockLength;
        const int change = changeBlock * blockLength;
        std::vector<float> targets(static_cast<size_t>(changeBlock), 5.f);
        std::vector<float> times(static_cast<size_t>(changeBlock), SecondsOf(100));
        targets.push_back(-1.f);
        times.push_back(SecondsOf(50));
        RigWorld world(blockLength);
        const Capture out = RunUnit(world,
                                    {"VarLag", sd::kAudio,
                                     {Signal::ControlValues(targets), Signal::ControlValues(times), Signal::Scalar(2.f)}},
                                    change + 200);
        std::vector<float> expected;
        for (int n = 0; n < change + 200; ++n) {
            double y;
            if (n < change)
                y = n < 100 ? 2.0 + 3.0 * n / 100.0 : 5.0;
            else
                y = n - change < 50 ? 5.0 - 6.0 * (n - change) / 50.0 : -1.0;
            expected.push_back(static_cast<float>(y));
        }
        // The slope (3 / 100 or 6 / 50) is summed in double over at most 100 steps: exact to float
        // rounding of the output; the landing is exact (the level is set to the target).
        ExpectClose(out.outputs[0], expected, 5e-7f, "straight glides");
        EXPECT_EQ(out.outputs[0].back(), -1.f);
        EXPECT_EQ(out.first[0], 2.f);
    }
}

TEST(VarLag, TimeChangeDuringAGlideKeepsItsEndPoint)
{
    // Glide from 0 to 10 over 400 samples; at block 2 the time becomes 0.5 of it: the rest of the
    // glide runs twice as fast and still lands on 10. A later time change leaves the output there.
    for (int blockLength : {40, 64, 128}) {
        SCOPED_TRACE(blockLength);
        const float t = SecondsOf(400);
        RigWorld world(blockLength);
        const Capture out = RunUnit(world,
                                    {"VarLag", sd::kAudio,
                                     {Signal::Scalar(10.f), Signal::ControlValues({t, t, t * 0.5f, t * 0.5f, t * 0.5f,
                                                                                   t * 0.5f, t * 0.5f, t * 0.5f, t * 0.5f,
                                                                                   t * 0.5f, t * 0.5f, t * 0.5f, t * 3.f}),
                                      Signal::Scalar(0.f)}},
                                    20 * blockLength);
        const std::vector<float>& y = out.outputs[0];
        const int changed = 2 * blockLength;
        const double slope = 10.0 / 400.0;
        // Up to the change: the first slope.
        for (int n = 0; n < changed; ++n)
            ASSERT_NEAR(y[n], slope * n, 1e-5) << n;
        // After it: twice the slope, until 10 is reached (the count of samples left, 400 - changed,
        // halved and truncated; the level then lands on the target exactly).
        const int left = (400 - changed) / 2;
        for (int n = changed; n < changed + left; ++n)
            ASSERT_NEAR(y[n], slope * changed + 2.0 * slope * (n - changed), 1e-4) << n;
        for (size_t n = static_cast<size_t>(changed + left + 1); n < y.size(); ++n)
            ASSERT_EQ(y[n], 10.f) << n;
    }
}

TEST(VarLag, TimeChangeFromZeroFinishesTheGlideInTheNewTime)
{
    // A glide set up with time 0 takes one sample; if the time changes in that block there is no
    // speed to scale, so the glide restarts from where it is with the new time and still lands.
    RigWorld world(1);
    const Capture out = RunUnit(
        world, {"VarLag", sd::kAudio, {Signal::Scalar(4.f), Signal::ControlValues({0.f, 0.f, SecondsOf(10)}), Signal::Scalar(0.f)}},
        40);
    EXPECT_EQ(out.outputs[0].back(), 4.f);
    ExpectFinite(out);
}

}  // namespace
}  // namespace unit_rig::lag_ugens_test
