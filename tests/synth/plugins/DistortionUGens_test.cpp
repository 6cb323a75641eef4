// The distortion units against their shaping rules: the crossover dead zone, sample-rate and
// bit-depth reduction, the smoothed decimator, the sine shaper and the half-cycle multiplier.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "synth/server/UnitDef.h"
#include "tests/synth/plugins/FilterResponse.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

std::vector<float> Samples(const std::function<float(int64_t)>& f, int n)
{
    std::vector<float> out;
    for (int i = 0; i < n; ++i)
        out.push_back(f(i));
    return out;
}

float Ramp(int64_t n) { return -1.5f + 3.f * static_cast<float>(n % 300) / 300.f; }

TEST(CrossoverDistortion, DeadZoneWithASmoothedEdge)
{
    // |x| >= amp: |x| - amp with the sign of x; inside: smooth (|x| - amp)(1 + (|x| - amp) / (amp
    // smooth)), which meets the outer line at the edge and gives amp (1 - smooth) at 0.
    const float amp = 0.4f, smooth = 0.6f;
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const Capture out = runner.Run(
            {"CrossoverDistortion", sd::kAudio, {Signal::Audio(Ramp), Signal::Scalar(amp), Signal::Scalar(smooth)}}, 600);
        std::vector<float> expected;
        for (int n = 0; n < 600; ++n) {
            const double x = Ramp(n);
            const double d = std::fabs(x) - amp;
            const double y = d >= 0 ? d : smooth * (d / (amp * smooth) + 1.0) * d;
            expected.push_back(static_cast<float>(x < 0 ? -y : y));
        }
        // Single precision against double: a few ulp of values below 1.5.
        ExpectClose(out.outputs[0], expected, 5e-7f, "dead zone");
    }
    UnitRunner runner(64);
    const Capture zero = runner.Run(
        {"CrossoverDistortion", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(amp), Signal::Scalar(smooth)}}, 64);
    EXPECT_NEAR(zero.outputs[0][5], amp * (1.f - smooth), 1e-7f);
}

TEST(Decimator, PassesAtFullRateAndDepthAndHoldsAtHalfRate)
{
    for (int blockLength : {1, 3, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const std::vector<float> x = Samples(Ramp, 600);
        for (float bits : {31.f, 40.f, 0.5f, -2.f}) {
            const Capture out = runner.Run(
                {"Decimator", sd::kAudio, {Signal::Audio(Ramp), Signal::Scalar(48000.f), Signal::Scalar(bits)}}, 600);
            ExpectBitEqual(out.outputs[0], x, "no reduction");
        }
        // Half the rate: the constructor's sample took the count to 0.5, so it reaches 1 at every
        // even sample, and each even sample is held for two.
        const Capture half = runner.Run(
            {"Decimator", sd::kAudio, {Signal::Audio(Ramp), Signal::Scalar(24000.f), Signal::Scalar(32.f)}}, 600);
        std::vector<float> expected;
        for (int n = 0; n < 600; ++n)
            expected.push_back(x[static_cast<size_t>(n - n % 2)]);
        ExpectBitEqual(half.outputs[0], expected, "sample and hold at half rate");
    }
}

TEST(Decimator, QuantisesToTheMiddlesOfItsSteps)
{
    // 4 bits: step 2^-(4 - 0.999); every output is an odd multiple of step / 2, less than a step
    // from the input (the fraction of (x + step / 2) / step is dropped towards zero).
    UnitRunner runner(64);
    const Capture out =
        runner.Run({"Decimator", sd::kAudio, {Signal::Audio(Ramp), Signal::Scalar(48000.f), Signal::Scalar(4.f)}}, 600);
    const double step = std::exp2(-(4.0 - static_cast<double>(0.999f)));
    const double stepF = static_cast<double>(std::exp2(-(4.f - 0.999f)));
    for (int n = 0; n < 600; ++n) {
        const double y = out.outputs[0][n];
        const double units = y / (stepF / 2.0);
        ASSERT_NEAR(units, std::round(units), 1e-4) << n;
        ASSERT_EQ(static_cast<long>(std::lround(units)) % 2 != 0, true) << n << ": " << y;
        ASSERT_LT(std::fabs(y - Ramp(n)), step) << n;
    }
}

TEST(SmoothDecimator, FullRateHoldsTheSamplesThreeOrTwoLate)
{
    // At full rate each sample enters the ring at once: smoothing 0 outputs the oldest of the four
    // held (three late), smoothing 1 the cubic at fraction 0, the next one (two late). The
    // constructor's sample entered the ring too, so x0 stands in the ring twice.
    const std::vector<float> x = Samples(Ramp, 400);
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        for (int late : {3, 2}) {
            const float smoothing = late == 3 ? 0.f : 1.f;
            const Capture out = runner.Run(
                {"SmoothDecimator", sd::kAudio, {Signal::Audio(Ramp), Signal::Scalar(96000.f), Signal::Scalar(smoothing)}},
                400);
            std::vector<float> stream = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, x[0]};
            stream.insert(stream.end(), x.begin(), x.end());
            std::vector<float> expected;
            for (int n = 0; n < 400; ++n)
                expected.push_back(stream[static_cast<size_t>(n + 8 - late)]);
            // Smoothing 1 computes y0 + (y1 - y0): y1 up to one rounding (values below 1.5).
            ExpectClose(out.outputs[0], expected, late == 3 ? 0.f : 2e-7f, "held samples");
        }
    }
}

TEST(SineShaper, SineOfTheScaledInput)
{
    UnitRunner runner(40);
    for (float limit : {0.5f, 1.f, 3.f}) {
        const Capture out = runner.Run({"SineShaper", sd::kAudio, {Signal::Audio(Ramp), Signal::Scalar(limit)}}, 600);
        std::vector<float> expected;
        for (int n = 0; n < 600; ++n)
            expected.push_back(static_cast<float>(std::sin(Ramp(n) * (1.0 / limit)) * limit));
        // sinf within 2 ulp, the reciprocal and products in single precision: 4e-7 of the limit.
        ExpectClose(out.outputs[0], expected, 4e-7f * limit, "limit sin(x / limit)");
    }
}

TEST(Disintegrator, MultipliesHalfCyclesAfterTheFirstZeroCrossing)
{
    const auto sine = [](int64_t n) { return static_cast<float>(std::sin(0.1 * static_cast<double>(n) + 0.05)); };
    const std::vector<float> x = Samples(sine, 3000);
    for (int blockLength : {1, 3, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        // Probability 0: untouched.
        const Capture none = runner.Run(
            {"Disintegrator", sd::kAudio, {Signal::Audio(sine), Signal::Scalar(0.f), Signal::Scalar(-1.f)}}, 3000);
        ExpectBitEqual(none.outputs[0], x, "probability 0");
        // Probability 1: every half-cycle from the first crossing on (sample 31) is multiplied.
        const Capture all = runner.Run(
            {"Disintegrator", sd::kAudio, {Signal::Audio(sine), Signal::Scalar(1.f), Signal::Scalar(-0.5f)}}, 3000);
        std::vector<float> expected;
        for (int n = 0; n < 3000; ++n)
            expected.push_back(n < 31 ? x[n] : x[n] * -0.5f);
        ExpectBitEqual(all.outputs[0], expected, "probability 1");
        // Probability 1/2: each half-cycle is untouched or multiplied as a whole, and about half of
        // them are (95 half-cycles: 30 to 65 multiplied is a margin of 3.5 sigma).
        const Capture half = runner.Run(
            {"Disintegrator", sd::kAudio, {Signal::Audio(sine), Signal::Scalar(0.5f), Signal::Scalar(2.f)}}, 3000);
        int multiplied = 0, cycles = 0;
        bool doubled = false;
        for (int n = 0; n < 3000; ++n) {
            const bool crossing = n > 0 && ((x[n - 1] > 0.f && x[n] < 0.f) || (x[n - 1] < 0.f && x[n] > 0.f));
            if (crossing) {
                doubled = half.outputs[0][n] == 2.f * x[n];
                ++cycles;
                multiplied += doubled ? 1 : 0;
            }
            ASSERT_EQ(half.outputs[0][n], doubled ? 2.f * x[n] : x[n]) << n;
        }
        EXPECT_GT(cycles, 90);
        EXPECT_GE(multiplied, 30);
        EXPECT_LE(multiplied, 65);
    }
}

TEST(DistortionFamily, RegistersEveryUnitWithItsPorts)
{
    RigWorld world(64);
    const struct {
        const char* name;
        uint32_t inputs;
        bool dtor;
    } units[] = {{"CrossoverDistortion", 3, false}, {"SmoothDecimator", 3, true}, {"Decimator", 3, false},
                 {"SineShaper", 2, false},          {"Disintegrator", 3, false}};
    for (const auto& u : units) {
        SCOPED_TRACE(u.name);
        const UnitDef* def = GetUnitDef(u.name);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->mMinInputs, u.inputs);
        EXPECT_EQ(def->mMinOutputs, 1u);
        EXPECT_EQ(def->mFlags, 0u);
        EXPECT_EQ(def->mDtor != nullptr, u.dtor);
    }
}

}  // namespace
}  // namespace unit_rig
