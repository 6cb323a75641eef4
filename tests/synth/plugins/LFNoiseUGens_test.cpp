// The stepped low-frequency noises: segment lengths in whole samples, each new value drawn from
// the synth's generator at the segment start, ramps that reach their targets and parabolas
// through the midpoints.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "synth/server/RandGen.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

RandGen SeedFirstGenerator(RigWorld& world, uint32_t seed)
{
    world.world()->mRandGens[0].init(seed);
    return world.world()->mRandGens[0];
}

float Bipolar(RandGen& g) { return std::bit_cast<float>(0x40000000u | (g.next() >> 9)) - 3.f; }
float Coin(RandGen& g) { return std::bit_cast<float>(0x3F800000u | (g.next() & 0x80000000u)); }

// Output index at which segment j (j >= 1) starts: the constructor's sample was the first of
// segment 0, so the captured samples begin one sample into it.
int SegmentStart(int j, int length) { return j * length - 1; }

TEST(LFNoise0, HoldsEachDrawForItsSegmentAtEveryRateAndBlockLength)
{
    for (const bool clip : {false, true}) {
        for (const sd::Rate rate : {sd::kAudio, sd::kControl}) {
            for (const int blockLength : kBlockLengths) {
                SCOPED_TRACE(std::string(clip ? "LFClipNoise" : "LFNoise0") + ", block length " + std::to_string(blockLength) +
                             (rate == sd::kAudio ? ", audio" : ", control"));
                RigWorld world(blockLength);
                RandGen g = SeedFirstGenerator(world, 77);
                // 480 Hz at audio rate is 100 samples; at control rate, 48000 / L / 480 periods.
                const double unitRate = rate == sd::kAudio ? kSampleRate : kSampleRate / blockLength;
                const float freq = static_cast<float>(unitRate / 7.0);  // 7 samples or periods
                const int length = static_cast<int>(unitRate / static_cast<double>(freq));
                const Capture out = RunUnit(world, {clip ? "LFClipNoise" : "LFNoise0", rate, {Signal::Scalar(freq)}}, 200);
                std::vector<float> expected;
                float value = clip ? Coin(g) : Bipolar(g);
                EXPECT_EQ(out.first[0], value);
                for (int i = 0; i < 200; ++i) {
                    if ((i + 1) % length == 0)
                        value = clip ? Coin(g) : Bipolar(g);
                    expected.push_back(value);
                }
                ExpectBitEqual(out.outputs[0], expected, "one draw per segment of whole samples");
            }
        }
    }
}

TEST(LFNoise0, FrequencyZeroHoldsAndAboveTheSampleRateChangesEverySample)
{
    RigWorld world(64);
    const Capture still = RunUnit(world, {"LFNoise0", sd::kAudio, {Signal::Scalar(0.f)}}, 20000, 1);
    EXPECT_EQ(still.outputs[0], std::vector<float>(20000, still.first[0])) << "a segment of 1000 seconds";
    const Capture fast = RunUnit(world, {"LFNoise0", sd::kAudio, {Signal::Scalar(100000.f)}}, 1000, 2);
    int changes = 0;
    for (size_t i = 1; i < 1000; ++i)
        changes += fast.outputs[0][i] != fast.outputs[0][i - 1];
    EXPECT_GE(changes, 995) << "a new draw every sample";
}

// Each ramp ends on its target at the first sample of the next segment.
TEST(LFNoise1, RampsReachEachDrawAtTheNextSegmentStart)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        RandGen g = SeedFirstGenerator(world, 5);
        const Capture out = RunUnit(world, {"LFNoise1", sd::kAudio, {Signal::Scalar(480.f)}}, 1000);
        const float start = Bipolar(g);
        EXPECT_EQ(out.first[0], start);
        const std::vector<float>& got = out.outputs[0];
        for (int j = 1; j < 10; ++j) {
            const float target = Bipolar(g);
            // 100 single-precision additions of a slope below 0.02: under 1e-5 off.
            ASSERT_NEAR(got[static_cast<size_t>(SegmentStart(j, 100))], target, 1e-5f) << "segment " << j;
            // Straight in between: equal steps.
            const size_t mid = static_cast<size_t>(SegmentStart(j, 100)) - 50;
            ASSERT_NEAR(got[mid + 1] - got[mid], got[mid] - got[mid - 1], 1e-6f);
        }
    }
}

// Each segment starts exactly on the midpoint of the last two draws, and the curve is continuous
// in value and slope.
TEST(LFNoise2, PassesThroughTheMidpointsSmoothly)
{
    for (const int blockLength : {1, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        RandGen g = SeedFirstGenerator(world, 9);
        const Capture out = RunUnit(world, {"LFNoise2", sd::kAudio, {Signal::Scalar(480.f)}}, 1000);
        const std::vector<float>& got = out.outputs[0];
        float previous = Bipolar(g);  // the constructor's next value
        float next = Bipolar(g);      // drawn at the first segment's start
        EXPECT_EQ(out.first[0], previous * 0.5f) << "segment 0 starts at half the first draw";
        for (int j = 1; j < 10; ++j) {
            const float midpoint = (next + previous) * 0.5f;
            ASSERT_EQ(got[static_cast<size_t>(SegmentStart(j, 100))], midpoint) << "segment " << j;
            previous = next;
            next = Bipolar(g);
        }
        for (size_t i = 2; i < got.size(); ++i) {
            const float curvature = got[i] - 2.f * got[i - 1] + got[i - 2];
            // The second difference is the segment's curve, 2 (m - level - L slope) / (L² + L)
            // with L = 100, midpoints within 2 of each other and slopes below 0.04: under 1e-3.
            // A jump between segments would show as a second difference near the jump's size.
            ASSERT_LT(std::fabs(curvature), 1e-3f) << i;
        }
    }
}

}  // namespace
}  // namespace unit_rig
