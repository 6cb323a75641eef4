// The panners against the equal-power and linear laws they are made of, their amplitude ramps, the
// B-format encoders and decoder (an encoded signal decodes back to itself), and the ring panner.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "synth/server/UnitDef.h"
#include "tests/synth/plugins/FilterResponse.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::pan_ugens_test {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr float kSqrtHalf = 0.70710677f;

// One sample of every output of a unit whose controls are held, fed a constant signal 1 (or the
// given signals): the gains.
std::vector<float> Gains(UnitRunner& runner, const std::string& name, std::vector<Signal> inputs, int outputs)
{
    const Capture out = runner.Run({name, sd::kAudio, std::move(inputs), outputs}, 2 * runner.blockLength());
    std::vector<float> gains;
    for (const std::vector<float>& o : out.outputs)
        gains.push_back(o.back());
    return gains;
}

Signal One() { return Signal::Audio([](int64_t) { return 1.f; }); }

TEST(Pan2, EqualPowerGainsAtThePositions)
{
    // Positions on whole table points: left = cos(pi/4 (p + 1)), right = sin(pi/4 (p + 1)), so
    // left^2 + right^2 = 1; the table holds the sines rounded to float (3e-8).
    for (int blockLength : {1, 64}) {
        UnitRunner runner(blockLength);
        for (float p : {-1.f, -0.75f, -0.5f, 0.f, 0.25f, 0.5f, 1.f}) {
            for (sd::Rate rate : {sd::kScalar, sd::kControl, sd::kAudio}) {
                SCOPED_TRACE(std::to_string(p) + " rate " + std::to_string(rate) + " block " + std::to_string(blockLength));
                const std::vector<float> g = Gains(runner, "Pan2", {One(), Constant(p, rate), Signal::Scalar(0.5f)}, 2);
                EXPECT_NEAR(g[0], 0.5 * std::cos(kPi / 4.0 * (p + 1.0)), 1e-7);
                EXPECT_NEAR(g[1], 0.5 * std::sin(kPi / 4.0 * (p + 1.0)), 1e-7);
                EXPECT_NEAR(g[0] * g[0] + g[1] * g[1], 0.25, 1e-7) << "equal power";
            }
        }
    }
}

TEST(Pan2, PositionsBeyondTheEndsPanFullyAndNotANumberPansLeft)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    UnitRunner runner(64);
    const struct {
        float position;
        float left, right;
    } cases[] = {{-7.f, 1.f, 0.f}, {1.5f, 0.f, 1.f}, {3e6f, 0.f, 1.f}, {1e30f, 0.f, 1.f}, {-3e6f, 1.f, 0.f}, {nan, 1.f, 0.f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        for (sd::Rate rate : {sd::kScalar, sd::kAudio}) {
            const std::vector<float> g = Gains(runner, "Pan2", {One(), Constant(c.position, rate), Signal::Scalar(1.f)}, 2);
            // S[0] is 0 and S[2048] is 1 exactly, but S[4096] (a half turn) is not: 0 within 1e-7.
            EXPECT_NEAR(g[0], c.left, 1e-7);
            EXPECT_NEAR(g[1], c.right, 1e-7);
        }
    }
}

TEST(Panners, LinearAndBalanceAndCrossFadeLaws)
{
    {
    UnitRunner runner(64);
    // LinPan2 at 2 (no clamp): right 1.5 level, left -0.5 level.
    std::vector<float> g = Gains(runner, "LinPan2", {One(), Signal::Scalar(2.f), Signal::Scalar(2.f)}, 2);
    EXPECT_EQ(g[0], -1.f);
    EXPECT_EQ(g[1], 3.f);
    g = Gains(runner, "LinPan2", {One(), Signal::Scalar(-0.5f), Signal::Scalar(1.f)}, 2);
    EXPECT_EQ(g[0], 0.75f);
    EXPECT_EQ(g[1], 0.25f);
    // Balance2 scales a left and a right signal by the equal-power law.
    g = Gains(runner, "Balance2",
              {Signal::Audio([](int64_t) { return 2.f; }), Signal::Audio([](int64_t) { return 4.f; }),
               Signal::Scalar(0.f), Signal::Scalar(1.f)},
              2);
    EXPECT_NEAR(g[0], 2.0 * std::sqrt(0.5), 2e-7);
    EXPECT_NEAR(g[1], 4.0 * std::sqrt(0.5), 4e-7);
    // XFade2: A takes the left gain, B the right.
    g = Gains(runner, "XFade2",
              {Signal::Audio([](int64_t) { return 1.f; }), Signal::Audio([](int64_t) { return 10.f; }),
               Signal::Scalar(0.5f), Signal::Scalar(1.f)},
              1);
    EXPECT_NEAR(g[0], std::cos(kPi * 3.0 / 8.0) + 10.0 * std::sin(kPi * 3.0 / 8.0), 2e-6);
    }  // one World at a time: each makes its own engine heap
    // LinXFade2 clips its pan: 5 is B alone, -1 A alone, 0 the mean.
    for (sd::Rate rate : {sd::kScalar, sd::kControl, sd::kAudio}) {
        for (int blockLength : {1, 3, 64}) {
            UnitRunner r(blockLength);
            const auto mix = [&](float pan) {
                return Gains(r, "LinXFade2",
                             {Signal::Audio([](int64_t) { return 3.f; }), Signal::Audio([](int64_t) { return -5.f; }),
                              Constant(pan, rate)},
                             1)[0];
            };
            EXPECT_EQ(mix(5.f), -5.f);
            EXPECT_EQ(mix(-1.f), 3.f);
            EXPECT_EQ(mix(0.f), -1.f);
        }
    }
}

TEST(Pan4, ProjectsOntoTheSquareAndKeepsEqualPower)
{
    UnitRunner runner(64);
    // (2, 0) lands on (1, 0): the two right speakers equally, the left ones silent.
    std::vector<float> g =
        Gains(runner, "Pan4", {One(), Signal::Scalar(2.f), Signal::Scalar(0.f), Signal::Scalar(1.f)}, 4);
    EXPECT_NEAR(g[0], 0.f, 1e-7);
    EXPECT_NEAR(g[2], 0.f, 1e-7);
    EXPECT_NEAR(g[1], std::sqrt(0.5), 1e-7);
    EXPECT_NEAR(g[3], std::sqrt(0.5), 1e-7);
    // Anywhere inside: the four gains' squares sum to level^2.
    for (float x : {-0.6f, 0.f, 0.3f}) {
        for (float y : {-1.f, 0.2f, 0.9f}) {
            g = Gains(runner, "Pan4", {One(), Signal::Scalar(x), Signal::Scalar(y), Signal::Scalar(2.f)}, 4);
            EXPECT_NEAR(g[0] * g[0] + g[1] * g[1] + g[2] * g[2] + g[3] * g[3], 4.0, 1e-5) << x << " " << y;
            // front = left-front + right-front against back
            EXPECT_GE(g[0] + g[1], y > 0.f ? g[2] + g[3] : 0.f);
        }
    }
}

TEST(Rotate2, TurnsTheFieldByThePosition)
{
    UnitRunner runner(64);
    const auto turn = [&](float position, float x, float y) {
        return Gains(runner, "Rotate2",
                     {Signal::Audio([x](int64_t) { return x; }), Signal::Audio([y](int64_t) { return y; }),
                      Signal::Scalar(position)},
                     2);
    };
    // Half a turn by position 0.5 of (1, 0) gives (cos, -sin) of a quarter turn.
    std::vector<float> g = turn(0.5f, 1.f, 0.f);
    EXPECT_NEAR(g[0], 0.f, 1e-7);
    EXPECT_EQ(g[1], -1.f);
    g = turn(0.25f, 0.f, 1.f);
    EXPECT_NEAR(g[0], std::sqrt(0.5), 1e-7);
    EXPECT_NEAR(g[1], std::sqrt(0.5), 1e-7);
    // Negative positions wrap round the table.
    g = turn(-0.5f, 1.f, 0.f);
    EXPECT_NEAR(g[0], 0.f, 1e-7);
    EXPECT_EQ(g[1], 1.f);
}

TEST(Panners, ChangedControlRampsTheAmplitudesAcrossTheBlock)
{
    // Pan2's position moves from -1 to 0 at block 2: its left amplitude runs from 1 to sin(pi/4)
    // across that block, the first sample at the old value and each next one step further (by
    // four lanes in the vector forms of lengths that are multiples of 16), the new value after.
    const auto input = [](int64_t n) { return static_cast<float>(1 + n % 3); };
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const Capture out = runner.Run(
            {"Pan2", sd::kAudio, {Signal::Audio(input), Signal::ControlValues({-1.f, -1.f, 0.f}), Signal::Scalar(1.f)}, 2},
            5 * blockLength);
        const float newLeft = 0.70710677f;
        const std::vector<float> amp = RampedControl(Signal::ControlValues({1.f, 1.f, newLeft}), blockLength,
                                                     5 * blockLength, RampFormFor(blockLength));
        std::vector<float> expected;
        for (int n = 0; n < 5 * blockLength; ++n)
            expected.push_back(amp[n] * input(n));
        ExpectBitEqual(out.outputs[0], expected, "amplitude ramp");
    }
}

// ---------------------------------------------------------------------------------------------
// B-format

TEST(PanB, EncodesDirectionIntoWXYZ)
{
    UnitRunner runner(64);
    const auto encode = [&](float azimuth, float elevation) {
        return Gains(runner, "PanB", {One(), Signal::Scalar(azimuth), Signal::Scalar(elevation), Signal::Scalar(2.f)}, 4);
    };
    std::vector<float> g = encode(0.f, 0.f);
    EXPECT_EQ(g[0], 2.f * kSqrtHalf);
    EXPECT_EQ(g[1], 2.f);
    EXPECT_EQ(g[2], 0.f);
    EXPECT_EQ(g[3], 0.f);
    // Azimuth in half turns, elevation in quarter turns: X = cos a cos e, Y = -sin a cos e, Z = sin e.
    for (float a : {0.25f, -0.5f, 0.75f}) {
        for (float e : {0.f, 0.5f, -0.25f}) {
            g = encode(a, e);
            const double az = kPi * a, el = kPi / 2.0 * e;
            // Table sines and products in single precision: a few 1e-7 of the level 2.
            EXPECT_NEAR(g[1], 2.0 * std::cos(az) * std::cos(el), 1e-6) << a << " " << e;
            EXPECT_NEAR(g[2], -2.0 * std::sin(az) * std::cos(el), 1e-6) << a << " " << e;
            EXPECT_NEAR(g[3], 2.0 * std::sin(el), 1e-6) << a << " " << e;
        }
    }
    // BiPanB2: W of A + B, X and Y of A - B.
    g = Gains(runner, "BiPanB2",
              {Signal::Audio([](int64_t) { return 3.f; }), Signal::Audio([](int64_t) { return 1.f; }),
               Signal::Scalar(0.f), Signal::Scalar(1.f)},
              3);
    EXPECT_EQ(g[0], 4.f * kSqrtHalf);
    EXPECT_EQ(g[1], 2.f);
    EXPECT_EQ(g[2], 0.f);
}

TEST(DecodeB2, FourSpeakersDecodeTheirDirections)
{
    UnitRunner runner(64);
    const std::vector<float> g = Gains(runner, "DecodeB2",
                                       {Signal::Audio([](int64_t) { return 1.f; }), Signal::Audio([](int64_t) { return 2.f; }),
                                        Signal::Audio([](int64_t) { return 4.f; }), Signal::Scalar(0.f)},
                                       4);
    // Speaker 0: W sqrt(1/2) + 0.5 X; speaker 1: W sqrt(1/2) - 0.5 Y (the single-precision cosine of
    // a quarter turn is -4e-8, not 0).
    EXPECT_NEAR(g[0], kSqrtHalf + 1.0, 1e-6);
    EXPECT_NEAR(g[1], kSqrtHalf - 2.0, 1e-6);
    EXPECT_NEAR(g[2], kSqrtHalf - 1.0, 1e-6);
    EXPECT_NEAR(g[3], kSqrtHalf + 2.0, 1e-6);
}

// PanB2 (or PanB) feeding DecodeB2 with n speakers: speaker i outputs s (1 + cos(a + phi_i)) / 2
// with phi_i the speaker's direction, so the speakers sum to n s / 2 and the one facing the source
// carries it whole.
TEST(BFormat, EncodingThenDecodingReturnsTheSignal)
{
    const auto signal = [](int64_t n) { return static_cast<float>(std::sin(0.05 * static_cast<double>(n))); };
    for (const char* encoder : {"PanB2", "PanB"}) {
        for (int speakers : {4, 6}) {
            for (int blockLength : {1, 40, 64}) {
                SCOPED_TRACE(std::string(encoder) + " " + std::to_string(speakers) + " block " + std::to_string(blockLength));
                RigWorld world(blockLength);
                sd::SynthDef def("bformat");
                const sd::Input in = AddSignal(def, Signal::Audio(signal));
                // Towards speaker 1: speaker i decodes the direction -i 2 pi / n, and the encoders'
                // Y is minus the sine of the azimuth, so azimuth 2 / n half turns.
                const float azimuth = 2.f / static_cast<float>(speakers);
                std::vector<sd::Input> encIn = {in, def.constant(azimuth)};
                if (std::string(encoder) == "PanB")
                    encIn.push_back(def.constant(0.f));
                encIn.push_back(def.constant(1.f));
                const int enc = def.addUnit(encoder, sd::kAudio, encIn, std::string(encoder) == "PanB" ? 4 : 3);
                const int dec = def.addUnit("DecodeB2", sd::kAudio,
                                            {sd::output(enc, 0), sd::output(enc, 1), sd::output(enc, 2), def.constant(0.f)},
                                            speakers);
                std::vector<sd::Input> outs;
                for (int k = 0; k < speakers; ++k)
                    outs.push_back(sd::output(dec, k));
                Capture& cap = AddCapture(def, outs, sd::kAudio, blockLength);
                ASSERT_TRUE(world.Start(def, 1000));
                for (int b = 0; b < 512 / blockLength; ++b)
                    world.RunBlock();
                for (size_t n = 0; n < cap.outputs[0].size(); ++n) {
                    double sum = 0.0;
                    for (int k = 0; k < speakers; ++k)
                        sum += cap.outputs[static_cast<size_t>(k)][n];
                    // Single-precision table values and products: a few 1e-7 per speaker.
                    ASSERT_NEAR(sum * 2.0 / speakers, signal(static_cast<int64_t>(n)), 2e-6) << n;
                    ASSERT_NEAR(cap.outputs[1][n], signal(static_cast<int64_t>(n)), 2e-6) << n;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// PanAz

// The ring panner's amplitude for speaker i of n, computed as the unit does in single precision,
// with the table's half-sine at the truncated index.
double RingAmp(float position, float level, float width, float orientation, int i, int n)
{
    const float w = std::fabs(width);
    const float r = 1.f / w;
    const float range = static_cast<float>(n) * r;
    float c = (position * 0.5f * static_cast<float>(n) + w * 0.5f + orientation - static_cast<float>(i)) * r;
    c = c + std::floor(c * (1.f / range)) * -range;
    if (!(c >= 0.f && c < 1.f))
        return 0.0;
    return level * static_cast<float>(std::sin(kPi * static_cast<int>(c * 4096.f) / 4096.0));
}

TEST(PanAz, TwoSpeakersOfWidthTwoAreAnEqualPowerPair)
{
    UnitRunner runner(64);
    const struct {
        float position;
        double first, second;
    } cases[] = {{0.f, 1.0, 0.0}, {1.f, 0.0, 1.0}, {0.5f, std::sqrt(0.5), std::sqrt(0.5)}};
    for (const auto& c : cases) {
        for (sd::Rate rate : {sd::kScalar, sd::kAudio}) {
            const std::vector<float> g = Gains(
                runner, "PanAz",
                {One(), Constant(c.position, rate), Signal::Scalar(1.f), Signal::Scalar(2.f), Signal::Scalar(0.f)}, 2);
            EXPECT_NEAR(g[0], c.first, 1e-7) << c.position;
            EXPECT_NEAR(g[1], c.second, 1e-7) << c.position;
        }
    }
}

TEST(PanAz, EverySpeakerGetsItsHalfSineWindow)
{
    const int speakers = 5;
    for (int blockLength : {1, 3, 64}) {
        UnitRunner runner(blockLength);
        for (float position : {-1.3f, 0.f, 0.37f, 1.9f, 4.2f}) {
            for (float width : {1.f, 2.5f, 4.f}) {
                for (sd::Rate rate : {sd::kControl, sd::kAudio}) {
                    SCOPED_TRACE(std::to_string(position) + " width " + std::to_string(width) + " rate " +
                                 std::to_string(rate) + " block " + std::to_string(blockLength));
                    const std::vector<float> g =
                        Gains(runner, "PanAz",
                              {One(), Constant(position, rate), Signal::Scalar(0.8f), Signal::Scalar(width),
                               Signal::Scalar(0.5f)},
                              speakers);
                    for (int i = 0; i < speakers; ++i)
                        EXPECT_NEAR(g[static_cast<size_t>(i)], RingAmp(position, 0.8f, width, 0.5f, i, speakers), 1e-7) << i;
                }
            }
        }
    }
}

TEST(PanAz, WidthZeroOrNonFiniteControlsAreSilent)
{
    UnitRunner runner(64);
    for (float width : {0.f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        const std::vector<float> g = Gains(
            runner, "PanAz", {One(), Signal::Scalar(0.3f), Signal::Scalar(1.f), Signal::Scalar(width), Signal::Scalar(0.f)}, 3);
        for (float v : g)
            EXPECT_EQ(v, 0.f) << width;
    }
}

TEST(PanFamily, RegistersEveryUnitWithItsPortsAndFlags)
{
    RigWorld world(64);
    const struct {
        const char* name;
        uint32_t inputs, outputs, flags;
        bool dtor;
    } units[] = {
        {"Pan2", 3, 2, 0, false},    {"Pan4", 4, 4, 0, false},  {"LinPan2", 3, 2, 0, false},  {"Balance2", 4, 2, 1, false},
        {"Rotate2", 3, 2, 0, false}, {"XFade2", 4, 1, 0, false}, {"LinXFade2", 3, 1, 0, false}, {"PanB", 4, 4, 0, false},
        {"PanB2", 3, 3, 1, false},   {"BiPanB2", 4, 3, 0, false}, {"PanAz", 5, 1, 1, true},     {"DecodeB2", 4, 1, 1, false},
    };
    for (const auto& u : units) {
        SCOPED_TRACE(u.name);
        const UnitDef* def = GetUnitDef(u.name);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->mMinInputs, u.inputs);
        EXPECT_EQ(def->mMinOutputs, u.outputs);
        EXPECT_EQ(def->mFlags, u.flags);
        EXPECT_EQ(def->mDtor != nullptr, u.dtor);
    }
}

}  // namespace
}  // namespace unit_rig::pan_ugens_test
