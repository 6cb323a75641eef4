// The first- and second-order sections and the short filters against their transfer functions,
// measured with sines at every block length; the sign forms of OnePole and OneZero, Integrator's
// reset, the three-sample coefficient ramp, Flip's running pattern and the delays' first values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "synth/server/World.h"
#include "tests/synth/plugins/FilterResponse.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

double Coef60(float seconds) { return std::exp(-6.907755278982137 / (static_cast<double>(seconds) * kSampleRate)); }

struct PoleZeroCase {
    std::string name;
    std::vector<float> controls;  // inputs 1 ..
    std::vector<double> b;        // numerator, z^0 first
    std::vector<double> a;        // denominator, z^0 first
    std::vector<sd::Rate> rates;  // the rates the controls are given at
};

std::vector<PoleZeroCase> PoleZeroCases()
{
    const double wc = 2.0 * M_PI * 1000.0 / kSampleRate;
    const double decay = Coef60(0.005f);
    const double attack = Coef60(0.001f);
    const double sr = kSampleRate;
    const std::vector<sd::Rate> kr = {sd::kScalar, sd::kControl};
    const std::vector<sd::Rate> any = {sd::kScalar, sd::kControl, sd::kAudio};
    const std::vector<sd::Rate> none = {sd::kScalar};
    const double r2 = 0.95, r0 = 0.9;
    return {
        // y = x + b (y1 - x): unity gain at 0 Hz; with b < 0 the control-rate form becomes
        // y = x + b (y1 + x), unity at half the sample rate, while the audio-rate form keeps the first.
        {"OnePole", {0.7f}, {0.3}, {1.0, -0.7}, any},
        {"OnePole", {-0.7f}, {0.3}, {1.0, 0.7}, kr},
        {"OnePole", {-0.7f}, {1.7}, {1.0, 0.7}, {sd::kAudio}},
        {"OneZero", {0.5f}, {0.5, 0.5}, {1.0}, kr},
        {"OneZero", {-0.5f}, {0.5, -0.5}, {1.0}, kr},
        {"Integrator", {0.99f}, {1.0}, {1.0, -static_cast<double>(0.99f)}, kr},
        {"Decay", {0.005f}, {1.0}, {1.0, -decay}, kr},
        // Two decays subtracted: 1 / (1 - bd z^-1) - 1 / (1 - ba z^-1).
        {"Decay2", {0.001f, 0.005f}, {0.0, decay - attack}, {1.0, -(decay + attack), decay * attack}, kr},
        {"LeakDC", {0.99f}, {1.0, -1.0}, {1.0, -static_cast<double>(0.99f)}, kr},
        {"TwoPole", {1000.f, 0.95f}, {1.0}, {1.0, -2.0 * r2 * std::cos(wc), r2 * r2}, kr},
        {"TwoZero", {1000.f, 0.9f}, {1.0, -2.0 * r0 * std::cos(wc), r0 * r0}, {1.0}, kr},
        // The all-pass recursion's numerator equals its denominator: it passes the input.
        {"APF", {1000.f, 0.9f}, {1.0}, {1.0}, kr},
        {"LPZ1", {}, {0.5, 0.5}, {1.0}, none},
        {"HPZ1", {}, {0.5, -0.5}, {1.0}, none},
        {"Slope", {}, {sr, -sr}, {1.0}, none},
        {"LPZ2", {}, {0.25, 0.5, 0.25}, {1.0}, none},
        {"HPZ2", {}, {0.25, -0.5, 0.25}, {1.0}, none},
        {"BPZ2", {}, {0.5, 0.0, -0.5}, {1.0}, none},
        {"BRZ2", {}, {0.5, 0.0, 0.5}, {1.0}, none},
        {"Delay1", {0.f}, {0.0, 1.0}, {1.0}, none},
        {"Delay2", {0.f, 0.f}, {0.0, 0.0, 1.0}, {1.0}, none},
    };
}

TEST(PoleZero, EverySectionMatchesItsTransferFunction)
{
    const std::vector<PoleZeroCase> cases = PoleZeroCases();
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (const PoleZeroCase& c : cases) {
            for (sd::Rate rate : c.rates) {
                SCOPED_TRACE(c.name + " " + (c.controls.empty() ? std::string() : std::to_string(c.controls[0])) +
                             " rate " + std::to_string(rate) + " block " + std::to_string(blockLength));
                UnitUnderTest unit{c.name, sd::kAudio, {Signal::Scalar(0.f)}};
                for (float v : c.controls)
                    unit.inputs.push_back(Constant(v, rate));
                const auto points = MeasureResponse(runner, unit, {50.0, 300.0, 1000.0, 2000.0, 12000.0},
                                                    [&](double w) { return Rational(c.b, c.a, w); });
                // Double-precision recursions whose poles leave less than 1e-8 of the start after
                // 2048 samples; the single-precision output and input (6e-8 relative) fit over 2048
                // samples to about 1e-8: 0.001 dB and 0.01 degrees hold with a wide margin.
                ExpectResponse(points, 0.001, 0.01, "transfer function");
            }
        }
    }
}

TEST(PoleZero, FirstOutputsOfTheConstructors)
{
    // x0 = 0.8 in every case.
    const struct {
        const char* name;
        std::vector<float> controls;
        float first;
    } cases[] = {
        {"OnePole", {0.25f}, 0.6f},     // (0 - x) b + x
        {"OneZero", {0.25f}, 0.8f},     // x + b (x1 - x) with x1 = x
        {"OneZero", {-0.25f}, 0.4f},    // x + b (x1 + x)
        {"Integrator", {0.5f}, 0.8f},
        {"Decay", {0.1f}, 0.8f},
        {"Decay2", {0.01f, 0.1f}, 0.f},
        {"LeakDC", {0.995f}, 0.f},
        {"TwoPole", {440.f, 0.9f}, 0.8f},
        {"TwoZero", {440.f, 0.9f}, 0.8f},
        {"APF", {440.f, 0.9f}, 0.8f},
        {"LPZ1", {}, 0.8f},
        {"HPZ1", {}, 0.f},
        {"Slope", {}, 0.f},
        {"LPZ2", {}, 0.8f},
        {"HPZ2", {}, 0.f},
        {"BPZ2", {}, 0.f},
        {"BRZ2", {}, 0.8f},
        {"Delay1", {-3.f}, -3.f},
        {"Delay2", {-3.f, 5.f}, 5.f},
    };
    for (int blockLength : {1, 64}) {
        UnitRunner runner(blockLength);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(blockLength));
            UnitUnderTest unit{c.name, sd::kAudio, {Signal::AudioValues({0.8f})}};
            for (float v : c.controls)
                unit.inputs.push_back(Signal::Scalar(v));
            const Capture out = runner.Run(unit, blockLength);
            // Each is one or two operations in double precision from single-precision values.
            EXPECT_NEAR(out.first[0], c.first, 1e-7f);
        }
    }
}

TEST(PoleZero, DelaysOutputTheirInitialValuesFirst)
{
    const auto input = [](int64_t n) { return static_cast<float>(n + 1); };
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        const Capture one =
            runner.Run({"Delay1", sd::kAudio, {Signal::Audio(input), Signal::Scalar(-7.f)}}, 100);
        const Capture two =
            runner.Run({"Delay2", sd::kAudio, {Signal::Audio(input), Signal::Scalar(-7.f), Signal::Scalar(-9.f)}}, 100);
        std::vector<float> e1 = {-7.f}, e2 = {-9.f, -7.f};
        for (int n = 1; n < 100; ++n)
            e1.push_back(input(n - 1));
        for (int n = 2; n < 100; ++n)
            e2.push_back(input(n - 2));
        SCOPED_TRACE(blockLength);
        ExpectBitEqual(one.outputs[0], e1, "one sample late");
        ExpectBitEqual(two.outputs[0], e2, "two samples late");
    }
}

TEST(OnePole, SignChangeWithinABlockUsesTheMixedForm)
{
    // The control-rate coefficient goes 0.5 -> -0.5 at block 2: in that block y = b y1 + (1 - |b|) x
    // with b stepping after each sample from 0.5; afterwards the negative form. At block length 1
    // the step is the whole change, so the mixed sample uses the old 0.5 itself.
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.1 * static_cast<double>(n))); };
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const int numSamples = 5 * blockLength + 100;
        const Capture out =
            runner.Run({"OnePole", sd::kAudio, {Signal::Audio(input), Signal::ControlValues({0.5f, 0.5f, -0.5f})}},
                       numSamples);
        std::vector<float> expected;
        double y = (0.0 - input(0)) * 0.5 + input(0);  // the constructor's sample
        for (int n = 0; n < numSamples; ++n) {
            const int block = n / blockLength;
            const double x = input(n);
            if (block < 2) {
                y = x + 0.5 * (y - x);
            } else if (block == 2) {
                const double b = 0.5 + (n % blockLength) * (-1.0 * (1.0 / blockLength));
                y = b * y + (1.0 - std::fabs(b)) * x;
            } else {
                y = x - 0.5 * (y + x);
            }
            expected.push_back(static_cast<float>(y));
        }
        // The reference forms b by one multiplication where the unit adds the step; they differ by
        // a few ulp of b, which the recursion carries at most a factor 1 / (1 - 0.5) = 2: 1e-6.
        ExpectClose(out.outputs[0], expected, 1e-6f, "positive, mixed, then negative form");
    }
}

TEST(Integrator, CoefficientOneSumsAndResetsWhenTheSumPassesTheFlushLimit)
{
    // 1e14 a sample: the sum reaches 1e15 at the 10th sample, and the block in which it does so ends
    // with the state reset to 0, so the next block sums from 0 again.
    for (int blockLength : {1, 3, 40, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const Capture out =
            runner.Run({"Integrator", sd::kAudio, {Signal::Audio([](int64_t) { return 1e14f; }), Signal::Scalar(1.f)}},
                       3 * blockLength + 30);
        const double x = static_cast<double>(1e14f);
        double sum = 0.0;
        std::vector<float> expected;
        for (int n = 0; n < 3 * blockLength + 30; ++n) {
            sum += x;
            expected.push_back(static_cast<float>(sum));
            if ((n + 1) % blockLength == 0 && !(std::fabs(sum) < 1e15))
                sum = 0.0;
        }
        ExpectWithinUlps(out.outputs[0], expected, 0, "running sum, reset after the block that passes 1e15");
    }
}

TEST(Decay, ZeroTimesPassOrCancelTheInput)
{
    const auto input = [](int64_t n) { return static_cast<float>(std::cos(0.2 * static_cast<double>(n))); };
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const Capture decay = runner.Run({"Decay", sd::kAudio, {Signal::Audio(input), Signal::Scalar(0.f)}}, 200);
        const Capture decay2 = runner.Run(
            {"Decay2", sd::kAudio, {Signal::Audio(input), Signal::Scalar(0.f), Signal::Scalar(0.f)}}, 200);
        std::vector<float> x;
        for (int n = 0; n < 200; ++n)
            x.push_back(input(n));
        ExpectBitEqual(decay.outputs[0], x, "coefficient 0 copies the input");
        ExpectBitEqual(decay2.outputs[0], std::vector<float>(200, 0.f), "two equal copies cancel");
    }
}

TEST(TwoZero, ChangedFrequencyRampsOverGroupsOfThreeAndWaitsABlockWhenThereAreNone)
{
    // TwoZero shows its coefficients directly: out = x + b1 x1 + b2 x2. The frequency changes at
    // block 2. With groups of three, the coefficients step by (new - old) / groups after each group
    // and the single samples after the groups use the values reached; with block lengths 1 and 2
    // there is no group, so block 2 still runs on the old values and block 3 on the new ones.
    const float r = 0.8f;
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.37 * static_cast<double>(n))); };
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const int numSamples = 5 * blockLength;
        const Capture out = runner.Run(
            {"TwoZero", sd::kAudio, {Signal::Audio(input), Signal::ControlValues({500.f, 500.f, 3000.f}), Signal::Scalar(r)}},
            numSamples);
        const auto coefs = [&](float f) {
            return -2.0 * static_cast<double>(r) * std::cos(static_cast<double>(f) * (2.0 * std::acos(-1.0) / kSampleRate));
        };
        const double oldB1 = coefs(500.f);
        const double newB1 = coefs(3000.f);
        const double b2 = static_cast<double>(r) * r;
        const int loops = blockLength / 3;
        std::vector<float> expected;
        double x1 = 0.0, x2 = 0.0;  // the constructor's sample moved x0 into x1
        x1 = input(0);
        for (int n = 0; n < numSamples; ++n) {
            const int block = n / blockLength;
            const int j = n % blockLength;
            double b1 = block < 2 ? oldB1 : newB1;
            if (block == 2) {
                if (loops == 0)
                    b1 = oldB1;
                else
                    b1 = oldB1 + std::min(j / 3, loops) * ((newB1 - oldB1) / loops);
            }
            const double x = input(n);
            expected.push_back(static_cast<float>(x + b1 * x1 + b2 * x2));
            x2 = x1;
            x1 = x;
        }
        // The unit adds the step group by group where the reference multiplies: a few ulp of b1
        // (below 2) times inputs below 1.
        ExpectClose(out.outputs[0], expected, 2e-6f, "three-sample coefficient ramp");
    }
}

TEST(TwoPole, NonFiniteFrequencyGivesOneBadBlockThenTheFilterRecovers)
{
    // A NaN frequency makes the coefficients NaN; the block in which it is seen and the block that
    // ramps away from it output NaN, the flushed states are 0 afterwards and the filter runs on.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int blockLength : {40, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const Capture out = runner.Run({"TwoPole", sd::kAudio,
                                        {Signal::Audio([](int64_t n) { return n % 2 ? 0.5f : -0.5f; }),
                                         Signal::ControlValues({800.f, 800.f, nan, 800.f}), Signal::Scalar(0.9f)}},
                                       8 * blockLength);
        const std::vector<float>& y = out.outputs[0];
        for (int n = 0; n < 8 * blockLength; ++n) {
            const int block = n / blockLength;
            if (block < 2 || block >= 4) {
                ASSERT_TRUE(std::isfinite(y[n])) << n;
            }
        }
        EXPECT_TRUE(std::isnan(y[3 * blockLength - 1]));
    }
}

TEST(Flip, NegatesTheSamplesAtEvenRunningPositions)
{
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        // The World counts the block before calculating it: the synth's first block is the next one.
        const int64_t firstBlock = runner.world().world()->mBlockCounter + 1;
        const auto input = [](int64_t n) { return static_cast<float>(n % 5 + 1); };
        const Capture out = runner.Run({"Flip", sd::kAudio, {Signal::Audio(input)}}, 6 * blockLength + 7);
        std::vector<float> expected;
        for (int n = 0; n < 6 * blockLength + 7; ++n) {
            const int64_t position = firstBlock * blockLength + n;
            expected.push_back(position % 2 == 0 ? -input(n) : input(n));
        }
        ExpectBitEqual(out.outputs[0], expected, "sign by the running sample position");
    }
}

}  // namespace
}  // namespace unit_rig
