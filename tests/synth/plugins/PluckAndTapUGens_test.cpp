// Pluck against the recursion of a plucked string on a whole-sample period, and DelTapWr /
// DelTapRd writing and reading a ring buffer at delays with closed forms on ramp signals.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "tests/synth/plugins/BufferRig.h"

namespace unit_rig::pluck_and_tap_ugens_test {
namespace {

constexpr int32_t kNode = 1000;

// Pluck inputs: excitation, trigger, max delay, delay, decay, coefficient.
UnitUnderTest PluckUnit(Signal in, Signal trigger, float delay, float decay, Signal coef)
{
    return {"Pluck",
            sd::kAudio,
            {std::move(in), std::move(trigger), Signal::Scalar(0.05f), Signal::Scalar(delay), Signal::Scalar(decay),
             std::move(coef)}};
}

// The string on a period of D whole samples: ring[n] = x[n] + g y[n], y[n] = c[n] y[n-1] +
// (1 - |c[n]|) ring[n - D], where x is the input while the excitation lasts.
std::vector<float> PluckReference(const std::vector<float>& x, const std::vector<float>& c, int period, float g)
{
    std::vector<float> ring(x.size(), 0.f);
    std::vector<float> y(x.size(), 0.f);
    float last = 0.f;
    for (size_t n = 0; n < x.size(); ++n) {
        const float v = n >= static_cast<size_t>(period) ? ring[n - static_cast<size_t>(period)] : 0.f;
        if (n + 1 < static_cast<size_t>(period)) {
            ring[n] = x[n];  // nothing written one period back: silent
            continue;
        }
        const auto out = static_cast<float>(double(c[n]) * double(last) + (1.0 - std::fabs(double(c[n]))) * double(v));
        ring[n] = x[n] + g * out;
        y[n] = out;
        last = out;
    }
    return y;
}

const float kPeriod480 = 0.01f;  // 480 samples at 48 kHz, exactly in single precision products

TEST(Pluck, ATriggerLetsInOnePeriodOfInput)
{
    // Rising at sample 10: the next 480 input samples go in; with no feedback and no low-pass they
    // come out one period later, once.
    for (int blockLength : {1, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Signal trigger = Signal::Audio([](int64_t n) { return n >= 10 ? 1.f : 0.f; });
        const Capture out =
            RunUnit(world, PluckUnit(Signal::Scalar(1.f), trigger, kPeriod480, 0.f, Signal::Scalar(0.f)), 1200);
        std::vector<float> expected(1200, 0.f);
        for (int n = 490; n < 970; ++n)
            expected[static_cast<size_t>(n)] = 1.f;
        ExpectBitEqual(out.outputs[0], expected, "480 ones, one period late");
    }
}

TEST(Pluck, DecaysByItsFeedbackEveryPeriod)
{
    // An impulse excitation (the trigger at sample 0, the input 1 only there): each period scales
    // it by g = 0.001^(period / decay), with the sign of the decay time.
    for (const float decay : {0.1f, -0.1f}) {
        SCOPED_TRACE(decay);
        RigWorld world(64);
        const Capture out = RunUnit(world, PluckUnit(Signal::AudioValues({1.f, 0.f}), Signal::ControlValues({1.f}),
                                                     kPeriod480, decay, Signal::Scalar(0.f)),
                                    480 * 12);
        const double g = std::copysign(std::exp(std::log(0.001) * 0.01 / 0.1), decay);
        for (int k = 1; k <= 11; ++k)
            EXPECT_NEAR(out.outputs[0][static_cast<size_t>(480 * k)], std::pow(g, k - 1), 1e-6) << k;
        EXPECT_NEAR(std::fabs(out.outputs[0][480 * 11]), 0.001, 1e-6) << "-60 dB after the decay time";
    }
}

TEST(Pluck, FollowsTheStringRecursionWithItsLowPassAndCoefficientRamp)
{
    // Noise excitation over one period; the coefficient moves from 0 to 0.5 in block 3 (at sample
    // k of it, 0.5 k / 64) and stays, or is given per sample.
    const auto noise = [](int64_t n) {
        uint32_t h = static_cast<uint32_t>(n) * 2654435761u + 99u;
        h ^= h >> 13;
        return static_cast<float>(h % 2001) / 1000.f - 1.f;
    };
    constexpr int kN = 3000;
    std::vector<float> x(kN, 0.f);
    for (int n = 0; n < 480; ++n)
        x[static_cast<size_t>(n)] = noise(n);
    const float g = static_cast<float>(std::exp(std::log(0.001) * 0.01 / 0.5));
    struct Case {
        const char* what;
        Signal coef;
        std::vector<float> c;
    };
    std::vector<float> ramp(kN, 0.5f);
    for (int n = 0; n < 192; ++n)
        ramp[static_cast<size_t>(n)] = n < 128 ? 0.f : static_cast<float>(n - 128) * (0.5f / 64.f);
    std::vector<float> perSample(kN);
    for (int n = 0; n < kN; ++n)
        perSample[static_cast<size_t>(n)] = 0.3f * static_cast<float>(std::sin(n * 0.01));
    const std::vector<Case> cases = {
        {"control", Signal::ControlValues({0.f, 0.f, 0.5f}), ramp},
        {"audio", Signal::Audio([](int64_t n) { return 0.3f * static_cast<float>(std::sin(double(n) * 0.01)); }),
         perSample},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RigWorld world(64);
        const Capture out = RunUnit(world, PluckUnit(Signal::Audio(noise), Signal::ControlValues({1.f}), kPeriod480,
                                                     0.5f, c.coef),
                                    kN);
        // The same float products; the sum in double rounded once.
        ExpectClose(out.outputs[0], PluckReference(x, c.c, 480, g), 1e-6f, "the string's recursion");
    }
}

TEST(Pluck, ShortDelaysAreTwoSamplesAndLinesThatCannotBeHadSilence)
{
    RigWorld world(64);
    // One sample's period lets in one input sample and plays it two samples late.
    const Capture out = RunUnit(world, PluckUnit(Signal::AudioValues({1.f, 0.f}), Signal::ControlValues({1.f}),
                                                 1.f / 48000.f, 0.f, Signal::Scalar(0.f)),
                                8);
    ExpectBitEqual(out.outputs[0], std::vector<float>{0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 0.f}, "two samples late");
    world.TakeLog();
    const Capture huge = RunUnit(world, {"Pluck", sd::kAudio,
                                         {Signal::Scalar(1.f), Signal::Scalar(1.f), Signal::Scalar(1e6f),
                                          Signal::Scalar(0.1f), Signal::Scalar(1.f), Signal::Scalar(0.f)}},
                                 64, kNode + 1);
    ExpectBitEqual(huge.outputs[0], std::vector<float>(64, 0.f), "silence");
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{
                                   "Pluck_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n"});
}

// ---- DelTapWr and DelTapRd ------------------------------------------------------------------

TEST(DelTapWr, OutputsTheBufferPositionsAsIntegerBits)
{
    for (int blockLength : {1, 48, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        ASSERT_EQ(world.Perform("/b_alloc", {0, 1024, 1}), 0);
        std::fill_n(world.world()->mBuffers[0].data, 1024, 9.f);
        const Signal ramp = Signal::Audio([](int64_t n) { return static_cast<float>(n); });
        const Capture out = RunUnit(world, {"DelTapWr", sd::kAudio, {Signal::Scalar(0.f), ramp}}, 2100);
        EXPECT_EQ(std::bit_cast<uint32_t>(out.first[0]), 0u);
        for (int n = 0; n < 2100; ++n)
            ASSERT_EQ(std::bit_cast<uint32_t>(out.outputs[0][static_cast<size_t>(n)]), static_cast<uint32_t>((n + 1) % 1024))
                << n;
        // Position p holds the ramp's last sample stored there: the buffer was cleared first.
        const std::vector<float> samples = BufferSamples(world, 0);
        EXPECT_EQ(samples[(2099 + 1) % 1024], 2099.f);
    }
}

// DelTapWr on buffer 0 feeding DelTapRd at `delay` (seconds) with interpolation `interp`.
Capture& StartTaps(RigWorld& world, const Signal& in, const Signal& delay, float interp, int32_t node = kNode)
{
    sd::SynthDef def("taps" + std::to_string(node));
    const int writer = def.addUnit("DelTapWr", sd::kAudio, {def.constant(0.f), AddSignal(def, in)});
    const int reader =
        def.addUnit("DelTapRd", sd::kAudio, {def.constant(0.f), sd::output(writer), AddSignal(def, delay), def.constant(interp)});
    Capture& capture = AddCapture(def, {sd::output(reader)}, sd::kAudio, world.blockLength());
    EXPECT_TRUE(world.Start(def, node));
    return capture;
}

const Signal kRamp = Signal::Audio([](int64_t n) { return static_cast<float>(n); });

TEST(DelTapRd, ReadsTheRingAtItsDelayExactlyOnRamps)
{
    // A ramp read at a delay of d samples is n - d once the ring holds it; linear and cubic
    // interpolation of a ramp are the ramp, across the ring's end too (a 256-sample ring).
    const struct {
        float interp;
        float delaySamples;
        double offset;  // expected n - output
    } cases[] = {{1, 10.5f, 11.0}, {2, 10.5f, 10.5}, {4, 10.25f, 10.25}, {1, 0.f, 0.0}, {2, 150.5f, 150.5}};
    for (const auto& c : cases) {
        for (const bool audioDelay : {false, true}) {
            for (int blockLength : {1, 64}) {
                SCOPED_TRACE(testing::Message() << "interpolation " << c.interp << ", delay " << c.delaySamples
                                                << (audioDelay ? " audio" : " control") << ", block " << blockLength);
                RigWorld world(blockLength);
                ASSERT_EQ(world.Perform("/b_alloc", {0, 256, 1}), 0);
                const float seconds = c.delaySamples / static_cast<float>(kSampleRate);
                const Signal delay =
                    audioDelay ? Signal::Audio([seconds](int64_t) { return seconds; }) : Signal::ControlValues({seconds});
                Capture& out = StartTaps(world, kRamp, delay, c.interp);
                for (int b = 0; b < 1024 / blockLength; ++b)
                    world.RunBlock();
                for (int n = 300; n < 1024; ++n) {
                    // Ramp values below 2^10, delays from d x 48000 x (1 / 48000) in float: within 1e-3.
                    ASSERT_NEAR(static_cast<double>(n) - out.outputs[0][static_cast<size_t>(n)], c.offset, 1e-3) << n;
                }
            }
        }
    }
}

TEST(DelTapRd, ADelayOfTheWholeRingReadsTheOldestSampleNotTheNewest)
{
    // The writer stores a whole block before the reader runs: for sample k of a block the ring of
    // 256 holds the samples 256 - block + k back up to the current one. A delay of 256 (or more)
    // would land on a sample of the current block; it reads the oldest one held instead.
    for (int blockLength : {1, 64}) {
        for (const float delaySamples : {256.f, 1000.f, 1e9f}) {
            SCOPED_TRACE(testing::Message() << delaySamples << ", block " << blockLength);
            RigWorld world(blockLength);
            ASSERT_EQ(world.Perform("/b_alloc", {0, 256, 1}), 0);
            Capture& out = StartTaps(world, kRamp, Signal::ControlValues({delaySamples / 48000.f}), 1);
            for (int b = 0; b < 1024 / blockLength; ++b)
                world.RunBlock();
            for (int n = 512; n < 1024; ++n) {
                const int back = 256 - blockLength + n % blockLength;
                ASSERT_EQ(out.outputs[0][static_cast<size_t>(n)], static_cast<float>(n - back)) << n;
            }
        }
    }
}

TEST(DelTapRd, ADelayTimeChangeRampsAcrossTheBlock)
{
    RigWorld world(64);
    ASSERT_EQ(world.Perform("/b_alloc", {0, 1024, 1}), 0);
    // 64 samples (2^6 / 48000 s), then 128: 1 more per sample across the block.
    Capture& out = StartTaps(world, kRamp, Signal::ControlValues({64.f / 48000.f, 64.f / 48000.f, 64.f / 48000.f,
                                                                   128.f / 48000.f}),
                             2);
    for (int b = 0; b < 5; ++b)
        world.RunBlock();
    for (int j = 0; j < 64; ++j)
        EXPECT_NEAR(static_cast<float>(192 + j) - out.outputs[0][static_cast<size_t>(192 + j)], 64.f + j, 1e-3f) << j;
    EXPECT_NEAR(256.f - out.outputs[0][256], 128.f, 1e-3f);
}

TEST(DelTapUnits, BuffersThatAreMissingOrNotMonoSilenceThem)
{
    RigWorld world(64);
    ASSERT_EQ(world.Perform("/b_alloc", {0, 64, 2}), 0);
    Capture& out = StartTaps(world, kRamp, Signal::ControlValues({0.f}), 2);
    world.RunBlock();
    ExpectBitEqual(out.outputs[0], std::vector<float>(64, 0.f), "silence");
    EXPECT_EQ(FindUnit(world, kNode, "DelTapWr")->mDone, 1);
    EXPECT_EQ(FindUnit(world, kNode, "DelTapRd")->mDone, 1);
}

TEST(DelTapRd, NoPositionOrDelayReadsOutsideTheBuffer)
{
    // A position wire that does not come from DelTapWr and delays of every kind. Under the
    // address sanitizer a read outside the buffer fails the run.
    RigWorld world(64);
    ASSERT_EQ(world.Perform("/b_alloc", {0, 100, 1}), 0);
    int32_t node = kNode;
    const float odd[] = {NAN, INFINITY, -INFINITY, -1.f, 1e30f, 0.5f};
    for (const float position : odd) {
        for (const float delay : odd) {
            for (const float interp : {1.f, 2.f, 4.f}) {
                for (const bool audio : {false, true}) {
                    const Signal d = audio ? Signal::AudioValues({delay, 0.001f, delay}) : Signal::ControlValues({delay, 0.001f, delay});
                    const Capture out = RunUnit(world, {"DelTapRd", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(position),
                                                                                d, Signal::Scalar(interp)}},
                                                192, ++node);
                    ExpectFinite(out);
                    world.Perform("/n_free", {node});
                }
            }
        }
    }
}

}  // namespace
}  // namespace unit_rig::pluck_and_tap_ugens_test
