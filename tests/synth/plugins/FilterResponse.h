#pragma once
// Measuring a filter unit's frequency response through the rig: a sine of known frequency goes in,
// the steady-state output is fitted with a sine and a cosine of the same frequency by least
// squares, and the complex gain found is held against the filter's analytic response
// H(e^{iw}) = N(e^{-iw}) / D(e^{-iw}).

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {

// The rig's block lengths and 2 and 3, where the three-sample kernels run no group of three or
// exactly one.
inline constexpr int kFilterBlockLengths[] = {1, 2, 3, 40, 48, 64, 128};

using Complex = std::complex<double>;

// Radians per sample of a frequency in Hz at the rig's sample rate.
double RadiansPerSample(double hz);

// sum_k coefs[k] z^-k at z = e^{iw}.
Complex Poly(const std::vector<double>& coefs, double w);

// The response of sum b_k z^-k / sum a_k z^-k (a_0 included, not assumed 1).
Complex Rational(const std::vector<double>& b, const std::vector<double>& a, double w);

// A unit sine at `hz`, sample n = sin(w n).
Signal SineAt(double hz);

// The complex gain of `samples` at w: the least-squares A, B of A sin(w n) + B cos(w n) over
// n in [from, samples.size()), returned as A + iB (the gain and phase of a sine response).
Complex FitSine(const std::vector<float>& samples, double w, size_t from);

// One World of a block length that runs many units one after the other, each synth freed after
// its run (a World costs far more to make than a synth).
class UnitRunner {
public:
    explicit UnitRunner(int blockLength) : mWorld(blockLength) {}
    Capture Run(const UnitUnderTest& unit, int numSamples);
    RigWorld& world() { return mWorld; }
    int blockLength() const { return mWorld.blockLength(); }

private:
    RigWorld mWorld;
    int32_t mNode = 1000;
};

struct ResponsePoint {
    double hz;
    Complex measured;
    Complex expected;
};

// Runs `unit` with input `signalInput` replaced by a unit sine at each frequency (one synth per
// frequency) for settle + fit samples and measures output `output` over the last `fit`.
struct ResponseRun {
    int signalInput = 0;
    int output = 0;
    int settle = 2048;
    int fit = 2048;
};
std::vector<ResponsePoint> MeasureResponse(UnitRunner& runner, UnitUnderTest unit, const std::vector<double>& hz,
                                           const std::function<Complex(double w)>& expected, ResponseRun how = {});
// The same in a World of its own.
std::vector<ResponsePoint> MeasureResponse(UnitUnderTest unit, int blockLength, const std::vector<double>& hz,
                                           const std::function<Complex(double w)>& expected, int settle = 2048,
                                           int fit = 2048);

// Holds each point to its expectation. Where the expected gain is at least 0.01 (-40 dB): gain
// within `dbTolerance` dB and phase within `degTolerance` degrees; below, the complex difference
// within 1e-5 of the unit input (the fit cannot resolve a relative error there).
void ExpectResponse(const std::vector<ResponsePoint>& points, double dbTolerance, double degTolerance,
                    const std::string& why);

// A constant at the given rate: a SynthDef constant, a control unit or an audio unit holding it.
Signal Constant(float value, sd::Rate rate);

}  // namespace unit_rig
