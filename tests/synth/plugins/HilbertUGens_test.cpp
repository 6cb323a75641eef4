// Hilbert's two all-pass chains against their transfer functions and their phase difference;
// FreqShift moving a sine by the shift frequency, its unshifted all-pass output and its phase forms.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/synth/plugins/FilterResponse.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

constexpr float kPoles[12] = {0.3609f, 2.7412f, 11.1573f, 44.7581f, 179.6242f, 798.4578f,
                              1.2524f, 5.5671f, 22.3423f, 89.6271f, 364.7914f, 2770.1114f};

// Six sections (a + z^-1) / (1 + a z^-1) of one chain, a = (g - 1) / (g + 1), g = p 15 pi / sr.
Complex ChainResponse(int chain, double w)
{
    Complex h = 1.0;
    for (int k = 0; k < 6; ++k) {
        const double g = static_cast<double>(kPoles[chain * 6 + k]) * 15.0 * std::numbers::pi / kSampleRate;
        const double a = (g - 1.0) / (g + 1.0);
        h *= Rational({a, 1.0}, {1.0, a}, w);
    }
    return h;
}

// The slowest section's pole sits at 0.9993: 24000 samples leave 5e-8 of the start.
constexpr ResponseRun kSettled{0, 0, 24000, 4096};

TEST(Hilbert, BothChainsAreAllPassesAboutNinetyDegreesApart)
{
    const std::vector<double> probe = {100.0, 1000.0, 5000.0, 15000.0};
    // The phase by which output 1 leads output 0 at those frequencies, at 48 kHz.
    const double lead[] = {89.9, 90.2, 90.0, 85.0};
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const UnitUnderTest unit{"Hilbert", sd::kAudio, {Signal::Scalar(0.f)}, 2};
        ResponseRun second = kSettled;
        second.output = 1;
        const auto real = MeasureResponse(runner, unit, probe, [](double w) { return ChainResponse(0, w); }, kSettled);
        const auto imaginary =
            MeasureResponse(runner, unit, probe, [](double w) { return ChainResponse(1, w); }, second);
        // Single-precision sections: each of the twelve adds rounding of about 6e-8 of the signal,
        // and the coefficients rounded to float move the phase by under 1e-5 rad; 0.002 dB and
        // 0.02 degrees hold with margin.
        ExpectResponse(real, 0.002, 0.02, "first chain");
        ExpectResponse(imaginary, 0.002, 0.02, "second chain");
        for (size_t k = 0; k < probe.size(); ++k) {
            const double degrees = std::arg(imaginary[k].measured / real[k].measured) * 180.0 / std::numbers::pi;
            EXPECT_NEAR(degrees, lead[k], 0.1) << probe[k] << " Hz";
        }
    }
}

UnitUnderTest Shifter(const Signal& freq, const Signal& phase) { return {"FreqShift", sd::kAudio, {Signal::Scalar(0.f), freq, phase}}; }

TEST(FreqShift, MovesASineByTheShiftFrequency)
{
    // A 1 kHz sine shifted by +300 Hz and by -300 Hz: the output is a sine at 1300 (700) Hz of
    // nearly unit amplitude; the mirror image at 700 (1300) Hz is what the chains' departure from
    // 90 degrees (0.2 degrees at 1 kHz, 0.0035 rad) and the table sine leave: about 0.002.
    for (float shift : {300.f, -300.f}) {
        for (sd::Rate rate : {sd::kControl, sd::kAudio}) {
            for (int blockLength : {1, 3, 64}) {
                SCOPED_TRACE(std::to_string(shift) + " rate " + std::to_string(rate) + " block " + std::to_string(blockLength));
                UnitRunner runner(blockLength);
                UnitUnderTest unit = Shifter(Constant(shift, rate), Constant(0.f, rate));
                unit.inputs[0] = SineAt(1000.0);
                const Capture out = runner.Run(unit, 24000 + 4800);
                const Complex wanted = FitSine(out.outputs[0], RadiansPerSample(1000.0 + shift), 24000);
                const Complex image = FitSine(out.outputs[0], RadiansPerSample(1000.0 - shift), 24000);
                EXPECT_NEAR(std::abs(wanted), 1.0, 0.005);
                EXPECT_LT(std::abs(image), 0.005);
            }
        }
    }
}

TEST(FreqShift, WithoutShiftItIsTheFirstChain)
{
    const std::vector<double> probe = {100.0, 1000.0, 5000.0};
    for (int blockLength : {1, 2, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        // cos(0) = 1 from the table, sin(0) = 0: the first chain alone, in single precision.
        ExpectResponse(MeasureResponse(runner, Shifter(Signal::Scalar(0.f), Signal::Scalar(0.f)), probe,
                                       [](double w) { return ChainResponse(0, w); }, kSettled),
                       0.002, 0.02, "first chain");
    }
}

TEST(FreqShift, EveryPhaseFormStartsAQuarterCycleAheadForAPhaseOfHalfPi)
{
    // A constant phase of pi / 2 is folded into the counter at construction when both controls are
    // control rate, and added to every sample by the other forms: the same samples either way.
    const float halfPi = static_cast<float>(std::numbers::pi / 2.0);
    for (int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const auto run = [&](sd::Rate freqRate, sd::Rate phaseRate) {
            UnitUnderTest unit = Shifter(Constant(250.f, freqRate), Constant(halfPi, phaseRate));
            unit.inputs[0] = SineAt(700.0);
            return runner.Run(unit, 2000);
        };
        const Capture stepped = run(sd::kControl, sd::kControl);
        ExpectBitEqual(run(sd::kAudio, sd::kAudio).outputs[0], stepped.outputs[0], "phase per sample");
        ExpectBitEqual(run(sd::kControl, sd::kAudio).outputs[0], stepped.outputs[0], "frequency per block");
        ExpectBitEqual(run(sd::kAudio, sd::kControl).outputs[0], stepped.outputs[0], "phase ramped (unchanged)");
    }
}

}  // namespace
}  // namespace unit_rig
