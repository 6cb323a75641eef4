// The biquad equalisers against the textbook biquad designs (b0..b2 over a0..a2, normalised here),
// measured with sines at every block length and every control rate; audio-rate controls followed
// group by group; the first output.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/synth/plugins/FilterResponse.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

// Numerator and denominator of a textbook biquad, b0 b1 b2 / a0 a1 a2.
struct Biquad {
    std::vector<double> b;
    std::vector<double> a;
    Complex At(double w) const { return Rational(b, a, w); }
};

double W0(float hz) { return static_cast<double>(hz) * 6.283185307179586 / kSampleRate; }

// The designs for frequency f and width q (rq, bandwidth in octaves or shelf slope rs) and gain.
Biquad Design(const std::string& name, float f, float q, float db)
{
    const double w0 = W0(f);
    const double s = std::sin(w0), c = std::cos(w0);
    const double amp = std::pow(10.0, static_cast<double>(db) / 40.0);
    const double alphaQ = s * q / 2.0;                                        // rq = 1 / Q
    const double alphaBw = s * std::sinh(std::log(2.0) / 2.0 * q * w0 / s);  // q octaves wide
    const double alphaS = s / 2.0 * std::sqrt((amp + 1.0 / amp) * (q - 1.0) + 2.0);  // q = 1 / S
    const double sq = 2.0 * std::sqrt(amp) * alphaS;
    if (name == "BLowPass")
        return {{(1 - c) / 2, 1 - c, (1 - c) / 2}, {1 + alphaQ, -2 * c, 1 - alphaQ}};
    if (name == "BHiPass")
        return {{(1 + c) / 2, -(1 + c), (1 + c) / 2}, {1 + alphaQ, -2 * c, 1 - alphaQ}};
    if (name == "BBandPass")
        return {{alphaBw, 0, -alphaBw}, {1 + alphaBw, -2 * c, 1 - alphaBw}};
    if (name == "BBandStop")
        return {{1, -2 * c, 1}, {1 + alphaBw, -2 * c, 1 - alphaBw}};
    if (name == "BAllPass")
        return {{1 - alphaQ, -2 * c, 1 + alphaQ}, {1 + alphaQ, -2 * c, 1 - alphaQ}};
    if (name == "BPeakEQ")
        return {{1 + alphaQ * amp, -2 * c, 1 - alphaQ * amp}, {1 + alphaQ / amp, -2 * c, 1 - alphaQ / amp}};
    if (name == "BLowShelf")
        return {{amp * ((amp + 1) - (amp - 1) * c + sq), 2 * amp * ((amp - 1) - (amp + 1) * c),
                 amp * ((amp + 1) - (amp - 1) * c - sq)},
                {(amp + 1) + (amp - 1) * c + sq, -2 * ((amp - 1) + (amp + 1) * c), (amp + 1) + (amp - 1) * c - sq}};
    // BHiShelf
    return {{amp * ((amp + 1) + (amp - 1) * c + sq), -2 * amp * ((amp - 1) + (amp + 1) * c),
             amp * ((amp + 1) + (amp - 1) * c - sq)},
            {(amp + 1) - (amp - 1) * c + sq, 2 * ((amp - 1) - (amp + 1) * c), (amp + 1) - (amp - 1) * c - sq}};
}

struct BiquadCase {
    const char* name;
    float f, q, db;
    bool hasGain;
};

constexpr BiquadCase kCases[] = {
    {"BLowPass", 1200.f, 0.7f, 0.f, false},  {"BHiPass", 1200.f, 0.7f, 0.f, false},
    {"BBandPass", 1200.f, 1.f, 0.f, false},  {"BBandStop", 1200.f, 1.f, 0.f, false},
    {"BAllPass", 1200.f, 0.7f, 0.f, false},  {"BPeakEQ", 1200.f, 0.5f, 9.f, true},
    {"BLowShelf", 1200.f, 1.f, -6.f, true},  {"BHiShelf", 1200.f, 0.6f, 12.f, true},
};

TEST(Biquads, EveryEqualiserMatchesItsTextbookDesign)
{
    const std::vector<double> probe = {60.0, 400.0, 1200.0, 3000.0, 9000.0, 20000.0};
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (const BiquadCase& c : kCases) {
            // Scalar controls run the held-coefficient form (where a unit has one), control rate the
            // ramped form and audio rate the per-group form: the same steady response from each.
            for (sd::Rate rate : {sd::kScalar, sd::kControl, sd::kAudio}) {
                SCOPED_TRACE(std::string(c.name) + " rate " + std::to_string(rate) + " block " +
                             std::to_string(blockLength));
                UnitUnderTest unit{c.name, sd::kAudio, {Signal::Scalar(0.f), Constant(c.f, rate), Constant(c.q, rate)}};
                if (c.hasGain)
                    unit.inputs.push_back(Constant(c.db, rate));
                const Biquad design = Design(c.name, c.f, c.q, c.db);
                // Poles within radius 0.9; double-precision recursion; the fit of 2048
                // single-precision samples resolves the gain to about 1e-7.
                ExpectResponse(MeasureResponse(runner, unit, probe, [&](double w) { return design.At(w); }), 0.001,
                               0.01, "textbook biquad");
            }
        }
    }
}

TEST(Biquads, ZeroDecibelsPassesAndTheAllPassKeepsEveryGain)
{
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.05 * static_cast<double>(n)) + 0.3 * std::sin(1.7 * static_cast<double>(n))); };
    std::vector<float> x;
    for (int n = 0; n < 800; ++n)
        x.push_back(input(n));
    for (int blockLength : {1, 3, 64}) {
        UnitRunner runner(blockLength);
        for (const char* name : {"BPeakEQ", "BLowShelf", "BHiShelf"}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(blockLength));
            const Capture out = runner.Run(
                {name, sd::kAudio, {Signal::Audio(input), Signal::Scalar(900.f), Signal::Scalar(1.f), Signal::Scalar(0.f)}},
                800);
            // With A = 1 the numerator equals the denominator but for the rounding of the
            // coefficients (a few 1e-16), which the recursion carries with gain below 10.
            ExpectClose(out.outputs[0], x, 1e-6f, "numerator equals denominator at 0 dB");
        }
    }
    UnitRunner runner(64);
    for (double hz : {30.0, 1000.0, 15000.0}) {
        const auto points = MeasureResponse(
            runner, {"BAllPass", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(2000.f), Signal::Scalar(3.f)}}, {hz},
            [](double) { return Complex(1.0); });
        // Unity gain: the same 1e-7 resolution of the fit.
        EXPECT_NEAR(std::abs(points[0].measured), 1.0, 1e-5) << hz;
    }
}

TEST(Biquads, FirstOutputIsA0TimesTheFirstInput)
{
    UnitRunner runner(64);
    for (const BiquadCase& c : kCases) {
        SCOPED_TRACE(c.name);
        UnitUnderTest unit{c.name, sd::kAudio, {Signal::AudioValues({0.75f}), Signal::Scalar(c.f), Signal::Scalar(c.q)}};
        if (c.hasGain)
            unit.inputs.push_back(Signal::Scalar(c.db));
        const Capture out = runner.Run(unit, 64);
        const Biquad d = Design(c.name, c.f, c.q, c.db);
        // a0 of the normalised design, to the rounding of the single-precision output.
        EXPECT_NEAR(out.first[0], 0.75 * d.b[0] / d.a[0], 2e-7);
    }
}

TEST(Biquads, AudioRateControlsAreFollowedAtEveryGroupAndSingleSample)
{
    // The frequency changes every sample. Each group of three samples runs on the design of the
    // frequency at its own first sample, and each single sample after the groups on its own; this
    // holds at block lengths 1 and 2 as well, where there are no groups.
    const auto freq = [](int64_t n) { return 300.f + 20.f * static_cast<float>(n % 97); };
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.11 * static_cast<double>(n))); };
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const int numSamples = 600 - 600 % blockLength;
        const Capture out = runner.Run({"BLowPass", sd::kAudio,
                                        {Signal::Audio(input), Signal::Audio(freq), Signal::Audio([](int64_t) { return 1.f; })}},
                                       numSamples);
        std::vector<float> expected;
        const int groups = blockLength / 3;
        Biquad d = Design("BLowPass", freq(0), 1.f, 0.f);
        double y1 = input(0), y2 = 0.0;  // the constructor's sample
        for (int n = 0; n < numSamples; ++n) {
            const int j = n % blockLength;
            if (j >= 3 * groups || j % 3 == 0)
                d = Design("BLowPass", freq(n), 1.f, 0.f);
            const double a0 = d.a[0];
            const double y0 = input(n) - d.a[1] / a0 * y1 - d.a[2] / a0 * y2;
            expected.push_back(static_cast<float>(d.b[0] / a0 * y0 + d.b[1] / a0 * y1 + d.b[2] / a0 * y2));
            y2 = y1;
            y1 = y0;
        }
        // The unit's coefficient arithmetic differs from the textbook form by a few 1e-16; the
        // recursion (poles within 0.95) keeps that below 1e-13. One float ulp covers the output.
        ExpectClose(out.outputs[0], expected, 2e-7f, "per-group design from the group's first sample");
    }
}

}  // namespace
}  // namespace unit_rig
