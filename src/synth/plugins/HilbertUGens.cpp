// Hilbert (a pair of all-pass chains whose outputs stand about 90 degrees apart over the audio
// band) and FreqShift (single-sideband modulation with that pair and a quadrature oscillator), with
// their registration into the filter family.

#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FilterSupport.h"
#include "synth/plugins/FilterUGens.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/Wavetable.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace filters;

InterfaceTable* ft = nullptr;

// The pole constants of the two chains of six first-order all-pass sections.
constexpr float kPoles[12] = {0.3609f, 2.7412f, 11.1573f, 44.7581f, 179.6242f, 798.4578f,
                              1.2524f, 5.5671f, 22.3423f, 89.6271f, 364.7914f, 2770.1114f};

// a = (g - 1) / (g + 1), g = p * 15 pi / sr.
template <class Coef>
void AllPassCoefs(double fifteenPi, double sampleRate, Coef (&coefs)[12])
{
    for (int k = 0; k < 12; ++k) {
        const double g = static_cast<double>(kPoles[k]) * fifteenPi / sampleRate;
        coefs[k] = static_cast<Coef>((g - 1.0) / (g + 1.0));
    }
}

// One chain of six sections (a + z^-1) / (1 + a z^-1) over sample u, in single precision.
inline float Chain(float u, const float* a, float* s)
{
    for (int k = 0; k < 6; ++k) {
        const float y0 = u - a[k] * s[k];
        u = a[k] * y0 + s[k];
        s[k] = y0;
    }
    return u;
}

// ---------------------------------------------------------------------------------------------
// Hilbert

struct Hilbert : Unit {
    double coefs[12];
    double states[12];
};

void Hilbert_next(Unit* u, int n)
{
    auto* unit = static_cast<Hilbert*>(u);
    float a[12], s[12];
    for (int k = 0; k < 12; ++k) {
        a[k] = static_cast<float>(unit->coefs[k]);
        s[k] = static_cast<float>(unit->states[k]);
    }
    float* real = u->mOutBuf[0];
    float* imaginary = u->mOutBuf[1];
    WithSignal(u, 0, [&](auto in) {
        for (int i = 0; i < n; ++i) {
            const float x = in[i];
            real[i] = Chain(x, a, s);
            imaginary[i] = Chain(x, a + 6, s + 6);
        }
    });
    for (int k = 0; k < 12; ++k)
        unit->states[k] = FlushTinyF(s[k]);
}

void Hilbert_Ctor(Unit* u)
{
    auto* unit = static_cast<Hilbert*>(u);
    AllPassCoefs(static_cast<double>(static_cast<float>(15.0 * M_PI)), u->mRate->mSampleRate, unit->coefs);
    for (double& s : unit->states)
        s = 0.0;
    u->mCalcFunc = Hilbert_next;
    Hilbert_next(u, 1);
}

// ---------------------------------------------------------------------------------------------
// FreqShift: out = cos(P) x_real + sin(P) x_imaginary moves every component up by the shift
// frequency. The oscillator phase P is a 32-bit counter of which 2^29 units make one cycle of the
// shared 8192-point sine table.

constexpr int32_t kTableSize = 8192;
constexpr int32_t kQuarterCycle = 134217728;  // 2^27: pi / 2 in phase units

struct FreqShift : Unit {
    float coefs[12];
    float states[12];
    int32_t phase;
    int32_t loMask;
    double freqToInc;
    double radToInc;
    double lastPhase;
};

// The table sine at phase p, interpolated between neighbouring points.
inline float Sine(uint32_t p)
{
    const uint32_t index = (p >> 16) & (kTableSize - 1);
    const float frac = static_cast<float>(p & 0xFFFFu) * (1.f / 65536.f);
    const float a = ft->mSine[index];
    const float b = ft->mSine[index + 1];
    return a + (b - a) * frac;
}

// Phase arithmetic wraps modulo 2^32; increments from inputs saturate at the int32 range.
inline int32_t ToInc(double value) { return al_float_to_int32_sat(value); }

enum class PhaseForm { kAudio, kRamped, kStepped };

// Frequency read per sample (FreqAudio) or once; phase input per sample, ramped, or folded into
// the increment.
template <bool FreqAudio, PhaseForm Phase>
void FreqShift_next(Unit* u, int n)
{
    auto* unit = static_cast<FreqShift*>(u);
    const float* freq = u->mInBuf[1];
    const float* phaseIn = u->mInBuf[2];
    float* out = u->mOutBuf[0];
    float s[12];
    for (int k = 0; k < 12; ++k)
        s[k] = unit->states[k];
    uint32_t phase = static_cast<uint32_t>(unit->phase);
    const int32_t blockInc = ToInc(static_cast<double>(freq[0]) * unit->freqToInc);
    const double newPhase = phaseIn[0];
    const float slopeFactor = SlopeFactorF(u);
    int32_t steppedInc = 0;
    if constexpr (Phase == PhaseForm::kStepped)
        steppedInc = wavetable::Add(
            blockInc, ToInc(static_cast<double>(slopeFactor) * (newPhase - unit->lastPhase) * unit->radToInc));
    const double phaseSlope = (newPhase - unit->lastPhase) * slopeFactor;
    double rampedPhase = unit->lastPhase;
    WithSignal(u, 0, [&](auto in) {
        for (int i = 0; i < n; ++i) {
            uint32_t p = phase;
            if constexpr (Phase == PhaseForm::kAudio)
                p += static_cast<uint32_t>(ToInc(static_cast<double>(phaseIn[i]) * unit->radToInc));
            else if constexpr (Phase == PhaseForm::kRamped)
                p += static_cast<uint32_t>(ToInc(rampedPhase * unit->radToInc));
            int32_t inc = blockInc;
            if constexpr (FreqAudio)
                inc = ToInc(static_cast<double>(freq[i]) * unit->freqToInc);
            if constexpr (Phase == PhaseForm::kStepped)
                inc = steppedInc;
            const float x = in[i];
            const float real = Chain(x, unit->coefs, s);
            const float imaginary = Chain(x, unit->coefs + 6, s + 6);
            out[i] = Sine(p + kQuarterCycle) * real + Sine(p) * imaginary;
            phase += static_cast<uint32_t>(inc);
            rampedPhase += phaseSlope;
        }
    });
    unit->phase = static_cast<int32_t>(phase);
    if constexpr (Phase != PhaseForm::kAudio)
        unit->lastPhase = newPhase;
    for (int k = 0; k < 12; ++k)
        unit->states[k] = static_cast<float>(FlushTiny(s[k]));
}

void FreqShift_Ctor(Unit* u)
{
    auto* unit = static_cast<FreqShift*>(u);
    const bool freqAudio = IsAudioInput(u, 1);
    const bool phaseAudio = IsAudioInput(u, 2);
    if (phaseAudio)
        u->mCalcFunc = freqAudio ? FreqShift_next<true, PhaseForm::kAudio> : FreqShift_next<false, PhaseForm::kAudio>;
    else if (freqAudio)
        u->mCalcFunc = FreqShift_next<true, PhaseForm::kRamped>;
    else
        u->mCalcFunc = FreqShift_next<false, PhaseForm::kStepped>;
    unit->loMask = (kTableSize - 1) * 8;
    unit->freqToInc = kTableSize * 65536.0 * u->mRate->mSampleDur;
    unit->radToInc = kTableSize * wavetable::kRadToIncPerPoint;
    unit->lastPhase = In0(u, 2);
    unit->phase = u->mCalcFunc == FreqShift_next<false, PhaseForm::kStepped>
                      ? ToInc(static_cast<double>(In0(u, 2)) * unit->radToInc)
                      : 0;
    AllPassCoefs(15.0 * M_PI, u->mRate->mSampleRate, unit->coefs);
    for (float& s : unit->states)
        s = 0.f;
    FreqShift_next<false, PhaseForm::kStepped>(u, 1);
}

}  // namespace

void Hilbert_Register(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Hilbert", sizeof(Hilbert), Hilbert_Ctor, nullptr, {1, 2});
    DefineUnit(ft, "FreqShift", sizeof(FreqShift), FreqShift_Ctor, nullptr, {3, 1});
}
