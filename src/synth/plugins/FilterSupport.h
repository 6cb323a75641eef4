#pragma once

// What the filter, dynamics, panning and distortion units share: reading their signal inputs,
// the state flush of the recursive filters, time constants as coefficients, and the three-sample
// coefficient ramp.

#include <cmath>
#include <cstdint>

#include "synth/server/Rate.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace filters {

constexpr int kScalarRate = 0;
constexpr int kControlRate = 1;
constexpr int kAudioRate = 2;

inline int InputRate(const Unit* unit, int input) { return unit->mInputs[input]->mCalcRate; }
inline bool IsAudioInput(const Unit* unit, int input) { return InputRate(unit, input) == kAudioRate; }
inline float In0(const Unit* unit, int input) { return unit->mInBuf[input][0]; }
inline float SlopeFactorF(const Unit* unit) { return static_cast<float>(unit->mRate->mSlopeFactor); }

// A per-sample signal input. An audio wire is a block of samples; a SynthDef may also feed a
// control or scalar wire, which holds one value, and that value is then held across the block
// instead of reading beyond its buffer. Kernels are written once over either kind.
struct AudioIn {
    const float* samples;
    float operator[](int i) const { return samples[i]; }
};

struct HeldIn {
    float value;
    float operator[](int) const { return value; }
};

// Calls body(in) with input `input` as an AudioIn or a HeldIn; one test per block.
template <class Body>
inline void WithSignal(const Unit* unit, int input, Body&& body)
{
    if (IsAudioInput(unit, input))
        body(AudioIn{unit->mInBuf[input]});
    else
        body(HeldIn{unit->mInBuf[input][0]});
}

// The same for two signal inputs.
template <class Body>
inline void WithSignals(const Unit* unit, int first, int second, Body&& body)
{
    WithSignal(unit, first, [&](auto a) { WithSignal(unit, second, [&](auto b) { body(a, b); }); });
}

// A recursive state is kept when 1e-15 < |x| < 1e15 and becomes 0 otherwise (NaN included), so
// that denormals never slow a decaying filter down and a filter that blew up restarts from
// silence at the next block. Applied to states once per calculation, never to outputs.
inline double FlushTiny(double x)
{
    const double a = std::fabs(x);
    return (a > 1e-15 && a < 1e15) ? x : 0.0;
}

inline float FlushTinyF(float x)
{
    const float a = std::fabs(x);
    return (a > 1e-15f && a < 1e15f) ? x : 0.f;
}

// ln 0.001 and ln 0.1: a one-pole coefficient that falls by 60 dB (20 dB) in `seconds`.
constexpr double kLog001 = -6.907755278982137;
constexpr double kLog01 = -2.302585092994046;

// exp(ln 0.001 / (t sr)); a time of exactly 0 (either sign) gives 0, so the output follows the
// input at once. Negative times give coefficients above 1 on purpose (no clamp).
inline double Coef60dB(float seconds, double sampleRate)
{
    if (seconds == 0.f)
        return 0.0;
    return std::exp(kLog001 / (static_cast<double>(seconds) * sampleRate));
}

// exp(ln 0.1 / (t sr)) in single precision: a follower with it covers 90 % of a step in t.
inline float Coef20dB(float seconds, double sampleRate)
{
    if (seconds == 0.f)
        return 0.f;
    return static_cast<float>(std::exp(kLog01 / (static_cast<double>(seconds) * sampleRate)));
}

// How many samples a three-sample-ramp kernel runs: its Rate's whole block, as groups of three
// and single samples. Constructors that want one sample use {0, 1}.
struct FilterBlock {
    int loops;
    int remain;
    double slope;  // the ramp step per group, as a fraction of the change
};

inline FilterBlock WholeBlock(const Unit* unit)
{
    const Rate* rate = unit->mRate;
    return {rate->mFilterLoops, rate->mFilterRemain, rate->mFilterSlope};
}

inline constexpr FilterBlock kOneSample{0, 1, 0.0};

// Runs step(i, coefs) over the block: in groups of three, after each of which every coefficient
// moves by (target - start) * slope when `ramp` is set, then the single samples with the values
// reached. `coefs` is left at the values reached.
template <int K, class Step>
inline void RunThreeSampleRamp(double (&coefs)[K], const double (&target)[K], bool ramp, const FilterBlock& block,
                               Step&& step)
{
    int i = 0;
    if (ramp) {
        double slope[K];
        for (int k = 0; k < K; ++k)
            slope[k] = (target[k] - coefs[k]) * block.slope;
        for (int g = 0; g < block.loops; ++g, i += 3) {
            step(i, coefs);
            step(i + 1, coefs);
            step(i + 2, coefs);
            for (int k = 0; k < K; ++k)
                coefs[k] += slope[k];
        }
    } else {
        for (int g = 0; g < block.loops; ++g, i += 3) {
            step(i, coefs);
            step(i + 1, coefs);
            step(i + 2, coefs);
        }
    }
    for (int r = 0; r < block.remain; ++r, ++i)
        step(i, coefs);
}

// Float comparison of a control with the value the coefficients came from: NaN always differs.
inline bool Differs(float value, float last) { return !(value == last); }

}  // namespace filters
