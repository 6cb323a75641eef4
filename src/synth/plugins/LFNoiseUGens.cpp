// Low-frequency noise that steps, ramps or curves between random values (LFNoise0, LFClipNoise,
// LFNoise1, LFNoise2). Each segment's length is fixed in whole samples when it starts, so a change
// of frequency takes effect at the next segment.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/NoiseFamily.h"
#include "synth/plugins/RandomDraws.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace unit_inputs;

InterfaceTable* ft = nullptr;

// Samples per segment at `freq`: the sample rate over the frequency (at least 0.001 Hz), at
// least `shortest`.
int32_t SegmentLength(const Unit* unit, float freq, int32_t shortest)
{
    const float limited = std::fmax(freq, 0.001f);
    const int32_t length = al_float_to_int32_sat(unit->mRate->mSampleRate / static_cast<double>(limited));
    return length > shortest ? length : shortest;
}

// ---------------------------------------------------------------------------------------------
// LFNoise0 and LFClipNoise: a random value held for each segment (any value in [-1, 1), or -1 or
// +1).

struct SteppedNoise : Unit {
    float level;
    int32_t counter;
};

template <bool kClip>
float NewStep(RandomDraws& rgen)
{
    return kClip ? rgen.coin() : rgen.bipolar();
}

template <bool kClip>
void Stepped_next(Unit* base, int n)
{
    auto* unit = static_cast<SteppedNoise*>(base);
    float* out = unit->mOutBuf[0];
    const float freq = In0(unit, 0);
    float level = unit->level;
    int32_t counter = unit->counter;
    RandomDraws rgen(unit);
    for (int i = 0; i < n;) {
        if (counter <= 0) {
            counter = SegmentLength(unit, freq, 1);
            level = NewStep<kClip>(rgen);
        }
        const int run = std::min(n - i, counter);
        std::fill(out + i, out + i + run, level);
        i += run;
        counter -= run;
    }
    unit->level = level;
    unit->counter = counter;
}

// One sample at a time, for control rate.
void LFNoise0_next_1(Unit* base, int /*n*/)
{
    auto* unit = static_cast<SteppedNoise*>(base);
    if (unit->counter <= 0) {
        RandomDraws rgen(unit);
        unit->level = rgen.bipolar();
        unit->counter = SegmentLength(unit, In0(unit, 0), 1);
    }
    unit->mOutBuf[0][0] = unit->level;
    unit->counter -= 1;
}

void LFNoise0_Ctor(Unit* base)
{
    auto* unit = static_cast<SteppedNoise*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = unit->mBlockLength == 1 ? LFNoise0_next_1 : Stepped_next<false>;
    unit->level = 0.f;
    unit->counter = 0;
    LFNoise0_next_1(unit, 1);
}

void LFClipNoise_Ctor(Unit* base)
{
    auto* unit = static_cast<SteppedNoise*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = Stepped_next<true>;
    unit->level = 0.f;
    unit->counter = 0;
    Stepped_next<true>(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// LFNoise1: straight ramps from one random value to the next.

struct LFNoise1 : Unit {
    float level;
    float slope;
    int32_t counter;
};

void LFNoise1_next(Unit* base, int n)
{
    auto* unit = static_cast<LFNoise1*>(base);
    float* out = unit->mOutBuf[0];
    const float freq = In0(unit, 0);
    float level = unit->level;
    float slope = unit->slope;
    int32_t counter = unit->counter;
    RandomDraws rgen(unit);
    for (int i = 0; i < n;) {
        if (counter <= 0) {
            counter = SegmentLength(unit, freq, 1);
            const float target = rgen.bipolar();
            slope = (target - level) / static_cast<float>(counter);
        }
        const int run = std::min(n - i, counter);
        for (int k = 0; k < run; ++k) {
            out[i + k] = level;
            level += slope;
        }
        i += run;
        counter -= run;
    }
    unit->level = level;
    unit->slope = slope;
    unit->counter = counter;
}

void LFNoise1_Ctor(Unit* base)
{
    auto* unit = static_cast<LFNoise1*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = LFNoise1_next;
    unit->counter = 0;
    {
        RandomDraws rgen(unit);
        unit->level = rgen.bipolar();
    }
    unit->slope = 0.f;
    LFNoise1_next(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// LFNoise2: parabolas through the midpoints of successive random values, continuous in value and
// slope.

struct LFNoise2 : Unit {
    float level;
    float slope;
    float curve;
    float nextValue;
    float nextMidpoint;
    int32_t counter;
};

void LFNoise2_next(Unit* base, int n)
{
    auto* unit = static_cast<LFNoise2*>(base);
    float* out = unit->mOutBuf[0];
    const float freq = In0(unit, 0);
    float level = unit->level;
    float slope = unit->slope;
    float curve = unit->curve;
    int32_t counter = unit->counter;
    RandomDraws rgen(unit);
    for (int i = 0; i < n;) {
        if (counter <= 0) {
            counter = SegmentLength(unit, freq, 2);
            const float previous = unit->nextValue;
            unit->nextValue = rgen.bipolar();
            level = unit->nextMidpoint;
            unit->nextMidpoint = (unit->nextValue + previous) * 0.5f;
            const auto length = static_cast<float>(counter);
            curve = ((unit->nextMidpoint - level) - length * slope) * 2.f / (length * length + length);
        }
        const int run = std::min(n - i, counter);
        for (int k = 0; k < run; ++k) {
            out[i + k] = level;
            slope += curve;
            level += slope;
        }
        i += run;
        counter -= run;
    }
    unit->level = level;
    unit->slope = slope;
    unit->curve = curve;
    unit->counter = counter;
}

void LFNoise2_Ctor(Unit* base)
{
    auto* unit = static_cast<LFNoise2*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = LFNoise2_next;
    unit->counter = 0;
    unit->level = 0.f;
    unit->slope = 0.f;
    unit->curve = 0.f;
    {
        RandomDraws rgen(unit);
        unit->nextValue = rgen.bipolar();
    }
    unit->nextMidpoint = unit->nextValue * 0.5f;
    LFNoise2_next(unit, 1);
}

}  // namespace

void SteppedNoise_Define(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "LFClipNoise", sizeof(SteppedNoise), LFClipNoise_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "LFNoise0", sizeof(SteppedNoise), LFNoise0_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "LFNoise1", sizeof(LFNoise1), LFNoise1_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "LFNoise2", sizeof(LFNoise2), LFNoise2_Ctor, nullptr, {1, 1});
}
