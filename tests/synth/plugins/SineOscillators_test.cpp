// The sine oscillators against closed forms: each tolerance is written beside its check with the
// error it has to absorb.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "synth/common/SynthTables.h"
#include "synth/plugins/Wavetable.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::sine_oscillators_test {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kHalfPi = static_cast<float>(std::numbers::pi / 2.0);

// sin(phase[n]) for a running phase in radians.
std::vector<float> Sines(const std::vector<double>& phases)
{
    std::vector<float> out;
    for (double p : phases)
        out.push_back(static_cast<float>(std::sin(p)));
    return out;
}

// The phase an oscillator reaches at each sample: the sum of the earlier frequencies plus the
// phase input of the sample itself.
std::vector<double> RunningPhase(const std::vector<float>& freq, const std::vector<float>& phaseIn)
{
    std::vector<double> out;
    double acc = 0.0;
    for (size_t n = 0; n < freq.size(); ++n) {
        out.push_back(acc + phaseIn[n]);
        acc += kTwoPi * freq[n] / kSampleRate;
    }
    return out;
}

// What an input of the unit under test carries, sample by sample, as the unit sees it: audio as
// given, control ramped across each block (the unit's kernels ramp the phase input), scalar held.
std::vector<float> AsSeen(const Signal& signal, int blockLength, int numSamples, bool ramped)
{
    if (signal.rate == sd::kControl && ramped)
        return RampedControl(signal, blockLength, numSamples, RampForm::kPlain);
    std::vector<float> out;
    for (int n = 0; n < numSamples; ++n) {
        const int64_t at = signal.rate == sd::kAudio ? n : signal.rate == sd::kControl ? n / blockLength : 0;
        out.push_back(signal.at(at));
    }
    return out;
}

struct SinOscCase {
    const char* name;
    Signal freq;
    Signal phase;
};

// Every kernel choice of SinOsc: frequency audio or control, phase audio, control or scalar.
// Frequencies and phases change so that a kernel reading its inputs at the wrong time shows.
std::vector<SinOscCase> SinOscCases()
{
    const auto sweep = [](int64_t n) { return 300.f + 0.5f * static_cast<float>(n); };
    const auto wobble = [](int64_t n) { return 0.7f * static_cast<float>(std::sin(n * 0.01)); };
    return {
        {"freq audio, phase audio", Signal::Audio(sweep), Signal::Audio(wobble)},
        {"freq audio, phase control", Signal::Audio(sweep), Signal::ControlValues({0.f, 0.f, 1.f, 1.f, -2.f})},
        {"freq audio, phase scalar", Signal::Audio(sweep), Signal::Scalar(kHalfPi)},
        {"freq control, phase audio", Signal::ControlValues({440.f, 440.f, 880.f}), Signal::Audio(wobble)},
        {"freq control, phase control", Signal::ControlValues({440.f, 440.f, 880.f}),
         Signal::ControlValues({0.f, 0.f, 1.f, 1.f, -2.f})},
        {"freq scalar, phase scalar", Signal::Scalar(1000.f), Signal::Scalar(0.25f)},
    };
}

TEST(SinOsc, EveryKernelFollowsTheRunningPhaseAtEveryBlockLength)
{
    constexpr int kNumSamples = 512;
    for (const SinOscCase& c : SinOscCases()) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            const Capture out = RunUnit(world, {"SinOsc", sd::kAudio, {c.freq, c.phase}}, kNumSamples);
            const std::vector<float> freq = AsSeen(c.freq, blockLength, kNumSamples, false);
            const std::vector<float> phase = AsSeen(c.phase, blockLength, kNumSamples, true);
            // Interpolating 8192 points of a sine errs by at most (2 pi / 8192)^2 / 8 = 7e-8; each
            // sample's increment is truncated to whole phase units (2 pi / 2^29 rad), which adds
            // up to 512 * 1.2e-8 = 6e-6 rad over the run; the frequency factor rounded to single
            // precision adds 6e-8 relative of at most 500 rad. 2e-5 covers their sum.
            ExpectClose(out.outputs[0], Sines(RunningPhase(freq, phase)), 2e-5f, "table sine of the running phase");
            EXPECT_NEAR(out.first[0], std::sin(phase[0]), 2e-5f) << "sample 0 from the initial phase";
            ExpectFinite(out);
        }
    }
}

TEST(SinOsc, QuarterCyclePhaseAtZeroFrequencyHoldsThePeak)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(world, {"SinOsc", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(kHalfPi)}}, 256);
        // The quarter cycle falls on table point 2048 up to the phase truncation (1e-4 of a point).
        ExpectClose(out.outputs[0], std::vector<float>(256, 1.f), 1e-6f, "sine at a quarter cycle");
    }
}

TEST(SinOsc, ScalarPhaseIsReadOnceEvenIfTheInputWireChanges)
{
    // A scalar phase is the SynthDef constant; the audio-rate frequency kernel keeps the value
    // read at construction, so the output is the plain sine shifted by it.
    RigWorld world(64);
    const Capture out =
        RunUnit(world, {"SinOsc", sd::kAudio, {Signal::Audio([](int64_t) { return 100.f; }), Signal::Scalar(1.f)}}, 256);
    std::vector<double> phases;
    for (int n = 0; n < 256; ++n)
        phases.push_back(1.0 + kTwoPi * 100.0 * n / kSampleRate);
    ExpectClose(out.outputs[0], Sines(phases), 2e-5f, "same bound as the kernel table above");
}

TEST(Wavetable, BlockReadEqualsOneLookupPerSampleBitForBit)
{
    // The block read of the steady-frequency kernels works four or eight samples at a time; each
    // form must give exactly what one lookup per sample gives: every length (the tail after the
    // groups), phases and increments that wrap, negative increments, and the masks of small and
    // the largest tables. The wide form is held to it where this processor can run it.
    std::mt19937 random(7);
    std::vector<float> table(131072);
    for (float& v : table)
        v = std::uniform_real_distribution<float>(-1.f, 1.f)(random);
    std::vector<std::pair<const char*, decltype(&wavetable::LookupRun)>> forms = {
        {"chosen", wavetable::LookupRun}, {"baseline", wavetable::LookupRunBaseline}};
    if (wavetable::WideLookupSupported())
        forms.emplace_back("wide", wavetable::LookupRunWide);
    for (const auto& [form, run] : forms)
    for (int32_t pairs : {1 << 2, 1 << 9, kSineTableSize, 1 << 16}) {
        const int32_t loMask = (pairs - 1) * 8;
        for (int n = 0; n <= 70; ++n) {
            const auto phase = static_cast<int32_t>(random());
            const auto inc = static_cast<int32_t>(random());
            std::vector<float> block(static_cast<size_t>(n) + 1, -7.f);
            const int32_t end = run(table.data(), phase, inc, loMask, block.data(), n);
            std::vector<float> one;
            int32_t p = phase;
            for (int i = 0; i < n; ++i) {
                one.push_back(wavetable::Lookup(table.data(), p, loMask));
                p = wavetable::Add(p, inc);
            }
            SCOPED_TRACE(std::string(form) + ": pairs " + std::to_string(pairs) + ", n " + std::to_string(n));
            ExpectBitEqual(std::span<const float>(block.data(), static_cast<size_t>(n)), one, "same operations");
            EXPECT_EQ(end, p) << "the phase after the block";
            EXPECT_EQ(block[static_cast<size_t>(n)], -7.f) << "nothing written past n";
        }
    }
}

TEST(SinOsc, SteadyKernelIsTheTableReadAtEachPhaseBitForBit)
{
    // Frequency and phase at control rate: the phase starts at the phase input in phase units and
    // moves by the truncated increment; each sample is the table's value there, whatever the
    // block length.
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out =
            RunUnit(world, {"SinOsc", sd::kAudio, {Signal::Scalar(987.6f), Signal::Scalar(0.3f)}}, 300);
        const double radToInc = kSineTableSize * wavetable::kRadToIncPerPoint;
        const double cpsToInc = (1.0 / kSampleRate * kSineTableSize) * 65536.0;
        int32_t phase = static_cast<int32_t>(radToInc * static_cast<double>(0.3f));
        const auto inc = static_cast<int32_t>(static_cast<double>(987.6f) * cpsToInc);
        std::vector<float> expected;
        for (int n = 0; n < 300; ++n) {
            expected.push_back(wavetable::Lookup(gSineWavetable, phase, (kSineTableSize - 1) * 8));
            phase = wavetable::Add(phase, inc);
        }
        ExpectBitEqual(out.outputs[0], expected, "one pair read per sample");
    }
}

TEST(SinOscFB, WithoutFeedbackItIsSinOscBitForBit)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        const Signal freq = Signal::ControlValues({440.f, 440.f, 1234.5f});
        // One World at a time: each makes its own engine heap.
        const auto run = [&](const char* name) {
            RigWorld world(blockLength);
            return RunUnit(world, {name, sd::kAudio, {freq, Signal::Scalar(0.f)}}, 400);
        };
        const Capture fb = run("SinOscFB");
        const Capture sine = run("SinOsc");
        ExpectBitEqual(fb.outputs[0], sine.outputs[0], "the same table, phase and increments");
        EXPECT_EQ(fb.first[0], 0.f);
    }
}

TEST(SinOscFB, FeedbackBendsThePhaseByTheLastOutput)
{
    constexpr int kNumSamples = 400;
    for (float feedback : {0.5f, 1.f}) {
        for (int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::to_string(feedback) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            const Capture out =
                RunUnit(world, {"SinOscFB", sd::kAudio, {Signal::Scalar(440.f), Signal::Scalar(feedback)}}, kNumSamples);
            // y(n) = sin(w n + feedback * y(n - 1)), y(-1) = 0.
            std::vector<float> expected;
            double prev = 0.0;
            for (int n = 0; n < kNumSamples; ++n) {
                prev = std::sin(kTwoPi * 440.0 * n / kSampleRate + feedback * prev);
                expected.push_back(static_cast<float>(prev));
            }
            // The table and phase errors of SinOsc (2e-5) pass through the feedback, whose
            // derivative feedback * cos is at most 1 in size, so an error carried from one sample
            // to the next does not grow; it adds up over a few samples at most: 1e-4. (Above 1 the
            // recursion amplifies errors and no closed form bounds them.)
            ExpectClose(out.outputs[0], expected, 1e-4f, "feedback recursion");
            ExpectFinite(out);
        }
    }
}

TEST(FSinOsc, RecursionIsTheSineOfItsCoefficientsFrequency)
{
    constexpr int kNumSamples = 512;
    for (float phi : {0.f, 1.f, -2.5f}) {
        for (const Signal& freq : {Signal::Scalar(440.f), Signal::Control([](int64_t) { return 440.f; })}) {
            for (int blockLength : kBlockLengths) {
                SCOPED_TRACE(std::to_string(phi) + ", block " + std::to_string(blockLength));
                RigWorld world(blockLength);
                const Capture out = RunUnit(world, {"FSinOsc", sd::kAudio, {freq, Signal::Scalar(phi)}}, kNumSamples);
                // The constructor's coefficient is 2 cos w with the cosine in single precision, so
                // the recursion runs at acos of that, which differs from w by up to 5e-7 rad per
                // sample; the reference uses that frequency. Its start values were made with w
                // itself, which leaves an amplitude and phase error of |w - w'| / sin w = 1e-5.
                const float w = static_cast<float>(440.0 * kTwoPi / kSampleRate);
                const double wRun = std::acos(static_cast<double>(std::cos(w)));
                std::vector<double> phases;
                for (int n = 0; n < kNumSamples; ++n)
                    phases.push_back(phi + n * wRun);
                ExpectClose(out.outputs[0], Sines(phases), 3e-5f, "two-pole recursion");
                EXPECT_EQ(out.first[0], out.outputs[0][0]) << "the first block starts at the constructor's value";
                EXPECT_NEAR(out.first[0], std::sin(phi), 1e-6f);
            }
        }
    }
}

TEST(FSinOsc, FrequencyChangeKeepsTheStateAndTakesTheNewFrequency)
{
    RigWorld world(64);
    const Capture out =
        RunUnit(world, {"FSinOsc", sd::kAudio, {Signal::ControlValues({100.f, 100.f, 1000.f}), Signal::Scalar(0.f)}},
                64 * 20);
    // From block 2 on the recursion runs at 1000 Hz: each sample obeys y0 = 2 cos(w) y1 - y2 with
    // the double-precision coefficient; single-precision outputs leave 3 * 6e-8 of slack.
    const double b1 = 2.0 * std::cos(1000.0 * kTwoPi / kSampleRate);
    const std::vector<float>& y = out.outputs[0];
    for (size_t n = 130; n < y.size(); ++n)
        ASSERT_NEAR(y[n], b1 * y[n - 1] - y[n - 2], 4e-7) << n;
    ExpectFinite(out);
}

TEST(PSinGrain, OneGrainUnderAParabolaThenSilenceAndTheSynthEnds)
{
    // 441 samples at 48000 Hz.
    const float duration = 441.f / static_cast<float>(kSampleRate);
    const double freq = 1000.0;
    const float amp = 0.8f;
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(
            world, {"PSinGrain", sd::kAudio, {Signal::Scalar(freq), Signal::Scalar(duration), Signal::Scalar(amp)}},
            2000);
        EXPECT_TRUE(out.synthEnded);
        // The synth ends in the block that holds sample 441; the rest of that block is silent.
        const size_t blocks = (441 + blockLength - 1) / blockLength;
        ASSERT_EQ(out.outputs[0].size(), blocks * blockLength);
        std::vector<float> expected(out.outputs[0].size(), 0.f);
        for (int k = 0; k < 441; ++k) {
            const double x = k / 441.0;
            expected[k] = static_cast<float>(amp * std::sin(kTwoPi * freq * k / kSampleRate) * 4.0 * x * (1.0 - x));
        }
        // Both the recursion and the envelope differences run in single precision for 441 steps:
        // the coefficient's rounding (6e-8) moves the sine by up to 441 * 6e-8 / sin w rad = 2e-4,
        // and the envelope's two accumulations drift by a few 1e-5.
        ExpectClose(out.outputs[0], expected, 3e-4f, "sine grain under 4x(1-x)");
        // sin(0) made from single-precision start values: zero up to their rounding.
        EXPECT_NEAR(out.first[0], 0.f, 1e-7f);
    }
}

TEST(PSinGrain, DurationUnderHalfASampleIsSilentAndNeverEnds)
{
    for (float duration : {0.f, -1.f, 0.4f / static_cast<float>(kSampleRate)}) {
        SCOPED_TRACE(duration);
        RigWorld world(64);
        const Capture out = RunUnit(
            world, {"PSinGrain", sd::kAudio, {Signal::Scalar(440.f), Signal::Scalar(duration), Signal::Scalar(1.f)}},
            640);
        EXPECT_FALSE(out.synthEnded);
        ExpectBitEqual(out.outputs[0], std::vector<float>(640, 0.f), "no grain");
    }
}

// One window of Formant from a cycle start: a formant sine under 1 - cos of the window phase.
std::vector<float> FormantCycle(double formant, double window, int numSamples)
{
    std::vector<float> out;
    for (int n = 0; n < numSamples; ++n) {
        const double t = n / kSampleRate;
        const double w = window * t;
        out.push_back(w < 1.0 ? static_cast<float>((1.0 - std::cos(kTwoPi * w)) * std::sin(kTwoPi * formant * t)) : 0.f);
    }
    return out;
}

TEST(Formant, FirstFundamentalCycleIsTheWindowedFormantSine)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        // Fundamental 200 Hz: a cycle of 240 samples; window 400 Hz closes after 120 of them.
        const Capture out = RunUnit(
            world, {"Formant", sd::kAudio, {Signal::Scalar(200.f), Signal::Scalar(1000.f), Signal::Scalar(400.f)}}, 240);
        // The plain table is read without interpolation: each of the two factors may sit a whole
        // point (2 pi / 8192 rad) early, an error of 7.7e-4 in the sine and 2 * 7.7e-4 for the
        // window with its product; 3e-3 bounds it.
        ExpectClose(out.outputs[0], FormantCycle(1000.0, 400.0, 240), 3e-3f, "windowed sine");
        EXPECT_EQ(out.first[0], 0.f);
    }
}

TEST(Formant, ZeroFundamentalPlaysOneWindowThenStaysSilent)
{
    RigWorld world(64);
    const Capture out = RunUnit(
        world, {"Formant", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(2000.f), Signal::Scalar(300.f)}}, 4800);
    // Same table bound as above.
    ExpectClose(out.outputs[0], FormantCycle(2000.0, 300.0, 4800), 3e-3f, "one window of 160 samples");
    for (size_t n = 170; n < out.outputs[0].size(); ++n)
        ASSERT_EQ(out.outputs[0][n], 0.f) << n;
}

TEST(Formant, RestartsInStepWithEveryFundamentalCycle)
{
    RigWorld world(64);
    const Capture out = RunUnit(
        world, {"Formant", sd::kAudio, {Signal::Scalar(100.f), Signal::Scalar(1500.f), Signal::Scalar(250.f)}}, 4800);
    // 100 Hz: cycles of 480 samples (one more where the truncated increment falls short of the
    // cycle); every cycle repeats the first up to one sample of offset. Compare each cycle's
    // window against the first, taking the better of the two alignments.
    const std::vector<float>& y = out.outputs[0];
    for (int cycle = 1; cycle < 9; ++cycle) {
        float best = 1e9f;
        for (int shift = 0; shift <= cycle; ++shift) {
            float worst = 0.f;
            for (int n = 0; n < 192; ++n)
                worst = std::max(worst, std::abs(y[cycle * 480 + shift + n] - y[n]));
            best = std::min(best, worst);
        }
        // Within a cycle the phases restart from the fraction left over, less than one sample's
        // increment: the sine and window shift by under a sample, at most 2 pi * 1500 / 48000 =
        // 0.2 rad of formant phase times the window's peak of 2; restarting from the same
        // fraction each time leaves far less: 0.05 shows a cycle that failed to restart.
        EXPECT_LT(best, 0.05f) << "cycle " << cycle;
    }
}

}  // namespace
}  // namespace unit_rig::sine_oscillators_test
