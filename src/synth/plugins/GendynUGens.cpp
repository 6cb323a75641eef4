// Dynamic stochastic synthesis: a waveform drawn as a closed polygon of breakpoints whose
// amplitudes and durations take random-walk steps every period (Gendy1 walks them directly,
// Gendy2 walks their steps, Gendy3 fixes the period and spreads the breakpoints over it).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "synth/plugins/GendynUGens.h"

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

float Gendyn_distribution(int kind, float a, float f)
{
    if (kind >= 1 && kind <= 6)
        a = std::max(0.0001f, std::min(1.f, a));
    switch (kind) {
    case 1: {  // Cauchy
        const float c = std::atan(10.f * a);
        return std::tan(c * (2.f * f - 1.f)) * (1.f / a) * 0.1f;
    }
    case 2: {  // logistic
        const float c = 0.499f * a + 0.5f;
        const float g = (f - 0.5f) * 0.998f * a + 0.5f;
        return std::log((1.f - g) / g) / std::log((1.f - c) / c);
    }
    case 3: {  // hyperbolic cosine
        const float k = a * 1.5692255f;
        const float t = std::tan(f * k) / std::tan(k);
        return 2.f * (std::log(t * 0.999f + 0.001f) * -0.1447648f) - 1.f;
    }
    case 4:  // arcsine
        return std::sin((f - 0.5f) * 3.1415927f * a) / std::sin(1.5707963f * a);
    case 5:  // exponential
        return 2.f * (std::log(f * -0.999f * a + 1.f) / std::log(a * -0.999f + 1.f)) - 1.f;
    case 6:  // the parameter itself
        return 2.f * a - 1.f;
    default:  // linear
        return f + f - 1.f;
    }
}

namespace {

using unit_inputs::In0;
using unit_inputs::SilentAtDemandRate;

InterfaceTable* ft = nullptr;

// Folds x back into [lo, hi] by reflection at the bounds, as often as it takes; values inside are
// returned unchanged.
float Mirror(float lo, float hi, float x)
{
    if (x > hi || x < lo) {
        const float r = hi - lo;
        if (x < lo)
            x = (2.f * hi) - x;  // the reflection about lo, moved up one period of 2r
        x = std::fmod(x - hi, 2.f * r);
        x = x < r ? hi - x : lo + (x - r);
    }
    return x;
}

int32_t MemorySize(const Unit* u, int input) { return std::max(1, al_float_to_int32_sat(In0(u, input))); }

// The breakpoints used this period: the input, or the whole memory when it is out of range.
int32_t BreakpointsUsed(float input, int32_t memorySize, bool zeroMeansAll)
{
    const int32_t num = al_float_to_int32_sat(input);
    const bool tooSmall = zeroMeansAll ? num <= 0 : num < 1;
    return (tooSmall || num > memorySize) ? memorySize : num;
}

float* AllocFloats(Unit* u, size_t count)
{
    return static_cast<float*>(ft->fRTAlloc(u->mWorld, count * sizeof(float)));
}

void GiveUp(Unit* u, const char* ctorName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", ctorName);
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
}

// The phase after a new segment began. A segment lasts at least one sample: when the speed passes
// more than a whole segment per sample, the phase keeps only its fraction (an infinite or lost
// phase starts the segment), so the output stays between two breakpoints.
double PhaseInNewSegment(double phase)
{
    phase -= 1.0;
    if (phase < 1.0)
        return phase;
    return std::isfinite(phase) ? phase - std::floor(phase) : 0.0;
}

// ---------------------------------------------------------------------------------------------
// Gendy1 and Gendy2: one breakpoint per segment, the period's frequency between the minimum and
// maximum inputs by the segment's duration.

struct Gendy1 : Unit {
    double phase;
    float freqMul;
    float amp;
    float nextAmp;
    float speed;
    float dur;
    int32_t memorySize;
    int32_t index;
    float* memoryAmp;
    float* memoryDur;
};

struct Gendy2 : Gendy1 {
    float* memoryAmpStep;
    float* memoryDurStep;
};

// Gendy1's fold of an amplitude into [-1, 1], period 4. Values far below -1 are brought into
// [0, 4) before the fold so that they land in range as well.
float FoldAmplitude(float v)
{
    if (v > 1.f || v < -1.f) {
        if (v < 0.f)
            v += 4.f;
        v = std::fmod(v, 4.f);
        if (v < -1.f)
            v += 4.f;
        if (v > 1.f && v < 3.f)
            v = 2.f - v;
        else if (v > 1.f)
            v -= 4.f;
    }
    return v;
}

float FoldDuration(float v)
{
    if (v > 1.f || v < 0.f) {
        if (v < 0.f)
            v += 2.f;
        v = 2.f - std::fmod(v, 2.f);
    }
    return v;
}

float SegmentSpeed(const Gendy1* unit, int32_t num)
{
    const float minFreq = In0(unit, 4);
    const float maxFreq = In0(unit, 5);
    return static_cast<float>(num) * ((minFreq + (maxFreq - minFreq) * unit->dur) * unit->freqMul);
}

// Gendy1: the breakpoint's amplitude and duration take a step each.
void Gendy1_NewSegment(Gendy1* unit, RandGen& rgen)
{
    const int32_t num = BreakpointsUsed(In0(unit, 9), unit->memorySize, false);
    unit->index = (unit->index + 1) % num;
    unit->amp = unit->nextAmp;
    const int32_t i = unit->index;
    const int ampKind = al_float_to_int32_sat(In0(unit, 0));
    const int durKind = al_float_to_int32_sat(In0(unit, 1));
    const float nextAmp =
        FoldAmplitude(Gendyn_distribution(ampKind, In0(unit, 2), rgen.frand()) * In0(unit, 6) + unit->memoryAmp[i]);
    unit->nextAmp = unit->memoryAmp[i] = nextAmp;
    unit->dur = unit->memoryDur[i] =
        FoldDuration(Gendyn_distribution(durKind, In0(unit, 3), rgen.frand()) * In0(unit, 7) + unit->memoryDur[i]);
    unit->speed = SegmentSpeed(unit, num);
}

// Gendy2: the steps walk; the amplitude step is driven by a congruential value of the previous
// amplitude instead of the generator.
void Gendy2_NewSegment(Gendy1* base, RandGen& rgen)
{
    auto* unit = static_cast<Gendy2*>(base);
    const int32_t num = BreakpointsUsed(In0(unit, 9), unit->memorySize, false);
    unit->index = (unit->index + 1) % num;
    const float v = std::fabs(std::fmod(unit->amp * In0(unit, 10) + In0(unit, 11), 1.f));
    unit->amp = unit->nextAmp;
    const int32_t i = unit->index;
    const int ampKind = al_float_to_int32_sat(In0(unit, 0));
    const int durKind = al_float_to_int32_sat(In0(unit, 1));
    const float ampStep = Mirror(-1.f, 1.f, unit->memoryAmpStep[i] + Gendyn_distribution(ampKind, In0(unit, 2), v));
    unit->memoryAmpStep[i] = ampStep;
    unit->nextAmp = unit->memoryAmp[i] = Mirror(-1.f, 1.f, unit->memoryAmp[i] + In0(unit, 6) * ampStep);
    const float durStep =
        Mirror(-1.f, 1.f, unit->memoryDurStep[i] + Gendyn_distribution(durKind, In0(unit, 3), rgen.frand()));
    unit->memoryDurStep[i] = durStep;
    unit->dur = unit->memoryDur[i] = Mirror(0.f, 1.f, unit->memoryDur[i] + In0(unit, 7) * durStep);
    unit->speed = SegmentSpeed(unit, num);
}

template <void (*NewSegment)(Gendy1*, RandGen&)>
void GendyWalk_next(Unit* u, int n)
{
    auto* unit = static_cast<Gendy1*>(u);
    RandGen& rgen = *u->mParent->mRandGen;
    float* out = u->mOutBuf[0];
    double phase = unit->phase;
    for (int i = 0; i < n; ++i) {
        if (!(phase < 1.0)) {
            NewSegment(unit, rgen);
            phase = PhaseInNewSegment(phase);
        }
        out[i] = static_cast<float>((1.0 - phase) * unit->amp + phase * unit->nextAmp);
        phase += unit->speed;
        // A frequency below 0 would run the phase backwards out of the segment: it holds at the
        // segment's start until the frequency is positive again.
        if (phase < 0.0)
            phase = 0.0;
    }
    unit->phase = phase;
}

constexpr UnitCalcFunc Gendy1_next_k = GendyWalk_next<Gendy1_NewSegment>;
constexpr UnitCalcFunc Gendy2_next_k = GendyWalk_next<Gendy2_NewSegment>;

// Gendy2 keeps a step memory for each breakpoint besides Gendy1's amplitude and duration memories.
template <bool kSteps>
void GendyWalk_Ctor(Unit* u)
{
    auto* unit = static_cast<std::conditional_t<kSteps, Gendy2, Gendy1>*>(u);
    unit->memoryAmp = unit->memoryDur = nullptr;
    if constexpr (kSteps)
        unit->memoryAmpStep = unit->memoryDurStep = nullptr;
    if (SilentAtDemandRate(u))
        return;
    unit->freqMul = static_cast<float>(unit->mRate->mSampleDur);
    unit->phase = 1.0;
    unit->amp = unit->nextAmp = 0.f;
    unit->speed = 100.f;
    unit->dur = 0.f;
    unit->memorySize = MemorySize(unit, 8);
    unit->index = 0;
    const auto size = static_cast<size_t>(unit->memorySize);
    unit->memoryAmp = AllocFloats(u, size);
    unit->memoryDur = AllocFloats(u, size);
    bool allocated = unit->memoryAmp && unit->memoryDur;
    if constexpr (kSteps) {
        unit->memoryAmpStep = AllocFloats(u, size);
        unit->memoryDurStep = AllocFloats(u, size);
        allocated = allocated && unit->memoryAmpStep && unit->memoryDurStep;
    }
    if (!allocated) {
        GiveUp(u, kSteps ? "Gendy2_Ctor" : "Gendy1_Ctor");
        return;
    }
    RandGen& rgen = *u->mParent->mRandGen;
    for (size_t i = 0; i < size; ++i) {
        unit->memoryAmp[i] = rgen.frand() * 2.f - 1.f;
        unit->memoryDur[i] = rgen.frand();
        if constexpr (kSteps) {
            unit->memoryAmpStep[i] = rgen.frand() * 2.f - 1.f;
            unit->memoryDurStep[i] = rgen.frand() * 2.f - 1.f;
        }
    }
    u->mCalcFunc = kSteps ? Gendy2_next_k : Gendy1_next_k;
    u->mOutBuf[0][0] = 0.f;
}

void Gendy1_Dtor(Unit* u)
{
    auto* unit = static_cast<Gendy1*>(u);
    ft->fRTFree(u->mWorld, unit->memoryAmp);
    ft->fRTFree(u->mWorld, unit->memoryDur);
}

void Gendy2_Dtor(Unit* u)
{
    auto* unit = static_cast<Gendy2*>(u);
    Gendy1_Dtor(u);
    ft->fRTFree(u->mWorld, unit->memoryAmpStep);
    ft->fRTFree(u->mWorld, unit->memoryDurStep);
}

// ---------------------------------------------------------------------------------------------
// Gendy3: the frequency input sets the period; every period all breakpoints walk and are spread
// over it by their normalised durations.

struct Gendy3 : Unit {
    double phase;
    double nextPhase;
    double lastPhase;
    float speed;
    float freqMul;
    float amp;
    float nextAmp;
    float interpMult;
    int32_t memorySize;
    int32_t index;
    float* memoryAmp;
    float* memoryDur;
    double* phaseList;
    float* ampList;
};

// The lists hold the kept breakpoints, the guard segment after them and one spare entry: the
// guard segment reads the amplitude after itself.
size_t ListLength(int32_t memorySize) { return static_cast<size_t>(memorySize) + 2; }

void Gendy3_NewPeriod(Gendy3* unit, RandGen& rgen)
{
    const int32_t num = BreakpointsUsed(In0(unit, 8), unit->memorySize, true);
    const int ampKind = al_float_to_int32_sat(In0(unit, 0));
    const int durKind = al_float_to_int32_sat(In0(unit, 1));
    const float ampParam = In0(unit, 2);
    const float durParam = In0(unit, 3);
    const float ampScale = In0(unit, 5);
    const float durScale = In0(unit, 6);
    float sum = 0.f;
    for (int32_t j = 0; j < num; ++j) {
        if (j > 0)
            unit->memoryAmp[j] =
                Mirror(-1.f, 1.f, unit->memoryAmp[j] + ampScale * Gendyn_distribution(ampKind, ampParam, rgen.frand()));
        unit->memoryDur[j] =
            Mirror(0.01f, 1.f, unit->memoryDur[j] + durScale * Gendyn_distribution(durKind, durParam, rgen.frand()));
        sum += unit->memoryDur[j];
    }
    unit->speed = In0(unit, 4) * unit->freqMul;
    const float norm = 1.f / sum;
    int32_t active = 0;
    for (int32_t j = 0; j < num; ++j) {
        const float length = norm * unit->memoryDur[j];
        if (length >= unit->freqMul) {
            unit->ampList[active] = unit->memoryAmp[j];
            unit->phaseList[active] = length;
            ++active;
        }
    }
    unit->ampList[active] = 0.f;
    unit->phaseList[active] = 2.0;
    unit->nextPhase = 0.0;
    unit->nextAmp = unit->ampList[0];
    unit->index = -1;
}

void Gendy3_next_k(Unit* u, int n)
{
    auto* unit = static_cast<Gendy3*>(u);
    RandGen& rgen = *u->mParent->mRandGen;
    float* out = u->mOutBuf[0];
    double phase = unit->phase;
    for (int i = 0; i < n; ++i) {
        if (phase >= 1.0) {
            phase -= 1.0;
            Gendy3_NewPeriod(unit, rgen);
        }
        if (phase >= unit->nextPhase) {
            ++unit->index;
            unit->lastPhase = unit->nextPhase;
            unit->nextPhase = unit->lastPhase + unit->phaseList[unit->index];
            unit->amp = unit->nextAmp;
            unit->nextAmp = unit->ampList[unit->index + 1];
            unit->interpMult = static_cast<float>(std::trunc(1.0 / (unit->nextPhase - unit->lastPhase)));
        }
        // A segment shorter than a sample is left within the sample it started, so the weight may
        // pass the segment's end; it is held at the next breakpoint instead of extrapolating.
        float w = static_cast<float>((phase - unit->lastPhase) * unit->interpMult);
        w = std::max(0.f, std::min(1.f, w));
        out[i] = (1.f - w) * unit->amp + w * unit->nextAmp;
        phase += unit->speed;
    }
    unit->phase = phase;
}

void Gendy3_Ctor(Unit* u)
{
    auto* unit = static_cast<Gendy3*>(u);
    unit->memoryAmp = unit->memoryDur = unit->ampList = nullptr;
    unit->phaseList = nullptr;
    if (SilentAtDemandRate(u))
        return;
    unit->freqMul = static_cast<float>(u->mRate->mSampleDur);
    unit->phase = 1.0;
    unit->amp = unit->nextAmp = 0.f;
    unit->nextPhase = unit->lastPhase = 0.0;
    unit->interpMult = 1.f;
    unit->speed = 100.f;
    unit->memorySize = MemorySize(u, 7);
    unit->index = 0;
    const auto size = static_cast<size_t>(unit->memorySize);
    unit->memoryAmp = AllocFloats(u, size);
    unit->memoryDur = AllocFloats(u, size);
    unit->ampList = AllocFloats(u, ListLength(unit->memorySize));
    unit->phaseList = static_cast<double*>(ft->fRTAlloc(u->mWorld, ListLength(unit->memorySize) * sizeof(double)));
    if (!unit->memoryAmp || !unit->memoryDur || !unit->ampList || !unit->phaseList) {
        GiveUp(u, "Gendy3_Ctor");
        return;
    }
    RandGen& rgen = *u->mParent->mRandGen;
    for (size_t i = 0; i < size; ++i) {
        unit->memoryAmp[i] = rgen.frand() * 2.f - 1.f;
        unit->memoryDur[i] = rgen.frand();
        unit->ampList[i] = rgen.frand() * 2.f - 1.f;
        unit->phaseList[i] = 1.0;
    }
    for (size_t i = size; i < ListLength(unit->memorySize); ++i) {
        unit->ampList[i] = 0.f;
        unit->phaseList[i] = 2.0;
    }
    unit->memoryAmp[0] = 0.f;
    u->mCalcFunc = Gendy3_next_k;
    u->mOutBuf[0][0] = 0.f;
}

void Gendy3_Dtor(Unit* u)
{
    auto* unit = static_cast<Gendy3*>(u);
    ft->fRTFree(u->mWorld, unit->memoryAmp);
    ft->fRTFree(u->mWorld, unit->memoryDur);
    ft->fRTFree(u->mWorld, unit->ampList);
    ft->fRTFree(u->mWorld, unit->phaseList);
}

}  // namespace

void Gendyn_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Gendy1", sizeof(Gendy1), GendyWalk_Ctor<false>, Gendy1_Dtor, {10, 1});
    DefineUnit(ft, "Gendy2", sizeof(Gendy2), GendyWalk_Ctor<true>, Gendy2_Dtor, {12, 1});
    DefineUnit(ft, "Gendy3", sizeof(Gendy3), Gendy3_Ctor, Gendy3_Dtor, {9, 1});
}
