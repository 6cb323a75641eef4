// Audio-rate noise sources (WhiteNoise, GrayNoise, ClipNoise, PinkNoise, BrownNoise, Dust, Dust2),
// the chaotic maps Crackle and Logistic, and the registration of the noise family.
//
// Every draw comes from the generator the synth points at, in sample order; two units of one
// synth share that sequence.

#include <bit>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/NoiseFamily.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/RandomDraws.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace unit_inputs;

// Turns random draws and chaotic recurrences into blocks of samples. Noise_Load stores the
// interface table and registers each unit with its constructor. A constructor sets the starting
// state, installs a calculation function and writes one output sample; the calculation function
// then fills n samples per call, and whatever must survive between calls lives in the unit's
// struct. Some constructors get the first sample by running the calculation function once, so the
// state has to be complete before that run; the others compute it themselves.
InterfaceTable* ft = nullptr;

// Installs `next` and runs it for the first output sample.
void StartWith(Unit* unit, UnitCalcFunc next)
{
    unit->mCalcFunc = next;
    next(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// WhiteNoise, ClipNoise, GrayNoise.

void WhiteNoise_next(Unit* unit, int n)
{
    float* out = unit->mOutBuf[0];
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i)
        out[i] = rgen.bipolar();
}

void WhiteNoise_Ctor(Unit* unit)
{
    // When the check returns true the constructor ends here: no calculation function is installed
    // and no random number is drawn.
    if (!SilentAtDemandRate(unit))
        StartWith(unit, WhiteNoise_next);
}

void ClipNoise_next(Unit* unit, int n)
{
    float* out = unit->mOutBuf[0];
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i)
        out[i] = rgen.coin();
}

void ClipNoise_Ctor(Unit* unit)
{
    if (!SilentAtDemandRate(unit))
        StartWith(unit, ClipNoise_next);
}

// Flips one random bit of a 32-bit word per sample.
struct GrayNoise : Unit {
    int32_t grayBits;
};

// Equals 2^-31, which maps the whole signed 32-bit range onto -1 to 1.
constexpr float kTwoToMinus31 = 4.656613e-10f;

void GrayNoise_next(Unit* base, int n)
{
    auto* unit = static_cast<GrayNoise*>(base);
    float* out = unit->mOutBuf[0];
    auto bits = static_cast<uint32_t>(unit->grayBits);
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        // The low five bits of the draw choose the bit. Flipping bit 30 moves the output by 0.5,
        // flipping bit 0 by only 2^-31, and bit 31 is the sign: from a word of 0 it gives -1. The
        // word is unsigned here so that shifting into bit 31 is well defined.
        bits ^= 1u << (rgen.next() & 31u);
        out[i] = static_cast<float>(static_cast<int32_t>(bits)) * kTwoToMinus31;
    }
    unit->grayBits = static_cast<int32_t>(bits);
}

void GrayNoise_Ctor(Unit* base)
{
    auto* unit = static_cast<GrayNoise*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->grayBits = 0;
    StartWith(unit, GrayNoise_next);
}

// ---------------------------------------------------------------------------------------------
// PinkNoise: sixteen dice, die k re-rolled with a probability of about 2^-(k+1) per sample, plus
// a fresh value; the running total changes by the one die that changes.

struct PinkNoise : Unit {
    uint32_t dice[16];
    // Equals the sum of all sixteen dice between calls; PinkNoise_next only adjusts it by
    // differences, so a die must not change without it.
    uint32_t total;
};

void PinkNoise_next(Unit* base, int n)
{
    auto* unit = static_cast<PinkNoise*>(base);
    float* out = unit->mOutBuf[0];
    uint32_t total = unit->total;
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        const uint32_t c = rgen.next();
        // The count of trailing zero bits picks the die: c ending in binary 1000 gives k = 3. A
        // draw of 0 counts 32 zeros, which the mask turns into die 0, so the index stays within
        // the array.
        const uint32_t k = static_cast<uint32_t>(std::countr_zero(c)) & 15u;
        const uint32_t v = c >> 13;
        // When the new value is smaller the unsigned difference wraps, and the addition wraps back
        // to the right sum.
        total += v - unit->dice[k];
        unit->dice[k] = v;
        const uint32_t r = rgen.next() >> 13;
        // Seventeen 19-bit values are added and placed in the mantissa of a float whose exponent
        // starts at 2, which avoids a conversion and a scale. A sum of 0 reads as 2 and gives -1;
        // 4194304 reads as 3 and gives 0. From 8388608 on the sum carries into the exponent and
        // the output starts at 1.
        out[i] = std::bit_cast<float>((total + r) | 0x40000000u) - 3.f;
    }
    unit->total = total;
}

void PinkNoise_Ctor(Unit* base)
{
    auto* unit = static_cast<PinkNoise*>(base);
    if (SilentAtDemandRate(unit))
        return;
    {
        RandomDraws rgen(unit);
        unit->total = 0;
        // Every die is rolled here, because the running total is right only if it starts as the
        // sum of them all.
        for (uint32_t& die : unit->dice) {
            die = rgen.next() >> 13;
            unit->total += die;
        }
    }
    // Runs after the scope above has closed, so the constructor's RandomDraws is gone before
    // PinkNoise_next creates its own on the same unit.
    StartWith(unit, PinkNoise_next);
}

// ---------------------------------------------------------------------------------------------
// BrownNoise: a random walk in small steps, reflected at -1 and 1.

struct BrownNoise : Unit {
    float level;
};

void BrownNoise_next(Unit* base, int n)
{
    auto* unit = static_cast<BrownNoise*>(base);
    float* out = unit->mOutBuf[0];
    float level = unit->level;
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        level += rgen.smallStep();
        // Folds an overshoot back by the same distance: 1.05 becomes 0.95, and -1.05 becomes
        // -0.95.
        if (level > 1.f)
            level = 2.f - level;
        else if (level < -1.f)
            level = -2.f - level;
        out[i] = level;
    }
    unit->level = level;
}

void BrownNoise_Ctor(Unit* base)
{
    auto* unit = static_cast<BrownNoise*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = BrownNoise_next;
    RandomDraws rgen(unit);
    unit->level = rgen.bipolar();
    // The starting level goes out without a step; the first step is taken by the next calculation.
    unit->mOutBuf[0][0] = unit->level;
}

// ---------------------------------------------------------------------------------------------
// Dust and Dust2: random impulses at a mean density per second; Dust's in [0, 1), Dust2's in
// [-1, 1).

struct Dust : Unit {
    float density;
    // The chance per sample that an impulse fires, density times sample duration.
    float threshold;
    float scale;
};

template <bool kBipolar>
void Dust_next(Unit* base, int n)
{
    auto* unit = static_cast<Dust*>(base);
    float* out = unit->mOutBuf[0];
    const float density = In0(unit, 0);
    // Written as a negated equality so that a NaN density also enters. Its threshold is then NaN,
    // no draw compares below it, and the block is silent.
    if (!(density == unit->density)) {
        unit->threshold = static_cast<float>(density * unit->mRate->mSampleDur);
        const float amplitude = kBipolar ? 2.f : 1.f;
        unit->scale = unit->threshold > 0.f ? amplitude / unit->threshold : 0.f;
        unit->density = density;
    }
    const float threshold = unit->threshold;
    const float scale = unit->scale;
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        const float z = rgen.uniform();
        // One draw both decides and sets the height, since a draw below the threshold is spread
        // evenly over 0 to threshold. At density 100 and 48000 Hz the threshold is about 0.00208;
        // a draw of 0.00104 gives about 0.5 for Dust and about 0 for Dust2, whose scale is
        // doubled.
        if (z < threshold)
            out[i] = kBipolar ? z * scale - 1.f : z * scale;
        else
            out[i] = 0.f;
    }
}

template <bool kBipolar>
void Dust_Ctor(Unit* base)
{
    auto* unit = static_cast<Dust*>(base);
    if (SilentAtDemandRate(unit))
        return;
    // These are the values density 0 would produce, so a unit at density 0 skips the recalculation
    // and stays silent.
    unit->density = 0.f;
    unit->threshold = 0.f;
    unit->scale = 0.f;
    StartWith(unit, Dust_next<kBipolar>);
}

// ---------------------------------------------------------------------------------------------
// Crackle: y0 = |p y1 - y2 - 0.05|, a noise that crackles for p around 1.5 to 2.

struct Crackle : Unit {
    double y1;
    double y2;
};

void Crackle_next(Unit* base, int n)
{
    auto* unit = static_cast<Crackle*>(base);
    float* out = unit->mOutBuf[0];
    const float p = In0(unit, 0);
    // The recurrence runs in single precision; the double fields only carry float values between
    // calls, so nothing is lost.
    auto y1 = static_cast<float>(unit->y1);
    auto y2 = static_cast<float>(unit->y2);
    for (int i = 0; i < n; ++i) {
        const float y0 = std::fabs(y1 * p - y2 + -0.05f);
        out[i] = y0;
        y2 = y1;
        y1 = y0;
    }
    unit->y1 = y1;
    unit->y2 = y2;
}

void Crackle_Ctor(Unit* base)
{
    auto* unit = static_cast<Crackle*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = Crackle_next;
    float y1;
    {
        RandomDraws rgen(unit);
        y1 = static_cast<float>(rgen.uniformDouble());
    }
    // The first step takes the value before the seed as 0. With p = 1.5 and a seed of 0.5 it gives
    // 0.7, and the next calculation starts with |1.05 - 0.5 - 0.05| = 0.5. The seed is the unit's
    // only random draw.
    const float first = std::fabs(In0(unit, 0) * y1 + -0.05f);
    unit->mOutBuf[0][0] = first;
    unit->y2 = y1;
    unit->y1 = first;
}

// ---------------------------------------------------------------------------------------------
// Logistic: the map y = r y (1 - y), advanced at a given frequency and held between.

struct Logistic : Unit {
    double y1;
    // Samples for which the present value is still to be held; it carries a hold across block
    // boundaries.
    int32_t counter;
};

void Logistic_next_1(Unit* base, int n)
{
    auto* unit = static_cast<Logistic*>(base);
    float* out = unit->mOutBuf[0];
    const double r = In0(unit, 0);
    double y1 = unit->y1;
    for (int i = 0; i < n; ++i) {
        y1 = y1 * r * (1.0 - y1);
        out[i] = static_cast<float>(y1);
    }
    unit->y1 = y1;
}

void Logistic_next_k(Unit* base, int n)
{
    auto* unit = static_cast<Logistic*>(base);
    float* out = unit->mOutBuf[0];
    const double r = In0(unit, 0);
    const float freq = In0(unit, 1);
    double y1 = unit->y1;
    int32_t counter = unit->counter;
    for (int i = 0; i < n;) {
        if (counter <= 0) {
            // A zero, negative or NaN frequency becomes 0.001, as fmax prefers the number over
            // NaN, so the division below stays finite.
            const float limited = std::fmax(freq, 0.001f);
            const int32_t period = al_float_to_int32_sat(unit->mRate->mSampleRate / limited);
            // At least 1, so that each pass of the outer loop writes a sample and the loop ends.
            // Frequency and r take effect only here, when a hold runs out.
            counter = period >= 1 ? period : 1;
            y1 = y1 * r * (1.0 - y1);
        }
        // With a period of 48 and a block of 64, the first value fills 48 samples, the next fills
        // 16, and a counter of 32 is left for the following block.
        const int run = n - i < counter ? n - i : counter;
        for (int k = 0; k < run; ++k)
            out[i + k] = static_cast<float>(y1);
        i += run;
        counter -= run;
    }
    unit->y1 = y1;
    unit->counter = counter;
}

void Logistic_Ctor(Unit* base)
{
    auto* unit = static_cast<Logistic*>(base);
    if (SilentAtDemandRate(unit))
        return;
    // The choice is made once, so the per-sample version is used only when the frequency input is
    // scalar and cannot later drop below the sample rate.
    const bool everySample = RateOf(unit, 0) == kScalarRate && In0(unit, 1) >= unit->mRate->mSampleRate;
    unit->mCalcFunc = everySample ? Logistic_next_1 : Logistic_next_k;
    unit->counter = 0;
    const double r = In0(unit, 0);
    const double y = In0(unit, 2);
    // One map step is applied to the initial value already: r = 3 and y = 0.5 output 0.75. The
    // counter of 0 makes Logistic_next_k step again at its first sample.
    unit->y1 = (1.0 - y) * (r * y);
    unit->mOutBuf[0][0] = static_cast<float>(unit->y1);
}

}  // namespace

void Noise_Load(InterfaceTable* table)
{
    // Set before any unit is registered. The first number in each pair below covers the inputs the
    // unit's code reads: Logistic reads 0 to 2, hence 3.
    ft = table;
    DefineUnit(ft, "WhiteNoise", sizeof(Unit), WhiteNoise_Ctor, nullptr, {0, 1});
    DefineUnit(ft, "GrayNoise", sizeof(GrayNoise), GrayNoise_Ctor, nullptr, {0, 1});
    DefineUnit(ft, "ClipNoise", sizeof(Unit), ClipNoise_Ctor, nullptr, {0, 1});
    DefineUnit(ft, "PinkNoise", sizeof(PinkNoise), PinkNoise_Ctor, nullptr, {0, 1});
    DefineUnit(ft, "BrownNoise", sizeof(BrownNoise), BrownNoise_Ctor, nullptr, {0, 1});
    DefineUnit(ft, "Dust", sizeof(Dust), Dust_Ctor<false>, nullptr, {1, 1});
    DefineUnit(ft, "Dust2", sizeof(Dust), Dust_Ctor<true>, nullptr, {1, 1});
    DefineUnit(ft, "Crackle", sizeof(Crackle), Crackle_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "Logistic", sizeof(Logistic), Logistic_Ctor, nullptr, {3, 1});
    BitUnits_Define(table);
    SteppedNoise_Define(table);
    RandomValues_Define(table);
}
