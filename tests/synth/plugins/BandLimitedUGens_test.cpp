// Blip, Saw and Pulse against closed forms: the impulse train as a sum of equal cosines, and the
// spectra of the integrated trains, harmonic by harmonic, with everything between the harmonics.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "tests/synth/plugins/OscFamilyTestSupport.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

using osc_family_test::Partial;

constexpr double kPi = std::numbers::pi;

// A fundamental period is 2^28 phase units, and a frequency moves the phase by its whole number
// of units per sample.
constexpr double kPeriodUnits = 268435456.0;

int64_t Increment(double freq) { return static_cast<int64_t>(freq * (kPeriodUnits / kSampleRate)); }

// The train of N equal harmonics at `phase` units: (1/N) sum cos(2 pi k phase / 2^28), k = 1 .. N.
double Train(int harmonics, int64_t phase)
{
    const double cycles = static_cast<double>(phase % static_cast<int64_t>(kPeriodUnits)) / kPeriodUnits;
    double sum = 0.0;
    for (int k = 1; k <= harmonics; ++k)
        sum += std::cos(2.0 * kPi * k * cycles);
    return sum / harmonics;
}

// The gain of the leaky integrator y(n) = 0.999 y(n-1) + x(n) at w radians per sample.
double IntegratorGain(double w)
{
    return 1.0 / std::abs(1.0 - 0.999 * std::polar(1.0, -w));
}

// A stretch of `periods` whole periods of a steady signal, taken once the integrator's start has
// died away (0.999^24000 < 1e-10).
constexpr int kSettle = 24000;

std::span<const float> Steady(const Capture& out, int length)
{
    return std::span<const float>(out.outputs[0]).subspan(kSettle, static_cast<size_t>(length));
}

// The sine table's entries are single-precision values, read with linear interpolation: the
// numerator and the divisor of sin((2N+1)x)/sin(x) each err by about 1e-7 of their value, so the
// ratio errs by a few 1e-7 of its largest value 2N + 1, which the scale 1/(2N) brings back to a
// few 1e-7 of the output (2.4e-7 measured). 1e-6 covers it with the output's rounding.
constexpr float kTrainTolerance = 1e-6f;

TEST(Blip, IsTheSumOfItsEqualHarmonicsAtEveryBlockLength)
{
    struct Case {
        float freq;
        float requested;
        int harmonics;  // what fits: 24000 / f at 48 kHz
    } cases[] = {
        {440.f, 10.f, 10},
        {440.f, 1.f, 1},      // 0 or 1 harmonic asked for: one
        {440.f, -3.f, 1},
        {1000.f, 200.f, 24},  // more than fit: as many as fit
    };
    for (const Case& c : cases) {
        for (const Capture& out :
             RunAtEveryBlockLength({"Blip", sd::kAudio, {Signal::Scalar(c.freq), Signal::Scalar(c.requested)}}, 1000)) {
            SCOPED_TRACE(std::to_string(c.freq) + " Hz, " + std::to_string(c.harmonics) + " harmonics, block " +
                         std::to_string(out.blockLength));
            std::vector<float> expected;
            for (int n = 0; n < 1000; ++n)
                expected.push_back(static_cast<float>(Train(c.harmonics, n * Increment(c.freq))));
            ExpectClose(out.outputs[0], expected, kTrainTolerance, "N equal cosines");
            EXPECT_EQ(out.first[0], 1.f) << "sample 0 falls on the pole: exactly 1";
            ExpectFinite(out);
        }
    }
}

TEST(Blip, HarmonicsAreEqualAndNothingLiesBetweenThem)
{
    // 440 Hz at 48 kHz: 44 periods in 4800 samples, so harmonic m sits on bin 44 m of a
    // 4800-point transform and every other bin would show aliasing or noise.
    RigWorld world(64);
    const Capture out = RunUnit(world, {"Blip", sd::kAudio, {Signal::Scalar(440.f), Signal::Scalar(10.f)}}, 4800);
    const std::span<const float> signal(out.outputs[0]);
    for (int bin = 1; bin < 2400; ++bin) {
        const double amplitude = std::abs(Partial(signal, bin / 4800.0));
        const int harmonic = bin % 44 == 0 ? bin / 44 : 0;
        if (harmonic >= 1 && harmonic <= 10)
            EXPECT_NEAR(amplitude, 0.1, 1e-6) << "harmonic " << harmonic << ": 1/N each (3e-7 off measured)";
        else
            // 74 dB below a harmonic. What shows there is the leakage of the harmonics themselves:
            // the whole-unit phase increment lowers their frequency by 1.4e-7 (6e-6 measured
            // beside harmonic 10).
            EXPECT_LT(amplitude, 2e-5) << "bin " << bin << " (" << bin * 10 << " Hz)";
    }
}

TEST(Blip, FewerHarmonicsFadeInOverOneBlockAtTheHigherFrequency)
{
    // 200 harmonics asked for: 24 fit at 1000 Hz, 48 at 500 Hz. The block in which the frequency
    // falls fades from 24 to 48 harmonics while the phase still moves at 1000 Hz; the blocks
    // after it run at 500 Hz.
    for (int blockLength : {40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const int length = 5 * blockLength;
        const Capture out = RunUnit(
            world, {"Blip", sd::kAudio, {Signal::ControlValues({1000.f, 1000.f, 500.f}), Signal::Scalar(200.f)}},
            length);
        std::vector<float> expected;
        const int fadeEnd = 3 * blockLength;
        for (int n = 0; n < length; ++n) {
            if (n < fadeEnd) {
                const int64_t phase = n * Increment(1000.0);
                const double before = Train(24, phase);
                const int fadeStart = 2 * blockLength;
                const double fade = n < fadeStart ? 0.0 : static_cast<double>(n - fadeStart) / blockLength;
                expected.push_back(static_cast<float>(before + fade * (Train(48, phase) - before)));
            } else {
                const int64_t phase = fadeEnd * Increment(1000.0) + (n - fadeEnd) * Increment(500.0);
                expected.push_back(static_cast<float>(Train(48, phase)));
            }
        }
        // The bound of the test above: the fade adds a rounding of its ramp (1e-7 of the
        // difference of two trains of at most 1).
        ExpectClose(out.outputs[0], expected, kTrainTolerance, "fade, then the new train");
    }
}

// The amplitude of harmonic m of the integrated train of N harmonics of f, the second train
// (Pulse) delayed by `width` of a period and subtracted.
double IntegratedHarmonic(int m, double freq, int harmonics, double width)
{
    const double w = 2.0 * kPi * m * freq / kSampleRate;
    const double difference = width < 0.0 ? 1.0 : std::abs(1.0 - std::polar(1.0, -2.0 * kPi * m * width));
    return difference * IntegratorGain(w) / harmonics;
}

struct SpectrumCase {
    const char* unit;
    float width;  // below 0: Saw
};

TEST(SawAndPulse, SpectraFollowTheIntegratedTrainWithNothingBetweenHarmonics)
{
    // 440 Hz at 48 kHz: 54 harmonics fit below 24 kHz. The saw's harmonics fall as
    // 1/|1 - 0.999 e^-jw|, that is 1/k where w is small (the integrator of a sampled signal
    // departs from 1/w towards half the sample rate); width 0.5 cancels every even harmonic.
    const SpectrumCase cases[] = {{"Saw", -1.f}, {"Pulse", 0.5f}, {"Pulse", 0.25f}};
    for (const SpectrumCase& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " width " + std::to_string(c.width));
        RigWorld world(64);
        std::vector<Signal> inputs = {Signal::Scalar(440.f)};
        if (c.width >= 0.f)
            inputs.push_back(Signal::Scalar(c.width));
        const Capture out = RunUnit(world, {c.unit, sd::kAudio, inputs}, kSettle + 4800);
        const std::span<const float> signal = Steady(out, 4800);
        const double fundamental = IntegratedHarmonic(1, 440.0, 54, c.width);
        for (int bin = 1; bin < 2400; ++bin) {
            const double amplitude = std::abs(Partial(signal, bin / 4800.0));
            if (bin % 44 == 0) {
                const int m = bin / 44;
                const double expected = IntegratedHarmonic(m, 440.0, 54, c.width);
                // The train's table error (a few 1e-7 of each harmonic) integrated: 2.2e-6 of the
                // fundamental measured.
                EXPECT_NEAR(amplitude, expected, 1e-5 * fundamental) << "harmonic " << m;
                if (c.width < 0.f && m <= 10) {
                    EXPECT_NEAR(amplitude * m / fundamental, 1.0, 0.02) << "harmonic " << m << " falls as 1/k";
                }
            } else {
                // 80 dB down; the integrator lifts what the train's table error aliases to low
                // frequencies (-93 dB measured at 40 Hz).
                EXPECT_LT(amplitude, 1e-4 * fundamental) << "bin " << bin << " (" << bin * 10 << " Hz)";
            }
        }
        ExpectFinite(out);
    }
}

TEST(SawAndBlip, OutputDoesNotDependOnTheBlockLength)
{
    // Their inputs are read once per block; with steady inputs every block length gives the same
    // samples, the first one included. (Pulse moves its width over its first block, whose length
    // the integrator remembers.)
    const std::vector<UnitUnderTest> units = {
        {"Saw", sd::kAudio, {Signal::Scalar(523.25f)}},
        {"Blip", sd::kAudio, {Signal::Scalar(523.25f), Signal::Scalar(7.f)}},
    };
    for (const UnitUnderTest& unit : units) {
        SCOPED_TRACE(unit.name);
        const std::vector<Capture> runs = RunAtEveryBlockLength(unit, 640);
        for (const Capture& run : runs) {
            SCOPED_TRACE(run.blockLength);
            ExpectBitEqual(run.outputs[0], runs.back().outputs[0], "same kernel per sample");
            EXPECT_EQ(run.first[0], runs.back().first[0]);
        }
    }
}

TEST(Pulse, ZeroWidthIsSilence)
{
    for (const Capture& out :
         RunAtEveryBlockLength({"Pulse", sd::kAudio, {Signal::Scalar(440.f), Signal::Scalar(0.f)}}, 500)) {
        SCOPED_TRACE(out.blockLength);
        ExpectBitEqual(out.outputs[0], std::vector<float>(500, 0.f), "two identical trains cancel exactly");
    }
}

TEST(BandLimited, FrequenciesWithoutHarmonicsStayBounded)
{
    // 0 Hz, negative, NaN, infinite and tiny frequencies all leave one harmonic, and an integrator
    // of impulses of at most 1 (Saw) or of differences of two (Pulse) stays within 1000 or 2000,
    // 1 / (1 - 0.999) times that; a little more for the table's rounding.
    const float weird[] = {0.f, -440.f, std::nanf(""), INFINITY, 1e-9f, 30000.f};
    RigWorld world(64);
    int32_t node = 1000;
    for (float freq : weird) {
        for (const char* name : {"Blip", "Saw", "Pulse"}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(freq));
            std::vector<Signal> inputs = {Signal::ControlValues({440.f, freq, 440.f, freq})};
            if (std::string(name) != "Saw")
                inputs.push_back(Signal::Scalar(0.5f));
            const Capture out = RunUnit(world, {name, sd::kAudio, inputs}, 64 * 40, ++node);
            world.Perform("/n_free", {node});
            ExpectFinite(out);
            const float bound = std::string(name) == "Pulse" ? 2001.f : 1001.f;
            for (float v : out.outputs[0])
                ASSERT_LE(std::fabs(v), bound);
        }
    }
}

}  // namespace
}  // namespace unit_rig
