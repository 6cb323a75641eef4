// Resonant and second-order filters with frequency controls (RLPF, RHPF, LPF, HPF, BPF, BRF,
// MidEQ, Resonz, Ringz, Formlet), the raw-coefficient sections FOS and SOS, the slew-rate limiter
// Slew, the running median Median and the ladder filter MoogFF, with their registration into the
// filter family.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FilterSupport.h"
#include "synth/plugins/FilterUGens.h"
#include "synth/plugins/FrequencyFilter.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace filters;

InterfaceTable* ft = nullptr;

constexpr double kSqrt2F = 1.4142135381698608;  // the single-precision square root of 2
constexpr double kPiF = 3.1415927410125732;     // the single-precision pi

// The frequency control in radians per sample.
double Radians(float freq, const Rate* rate) { return static_cast<double>(freq) * rate->mRadiansPerSample; }

// Second-order recursion state y1, y2 after y0.
inline void Shift(double (&s)[2], double y0)
{
    s[1] = s[0];
    s[0] = y0;
}

inline void FlushPair(double (&s)[2])
{
    s[0] = FlushTiny(s[0]);
    s[1] = FlushTiny(s[1]);
}

// What the second-order kinds share: the state y1, y2, flushed after each calculation.
struct SecondOrder {
    static constexpr int kStates = 2;
    static void Flush(double (&s)[2]) { FlushPair(s); }
};

// The band-pass section of BPF and Resonz from its coefficients a0, b1, b2:
// y0 = x + b1 y1 + b2 y2, out = a0 (y0 - y2).
struct BandPassSection : SecondOrder {
    static constexpr int kCoefs = 3;
    static double Tick(double x, const double (&c)[3], double (&s)[2])
    {
        const double y0 = x + c[1] * s[0] + c[2] * s[1];
        const double out = c[0] * (y0 - s[1]);
        Shift(s, y0);
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// RLPF and RHPF: resonant low- and high-pass with a cut-off and a reciprocal Q.

template <bool HighPass>
struct ResonantPassKind : SecondOrder {
    static constexpr int kControls = 2;  // frequency, rq
    static constexpr int kCoefs = 3;     // a0, b1, b2
    static void Design(const float (&controls)[2], const Rate* rate, bool oneSample, double (&c)[3])
    {
        const double pf = Radians(controls[0], rate);
        // The floor on rq is single precision except in the low-pass block form.
        const double q = (HighPass || oneSample) ? static_cast<double>(std::max(controls[1], 0.001f))
                                                 : std::max(static_cast<double>(controls[1]), 0.001);
        const double d = std::tan(q * pf * 0.5);
        const double cc = (1.0 - d) / (1.0 + d);
        const double b1 = (1.0 + cc) * std::cos(pf);
        c[0] = HighPass ? (1.0 + cc + b1) * 0.25 : (1.0 + cc - b1) * 0.25;
        c[1] = b1;
        c[2] = -cc;
    }
    static double Tick(double x, const double (&c)[3], double (&s)[2])
    {
        const double y0 = c[0] * x + c[1] * s[0] + c[2] * s[1];
        const double out = HighPass ? y0 - 2.0 * s[0] + s[1] : y0 + 2.0 * s[0] + s[1];
        Shift(s, y0);
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// LPF and HPF: second-order Butterworth low- and high-pass.

template <bool HighPass>
struct ButterworthKind : SecondOrder {
    static constexpr int kControls = 1;
    static constexpr int kCoefs = 3;  // a0, b1, b2
    static void Design(const float (&controls)[1], const Rate* rate, bool, double (&c)[3])
    {
        const double pf = Radians(controls[0], rate);
        const double cc = HighPass ? std::tan(pf * 0.5) : 1.0 / std::tan(pf * 0.5);
        const double c2 = cc * cc;
        const double a0 = 1.0 / (1.0 + kSqrt2F * cc + c2);
        c[0] = a0;
        c[1] = HighPass ? 2.0 * (1.0 - c2) * a0 : -2.0 * (1.0 - c2) * a0;
        c[2] = -(1.0 - kSqrt2F * cc + c2) * a0;
    }
    static double Tick(double x, const double (&c)[3], double (&s)[2])
    {
        const double y0 = x + c[1] * s[0] + c[2] * s[1];
        const double out = HighPass ? c[0] * (y0 - 2.0 * s[0] + s[1]) : c[0] * (y0 + 2.0 * s[0] + s[1]);
        Shift(s, y0);
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// BPF and BRF: second-order band-pass and band-reject with a centre frequency and a bandwidth
// as a fraction of it.

struct BPFKind : BandPassSection {
    static constexpr int kControls = 2;
    static void Design(const float (&controls)[2], const Rate* rate, bool, double (&c)[3])
    {
        const double pf = Radians(controls[0], rate);
        const double cc = 1.0 / std::tan(static_cast<double>(controls[1]) * pf * 0.5);
        const double a0 = 1.0 / (1.0 + cc);
        c[0] = a0;
        c[1] = 2.0 * std::cos(pf) * cc * a0;
        c[2] = (1.0 - cc) * a0;
    }
};

struct BRFKind : SecondOrder {
    static constexpr int kControls = 2;
    static constexpr int kCoefs = 3;  // a0, a1, b2
    static void Design(const float (&controls)[2], const Rate* rate, bool, double (&c)[3])
    {
        const double pf = Radians(controls[0], rate);
        const double cc = std::tan(static_cast<double>(controls[1]) * pf * 0.5);
        const double a0 = 1.0 / (1.0 + cc);
        c[0] = a0;
        c[1] = -2.0 * std::cos(pf) * a0;
        c[2] = (1.0 - cc) * a0;
    }
    static double Tick(double x, const double (&c)[3], double (&s)[2])
    {
        const double y0 = x - c[1] * s[0] - c[2] * s[1];
        const double out = c[0] * (y0 + s[1]) + c[1] * s[0];
        Shift(s, y0);
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// MidEQ: the input plus a band-pass scaled by the gain, a peaking equaliser.

struct MidEQKind : SecondOrder {
    static constexpr int kControls = 3;  // frequency, rq, gain in dB
    static constexpr int kCoefs = 3;     // a0, b1, b2
    static void Design(const float (&controls)[3], const Rate* rate, bool, double (&c)[3])
    {
        const double pf = Radians(controls[0], rate);
        const float g = std::pow(10.f, 0.05f * controls[2]) - 1.f;
        const double cc = 1.0 / std::tan(static_cast<double>(controls[1]) * pf * 0.5);
        const double a = 1.0 / (1.0 + cc);
        c[0] = static_cast<double>(g) * a;
        c[1] = 2.0 * std::cos(pf) * cc * a;
        c[2] = (1.0 - cc) * a;
    }
    static double Tick(double x, const double (&c)[3], double (&s)[2])
    {
        const double y0 = x + c[1] * s[0] + c[2] * s[1];
        const double out = x + c[0] * (y0 - s[1]);
        Shift(s, y0);
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// Resonz and Ringz: two-pole resonators with zeros at 0 Hz and half the sample rate, one with a
// bandwidth ratio and one with a decay time.

// b1, b2 of a resonator of pole radius r at pf radians per sample.
void ResonatorPoles(double r, double pf, double& b1, double& b2)
{
    const double twoR = 2.0 * r;
    const double r2 = r * r;
    b1 = twoR * (twoR * std::cos(pf) / (1.0 + r2));
    b2 = -r2;
}

struct ResonzKind : BandPassSection {
    static constexpr int kControls = 2;  // frequency, rq
    static void Design(const float (&controls)[2], const Rate* rate, bool, double (&c)[3])
    {
        const double pf = Radians(controls[0], rate);
        const double r = 1.0 - static_cast<double>(controls[1]) * pf * 0.5;
        ResonatorPoles(r, pf, c[1], c[2]);
        c[0] = (1.0 - r * r) * 0.5;
    }
};

struct RingzKind : SecondOrder {
    static constexpr int kControls = 2;  // frequency, decay time
    static constexpr int kCoefs = 2;     // b1, b2
    static void Design(const float (&controls)[2], const Rate* rate, bool, double (&c)[2])
    {
        ResonatorPoles(Coef60dB(controls[1], rate->mSampleRate), Radians(controls[0], rate), c[0], c[1]);
    }
    static double Tick(double x, const double (&c)[2], double (&s)[2])
    {
        const double y0 = x + c[0] * s[0] + c[1] * s[1];
        const double out = 0.5 * (y0 - s[1]);
        Shift(s, y0);
        return out;
    }
};

// Formlet: the difference of two Ringz resonators at one frequency, one ringing for the decay time
// and one for the attack time, so an impulse gives a grain that rises and falls.
struct FormletKind {
    static constexpr int kControls = 3;  // frequency, attack time, decay time
    static constexpr int kCoefs = 4;     // decay b1, b2; attack b1, b2
    static constexpr int kStates = 4;    // decay y1, y2; attack y1, y2
    static void Design(const float (&controls)[3], const Rate* rate, bool, double (&c)[4])
    {
        const double pf = Radians(controls[0], rate);
        ResonatorPoles(Coef60dB(controls[2], rate->mSampleRate), pf, c[0], c[1]);
        ResonatorPoles(Coef60dB(controls[1], rate->mSampleRate), pf, c[2], c[3]);
    }
    static double Tick(double x, const double (&c)[4], double (&s)[4])
    {
        const double y0d = x + c[0] * s[0] + c[1] * s[1];
        const double y0a = x + c[2] * s[2] + c[3] * s[3];
        const double out = 0.25 * ((y0d - s[1]) - (y0a - s[3]));
        s[1] = s[0];
        s[0] = y0d;
        s[3] = s[2];
        s[2] = y0a;
        return out;
    }
    static void Flush(double (&)[4]) {}
};

// One-sample form at block length 1, block form otherwise; the first sample designed at once.
template <class Kind>
void Immediate_Ctor(Unit* u)
{
    const UnitCalcFunc calc = u->mBlockLength == 1 ? FreqFilter_next_1<Kind> : FreqFilter_next<Kind>;
    FreqFilter_Ctor<Kind>(u, calc, FirstSample::kImmediate);
}

// The block form at every block length; the first sample runs with the coefficients still 0.
template <class Kind>
void Primed_Ctor(Unit* u)
{
    FreqFilter_Ctor<Kind>(u, FreqFilter_next<Kind>, FirstSample::kPrimed);
}

// ---------------------------------------------------------------------------------------------
// FOS: first-order section y0 = x + b1 y1; out = a0 y0 + a1 y1, from raw coefficients.

struct FOS : Unit {
    double y1;
    double a0;
    double a1;
    double b1;
};

template <class In, class Coef>
double FOS_run(In in, float* out, int n, double y1, Coef a0, Coef a1, Coef b1)
{
    for (int i = 0; i < n; ++i) {
        const double x = in[i];
        const double c0 = a0[i], c1 = a1[i], d1 = b1[i];
        const double y0 = x + d1 * y1;
        out[i] = static_cast<float>(c0 * y0 + c1 * y1);
        y1 = y0;
    }
    return y1;
}

void FOS_next_a(Unit* u, int n)
{
    auto* unit = static_cast<FOS*>(u);
    WithSignal(u, 0, [&](auto in) {
        unit->y1 = FlushTiny(FOS_run(in, u->mOutBuf[0], n, unit->y1, AudioIn{u->mInBuf[1]}, AudioIn{u->mInBuf[2]},
                                     AudioIn{u->mInBuf[3]}));
    });
}

void FOS_next_1(Unit* u, int n)
{
    auto* unit = static_cast<FOS*>(u);
    WithSignal(u, 0, [&](auto in) {
        unit->y1 = FlushTiny(FOS_run(in, u->mOutBuf[0], n, unit->y1, HeldIn{In0(u, 1)}, HeldIn{In0(u, 2)},
                                     HeldIn{In0(u, 3)}));
    });
}

void FOS_next_k(Unit* u, int n)
{
    auto* unit = static_cast<FOS*>(u);
    const double slopeFactor = SlopeFactorF(u);
    const double a0 = In0(u, 1), a1 = In0(u, 2), b1 = In0(u, 3);
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        double c0 = unit->a0, c1 = unit->a1, d1 = unit->b1;
        const double s0 = (a0 - c0) * slopeFactor, s1 = (a1 - c1) * slopeFactor, t1 = (b1 - d1) * slopeFactor;
        double y1 = unit->y1;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double y0 = x + d1 * y1;
            out[i] = static_cast<float>(c0 * y0 + c1 * y1);
            y1 = y0;
            c0 += s0;
            c1 += s1;
            d1 += t1;
        }
        unit->y1 = FlushTiny(y1);
    });
    unit->a0 = a0;
    unit->a1 = a1;
    unit->b1 = b1;
}

void FOS_Ctor(Unit* u)
{
    auto* unit = static_cast<FOS*>(u);
    if (u->mBlockLength == 1)
        u->mCalcFunc = FOS_next_1;
    else if (IsAudioInput(u, 1) && IsAudioInput(u, 2) && IsAudioInput(u, 3))
        u->mCalcFunc = FOS_next_a;
    else
        u->mCalcFunc = FOS_next_k;
    unit->a0 = In0(u, 1);
    unit->a1 = In0(u, 2);
    unit->b1 = In0(u, 3);
    const double x = In0(u, 0);
    u->mOutBuf[0][0] = static_cast<float>(unit->a0 * x);
    unit->y1 = FlushTiny(x);
}

// ---------------------------------------------------------------------------------------------
// SOS: second-order section y0 = x + b1 y1 + b2 y2; out = a0 y0 + a1 y1 + a2 y2, from raw
// coefficients (inputs 1 to 5: a0, a1, a2, b1, b2).

struct SOS : Unit {
    double y[2];
    double coefs[5];  // a0, a1, a2, b1, b2
};

inline double SOS_tick(double x, const double (&c)[5], double (&s)[2])
{
    const double y0 = x + c[3] * s[0] + c[4] * s[1];
    const double out = c[0] * y0 + c[1] * s[0] + c[2] * s[1];
    Shift(s, y0);
    return out;
}

void SOS_readCoefs(const Unit* u, int at, double (&c)[5])
{
    for (int k = 0; k < 5; ++k)
        c[k] = u->mInBuf[k + 1][at];
}

// Runs the block; `changeAt(i, coefs)` may replace the coefficients before sample i.
template <class ChangeAt>
void SOS_block(Unit* u, const FilterBlock& block, bool ramp, const double (&target)[5], ChangeAt&& changeAt)
{
    auto* unit = static_cast<SOS*>(u);
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        double s[2] = {unit->y[0], unit->y[1]};
        double c[5];
        for (int k = 0; k < 5; ++k)
            c[k] = unit->coefs[k];
        RunThreeSampleRamp(c, target, ramp, block, [&](int i, double(&cc)[5]) {
            const double x = in[i];
            changeAt(i, cc);
            out[i] = static_cast<float>(SOS_tick(x, cc, s));
        });
        FlushPair(s);
        unit->y[0] = s[0];
        unit->y[1] = s[1];
        for (int k = 0; k < 5; ++k)
            unit->coefs[k] = c[k];
    });
}

void SOS_next_i(Unit* u, int)
{
    auto* unit = static_cast<SOS*>(u);
    SOS_block(u, WholeBlock(u), false, unit->coefs, [](int, double(&)[5]) {});
}

// Every call ramps towards the inputs; what is stored is the value reached. A block without a
// group of three (lengths 1 and 2) reaches nothing, so there the inputs are stored as they are and
// apply from the next block.
void SOS_next_k(Unit* u, int)
{
    auto* unit = static_cast<SOS*>(u);
    double target[5];
    SOS_readCoefs(u, 0, target);
    const FilterBlock block = WholeBlock(u);
    SOS_block(u, block, true, target, [](int, double(&)[5]) {});
    if (block.loops == 0) {
        for (int k = 0; k < 5; ++k)
            unit->coefs[k] = target[k];
    }
}

void SOS_next_a(Unit* u, int)
{
    auto* unit = static_cast<SOS*>(u);
    SOS_block(u, WholeBlock(u), false, unit->coefs, [u](int i, double(&c)[5]) { SOS_readCoefs(u, i, c); });
}

void SOS_next_1(Unit* u, int)
{
    auto* unit = static_cast<SOS*>(u);
    double c[5];
    SOS_readCoefs(u, 0, c);
    WithSignal(u, 0, [&](auto in) { u->mOutBuf[0][0] = static_cast<float>(SOS_tick(in[0], c, unit->y)); });
    FlushPair(unit->y);
}

void SOS_Ctor(Unit* u)
{
    auto* unit = static_cast<SOS*>(u);
    bool allAudio = true;
    bool allScalar = true;
    for (int k = 1; k <= 5; ++k) {
        allAudio = allAudio && IsAudioInput(u, k);
        allScalar = allScalar && InputRate(u, k) == kScalarRate;
    }
    if (u->mBlockLength == 1)
        u->mCalcFunc = SOS_next_1;
    else if (allAudio)
        u->mCalcFunc = SOS_next_a;
    else if (allScalar)
        u->mCalcFunc = SOS_next_i;
    else
        u->mCalcFunc = SOS_next_k;
    SOS_readCoefs(u, 0, unit->coefs);
    const double x = In0(u, 0);
    u->mOutBuf[0][0] = static_cast<float>(unit->coefs[0] * x);
    unit->y[0] = FlushTiny(x);
    unit->y[1] = 0.0;
}

// ---------------------------------------------------------------------------------------------
// Slew: the output follows the input, rising by at most input 1 and falling by at most input 2
// per second.

struct Slew : Unit {
    double level;
};

// The bounds of one sample's step: [min, max] of the rise and the negated fall per sample.
void SlewBounds(const Unit* u, double& lo, double& hi)
{
    const float dur = static_cast<float>(u->mRate->mSampleDur);
    const float up = In0(u, 1) * dur;
    const float down = 0.f - In0(u, 2) * dur;
    lo = std::min(up, down);
    hi = std::max(up, down);
}

void Slew_next(Unit* u, int n)
{
    auto* unit = static_cast<Slew*>(u);
    float* out = u->mOutBuf[0];
    double lo, hi;
    SlewBounds(u, lo, hi);
    WithSignal(u, 0, [&](auto in) {
        double level = unit->level;
        for (int i = 0; i < n; ++i) {
            const double diff = static_cast<double>(in[i]) - level;
            level += diff < lo ? lo : (diff > hi ? hi : diff);
            out[i] = static_cast<float>(level);
        }
        unit->level = level;
    });
}

void Slew_Ctor(Unit* u)
{
    auto* unit = static_cast<Slew*>(u);
    u->mCalcFunc = Slew_next;
    double lo, hi;
    SlewBounds(u, lo, hi);
    unit->level = static_cast<double>(In0(u, 0)) + (0.0 < lo ? lo : (0.0 > hi ? hi : 0.0));
    u->mOutBuf[0][0] = static_cast<float>(unit->level);
}

// ---------------------------------------------------------------------------------------------
// Median: the running median of the last `size` samples (1 to 32), kept sorted with each value's
// age so that the oldest leaves as the newest enters.

constexpr int kMaxMedian = 32;

struct Median : Unit {
    float values[kMaxMedian];
    int64_t ages[kMaxMedian];
    int64_t size;
};

float Median_insert(Median* unit, float v)
{
    const int64_t size = unit->size;
    int64_t p = 0;
    for (int64_t i = 0; i < size; ++i) {
        if (unit->ages[i] == size - 1)
            p = i;
        else
            ++unit->ages[i];
    }
    while (p > 0 && unit->values[p - 1] > v) {
        unit->values[p] = unit->values[p - 1];
        unit->ages[p] = unit->ages[p - 1];
        --p;
    }
    while (p < size - 1 && v > unit->values[p + 1]) {
        unit->values[p] = unit->values[p + 1];
        unit->ages[p] = unit->ages[p + 1];
        ++p;
    }
    unit->values[p] = v;
    unit->ages[p] = 0;
    return unit->values[size / 2];
}

void Median_next(Unit* u, int n)
{
    auto* unit = static_cast<Median*>(u);
    float* out = u->mOutBuf[0];
    WithSignal(u, 1, [&](auto in) {
        for (int i = 0; i < n; ++i)
            out[i] = Median_insert(unit, in[i]);
    });
}

// A window length below 1 (0, negative or not a number) is a window of 1, which passes the input.
void Median_Ctor(Unit* u)
{
    auto* unit = static_cast<Median*>(u);
    unit->size = std::clamp<int64_t>(al_float_to_int32_sat(In0(u, 0)), 1, kMaxMedian);
    const float x0 = In0(u, 1);
    for (int64_t i = 0; i < unit->size; ++i) {
        unit->values[i] = x0;
        unit->ages[i] = i;
    }
    u->mCalcFunc = Median_next;
    u->mOutBuf[0][0] = Median_insert(unit, x0);
}

// ---------------------------------------------------------------------------------------------
// MoogFF: four one-pole sections b0 (1 + z^-1) / (1 + a1 z^-1) in a loop with negative feedback
// k, solved for the output of each sample without a delay in the loop.

struct MoogFF : Unit {
    float lastFreq;
    float k;  // the gain in use at the end of the last block
    double b0;
    double a1;
    double s[4];
};

void MoogFF_next(Unit* u, int n)
{
    auto* unit = static_cast<MoogFF*>(u);
    float* out = u->mOutBuf[0];
    const float freq = In0(u, 1);
    const float k = std::clamp(In0(u, 2), 0.f, 4.f);
    if (In0(u, 3) > 0.f)
        unit->s[0] = unit->s[1] = unit->s[2] = unit->s[3] = 0.0;
    if (Differs(freq, unit->lastFreq)) {
        const double dur = u->mRate->mSampleDur;
        double w = 2.0 * std::tan(static_cast<double>(freq) * (kPiF * dur)) * u->mRate->mSampleRate;
        if (w < 0.0)
            w = 0.0;
        const double t = w * dur;
        unit->b0 = t / (t + 2.0);
        unit->a1 = (t - 2.0) / (t + 2.0);
        unit->lastFreq = freq;
    }
    const double b0 = unit->b0;
    const double a1 = unit->a1;
    const double b02 = b0 * b0;
    const double b04 = b02 * b02;
    float gain = unit->k;
    const float step = k == gain ? 0.f : (k - gain) * SlopeFactorF(u);
    WithSignal(u, 0, [&](auto in) {
        double s1 = unit->s[0], s2 = unit->s[1], s3 = unit->s[2], s4 = unit->s[3];
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double g = gain;
            const double o = ((b0 * s1 + s2) * b0 + s3) * b0 + s4;
            const double y = (b04 * x + o) / (1.0 + b04 * g);
            const double v = x - g * y;
            const double y1 = b0 * v + s1;
            const double y2 = b0 * y1 + s2;
            const double y3 = b0 * y2 + s3;
            s1 = b0 * v - a1 * y1;
            s2 = b0 * y1 - a1 * y2;
            s3 = b0 * y2 - a1 * y3;
            s4 = b0 * y3 - a1 * y;
            out[i] = static_cast<float>(y);
            gain += step;
        }
        unit->s[0] = FlushTiny(s1);
        unit->s[1] = FlushTiny(s2);
        unit->s[2] = FlushTiny(s3);
        unit->s[3] = FlushTiny(s4);
    });
    unit->k = k;
}

void MoogFF_Ctor(Unit* u)
{
    auto* unit = static_cast<MoogFF*>(u);
    u->mCalcFunc = MoogFF_next;
    unit->lastFreq = std::numeric_limits<float>::quiet_NaN();
    unit->k = In0(u, 2);
    unit->b0 = unit->a1 = 0.0;
    unit->s[0] = unit->s[1] = unit->s[2] = unit->s[3] = 0.0;
    MoogFF_next(u, 1);
}

}  // namespace

void Resonant_Register(InterfaceTable* table)
{
    ft = table;
    using RLPFKind = ResonantPassKind<false>;
    using RHPFKind = ResonantPassKind<true>;
    using LPFKind = ButterworthKind<false>;
    using HPFKind = ButterworthKind<true>;
    DefineUnit(ft, "LPF", sizeof(FreqFilter<LPFKind>), Immediate_Ctor<LPFKind>, nullptr, {2, 1});
    DefineUnit(ft, "HPF", sizeof(FreqFilter<HPFKind>), Immediate_Ctor<HPFKind>, nullptr, {2, 1});
    DefineUnit(ft, "BPF", sizeof(FreqFilter<BPFKind>), Immediate_Ctor<BPFKind>, nullptr, {3, 1});
    DefineUnit(ft, "BRF", sizeof(FreqFilter<BRFKind>), Immediate_Ctor<BRFKind>, nullptr, {3, 1});
    DefineUnit(ft, "RLPF", sizeof(FreqFilter<RLPFKind>), Immediate_Ctor<RLPFKind>, nullptr, {3, 1});
    DefineUnit(ft, "RHPF", sizeof(FreqFilter<RHPFKind>), Immediate_Ctor<RHPFKind>, nullptr, {3, 1});
    DefineUnit(ft, "Slew", sizeof(Slew), Slew_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "MidEQ", sizeof(FreqFilter<MidEQKind>), Primed_Ctor<MidEQKind>, nullptr, {4, 1});
    DefineUnit(ft, "Median", sizeof(Median), Median_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Resonz", sizeof(FreqFilter<ResonzKind>), Primed_Ctor<ResonzKind>, nullptr, {3, 1});
    DefineUnit(ft, "Ringz", sizeof(FreqFilter<RingzKind>), Primed_Ctor<RingzKind>, nullptr, {3, 1});
    DefineUnit(ft, "Formlet", sizeof(FreqFilter<FormletKind>), Immediate_Ctor<FormletKind>, nullptr, {4, 1});
    DefineUnit(ft, "FOS", sizeof(FOS), FOS_Ctor, nullptr, {4, 1});
    DefineUnit(ft, "SOS", sizeof(SOS), SOS_Ctor, nullptr, {6, 1});
    DefineUnit(ft, "MoogFF", sizeof(MoogFF), MoogFF_Ctor, nullptr, {4, 1});
}
