// Wrap, Fold, Clip, Unwrap, ModDif, AmpComp, AmpCompA, InRange, InRect and LinExp against their
// formulas: edge tables, ramped limits, the vector kernels against the plain ones.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

// One output value of a unit for a signal value and constant other inputs, at an audio-rate
// signal (every block length) and at control rate.
struct EdgeCase {
    const char* unit;
    float x;
    std::vector<float> params;
    float expected;
};

TEST(RangeUnits, EdgeTable)
{
    const EdgeCase cases[] = {
        {"Wrap", 1.5f, {0.f, 1.f}, 0.5f},
        {"Wrap", 1.f, {0.f, 1.f}, 0.f},
        {"Wrap", -0.25f, {0.f, 1.f}, 0.75f},
        {"Wrap", 7.25f, {0.f, 1.f}, 0.25f},
        {"Wrap", -3.5f, {2.f, 2.f}, 2.f},
        {"Wrap", 5.f, {2.f, 2.f}, 2.f},
        {"Fold", 1.25f, {0.f, 1.f}, 0.75f},
        {"Fold", -0.25f, {0.f, 1.f}, 0.25f},
        {"Fold", 3.5f, {0.f, 1.f}, 0.5f},
        {"Fold", -2.25f, {0.f, 1.f}, 0.25f},
        {"Fold", 9.f, {1.f, 1.f}, 1.f},
        {"Clip", 2.f, {-1.f, 1.f}, 1.f},
        {"Clip", -0.5f, {-1.f, 1.f}, -0.5f},
        {"ModDif", 0.1f, {0.9f, 1.f}, 0.2f},
        {"ModDif", 0.25f, {0.5f, 1.f}, 0.25f},
        {"InRange", 1.f, {0.f, 1.f}, 1.f},
        {"InRange", 0.f, {0.f, 1.f}, 1.f},
        {"InRange", 1.0001f, {0.f, 1.f}, 0.f},
        {"InRange", std::nanf(""), {0.f, 1.f}, 0.f},
        {"InRect", 0.5f, {0.5f, 0.f, 0.f, 1.f, 1.f}, 1.f},
        {"InRect", 0.5f, {1.5f, 0.f, 0.f, 1.f, 1.f}, 0.f},
        {"LinExp", 0.5f, {0.f, 1.f, 1.f, 100.f}, 10.f},
        {"LinExp", 0.f, {0.f, 1.f, 20.f, 20000.f}, 20.f},
        {"LinExp", 1.f, {0.f, 1.f, 20.f, 20000.f}, 20000.f},
        {"AmpComp", 440.f, {110.f, 0.5f}, 0.5f},
        {"AmpComp", 110.f, {110.f, 0.3333f}, 1.f},
        {"AmpCompA", 1000.f, {1000.f, 0.32f, 1.f}, 1.f},
        {"AmpCompA", 55.f, {55.f, 0.2f, 0.7f}, 0.7f},
    };
    for (const int blockLength : {1, 40, 64}) {
        RigWorld world(blockLength);
        int32_t node = 1000;
        for (const EdgeCase& c : cases) {
            for (const sd::Rate rate : {sd::kAudio, sd::kControl}) {
                SCOPED_TRACE(std::string(c.unit) + " of " + std::to_string(c.x) + ", block length " +
                             std::to_string(blockLength) + (rate == sd::kAudio ? ", audio" : ", control"));
                std::vector<Signal> inputs = {rate == sd::kAudio ? Signal::Audio([x = c.x](int64_t) { return x; })
                                                                 : Signal::ControlValues({c.x})};
                for (const float p : c.params)
                    inputs.push_back(Signal::Scalar(p));
                const Capture out = RunUnit(world, {c.unit, rate, inputs}, rate == sd::kAudio ? 2 * blockLength : 2, ++node);
                world.Perform("/n_free", {node});
                // LinExp's vector form uses a polynomial exponential (relative error about 1e-7
                // times the exponent's magnitude, here under 7): 1e-5 relative covers it; the
                // rest are exact or one single-precision rounding.
                const float tolerance = std::fabs(c.expected) * 1e-5f + 1e-6f;
                ExpectClose(out.outputs[0], std::vector<float>(out.outputs[0].size(), c.expected), tolerance,
                            "the formula");
                EXPECT_NEAR(out.first[0], c.expected, tolerance) << "the constructor's sample";
            }
        }
    }
}

// A control-rate limit ramps from its kept value across the block; an audio-rate one is followed
// sample by sample.
TEST(Clip, ControlLowRampsAndAudioHighIsFollowedAtAPlainBlockLength)
{
    constexpr int kBlock = 10;
    RigWorld world(kBlock);
    const Signal lo = Signal::ControlValues({-1.f, -0.5f, -0.5f});
    const Signal hi = Signal::Audio([](int64_t i) { return 0.1f + 0.01f * static_cast<float>(i); });
    const Signal x = Signal::Audio([](int64_t i) { return (i % 2 == 0) ? 5.f : -5.f; });
    const Capture out = RunUnit(world, {"Clip", sd::kAudio, {x, lo, hi}}, 3 * kBlock);
    const std::vector<float> loRamp = RampedControl(lo, kBlock, 3 * kBlock, RampForm::kPlain);
    std::vector<float> expected;
    for (int i = 0; i < 3 * kBlock; ++i)
        expected.push_back(i % 2 == 0 ? hi.at(i) : loRamp[static_cast<size_t>(i)]);
    // The kernel keeps the value its ramp reached, which may differ from the input by a rounding
    // or two, and ramps on from there.
    ExpectClose(out.outputs[0], expected, 1e-6f, "the ramp of lo, hi as given");
}

// The plain kernels clip to the limits in either order; the vector kernels to max(min(x, hi), lo).
TEST(Clip, SwappedLimitsDifferBetweenPlainAndVectorKernels)
{
    const Signal x = Signal::Audio([](int64_t i) { return static_cast<float>(std::sin(0.3 * static_cast<double>(i))) * 3.f; });
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(world, {"Clip", sd::kAudio, {x, Signal::Scalar(1.f), Signal::Scalar(-1.f)}}, 256);
        for (size_t i = 0; i < out.outputs[0].size(); ++i) {
            const float v = x.at(static_cast<int64_t>(i));
            if (blockLength % 16 == 0)
                ASSERT_EQ(out.outputs[0][i], 1.f) << i;
            else
                ASSERT_EQ(out.outputs[0][i], std::fmax(-1.f, std::fmin(1.f, v))) << i;
        }
    }
}

// Every kernel of Clip, at every pairing of the limits' rates, against the plain formula.
TEST(Clip, EveryRatePairingMatchesTheFormula)
{
    const Signal x = Signal::Audio([](int64_t i) { return static_cast<float>(std::sin(0.1 * static_cast<double>(i))) * 2.f; });
    const Signal limits[3][2] = {
        {Signal::Scalar(-0.5f), Signal::Scalar(0.7f)},
        {Signal::ControlValues({-0.5f, -0.25f, -1.f}), Signal::ControlValues({0.7f, 0.9f, 0.3f})},
        {Signal::Audio([](int64_t i) { return -0.5f + 0.001f * static_cast<float>(i); }),
         Signal::Audio([](int64_t i) { return 0.7f - 0.001f * static_cast<float>(i); })},
    };
    for (const int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        int32_t node = 1000;
        for (int l = 0; l < 3; ++l) {
            for (int h = 0; h < 3; ++h) {
                SCOPED_TRACE("lo rate " + std::to_string(l) + ", hi rate " + std::to_string(h) + ", block length " +
                             std::to_string(blockLength));
                const Signal& lo = limits[l][0];
                const Signal& hi = limits[h][1];
                const Capture out = RunUnit(world, {"Clip", sd::kAudio, {x, lo, hi}}, 3 * blockLength, ++node);
                world.Perform("/n_free", {node});
                const auto path = [&](const Signal& s, int i) {
                    if (s.rate == sd::kAudio)
                        return s.at(i);
                    if (s.rate == sd::kScalar)
                        return s.at(0);
                    if (blockLength == 1)
                        return s.at(i);  // read as it is at every calculation
                    return RampedControl(s, blockLength, 3 * blockLength, RampFormFor(blockLength))[static_cast<size_t>(i)];
                };
                std::vector<float> expected;
                for (int i = 0; i < 3 * blockLength; ++i) {
                    const float a = path(lo, i);
                    const float b = path(hi, i);
                    expected.push_back(std::fmax(std::fmin(x.at(i), b), a));
                }
                // The plain form accumulates the ramp one slope per sample where the reference of a
                // vector length steps in lanes: within a few roundings of values below 2.
                ExpectClose(out.outputs[0], expected, 1e-6f, "clip to the ramped or followed limits");
            }
        }
    }
}

TEST(Unwrap, TurnsAWrappedSawIntoARisingLine)
{
    const double pi = std::numbers::pi;
    const Signal saw = Signal::Audio([pi](int64_t i) {
        const double p = std::fmod(0.05 * static_cast<double>(i) + pi, 2 * pi) - pi;
        return static_cast<float>(p);
    });
    for (const int blockLength : {1, 64}) {
        RigWorld world(blockLength);
        const Capture out = RunUnit(world,
                                    {"Unwrap", sd::kAudio,
                                     {saw, Signal::Scalar(static_cast<float>(-pi)), Signal::Scalar(static_cast<float>(pi))}},
                                    2000);
        std::vector<float> line;
        for (int i = 0; i < 2000; ++i)
            line.push_back(static_cast<float>(0.05 * i));
        // The saw's samples are rounded to single precision, and the offset adds a rounded 2 pi
        // per cycle (16 cycles): under 1e-4 at values up to 100.
        ExpectClose(out.outputs[0], line, 1e-4f, "continuous rise");
    }
}

TEST(Unwrap, EmptyRangePassesTheSignalThrough)
{
    RigWorld world(64);
    const Signal x = Signal::Audio([](int64_t i) { return static_cast<float>(i % 7) - 3.f; });
    const Capture out = RunUnit(world, {"Unwrap", sd::kAudio, {x, Signal::Scalar(1.f), Signal::Scalar(1.f)}}, 128);
    std::vector<float> expected;
    for (int i = 0; i < 128; ++i)
        expected.push_back(x.at(i));
    ExpectBitEqual(out.outputs[0], expected, "nothing to unwrap, and no NaN offset");
}

// Wrap with ramped limits, the closed form at every sample.
TEST(Wrap, RampedLimitsAtEveryBlockLength)
{
    const Signal x = Signal::Audio([](int64_t i) { return static_cast<float>(i) * 0.037f - 3.f; });
    const Signal lo = Signal::ControlValues({0.f, -1.f, -1.f, 0.5f});
    const Signal hi = Signal::ControlValues({1.f, 1.f, 2.f, 2.f});
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const int n = 5 * blockLength;
        const Capture out = RunUnit(world, {"Wrap", sd::kAudio, {x, lo, hi}}, n);
        // At block length 1 the limits are read as they are.
        const auto limit = [&](const Signal& s) {
            if (blockLength > 1)
                return RampedControl(s, blockLength, n, RampForm::kPlain);
            std::vector<float> v;
            for (int i = 0; i < n; ++i)
                v.push_back(s.at(i));
            return v;
        };
        const std::vector<float> los = limit(lo);
        const std::vector<float> his = limit(hi);
        for (int i = 0; i < n; ++i) {
            const float v = out.outputs[0][static_cast<size_t>(i)];
            const float l = los[static_cast<size_t>(i)];
            const float h = his[static_cast<size_t>(i)];
            // Inside the range, and a whole number of ranges from the input.
            ASSERT_GE(v, l - 1e-5f) << i;
            ASSERT_LE(v, h + 1e-5f) << i;
            const float turns = (x.at(i) - v) / (h - l);
            ASSERT_NEAR(turns, std::round(turns), 1e-3f) << i;
        }
    }
}

}  // namespace
}  // namespace unit_rig
