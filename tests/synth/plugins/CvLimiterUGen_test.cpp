// The look-ahead limiters: unity gain and a delay of L samples under the level, a ceiling that
// sharp peaks never pass, the look-ahead sizes, two linked channels with their gain output, and
// silence with a message when the real-time pool is exhausted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "synth/server/UnitDef.h"
#include "tests/synth/plugins/FilterResponse.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

// The look-ahead of exactly `samples` samples (rounded to the nearest).
float LookAhead(int samples) { return static_cast<float>(samples / kSampleRate); }

std::vector<float> Spiky(int numSamples, float bed, float spike, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<float> x(static_cast<size_t>(numSamples));
    for (float& v : x)
        v = std::uniform_real_distribution<float>(-bed, bed)(random);
    for (int n = 50; n < numSamples; n += 173)
        x[static_cast<size_t>(n)] = (n % 3 ? spike : -spike) * (0.3f + 0.7f * static_cast<float>(n % 11) / 11.f);
    return x;
}

UnitUnderTest Mono(const std::vector<float>& x, float level, float lookAhead, float release)
{
    return {"CvLimiter", sd::kAudio,
            {Signal::AudioValues(x), Signal::Scalar(level), Signal::Scalar(lookAhead), Signal::Scalar(release)}};
}

TEST(CvLimiter, UnderTheLevelTheInputPassesLSamplesLate)
{
    // The constructor's sample entered the delay line first, so the first block's samples come out
    // L samples late with the first input sample one earlier still; gain exactly 1 throughout.
    std::vector<float> x(3000);
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = 0.9f * static_cast<float>(std::sin(0.03 * static_cast<double>(n) + 0.4));
    for (int delay : {4, 100, 480}) {
        for (int blockLength : kFilterBlockLengths) {
            SCOPED_TRACE("L " + std::to_string(delay) + ", block " + std::to_string(blockLength));
            UnitRunner runner(blockLength);
            const Capture out = runner.Run(Mono(x, 1.f, LookAhead(delay), 0.05f), 3000);
            std::vector<float> expected(static_cast<size_t>(delay - 1), 0.f);
            expected.push_back(x[0]);
            expected.insert(expected.end(), x.begin(), x.end() - delay);
            ExpectBitEqual(out.outputs[0], expected, "delayed by L at gain 1");
            EXPECT_EQ(out.first[0], 0.f);
        }
    }
}

TEST(CvLimiter, SharpPeaksNeverPassTheLevel)
{
    for (float release : {0.05f, 0.f, 2.f}) {
        for (int delay : {4, 64, 480}) {
            const std::vector<float> x = Spiky(8000, 0.4f, 6.f, 3);
            for (int blockLength : {1, 3, 64}) {
                SCOPED_TRACE("release " + std::to_string(release) + ", L " + std::to_string(delay) + ", block " +
                             std::to_string(blockLength));
                UnitRunner runner(blockLength);
                const Capture out = runner.Run(Mono(x, 0.5f, LookAhead(delay), release), 8000);
                // The averages of single-precision gains are summed in double and divided once; the
                // result, and its product with the sample, is within 2 ulp of level / peak * peak.
                for (size_t n = 0; n < out.outputs[0].size(); ++n)
                    ASSERT_LE(std::fabs(out.outputs[0][n]), 0.5f * (1.f + 3e-7f)) << n;
                // Between the peaks the gain comes back: some output well above half the level.
                EXPECT_GT(*std::max_element(out.outputs[0].begin(), out.outputs[0].end()), 0.3f);
            }
        }
    }
}

TEST(CvLimiter, InfinitePeakSilencesItsWindow)
{
    // An infinite sample asks for gain 0: the samples around it come out at gain 0 (the peak
    // itself as 0 times infinity, which is not a number); the gain then recovers.
    std::vector<float> x(2000, 0.25f);
    x[500] = std::numeric_limits<float>::infinity();
    UnitRunner runner(64);
    const Capture out = runner.Run(Mono(x, 0.5f, LookAhead(40), 0.001f), 2000);
    const std::vector<float>& y = out.outputs[0];
    EXPECT_EQ(y[540 - 1], 0.f) << "the sample before the peak leaves at gain 0";
    EXPECT_TRUE(std::isnan(y[540])) << "0 * inf";
    EXPECT_NEAR(y[1999], 0.25f, 1e-4f) << "recovered";
}

TEST(CvLimiter, LookAheadSizes)
{
    // 0, negative or not a number: 4 samples; beyond 65536 samples: 65536. Seen as the delay of a
    // quiet signal.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float lookAhead;
        int delay;
    } cases[] = {{0.f, 4}, {-1.f, 4}, {nan, 4}, {LookAhead(2), 4}, {LookAhead(7), 7}, {10.f, 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lookAhead);
        UnitRunner runner(64);
        std::vector<float> x(70000);
        x[0] = 0.f;
        x[1] = 0.5f;  // one mark, leaving at sample 1 + L
        const Capture out = runner.Run(Mono(x, 1.f, c.lookAhead, 0.05f), 70000);
        const auto mark = std::find(out.outputs[0].begin(), out.outputs[0].end(), 0.5f);
        ASSERT_NE(mark, out.outputs[0].end());
        EXPECT_EQ(mark - out.outputs[0].begin(), 1 + c.delay);
    }
}

TEST(CvLimiter2, OneGainForBothChannelsWrittenAsTheThirdOutput)
{
    // Peaks on the right channel only: the left channel is turned down with it, every output
    // sample is the gain output times the input L samples earlier, and neither passes the level.
    const std::vector<float> right = Spiky(6000, 0.3f, 4.f, 9);
    std::vector<float> left(6000);
    for (size_t n = 0; n < left.size(); ++n)
        left[n] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(n)));
    const int delay = 120;
    for (int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const Capture out = runner.Run({"CvLimiter2", sd::kAudio,
                                        {Signal::AudioValues(left), Signal::AudioValues(right), Signal::Scalar(0.5f),
                                         Signal::Scalar(LookAhead(delay)), Signal::Scalar(0.02f)},
                                        3},
                                       6000);
        const std::vector<float>& gain = out.outputs[2];
        float lowest = 1.f;
        for (int n = delay; n < 6000; ++n) {
            // out = g * (input L earlier); the first block's samples sit one later (see above).
            ASSERT_EQ(out.outputs[0][n], gain[n] * left[n - delay]) << n;
            ASSERT_EQ(out.outputs[1][n], gain[n] * right[n - delay]) << n;
            ASSERT_LE(std::fabs(out.outputs[1][n]), 0.5f * (1.f + 3e-7f)) << n;
            lowest = std::min(lowest, gain[n]);
        }
        EXPECT_LT(lowest, 0.2f) << "the right channel's peaks turned the shared gain down";
        EXPECT_EQ(out.first[0], 0.f);
        EXPECT_EQ(out.first[1], 0.f);
        EXPECT_EQ(out.first[2], 0.f);
    }
}

TEST(CvLimiter2, ExhaustedPoolGivesSilenceAndAMessage)
{
    // The longest look-ahead needs about 1.3 MB per unit; the rig's 8 MB pool runs out after a few.
    RigWorld world(64);
    world.TakeLog();
    sd::SynthDef def("many");
    const sd::Input tone = AddSignal(def, Signal::Audio([](int64_t) { return 0.25f; }));
    std::vector<sd::Input> outs;
    for (int k = 0; k < 8; ++k) {
        const int unit = def.addUnit("CvLimiter2", sd::kAudio,
                                     {tone, tone, def.constant(1.f), def.constant(10.f), def.constant(0.1f)}, 3);
        outs.push_back(sd::output(unit, 0));
    }
    Capture& cap = AddCapture(def, outs, sd::kAudio, 64);
    ASSERT_TRUE(world.Start(def, 1000));
    for (int b = 0; b < 4; ++b)
        world.RunBlock();
    const std::vector<std::string> log = world.TakeLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "CvLimiter: alloc failed, increase the server's RT memory\n"),
              log.end());
    // The last unit got no memory: silence, while the synth runs on.
    EXPECT_EQ(*std::max_element(cap.outputs[7].begin(), cap.outputs[7].end()), 0.f);
    EXPECT_EQ(*std::min_element(cap.outputs[7].begin(), cap.outputs[7].end()), 0.f);
    EXPECT_EQ(cap.outputs[7].size(), 256u);
}

TEST(CvLimiterFamily, RegistersBothUnits)
{
    RigWorld world(64);
    const UnitDef* mono = GetUnitDef("CvLimiter");
    const UnitDef* stereo = GetUnitDef("CvLimiter2");
    ASSERT_NE(mono, nullptr);
    ASSERT_NE(stereo, nullptr);
    EXPECT_EQ(mono->mMinInputs, 4u);
    EXPECT_EQ(mono->mMinOutputs, 1u);
    EXPECT_EQ(stereo->mMinInputs, 5u);
    EXPECT_EQ(stereo->mMinOutputs, 3u);
    EXPECT_NE(mono->mDtor, nullptr);
    EXPECT_NE(stereo->mDtor, nullptr);
}

}  // namespace
}  // namespace unit_rig
