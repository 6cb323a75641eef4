// The phase-driven low-frequency noises: new points as often as the frequency asks, following an
// audio-rate frequency at once; frequency 0 and negative frequencies take no new points.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

constexpr const char* kUnits[] = {"LFDNoise0", "LFDNoise1", "LFDNoise3", "LFDClipNoise"};

// Indices where LFDNoise0's output changes.
std::vector<int> Changes(const std::vector<float>& x)
{
    std::vector<int> at;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i] != x[i - 1])
            at.push_back(static_cast<int>(i));
    return at;
}

TEST(LFDNoise0, TakesANewPointEveryPeriodOfItsFrequency)
{
    for (const bool audioFreq : {false, true}) {
        for (const int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::to_string(blockLength) + (audioFreq ? " audio frequency" : " scalar frequency"));
            RigWorld world(blockLength);
            const Signal f = audioFreq ? Signal::Audio([](int64_t) { return 480.f; }) : Signal::Scalar(480.f);
            const Capture out = RunUnit(world, {"LFDNoise0", sd::kAudio, {f}}, 10000);
            const std::vector<int> at = Changes(out.outputs[0]);
            // 480 Hz: a point every 100 samples; the phase step 0.01 is not exact in single
            // precision, so a period may come a sample early or late. Two equal draws in a row
            // would hide a change; with 2^23 values that does not happen here.
            ASSERT_GE(at.size(), 98u);
            for (size_t k = 1; k < at.size(); ++k)
                ASSERT_NEAR(at[k] - at[k - 1], 100, 1) << k;
        }
    }
}

TEST(LFDNoise, AllStayWithinTheirRangeAndMoveSmoothlyWhereTheyInterpolate)
{
    for (const char* name : kUnits) {
        SCOPED_TRACE(name);
        RigWorld world(64);
        const Capture out = RunUnit(world, {name, sd::kAudio, {Signal::Scalar(1000.f)}}, 48000);
        const std::vector<float>& x = out.outputs[0];
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        EXPECT_GE(*lo, -1.f);
        EXPECT_LE(*hi, 1.f);
        if (std::string(name) == "LFDClipNoise") {
            for (const float v : x)
                ASSERT_TRUE(v == 1.f || v == -1.f);
        }
        if (std::string(name) == "LFDNoise1" || std::string(name) == "LFDNoise3") {
            // 1000 Hz: a point every 48 samples, points at most 2 apart; the linear ramp steps by
            // at most 2 / 48, the cubic by at most 1.5 times that.
            for (size_t i = 1; i < x.size(); ++i)
                ASSERT_LT(std::fabs(x[i] - x[i - 1]), 0.07f) << i;
        }
    }
}

TEST(LFDNoise, FrequencyZeroOrNegativeTakesNoNewPoints)
{
    for (const char* name : kUnits) {
        for (const float freq : {0.f, -500.f}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(freq));
            RigWorld world(64);
            const Capture out = RunUnit(world, {name, sd::kAudio, {Signal::Scalar(freq)}}, 20000);
            // A negative frequency runs the interpolating ones back to their older point within
            // the first 100 samples; there they stay.
            const std::vector<float> x(out.outputs[0].begin() + 200, out.outputs[0].end());
            EXPECT_EQ(x, std::vector<float>(x.size(), x.front())) << "one value throughout, bounded";
            for (const float v : out.outputs[0])
                ASSERT_LE(std::fabs(v), 1.f);
            EXPECT_LE(std::fabs(x.front()), 1.f);
            if (freq == 0.f && (std::string(name) == "LFDNoise0" || std::string(name) == "LFDClipNoise")) {
                EXPECT_EQ(x.front(), 0.f) << "no point was ever taken";
            }
        }
    }
}

// At or above the sample rate every sample is a new point.
TEST(LFDNoise, AtTheSampleRateEverySampleIsANewPoint)
{
    RigWorld world(64);
    const Capture out = RunUnit(world, {"LFDNoise0", sd::kAudio, {Signal::Scalar(150000.f)}}, 1000);
    EXPECT_GE(Changes(out.outputs[0]).size(), 995u);
}

// An audio-rate frequency that jumps within a block is followed from that sample on.
TEST(LFDNoise, AudioFrequencyIsFollowedFromTheSampleItChanges)
{
    RigWorld world(64);
    const Signal f = Signal::Audio([](int64_t i) { return i < 1000 ? 10.f : 24000.f; });
    const Capture out = RunUnit(world, {"LFDNoise0", sd::kAudio, {f}}, 1100);
    const std::vector<int> at = Changes(out.outputs[0]);
    ASSERT_FALSE(at.empty());
    int beforeJump = 0;
    for (const int i : at)
        beforeJump += i < 1000;
    EXPECT_LE(beforeJump, 1) << "10 Hz: at most one point in the first 1000 samples";
    EXPECT_GE(static_cast<int>(at.size()) - beforeJump, 45) << "then a point every other sample";
    EXPECT_LE(at[static_cast<size_t>(beforeJump)], 1002);
}

}  // namespace
}  // namespace unit_rig
