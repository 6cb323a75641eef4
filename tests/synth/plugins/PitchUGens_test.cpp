// Pitch tracking sines of known frequency: when its analyses run, how close they come, the median
// that smooths them, and the signals it must not report a pitch for.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

Signal SineAt(double freq, float amp = 1.f)
{
    return Signal::Audio([freq, amp](int64_t n) {
        return amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(n) / kSampleRate));
    });
}

struct PitchParams {
    float initFreq = 100.f;
    float minFreq = 60.f;
    float maxFreq = 4000.f;
    float execFreq = 100.f;
    float maxBinsPerOctave = 16.f;
    float median = 1.f;
    float ampThreshold = 0.01f;
    float peakThreshold = 0.5f;
    float downSample = 1.f;
    float clarity = 0.f;
};

// The estimator on `x` (the analysis buffer, oldest first), in double precision: the first lag after
// the zero-lag lobe whose correlation peaks above the threshold, refined by climbing to the local
// maximum and a parabola through it and its neighbours. Returns 0 for no pitch.
double ReferenceEstimate(const std::vector<double>& x, double rate, int minPeriod, int window, int octaveBits,
                         double peakThreshold)
{
    const auto corr = [&](int lag) {
        if (lag > window)
            return 0.0;
        double sum = 0.0;
        for (int j = 0; j < window; ++j)
            sum += x[static_cast<size_t>(j + lag)] * x[static_cast<size_t>(j)];
        return sum;
    };
    const auto next = [&](int lag) {
        const int bits = static_cast<int>(std::bit_width(static_cast<unsigned>(lag - 1)));
        return bits <= octaveBits ? lag + 1 : lag + (1 << (bits - octaveBits));
    };
    const double threshold = peakThreshold * corr(0);
    int lag = 1;
    while (lag <= window && corr(lag) >= threshold)
        lag = next(lag);
    double best = threshold;
    int peak = -1;
    for (; lag <= window; lag = next(lag)) {
        if (lag < minPeriod)
            continue;
        const double c = corr(lag);
        if (c > threshold && c > best) {
            best = c;
            peak = lag;
        } else if (c <= threshold && peak >= 0) {
            break;
        }
    }
    if (peak < 0)
        return 0.0;
    double max = best;
    double prev = corr(peak - 1);
    double after = corr(peak + 1);
    while (prev > max && peak > 0) {
        --peak;
        after = max;
        max = prev;
        prev = peak > 0 ? corr(peak - 1) : 0.0;
    }
    while (after > max && peak < window) {
        ++peak;
        prev = max;
        max = after;
        after = corr(peak + 1);
    }
    return rate / (peak + 0.5 * (after - prev) / (2.0 * max - after - prev));
}

std::vector<double> SineSamples(double freq, int from, int count)
{
    std::vector<double> x;
    for (int n = from; n < from + count; ++n)
        x.push_back(static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * n / kSampleRate)));
    return x;
}

UnitUnderTest PitchUnit(Signal in, const PitchParams& p)
{
    return {"Pitch",
            sd::kControl,
            {std::move(in), Signal::Scalar(p.initFreq), Signal::Scalar(p.minFreq), Signal::Scalar(p.maxFreq),
             Signal::Scalar(p.execFreq), Signal::Scalar(p.maxBinsPerOctave), Signal::Scalar(p.median),
             Signal::Scalar(p.ampThreshold), Signal::Scalar(p.peakThreshold), Signal::Scalar(p.downSample),
             Signal::Scalar(p.clarity)},
            2};
}

TEST(Pitch, FirstAnalysisAfterItsBufferFillsThenEveryExecutionPeriod)
{
    // At 48 kHz with a minimum of 60 Hz the window is 800 samples and the buffer 1600: the first
    // analysis ends block 25 (index 24); before it, the initial frequency and no confidence. The
    // analyses follow every 480 samples (7.5 blocks), each over the latest 1600 samples.
    RigWorld world(64);
    const Capture out = RunUnit(world, PitchUnit(SineAt(440.0), {}), 40);
    for (int b = 0; b < 24; ++b) {
        EXPECT_EQ(out.outputs[0][static_cast<size_t>(b)], 100.f) << b;
        EXPECT_EQ(out.outputs[1][static_cast<size_t>(b)], 0.f) << b;
    }
    EXPECT_EQ(out.outputs[1][24], 1.f);
    // The float sums of 800 products against the double reference: within 0.01 %.
    for (const auto& [block, end] : {std::pair{24, 1600}, std::pair{32, 2080}, std::pair{39, 2560}}) {
        const double expected = ReferenceEstimate(SineSamples(440.0, end - 1600, 1600), kSampleRate, 12, 800, 4, 0.5);
        EXPECT_NEAR(out.outputs[0][static_cast<size_t>(block)], expected, expected * 1e-4) << "block " << block;
    }
}

TEST(Pitch, TracksSines)
{
    // The estimator's own error on a sine comes from the window (800 samples) not holding a whole
    // number of periods: within 1.5 % from 110 Hz up. The unit matches the double-precision
    // estimate on the same samples within 0.01 %.
    for (const double freq : {110.0, 220.0, 440.0, 523.25, 1000.0, 1975.0}) {
        for (int blockLength : {1, 64}) {
            SCOPED_TRACE(testing::Message() << freq << " Hz, block " << blockLength);
            RigWorld world(blockLength);
            const Capture out = RunUnit(world, PitchUnit(SineAt(freq), {}), 1600 / blockLength);
            const double expected = ReferenceEstimate(SineSamples(freq, 0, 1600), kSampleRate, 12, 800, 4, 0.5);
            EXPECT_EQ(out.outputs[1].back(), 1.f);
            EXPECT_NEAR(out.outputs[0].back(), expected, expected * 1e-4);
            EXPECT_NEAR(out.outputs[0].back(), freq, freq * 0.015);
        }
    }
}

TEST(Pitch, ClarityIsThePeaksShareOfTheEnergy)
{
    RigWorld world(64);
    PitchParams p;
    p.clarity = 1.f;
    const Capture out = RunUnit(world, PitchUnit(SineAt(440.0), p), 40);
    // A sine correlates with itself one period later almost fully; over a window shifted by a
    // period the energy differs a little from the zero-lag energy, either way.
    EXPECT_GT(out.outputs[1].back(), 0.95f);
    EXPECT_LT(out.outputs[1].back(), 1.01f);
}

TEST(Pitch, NoPitchForQuietSignalsOrFrequenciesOutOfRange)
{
    const struct {
        const char* what;
        Signal in;
        PitchParams p;
    } cases[] = {
        {"below the amplitude threshold", SineAt(440.0, 0.005f), {}},
        {"silence", Signal::Scalar(0.f), {}},
        {"a period longer than the window", SineAt(40.0), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RigWorld world(64);
        const Capture out = RunUnit(world, PitchUnit(c.in, c.p), 60);
        ExpectBitEqual(out.outputs[0], std::vector<float>(60, 100.f), "the initial frequency kept");
        ExpectBitEqual(out.outputs[1], std::vector<float>(60, 0.f), "no confidence");
    }
}

TEST(Pitch, TheMedianNeedsAMajorityOfAnalyses)
{
    // Analyses come 1600 samples in, then every 480. A median of n values moves from the initial
    // 100 Hz to the sine's 440 once half of them (rounded up) are new: n 3 after 2 analyses, a
    // median of 40 is one of 32 and needs 16; sizes 0 and 1 pass each analysis through.
    const struct {
        float median;
        int analyses;
    } cases[] = {{0.f, 1}, {1.f, 1}, {3.f, 2}, {7.f, 4}, {40.f, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.median);
        RigWorld world(1);
        PitchParams p;
        p.median = c.median;
        const int samples = 1600 + 480 * 20;
        const Capture out = RunUnit(world, PitchUnit(SineAt(440.0), p), samples);
        const auto afterAnalysis = [](int k) { return static_cast<size_t>(1600 + 480 * (k - 1) - 1); };
        EXPECT_EQ(out.outputs[0][afterAnalysis(c.analyses) - 1], 100.f) << "one analysis short";
        EXPECT_NEAR(out.outputs[0][afterAnalysis(c.analyses)], 440.f, 440.f * 0.015f);
    }
}

TEST(Pitch, ControlRateInputAnalysesEveryBufferOfBlocks)
{
    // A control-rate input at block 64 is sampled at 750 Hz: window 12 values, buffer 64, one
    // analysis per 64 blocks. A 75 Hz sine is 10 values a period.
    RigWorld world(64);
    const auto value = [](int64_t b) { return static_cast<float>(std::sin(2.0 * std::numbers::pi * double(b) / 10.0)); };
    const Capture out = RunUnit(world, PitchUnit(Signal::Control(value), {}), 140);
    EXPECT_EQ(out.outputs[1][62], 0.f);
    EXPECT_EQ(out.outputs[1][63], 1.f);
    std::vector<double> x;
    for (int b = 0; b < 64; ++b)
        x.push_back(value(b));
    const double expected = ReferenceEstimate(x, 750.0, 0, 12, 4, 0.5);
    EXPECT_NEAR(out.outputs[0][63], expected, expected * 1e-4);
    EXPECT_NEAR(out.outputs[0][63], 75.0, 75.0 * 0.02) << "a window of 12 values measures the period roughly";
}

TEST(Pitch, UnboundedPeriodsAreRefusedLikeMissingMemory)
{
    // A minimum frequency of 0 would make the window endless.
    RigWorld world(64);
    world.TakeLog();
    PitchParams p;
    p.minFreq = 0.f;
    const Capture out = RunUnit(world, PitchUnit(SineAt(440.0), p), 4);
    ExpectBitEqual(out.outputs[0], std::vector<float>(4, 0.f), "silence");
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{
                                   "Pitch_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n"});
}

TEST(Pitch, OddCountsStillAnalyse)
{
    // Bins per octave, median length and down-sampling taken from any float: under the sanitizers an
    // overflow in turning them into counts fails the run.
    RigWorld world(64);
    int32_t node = 1000;
    for (const float v : {NAN, INFINITY, -INFINITY, -1e30f, 0.f}) {
        SCOPED_TRACE(v);
        PitchParams p;
        p.maxBinsPerOctave = v;
        p.median = v;
        p.downSample = v;
        const Capture out = RunUnit(world, PitchUnit(SineAt(440.0), p), 64, ++node);
        for (const float f : out.outputs[0]) ASSERT_TRUE(std::isfinite(f));
        world.Perform("/n_free", {node});
    }
}

}  // namespace
}  // namespace unit_rig
