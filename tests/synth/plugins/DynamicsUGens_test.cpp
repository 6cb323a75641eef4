// The dynamics units against their curves: Compander's gain law and envelope, the look-ahead
// Limiter's ceiling and Normalizer's level with their delay of two sections, Amplitude's attack and
// release times, and DetectSilence's count and done action.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/synth/plugins/FilterResponse.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

// The shortest single-precision duration of at least `samples` samples at `rate`.
float SecondsOf(double samples, double rate = kSampleRate)
{
    auto seconds = static_cast<float>(samples / rate);
    while (static_cast<double>(seconds) * rate < samples)
        seconds = std::nextafter(seconds, 1e30f);
    return seconds;
}

// The longest single-precision duration of at most `samples` samples, for the look-ahead units,
// which round their section length up.
float SecondsAtMost(double samples)
{
    auto seconds = static_cast<float>(samples / kSampleRate);
    while (static_cast<double>(seconds) * kSampleRate > samples)
        seconds = std::nextafter(seconds, 0.f);
    return seconds;
}

// The follower coefficient that covers 90 % of a step in `seconds` at `rate`.
double Coef20(float seconds, double rate = kSampleRate)
{
    return static_cast<float>(std::exp(-2.302585092994046 / (static_cast<double>(seconds) * rate)));
}

// ---------------------------------------------------------------------------------------------
// Compander

UnitUnderTest CompanderUnit(const Signal& signal, const Signal& control, float threshold, float below, float above,
                            float clamp = 0.f, float relax = 0.f)
{
    return {"Compander",
            sd::kAudio,
            {signal, control, Signal::Scalar(threshold), Signal::Scalar(below), Signal::Scalar(above),
             Signal::Scalar(clamp), Signal::Scalar(relax)}};
}

TEST(Compander, SteadyGainFollowsTheSlopeBelowOrAboveTheThreshold)
{
    // With clamp and relax times 0 the envelope is the control's magnitude; the gain ramps from 0 in
    // the first block to (envelope / threshold)^(slope - 1) and holds there.
    const struct {
        const char* what;
        float control, threshold, below, above;
        double gain;
    } cases[] = {
        {"both slopes 1", 0.3f, 0.5f, 1.f, 1.f, 1.0},
        {"compression above", 1.f, 0.5f, 1.f, 0.5f, std::pow(2.0, -0.5)},
        {"limiting above (slope 0)", 0.8f, 0.2f, 1.f, 0.f, 0.25},
        {"unchanged below a compressing threshold", 0.1f, 0.5f, 1.f, 0.3f, 1.0},
        {"gate below (slope 3)", 0.1f, 0.5f, 3.f, 1.f, 0.04},
        {"gain under 1e-15 becomes 0", 1e-3f, 1.f, 10.f, 1.f, 0.0},
        {"gain over 1e15 becomes 1", 1e-4f, 1.f, -5.f, 1.f, 1.0},
    };
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(blockLength));
            const Capture out =
                runner.Run(CompanderUnit(Signal::Audio([](int64_t) { return 1.f; }),
                                         Constant(c.control, sd::kAudio), c.threshold, c.below, c.above),
                           4 * blockLength);
            const std::vector<float>& y = out.outputs[0];
            // The constructor's sample took the gain one step of its ramp from 0, to target / L;
            // block 0 ramps on from there to the target, the rest holds it. The gain is a power in
            // single precision (a few ulp) and its ramp a sum of L steps.
            const double start = c.gain / blockLength;
            for (int i = 0; i < blockLength; ++i)
                ASSERT_NEAR(y[i], start + (c.gain - start) * i / blockLength, 1e-5 * std::max(1.0, c.gain)) << i;
            for (int i = blockLength; i < 4 * blockLength; ++i)
                ASSERT_NEAR(y[i], c.gain, 1e-5 * std::max(1.0, c.gain)) << i;
            EXPECT_EQ(out.first[0], 0.f);
        }
    }
}

TEST(Compander, EnvelopeCoversNinetyPercentOfAStepInTheClampTime)
{
    // The control is 1 from the start; slope below 2 with threshold 1 makes the gain equal to the
    // envelope, which is 1 - c^n after n samples (the constructor's sample is one of them); the
    // gain reaches the envelope of each block's end at the next block's start.
    const int clampSamples = 1920;
    const float clamp = SecondsOf(clampSamples);
    const double c = Coef20(clamp);
    for (int blockLength : {40, 64, 128}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const Capture out = runner.Run(CompanderUnit(Signal::Audio([](int64_t) { return 1.f; }),
                                                     Signal::Audio([](int64_t) { return 1.f; }), 1.f, 2.f, 1.f, clamp, 1.f),
                                       4000);
        const std::vector<float>& y = out.outputs[0];
        for (int end = blockLength; end < 4000; end += blockLength) {
            // The envelope runs in single precision for up to 4000 steps: 1e-5.
            ASSERT_NEAR(y[end], 1.0 - std::pow(c, end + 1), 2e-5) << end;
        }
        // 1920 samples is a whole number of these blocks: 90 % there, less one sample's move.
        EXPECT_NEAR(y[clampSamples], 0.9, 3e-4) << "90 % in the clamp time";
    }
}

// ---------------------------------------------------------------------------------------------
// Limiter and Normalizer

// A noise bed under the level with sharp single-sample spikes far above it.
std::vector<float> SpikyNoise(int numSamples, float bed, float spike)
{
    std::mt19937 random(5);
    std::vector<float> x(static_cast<size_t>(numSamples));
    for (float& v : x)
        v = std::uniform_real_distribution<float>(-bed, bed)(random);
    for (int n = 37; n < numSamples; n += 211)
        x[static_cast<size_t>(n)] = (n % 2 ? spike : -spike) * (0.5f + 0.5f * static_cast<float>(n % 7) / 7.f);
    return x;
}

TEST(Limiter, NeverExceedsItsLevelAndDelaysByTwoSections)
{
    const float level = 0.5f;
    for (int sectionSamples : {1, 7, 240}) {
        const float lookAhead = sectionSamples == 1 ? 0.f : SecondsAtMost(sectionSamples);
        const std::vector<float> x = SpikyNoise(6000, 0.3f, 8.f);
        for (int blockLength : kFilterBlockLengths) {
            SCOPED_TRACE("section " + std::to_string(sectionSamples) + ", block " + std::to_string(blockLength));
            UnitRunner runner(blockLength);
            const Capture out = runner.Run(
                {"Limiter", sd::kAudio, {Signal::AudioValues(x), Signal::Scalar(level), Signal::Scalar(lookAhead)}}, 6000);
            const std::vector<float>& y = out.outputs[0];
            // The gain runs linearly between two targets each at most level / peak of the section
            // it scales. The target's division, the ramp's step and its N additions and the final
            // product each round by at most an ulp (2^-23 relative): N + 4 ulp above the level.
            const double ceiling = level * (1.0 + (sectionSamples + 4) * 1.2e-7);
            for (size_t n = 0; n < y.size(); ++n)
                ASSERT_LE(std::fabs(y[n]), ceiling) << n;
            // Silence for the first 2N samples of its life (one of them the constructor's).
            for (int n = 0; n < 2 * sectionSamples - 1; ++n)
                ASSERT_EQ(y[n], 0.f) << n;
            // Where no section next to a sample's own passes the level the gain is 1 (up to the
            // rounding its ramp back to 1 left): the input 2N late.
            const int delay = 2 * sectionSamples;
            for (int n = delay; n < 6000; ++n) {
                bool quiet = true;
                for (int k = n - delay - 2 * sectionSamples - 1; k <= n - delay + 2 * sectionSamples + 1 && quiet; ++k)
                    quiet = k < 0 || k >= 6000 || std::fabs(x[static_cast<size_t>(k)]) <= level;
                if (quiet) {
                    ASSERT_NEAR(y[n], x[n - delay], std::fabs(x[n - delay]) * (sectionSamples + 2) * 1.2e-7) << n;
                }
            }
        }
    }
}

TEST(Normalizer, ScalesEachSectionTowardsTheLevel)
{
    // A steady sine of amplitude 0.1 with sections longer than its period: every section peaks at
    // 0.1, so after the first sections the gain settles at level / 0.1.
    const float level = 0.8f;
    const float lookAhead = SecondsAtMost(480);
    for (int blockLength : {1, 3, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const auto sine = [](int64_t n) { return 0.1f * static_cast<float>(std::sin(0.02 * static_cast<double>(n))); };
        const Capture out = runner.Run(
            {"Normalizer", sd::kAudio, {Signal::Audio(sine), Signal::Scalar(level), Signal::Scalar(lookAhead)}}, 6000);
        const std::vector<float>& y = out.outputs[0];
        float peak = 0.f;
        for (int n = 3000; n < 6000; ++n) {
            // The sections' peaks are the sine's within (1 - cos(0.01)) = 5e-5 of 0.1.
            ASSERT_NEAR(y[n], sine(n - 960) * (level / 0.1f), 1e-3) << n;
            peak = std::max(peak, std::fabs(y[n]));
        }
        EXPECT_NEAR(peak, level, 1e-3);
    }
}

TEST(Normalizer, SilentSectionsAimAtTheLevelTimesOneHundredThousand)
{
    // 1e-6 is "silent" (at most 1e-5): the gain heads for level * 1e5 = 50000.
    UnitRunner runner(64);
    const Capture out = runner.Run({"Normalizer", sd::kAudio,
                                    {Signal::Audio([](int64_t) { return 1e-6f; }), Signal::Scalar(0.5f),
                                     Signal::Scalar(SecondsAtMost(64))}},
                                   1000);
    // 1e-6 * 50000 in single precision.
    EXPECT_NEAR(out.outputs[0].back(), 0.05f, 1e-6f);
}

TEST(LookAheadUnits, DegenerateLookAheadsUseOneSampleSectionsOrReportTheirMemory)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const char* name : {"Limiter", "Normalizer"}) {
        for (float lookAhead : {0.f, -5.f, nan, 1e-9f}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(lookAhead));
            UnitRunner runner(64);
            // A constant 0.25 under a level of 0.25: gain 1 (Normalizer: 0.25 / 0.25), two samples late.
            const Capture out = runner.Run(
                {name, sd::kAudio, {Signal::Audio([](int64_t) { return 0.25f; }), Signal::Scalar(0.25f),
                                    Signal::Scalar(lookAhead)}},
                256);
            EXPECT_EQ(out.outputs[0][0], 0.f);
            for (size_t n = 2; n < 256; ++n)
                ASSERT_EQ(out.outputs[0][n], 0.25f) << n;
        }
        // A look-ahead no real-time pool can hold: the unit says so and outputs silence.
        UnitRunner runner(64);
        runner.world().TakeLog();
        const Capture out = runner.Run(
            {name, sd::kAudio, {Signal::Audio([](int64_t) { return 0.5f; }), Signal::Scalar(1.f), Signal::Scalar(1e6f)}},
            256);
        ExpectBitEqual(out.outputs[0], std::vector<float>(256, 0.f), "silence without memory");
        const std::vector<std::string> log = runner.world().TakeLog();
        const std::string expected =
            std::string(name) + "_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n";
        EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end()) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Amplitude

TEST(Amplitude, AttackAndReleaseCoverNinetyPercentInTheirTimes)
{
    // A step up at sample 0 and down at sample 3000: the follower rises as 1 - a^n and falls as
    // r^n (each covers 90 % of its step in its time).
    const float attack = SecondsOf(200);
    const float release = SecondsOf(800);
    const double a = Coef20(attack), r = Coef20(release);
    const auto step = [](int64_t n) { return n < 3000 ? (n % 2 ? -1.f : 1.f) : 0.f; };  // magnitude 1
    for (sd::Rate timeRate : {sd::kScalar, sd::kControl}) {
        for (int blockLength : kFilterBlockLengths) {
            SCOPED_TRACE("times at rate " + std::to_string(timeRate) + ", block " + std::to_string(blockLength));
            UnitRunner runner(blockLength);
            const Capture out = runner.Run(
                {"Amplitude", sd::kAudio, {Signal::Audio(step), Constant(attack, timeRate), Constant(release, timeRate)}},
                6000);
            std::vector<float> expected;
            float env = 1.f;  // |x0|: the constructor's value; the first block starts from it
            for (int n = 0; n < 6000; ++n) {
                const float v = std::fabs(step(n));
                env = v + static_cast<float>(v < env ? r : a) * (env - v);
                expected.push_back(env);
            }
            ExpectWithinUlps(out.outputs[0], expected, 0, "single-precision follower");
            // The closed forms the coefficients were made for: 90 % of the fall after the release time.
            EXPECT_NEAR(out.outputs[0][3000 + 799], 0.1, 1e-4);
        }
    }
    // From a start at 0: 90 % of the rise after the attack time.
    UnitRunner runner(64);
    const Capture rise = runner.Run({"Amplitude", sd::kAudio,
                                     {Signal::AudioValues({0.f, 1.f}), Signal::Scalar(attack), Signal::Scalar(release)}},
                                    400);
    EXPECT_NEAR(rise.outputs[0][200], 0.9, 1e-4);
    EXPECT_NEAR(rise.outputs[0][100], 1.0 - std::pow(a, 100), 1e-5);
}

TEST(Amplitude, ZeroTimesFollowTheMagnitude)
{
    UnitRunner runner(64);
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.3 * static_cast<double>(n))); };
    const Capture out =
        runner.Run({"Amplitude", sd::kAudio, {Signal::Audio(input), Signal::Scalar(0.f), Signal::Scalar(0.f)}}, 300);
    std::vector<float> expected;
    for (int n = 0; n < 300; ++n)
        expected.push_back(std::fabs(input(n)));
    ExpectBitEqual(out.outputs[0], expected, "|x|");
}

TEST(Amplitude, ControlRateFollowerOfAnAudioSignalKeepsItsTimesInSeconds)
{
    // One output per block after stepping through the block's audio samples; the coefficients are
    // those of the audio samples it follows, so the 90 % point of a rise is still at the attack
    // time.
    const float attack = SecondsOf(1280);
    for (sd::Rate timeRate : {sd::kScalar, sd::kControl}) {
        for (int blockLength : {1, 40, 64}) {
            SCOPED_TRACE(blockLength);
            UnitRunner runner(blockLength);
            const Capture out = runner.Run({"Amplitude", sd::kControl,
                                            {Signal::AudioValues({0.f, 1.f}), Constant(attack, timeRate),
                                             Constant(attack, timeRate)}},
                                           4000 / blockLength);
            const double a = Coef20(attack);
            for (size_t b = 0; b < out.outputs[0].size(); ++b) {
                // After block b the follower has seen (b + 1) L samples, the first of them 0.
                const double expected = 1.0 - std::pow(a, static_cast<double>((b + 1) * blockLength - 1));
                ASSERT_NEAR(out.outputs[0][b], expected, 2e-5) << b;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// DetectSilence

TEST(DetectSilence, FiresAfterTheInputStaysAtOrBelowTheThresholdForItsTime)
{
    // 0.5 for 100 samples, then 0: the count starts at sample 100 and reaches 200 at sample 299.
    const float time = SecondsOf(200);
    const auto input = [](int64_t n) { return n < 100 ? 0.5f : 0.f; };
    for (sd::Rate rate : {sd::kScalar, sd::kControl}) {
        for (int blockLength : kFilterBlockLengths) {
            SCOPED_TRACE("rate " + std::to_string(rate) + ", block " + std::to_string(blockLength));
            UnitRunner runner(blockLength);
            const Capture out = runner.Run({"DetectSilence", sd::kAudio,
                                            {Signal::Audio(input), Constant(0.1f, rate), Constant(time, rate),
                                             Signal::Scalar(0.f)}},
                                           600);
            std::vector<float> expected;
            for (int n = 0; n < 600; ++n)
                expected.push_back(n >= 299 ? 1.f : 0.f);
            ExpectBitEqual(out.outputs[0], expected, "silent for the end count");
            EXPECT_FALSE(out.synthEnded);
        }
    }
}

TEST(DetectSilence, NeverFiresBeforeTheInputRoseAndCountsNotANumberAsSilence)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    UnitRunner runner(64);
    const Capture quiet = runner.Run({"DetectSilence", sd::kAudio,
                                      {Signal::Audio([](int64_t) { return 0.05f; }), Signal::Scalar(0.1f),
                                       Signal::Scalar(SecondsOf(10)), Signal::Scalar(2.f)}},
                                     1000);
    ExpectBitEqual(quiet.outputs[0], std::vector<float>(1000, 0.f), "never above the threshold");
    EXPECT_FALSE(quiet.synthEnded);
    // Above, then NaN: the done action (2, free the synth) comes after 10 samples of it.
    const Capture freed = runner.Run({"DetectSilence", sd::kAudio,
                                      {Signal::Audio([nan](int64_t n) { return n < 5 ? 1.f : nan; }),
                                       Signal::Scalar(0.1f), Signal::Scalar(SecondsOf(10)), Signal::Scalar(2.f)}},
                                     1000);
    EXPECT_TRUE(freed.synthEnded);
    EXPECT_EQ(freed.outputs[0][14], 1.f);
    EXPECT_EQ(freed.outputs[0][13], 0.f);
}

}  // namespace
}  // namespace unit_rig
