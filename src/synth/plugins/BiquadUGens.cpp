// The biquad equalisers (BLowPass, BHiPass, BBandPass, BBandStop, BPeakEQ, BAllPass, BLowShelf,
// BHiShelf): one second-order section each, its five coefficients designed from frequency, width
// and gain controls, with their registration into the filter family.

#include <cmath>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FilterSupport.h"
#include "synth/plugins/FilterUGens.h"
#include "synth/plugins/FrequencyFilter.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace filters;

InterfaceTable* ft = nullptr;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfLn2 = 0.34657359027997;

enum Coef { kA0, kA1, kA2, kB1, kB2 };

// The angle, its sine and cosine at the frequency control.
struct Angle {
    double w0;
    double s;
    double c;
};

Angle AngleOf(float freq, const Rate* rate)
{
    const double w0 = static_cast<double>(freq) * kTwoPi * rate->mSampleDur;
    return {w0, std::sin(w0), std::cos(w0)};
}

// The linear amplitude of a gain in dB, as the square root of its power ratio.
double ShelfAmplitude(float db) { return std::pow(10.0, static_cast<double>(db) * 0.025); }

// y0 = x + b1 y1 + b2 y2; out = a0 y0 + a1 y1 + a2 y2.
struct BiquadBase {
    static constexpr int kCoefs = 5;
    static constexpr int kStates = 2;
    static double Tick(double x, const double (&c)[5], double (&s)[2])
    {
        const double y0 = x + c[kB1] * s[0] + c[kB2] * s[1];
        const double out = c[kA0] * y0 + c[kA1] * s[0] + c[kA2] * s[1];
        s[1] = s[0];
        s[0] = y0;
        return out;
    }
    static void Flush(double (&s)[2])
    {
        s[0] = FlushTiny(s[0]);
        s[1] = FlushTiny(s[1]);
    }
};

enum class Shape { kLowPass, kHiPass, kAllPass };

// Frequency and rq: the low-pass, high-pass and all-pass sections.
template <Shape S>
struct RqBiquad : BiquadBase {
    static constexpr int kControls = 2;
    static void Design(const float (&controls)[2], const Rate* rate, bool, double (&c)[5])
    {
        const Angle a = AngleOf(controls[0], rate);
        const double alpha = static_cast<double>(controls[1]) * (0.5 * a.s);
        const double d = 1.0 / (1.0 + alpha);
        switch (S) {
        case Shape::kLowPass:
            c[kA0] = 0.5 * (1.0 - a.c) * d;
            c[kA1] = (1.0 - a.c) * d;
            c[kA2] = c[kA0];
            break;
        case Shape::kHiPass:
            c[kA0] = 0.5 * (1.0 + a.c) * d;
            c[kA1] = -(1.0 + a.c) * d;
            c[kA2] = c[kA0];
            break;
        case Shape::kAllPass:
            c[kA0] = (1.0 - alpha) * d;
            c[kA1] = -2.0 * a.c * d;
            c[kA2] = 1.0;
            break;
        }
        c[kB1] = 2.0 * a.c * d;
        c[kB2] = -(1.0 - alpha) * d;
    }
};

// Centre frequency and bandwidth in octaves: band-pass and band-stop.
template <bool Stop>
struct OctaveBiquad : BiquadBase {
    static constexpr int kControls = 2;
    static void Design(const float (&controls)[2], const Rate* rate, bool, double (&c)[5])
    {
        const Angle a = AngleOf(controls[0], rate);
        const double alpha = a.s * std::sinh(static_cast<double>(controls[1]) * kHalfLn2 * a.w0 / a.s);
        const double d = 1.0 / (1.0 + alpha);
        if (Stop) {
            c[kA0] = d;
            c[kA1] = -2.0 * a.c * d;
            c[kA2] = d;
        } else {
            c[kA0] = alpha * d;
            c[kA1] = 0.0;
            c[kA2] = -alpha * d;
        }
        c[kB1] = 2.0 * a.c * d;
        c[kB2] = -(1.0 - alpha) * d;
    }
};

struct PeakEQ : BiquadBase {
    static constexpr int kControls = 3;  // frequency, rq, gain in dB
    static void Design(const float (&controls)[3], const Rate* rate, bool, double (&c)[5])
    {
        const Angle a = AngleOf(controls[0], rate);
        const double amp = ShelfAmplitude(controls[2]);
        const double alpha = static_cast<double>(controls[1]) * (0.5 * a.s);
        const double d = 1.0 / (1.0 + alpha / amp);
        c[kA0] = (1.0 + alpha * amp) * d;
        c[kA1] = -2.0 * a.c * d;
        c[kA2] = (1.0 - alpha * amp) * d;
        c[kB1] = 2.0 * a.c * d;
        c[kB2] = -(1.0 - alpha / amp) * d;
    }
};

// Corner frequency, slope control rs and gain in dB: the low and high shelves.
template <bool High>
struct ShelfBiquad : BiquadBase {
    static constexpr int kControls = 3;
    static void Design(const float (&controls)[3], const Rate* rate, bool, double (&c)[5])
    {
        const Angle a = AngleOf(controls[0], rate);
        const double amp = ShelfAmplitude(controls[2]);
        const double rs = controls[1];
        const double alpha = std::sqrt((rs - 1.0) * (1.0 / amp + amp) + 2.0) * (0.5 * a.s);
        const double i = (amp + 1.0) * a.c;
        const double j = (amp - 1.0) * a.c;
        const double k = 2.0 * std::sqrt(amp) * alpha;
        if (High) {
            const double d = 1.0 / ((amp + 1.0) - j + k);
            c[kA0] = amp * ((amp + 1.0) + j + k) * d;
            c[kA1] = -2.0 * amp * ((amp - 1.0) + i) * d;
            c[kA2] = amp * ((amp + 1.0) + j - k) * d;
            c[kB1] = -2.0 * ((amp - 1.0) - i) * d;
            c[kB2] = -((amp + 1.0) - j - k) * d;
        } else {
            const double d = 1.0 / ((amp + 1.0) + j + k);
            c[kA0] = amp * ((amp + 1.0) - j + k) * d;
            c[kA1] = 2.0 * amp * ((amp - 1.0) - i) * d;
            c[kA2] = amp * ((amp + 1.0) - j - k) * d;
            c[kB1] = 2.0 * ((amp - 1.0) + i) * d;
            c[kB2] = -((amp + 1.0) + j - k) * d;
        }
    }
};

// Audio-rate controls (all of them): per-group design; all scalar (where the unit has the form):
// the coefficients of construction; anything else: controls read once per block and ramped.
template <class Kind, bool HasScalarForm>
void Biquad_Ctor(Unit* u)
{
    bool allAudio = true;
    bool allScalar = true;
    for (int k = 1; k <= Kind::kControls; ++k) {
        allAudio = allAudio && IsAudioInput(u, k);
        allScalar = allScalar && InputRate(u, k) == kScalarRate;
    }
    UnitCalcFunc calc = FreqFilter_next<Kind>;
    if (allAudio)
        calc = FreqFilter_next_a<Kind>;
    else if (HasScalarForm && allScalar)
        calc = FreqFilter_next_i<Kind>;
    FreqFilter_Ctor<Kind>(u, calc, FirstSample::kDesigned);
}

}  // namespace

void Biquad_Register(InterfaceTable* table)
{
    ft = table;
    using BLowPass = RqBiquad<Shape::kLowPass>;
    using BHiPass = RqBiquad<Shape::kHiPass>;
    using BAllPass = RqBiquad<Shape::kAllPass>;
    using BBandPass = OctaveBiquad<false>;
    using BBandStop = OctaveBiquad<true>;
    using BLowShelf = ShelfBiquad<false>;
    using BHiShelf = ShelfBiquad<true>;
    DefineUnit(ft, "BLowPass", sizeof(FreqFilter<BLowPass>), Biquad_Ctor<BLowPass, true>, nullptr, {3, 1});
    DefineUnit(ft, "BHiPass", sizeof(FreqFilter<BHiPass>), Biquad_Ctor<BHiPass, true>, nullptr, {3, 1});
    DefineUnit(ft, "BBandPass", sizeof(FreqFilter<BBandPass>), Biquad_Ctor<BBandPass, false>, nullptr, {3, 1});
    DefineUnit(ft, "BBandStop", sizeof(FreqFilter<BBandStop>), Biquad_Ctor<BBandStop, false>, nullptr, {3, 1});
    DefineUnit(ft, "BPeakEQ", sizeof(FreqFilter<PeakEQ>), Biquad_Ctor<PeakEQ, false>, nullptr, {4, 1});
    DefineUnit(ft, "BAllPass", sizeof(FreqFilter<BAllPass>), Biquad_Ctor<BAllPass, false>, nullptr, {3, 1});
    DefineUnit(ft, "BLowShelf", sizeof(FreqFilter<BLowShelf>), Biquad_Ctor<BLowShelf, false>, nullptr, {4, 1});
    DefineUnit(ft, "BHiShelf", sizeof(FreqFilter<BHiShelf>), Biquad_Ctor<BHiShelf, false>, nullptr, {4, 1});
}
