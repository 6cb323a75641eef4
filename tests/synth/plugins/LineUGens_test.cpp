// Line and XLine against their closed forms (length, course, done action), and the rate
// converters K2A, A2K, T2K, T2A and DC, through real synths at every block length.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::line_ugens_test {
namespace {

constexpr float kFreeSynth = 2.f;

double UnitRate(sd::Rate rate, int blockLength) { return rate == sd::kAudio ? kSampleRate : kSampleRate / blockLength; }

std::string Label(const char* what, sd::Rate rate, int blockLength)
{
    return std::string(what) + (rate == sd::kAudio ? ", audio" : ", control") + " rate, block length " +
           std::to_string(blockLength);
}

// The ramp's length in samples: the duration times the rate, rounded to the nearest.
int RampLength(float seconds, double rate) { return static_cast<int>(static_cast<double>(seconds) * rate + 0.5); }

struct LineCase {
    const char* name;
    float start;
    float end;
    double samples;  // duration in samples (control periods at control rate)
};

// Closed form of Line: L = round(duration × rate) samples of start + k (end - start) / L, then the
// end value; a length below 2 is one sample long, and 0 starts at the end value.
std::vector<float> LineReference(float start, float end, int t, int numSamples)
{
    std::vector<float> out;
    const int count = t >= 2 ? t : 1;
    const double first = t == 0 ? end : start;
    const double slope = t == 0 ? 0.0 : (static_cast<double>(end) - start) / count;
    for (int k = 0; k < count && static_cast<int>(out.size()) < numSamples; ++k)
        out.push_back(static_cast<float>(first + k * slope));
    out.resize(static_cast<size_t>(numSamples), end);
    return out;
}

TEST(Line, ReachesItsEndAfterTheRoundedLengthAndFreesTheSynthThere)
{
    const LineCase cases[] = {
        {"100 samples", 0.f, 1.f, 100.0},
        {"300.4 samples round down", 2.f, -1.f, 300.4},
        {"64.6 samples round up", -0.5f, 0.5f, 64.6},
        {"1.5 samples make two", 0.f, 1.f, 1.5},
        {"under half a sample is none", 3.f, 7.f, 0.4},
        {"duration 0", 3.f, 7.f, 0.0},
    };
    for (const sd::Rate rate : {sd::kAudio, sd::kControl}) {
        for (const int blockLength : kBlockLengths) {
            RigWorld world(blockLength);
            int32_t node = 1000;
            for (const LineCase& c : cases) {
                SCOPED_TRACE(Label(c.name, rate, blockLength));
                const double unitRate = UnitRate(rate, blockLength);
                const auto seconds = static_cast<float>(c.samples / unitRate);
                const int t = RampLength(seconds, unitRate);
                const int count = t >= 2 ? t : 1;
                const int perBlock = rate == sd::kAudio ? blockLength : 1;
                const int blocksToEnd = (count + perBlock - 1) / perBlock;
                // Ask for more than the ramp: the run stops when the synth ends.
                const Capture out = RunUnit(world,
                                            {"Line", rate,
                                             {Signal::Scalar(c.start), Signal::Scalar(c.end), Signal::Scalar(seconds),
                                              Signal::Scalar(kFreeSynth)}},
                                            count + 3 * perBlock, ++node);
                EXPECT_TRUE(out.synthEnded) << "done action 2 frees the synth";
                const int captured = std::min(blocksToEnd * perBlock, count + 3 * perBlock);
                ASSERT_EQ(out.outputs[0].size(), static_cast<size_t>(captured))
                    << "the synth ends in the block of the ramp's last sample";
                // Vector blocks ramp in single-precision lanes, up to 32 additions of 4s per block,
                // each rounding by at most 2^-24 of values up to 2 in magnitude: 4e-6. A ramp one
                // sample longer or shorter moves every value by at least 1 / 300.
                ExpectClose(out.outputs[0], LineReference(c.start, c.end, t, captured), 1e-5f,
                            "ramp in double, lanes in single precision");
                EXPECT_FLOAT_EQ(out.first[0], t == 0 ? c.end : c.start);
            }
        }
    }
}

TEST(Line, WithoutADoneActionHoldsTheEndValue)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(
            world,
            {"Line", sd::kAudio, {Signal::Scalar(1.f), Signal::Scalar(0.25f), Signal::Scalar(50 / 48000.f), Signal::Scalar(0.f)}},
            400);
        EXPECT_FALSE(out.synthEnded);
        ExpectClose(out.outputs[0], LineReference(1.f, 0.25f, 50, 400), 1e-6f, "short ramp, exact end value after");
    }
}

// XLine: start × (end / start)^(k / t) for t samples, then the end value.
std::vector<float> XLineReference(float start, float end, int t, int numSamples)
{
    std::vector<float> out;
    for (int k = 0; k < t && static_cast<int>(out.size()) < numSamples; ++k)
        out.push_back(static_cast<float>(start * std::pow(static_cast<double>(end) / start, static_cast<double>(k) / t)));
    out.resize(static_cast<size_t>(numSamples), end);
    return out;
}

// Relative error within `relative` of the expected magnitude.
void ExpectRelative(const std::vector<float>& actual, const std::vector<float>& expected, float relative,
                    std::string_view why)
{
    std::vector<float> scaled(actual.size());
    std::vector<float> unit(actual.size(), 1.f);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        scaled[i] = actual[i] / expected[i];
    ExpectClose(scaled, unit, relative, why);
}

TEST(XLine, IsGeometricAndEndsWithItsDoneAction)
{
    const struct {
        const char* name;
        float start;
        float end;
        double samples;
    } cases[] = {
        {"rising 1000 samples", 0.01f, 1.f, 1000.0},
        {"falling 257 samples", 4.f, 0.5f, 257.0},
        {"negative 90 samples", -1.f, -0.001f, 90.0},
    };
    for (const int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        int32_t node = 1000;
        for (const auto& c : cases) {
            SCOPED_TRACE(Label(c.name, sd::kAudio, blockLength));
            const auto seconds = static_cast<float>(c.samples / kSampleRate);
            const int t = RampLength(seconds, kSampleRate);
            const Capture out = RunUnit(world,
                                        {"XLine", sd::kAudio,
                                         {Signal::Scalar(c.start), Signal::Scalar(c.end), Signal::Scalar(seconds),
                                          Signal::Scalar(kFreeSynth)}},
                                        t + 200, ++node);
            EXPECT_TRUE(out.synthEnded);
            const std::vector<float>& got = out.outputs[0];
            ASSERT_GE(got.size(), static_cast<size_t>(t));
            // The growth factor in single precision, raised by up to 3 lane products and 15 group
            // products per vector block, each rounding by 2^-24: under 2e-6 of the value; the
            // double-precision level carries 1e-12 between blocks.
            ExpectRelative(got, XLineReference(c.start, c.end, t, static_cast<int>(got.size())), 5e-6f,
                           "geometric course, single-precision lanes");
            // Equal ratios between neighbours: the course is geometric, not linear.
            const double ratio = static_cast<double>(got[11]) / got[10];
            EXPECT_NEAR(static_cast<double>(got[t - 1]) / got[t - 2], ratio, 1e-5);
        }
    }
}

TEST(XLine, ZeroDurationGivesTheEndValueAndNoDoneAction)
{
    RigWorld world(64);
    const Capture out = RunUnit(
        world, {"XLine", sd::kAudio, {Signal::Scalar(1.f), Signal::Scalar(2.f), Signal::Scalar(0.f), Signal::Scalar(kFreeSynth)}},
        256);
    EXPECT_FALSE(out.synthEnded);
    ExpectBitEqual(out.outputs[0], std::vector<float>(256, 2.f), "the end value from the start");
}

// A start of 0 or ends of opposite signs have no geometric course: the line holds its start and
// takes its end value, with its done action, when its time is up; never NaN.
TEST(XLine, EndsOfOppositeSignsHoldThenArriveOnTime)
{
    for (const float start : {0.f, -1.f}) {
        SCOPED_TRACE(start);
        RigWorld world(40);
        const Capture out = RunUnit(world,
                                    {"XLine", sd::kAudio,
                                     {Signal::Scalar(start), Signal::Scalar(1.f), Signal::Scalar(100 / 48000.f),
                                      Signal::Scalar(kFreeSynth)}},
                                    400);
        EXPECT_TRUE(out.synthEnded);
        ExpectFinite(out);
        std::vector<float> expected(100, start);
        expected.resize(120, 1.f);
        ExpectBitEqual(out.outputs[0], expected, "start held, end value from sample 100");
    }
}

TEST(K2A, RampsEachBlockFromTheLastValue)
{
    const Signal step = Signal::ControlValues({0.f, 1.f, 1.f, -3.f, 0.5f});
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(world, {"K2A", sd::kAudio, {step}}, 6 * blockLength);
        ExpectBitEqual(out.outputs[0], RampedControl(step, blockLength, 6 * blockLength, RampFormFor(blockLength)),
                       "the single-precision ramp of the rig, plain or in four lanes");
        if (blockLength == 64) {
            // 0, 1/64, ..., 63/64 in the block after the step, then 1.
            for (int i = 0; i < 64; ++i)
                EXPECT_FLOAT_EQ(out.outputs[0][64 + i], static_cast<float>(i) / 64.f);
            EXPECT_EQ(out.outputs[0][128], 1.f);
        }
    }
}

TEST(K2A, ScalarInputFillsEveryBlock)
{
    for (const int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        const Capture out = RunUnit(world, {"K2A", sd::kAudio, {Signal::Scalar(0.75f)}}, 3 * blockLength);
        ExpectBitEqual(out.outputs[0], std::vector<float>(3 * blockLength, 0.75f), "the value itself");
    }
}

TEST(DC, TakesItsValueOnceAndFillsEveryBlock)
{
    for (const float value : {0.f, -2.5f}) {
        for (const int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::to_string(value) + " at block length " + std::to_string(blockLength));
            RigWorld world(blockLength);
            // The input changes after construction; DC keeps its first value.
            const Capture out =
                RunUnit(world, {"DC", sd::kAudio, {Signal::ControlValues({value, 9.f})}}, 4 * blockLength);
            ExpectBitEqual(out.outputs[0], std::vector<float>(4 * blockLength, value), "the first value held");
            EXPECT_EQ(out.first[0], value);
        }
    }
}

TEST(A2K, TakesTheFirstSampleAndT2KThePeakOfEachBlock)
{
    const auto wave = [](int64_t i) { return static_cast<float>(std::sin(0.05 * static_cast<double>(i))) - 0.2f; };
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const int blocks = 30;
        const Capture a2k = RunUnit(world, {"A2K", sd::kControl, {Signal::Audio(wave)}}, blocks, 1);
        const Capture t2k = RunUnit(world, {"T2K", sd::kControl, {Signal::Audio(wave)}}, blocks, 2);
        std::vector<float> firsts;
        std::vector<float> peaks;
        for (int b = 0; b < blocks; ++b) {
            firsts.push_back(wave(static_cast<int64_t>(b) * blockLength));
            float peak = 0.f;
            for (int i = 0; i < blockLength; ++i)
                peak = std::max(peak, wave(static_cast<int64_t>(b) * blockLength + i));
            peaks.push_back(peak);
        }
        ExpectBitEqual(a2k.outputs[0], firsts, "sample 0 of each block");
        ExpectBitEqual(t2k.outputs[0], peaks, "the largest sample, at least 0");
    }
}

TEST(T2A, WritesARisingTriggerOnceAtItsOffsetWithinTheBlock)
{
    const struct {
        float offset;
        int expectedIndex;  // -1: the last sample of the block
    } cases[] = {{0.f, 0}, {10.7f, 10}, {200.f, -1}, {-3.f, 0}};
    for (const auto& c : cases) {
        for (const int blockLength : {40, 64}) {
            SCOPED_TRACE("offset " + std::to_string(c.offset) + ", block length " + std::to_string(blockLength));
            RigWorld world(blockLength);
            // Rises in block 1, stays up through block 3, falls, rises again in block 5.
            const Signal trigger = Signal::ControlValues({0.f, 0.5f, 1.f, 1.f, 0.f, 2.f, 2.f});
            const Capture out =
                RunUnit(world, {"T2A", sd::kAudio, {trigger, Signal::Scalar(c.offset)}}, 7 * blockLength);
            std::vector<float> expected(7 * static_cast<size_t>(blockLength), 0.f);
            const int index = c.expectedIndex < 0 ? blockLength - 1 : c.expectedIndex;
            expected[static_cast<size_t>(blockLength + index)] = 0.5f;
            expected[static_cast<size_t>(5 * blockLength + index)] = 2.f;
            ExpectBitEqual(out.outputs[0], expected, "one sample per rise");
        }
    }
}

}  // namespace
}  // namespace unit_rig::line_ugens_test
