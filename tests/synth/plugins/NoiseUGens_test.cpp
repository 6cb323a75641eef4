// The noise sources: the exact draw sequence of the synth's generator, and the statistics of
// 2^20 samples (WhiteNoise's mean, variance and lag-1 correlation, PinkNoise's slope, BrownNoise's
// bounds, Dust's density); GrayNoise's one-bit steps; Crackle and Logistic.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "synth/server/RandGen.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::noise_ugens_test {
namespace {

constexpr int kMillion = 1 << 20;

// Seeds the World's generator 0, which every new synth draws from, and returns a copy to replay.
RandGen SeedFirstGenerator(RigWorld& world, uint32_t seed)
{
    world.world()->mRandGens[0].init(seed);
    return world.world()->mRandGens[0];
}

float Bipolar(RandGen& g) { return std::bit_cast<float>(0x40000000u | (g.next() >> 9)) - 3.f; }

struct Moments {
    double mean = 0.0;
    double variance = 0.0;
    double lag1 = 0.0;  // lag-1 correlation coefficient
};

Moments MomentsOf(const std::vector<float>& x)
{
    Moments m;
    const auto n = static_cast<double>(x.size());
    for (const float v : x)
        m.mean += v;
    m.mean /= n;
    double cov = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double d = x[i] - m.mean;
        m.variance += d * d;
        if (i > 0)
            cov += d * (x[i - 1] - m.mean);
    }
    m.variance /= n;
    m.lag1 = cov / n / m.variance;
    return m;
}

TEST(WhiteNoise, DrawsTheGeneratorsSequenceInSampleOrder)
{
    for (const int blockLength : kBlockLengths) {
        for (const sd::Rate rate : {sd::kAudio, sd::kControl}) {
            SCOPED_TRACE(std::to_string(blockLength) + (rate == sd::kAudio ? " audio" : " control"));
            RigWorld world(blockLength);
            RandGen replay = SeedFirstGenerator(world, 1234);
            const Capture out = RunUnit(world, {"WhiteNoise", rate, {}}, 500);
            std::vector<float> expected;
            const float first = Bipolar(replay);  // the constructor's draw
            for (int i = 0; i < 500; ++i)
                expected.push_back(Bipolar(replay));
            EXPECT_EQ(out.first[0], first);
            ExpectBitEqual(out.outputs[0], expected, "one bipolar draw per sample, after the constructor's");
        }
    }
}

// Over 2^20 samples the standard errors are: mean sqrt(1/3) / 1024 = 5.6e-4; variance
// sqrt(4/45) / 1024 = 2.9e-4; lag-1 correlation 1 / 1024 = 1e-3. Each bound is 5 of them.
TEST(WhiteNoise, MeanVarianceAndCorrelationOfAMillionSamples)
{
    RigWorld world(64);
    SeedFirstGenerator(world, 99);
    const Capture out = RunUnit(world, {"WhiteNoise", sd::kAudio, {}}, kMillion);
    const Moments m = MomentsOf(out.outputs[0]);
    EXPECT_NEAR(m.mean, 0.0, 2.8e-3);
    EXPECT_NEAR(m.variance, 1.0 / 3.0, 1.5e-3);
    EXPECT_NEAR(m.lag1, 0.0, 5e-3);
    const auto [lo, hi] = std::minmax_element(out.outputs[0].begin(), out.outputs[0].end());
    EXPECT_GE(*lo, -1.f);
    EXPECT_LT(*hi, 1.f);
}

TEST(ClipNoise, IsPlusOrMinusOneWithMeanZero)
{
    RigWorld world(64);
    SeedFirstGenerator(world, 5);
    const Capture out = RunUnit(world, {"ClipNoise", sd::kAudio, {}}, kMillion);
    for (const float v : out.outputs[0])
        ASSERT_TRUE(v == 1.f || v == -1.f) << v;
    // Standard error of the mean 1 / 1024.
    EXPECT_NEAR(MomentsOf(out.outputs[0]).mean, 0.0, 5e-3);
}

// Each sample flips one bit of a 32-bit word, shown as the word times 2^-31. The conversion of
// the word to single precision keeps its top 24 bits, so a flip of a low bit may not show, but a
// step of 2^16 or more shows as a power of two within the rounding of both values (2^8).
TEST(GrayNoise, StepsByOneBitOfMultiplesOfTwoToTheMinus31)
{
    RigWorld world(40);
    const Capture out = RunUnit(world, {"GrayNoise", sd::kAudio, {}}, 20000);
    double previous = static_cast<double>(out.first[0]) * 2147483648.0;
    int bigSteps = 0;
    for (const float v : out.outputs[0]) {
        ASSERT_GE(v, -1.f);
        ASSERT_LT(v, 1.f);
        const double scaled = static_cast<double>(v) * 2147483648.0;
        ASSERT_EQ(scaled, std::round(scaled)) << "a multiple of 2^-31";
        const double step = std::fabs(scaled - previous);
        if (step >= 65536.0) {
            ++bigSteps;
            const double power = std::exp2(std::round(std::log2(step)));
            ASSERT_NEAR(step, power, 256.0) << "one bit's worth";
        }
        previous = scaled;
    }
    // Bits 16 to 31 are half of them: about 10000 of the steps, give or take 70.
    EXPECT_GT(bigSteps, 9500);
}

// Welch's averaged periodogram at octave-spaced bins: power of pink noise falls by half per octave
// (a slope of -1 in log2 power against log2 frequency).
TEST(PinkNoise, PowerFallsByHalfPerOctave)
{
    RigWorld world(64);
    SeedFirstGenerator(world, 7);
    const Capture out = RunUnit(world, {"PinkNoise", sd::kAudio, {}}, kMillion);
    const std::vector<float>& x = out.outputs[0];
    constexpr int kSegment = 4096;
    const int bins[] = {8, 16, 32, 64, 128, 256, 512};
    std::vector<double> power(std::size(bins), 0.0);
    for (size_t start = 0; start + kSegment <= x.size(); start += kSegment) {
        for (size_t b = 0; b < std::size(bins); ++b) {
            // Goertzel over a Hann-windowed segment.
            const double w = 2.0 * std::numbers::pi * bins[b] / kSegment;
            const double coeff = 2.0 * std::cos(w);
            double s1 = 0.0;
            double s2 = 0.0;
            for (int i = 0; i < kSegment; ++i) {
                const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kSegment);
                const double s0 = x[start + static_cast<size_t>(i)] * hann + coeff * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            power[b] += s1 * s1 + s2 * s2 - coeff * s1 * s2;
        }
    }
    // Least-squares slope of log2(power) against log2(bin).
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const auto n = static_cast<double>(std::size(bins));
    for (size_t b = 0; b < std::size(bins); ++b) {
        const double lx = std::log2(bins[b]);
        const double ly = std::log2(power[b]);
        sx += lx;
        sy += ly;
        sxx += lx * lx;
        sxy += lx * ly;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    // 256 averaged segments leave each band's power within about 6 %; the dice approximate 1/f
    // to within a few tenths of a dB per octave over these seven octaves.
    EXPECT_NEAR(slope, -1.0, 0.15);
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    EXPECT_GE(*lo, -1.f);
    EXPECT_LE(*hi, 1.25f);
}

TEST(BrownNoise, WandersWithinItsBoundsInSmallSteps)
{
    RigWorld world(64);
    SeedFirstGenerator(world, 11);
    const Capture out = RunUnit(world, {"BrownNoise", sd::kAudio, {}}, kMillion);
    const std::vector<float>& x = out.outputs[0];
    float previous = out.first[0];
    for (const float v : x) {
        ASSERT_GE(v, -1.f);
        ASSERT_LE(v, 1.f);
        ASSERT_LE(std::fabs(v - previous), 0.125f + 1e-6f) << "one small step, or its reflection";
        previous = v;
    }
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    EXPECT_LT(*lo, -0.9f) << "it reaches both ends in a million steps";
    EXPECT_GT(*hi, 0.9f);
    EXPECT_GT(MomentsOf(x).lag1, 0.99);
}

// Impulses at the density given, Poisson-distributed: over 2^20 samples at 1000 per second the
// count is 21845 with a standard deviation of 148; the bound is 5 of them.
TEST(Dust, DensityAndAmplitudes)
{
    for (const bool bipolar : {false, true}) {
        SCOPED_TRACE(bipolar ? "Dust2" : "Dust");
        RigWorld world(64);
        SeedFirstGenerator(world, 13);
        const Capture out = RunUnit(world, {bipolar ? "Dust2" : "Dust", sd::kAudio, {Signal::Scalar(1000.f)}}, kMillion);
        int count = 0;
        for (const float v : out.outputs[0]) {
            if (v == 0.f)
                continue;
            ++count;
            ASSERT_GE(v, bipolar ? -1.f : 0.f);
            ASSERT_LT(v, 1.f);
        }
        EXPECT_NEAR(count, kMillion * 1000.0 / kSampleRate, 740);
    }
}

TEST(Dust, ZeroDensityIsSilentAndDensityAtTheSampleRateFiresEverySample)
{
    RigWorld world(64);
    const Capture none = RunUnit(world, {"Dust", sd::kAudio, {Signal::Scalar(0.f)}}, 4096, 1);
    EXPECT_EQ(none.outputs[0], std::vector<float>(4096, 0.f));
    const Capture every = RunUnit(world, {"Dust", sd::kAudio, {Signal::Scalar(48000.f)}}, 4096, 2);
    const int nonZero = static_cast<int>(std::count_if(every.outputs[0].begin(), every.outputs[0].end(),
                                                       [](float v) { return v != 0.f; }));
    EXPECT_GE(nonZero, 4090) << "every sample but a draw of exactly 0";
}

TEST(Crackle, IsNeverNegativeAndFollowsItsMap)
{
    RigWorld world(64);
    const Capture out = RunUnit(world, {"Crackle", sd::kAudio, {Signal::Scalar(1.9f)}}, 10000);
    float y1 = out.first[0];
    float y2 = -1.f;
    for (size_t i = 0; i < out.outputs[0].size(); ++i) {
        const float v = out.outputs[0][i];
        ASSERT_GE(v, 0.f);
        if (i >= 1) {
            ASSERT_EQ(v, std::fabs(y1 * 1.9f - y2 - 0.05f)) << i;
        }
        y2 = y1;
        y1 = v;
    }
}

TEST(Logistic, HoldsEachValueForThePeriodOfItsFrequency)
{
    RigWorld world(64);
    // r = 3.7, y0 = 0.5; 100 Hz at 48 kHz: a new value every 480 samples.
    const Capture out =
        RunUnit(world, {"Logistic", sd::kAudio, {Signal::Scalar(3.7f), Signal::Scalar(100.f), Signal::Scalar(0.5f)}}, 2400);
    double y = (1.0 - 0.5) * (static_cast<double>(3.7f) * 0.5);
    EXPECT_EQ(out.first[0], static_cast<float>(y));
    std::vector<float> expected;
    for (int segment = 0; segment < 5; ++segment) {
        y = y * static_cast<double>(3.7f) * (1.0 - y);
        expected.insert(expected.end(), 480, static_cast<float>(y));
    }
    ExpectBitEqual(out.outputs[0], expected, "the map in double precision, held 480 samples");

    // At a frequency of the sample rate or above it advances every sample.
    const Capture fast = RunUnit(
        world, {"Logistic", sd::kAudio, {Signal::Scalar(3.7f), Signal::Scalar(48000.f), Signal::Scalar(0.5f)}}, 5, 2);
    y = (1.0 - 0.5) * (static_cast<double>(3.7f) * 0.5);
    for (int i = 0; i < 5; ++i) {
        y = y * static_cast<double>(3.7f) * (1.0 - y);
        EXPECT_EQ(fast.outputs[0][static_cast<size_t>(i)], static_cast<float>(y));
    }
}

}  // namespace
}  // namespace unit_rig::noise_ugens_test
