/*
 * Measures a unit's gain and phase at chosen frequencies and holds them to a formula.
 * MeasureResponse puts a sine into one input, lets UnitRunner render it as a fresh synth, and
 * passes the tail of the output to FitSine. The same radian frequency then goes to the caller's
 * expected function, often built from Poly or Rational, so both gains in a ResponsePoint describe
 * one frequency. ExpectResponse does the checking afterwards and runs nothing itself.
 */
#include "tests/synth/plugins/FilterResponse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

namespace unit_rig {

double RadiansPerSample(double hz) { return 2.0 * std::numbers::pi * hz / kSampleRate; }

// Empty `coefs` gives 0, so an empty denominator makes Rational divide by zero. For {1, -1} the
// sum is 0 at w = 0 and 2 at w = pi.
Complex Poly(const std::vector<double>& coefs, double w)
{
    Complex sum = 0.0;
    for (size_t k = 0; k < coefs.size(); ++k)
        sum += coefs[k] * std::polar(1.0, -w * static_cast<double>(k));
    return sum;
}

Complex Rational(const std::vector<double>& b, const std::vector<double>& a, double w)
{
    return Poly(b, w) / Poly(a, w);
}

Signal SineAt(double hz)
{
    const double w = RadiansPerSample(hz);
    return Signal::Audio([w](int64_t n) { return static_cast<float>(std::sin(w * static_cast<double>(n))); });
}

// Solves the 2x2 normal equations by Cramer's rule. A one-sample delay gives sin(wn - w) = cos(w)
// sin(wn) - sin(w) cos(wn), so the result is cos(w) - i sin(w) = e^{-iw}.
Complex FitSine(const std::vector<float>& samples, double w, size_t from)
{
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    // n stays the absolute sample index, matching SineAt; counting from `from` instead would turn
    // the phase by w * from.
    for (size_t n = from; n < samples.size(); ++n) {
        const double s = std::sin(w * static_cast<double>(n));
        const double c = std::cos(w * static_cast<double>(n));
        const double y = samples[n];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    // The sc terms matter because the window need not hold whole periods. At w = 0, or with no
    // samples after `from`, det is 0 and the fit has no solution.
    const double det = ss * cc - sc * sc;
    return {(ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det};
}

Capture UnitRunner::Run(const UnitUnderTest& unit, int numSamples)
{
    const int32_t node = mNode++;
    Capture out = RunUnit(mWorld, unit, numSamples, node);
    mWorld.Perform("/n_free", {node});
    mWorld.TakeMessages();
    return out;
}

std::vector<ResponsePoint> MeasureResponse(UnitRunner& runner, UnitUnderTest unit, const std::vector<double>& hz,
                                           const std::function<Complex(double w)>& expected, ResponseRun how)
{
    std::vector<ResponsePoint> points;
    for (double f : hz) {
        // `unit` is a by-value copy, so the caller's inputs stay as they were. The slot must
        // already exist; the other inputs keep their signals.
        unit.inputs[static_cast<size_t>(how.signalInput)] = SineAt(f);
        const Capture out = runner.Run(unit, how.settle + how.fit);
        const double w = RadiansPerSample(f);
        points.push_back(
            {f, FitSine(out.outputs[static_cast<size_t>(how.output)], w, static_cast<size_t>(how.settle)), expected(w)});
    }
    return points;
}

std::vector<ResponsePoint> MeasureResponse(UnitUnderTest unit, int blockLength, const std::vector<double>& hz,
                                           const std::function<Complex(double w)>& expected, int settle, int fit)
{
    UnitRunner runner(blockLength);
    return MeasureResponse(runner, std::move(unit), hz, expected, {0, 0, settle, fit});
}

void ExpectResponse(const std::vector<ResponsePoint>& points, double dbTolerance, double degTolerance,
                    const std::string& why)
{
    for (const ResponsePoint& p : points) {
        std::ostringstream at;
        at << p.hz << " Hz: measured " << 20.0 * std::log10(std::abs(p.measured)) << " dB "
           << std::arg(p.measured) * 180.0 / std::numbers::pi << " deg, expected "
           << 20.0 * std::log10(std::abs(p.expected)) << " dB " << std::arg(p.expected) * 180.0 / std::numbers::pi
           << " deg (" << why << ")";
        // Below this gain the decibel and phase ratios are skipped, which also keeps a zero
        // expectation out of the divisions.
        if (std::abs(p.expected) >= 0.01) {
            const double db = 20.0 * std::log10(std::abs(p.measured) / std::abs(p.expected));
            // The argument of the quotient is the wrapped phase difference: 179 against -179
            // degrees counts as 2, not 358.
            const double deg = std::arg(p.measured / p.expected) * 180.0 / std::numbers::pi;
            EXPECT_LE(std::fabs(db), dbTolerance) << at.str();
            EXPECT_LE(std::fabs(deg), degTolerance) << at.str();
        } else {
            EXPECT_LE(std::abs(p.measured - p.expected), 1e-5) << at.str();
        }
    }
}

Signal Constant(float value, sd::Rate rate)
{
    switch (rate) {
    case sd::kControl:
        return Signal::Control([value](int64_t) { return value; });
    case sd::kAudio:
        return Signal::Audio([value](int64_t) { return value; });
    default:
        return Signal::Scalar(value);
    }
}

}  // namespace unit_rig
