// Low-frequency noise driven by a phase (LFDNoise0, LFDNoise1, LFDNoise3, LFDClipNoise): the phase
// falls by frequency × sample duration each sample and a new random point is taken whenever it
// passes 0, so these follow frequency modulation at once, audio-rate frequencies included.

#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/RandomDraws.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace unit_inputs;

InterfaceTable* ft = nullptr;

struct LFDNoise0 : Unit {
    float level;
    float phase;
};

struct LFDNoise1 : Unit {
    float phase;
    float prevLevel;
    float nextLevel;
};

struct LFDNoise3 : Unit {
    float phase;
    float levelA;
    float levelB;
    float levelC;
    float levelD;
};

// Moves the phase on by d; true when it passed 0 and a new point is due. A negative frequency
// holds the phase at 1 (no new points) rather than raising it without bound.
bool AdvancePhase(float& phase, float d)
{
    phase -= d;
    if (phase < 0.f) {
        phase += 1.f;
        if (phase < 0.f)
            phase -= std::floor(phase);
        return true;
    }
    if (phase > 1.f)
        phase = 1.f;
    return false;
}

// The phase decrement of sample i: from the audio frequency, or one product for the block.
template <bool kAudio, bool kDoubleProduct = false>
struct PhaseStep {
    const float* freq;
    float sampleDur;
    float blockStep;
    PhaseStep(const Unit* unit)
        : freq(unit->mInBuf[0]), sampleDur(static_cast<float>(unit->mRate->mSampleDur)),
          blockStep(kDoubleProduct ? static_cast<float>(static_cast<double>(freq[0]) * unit->mRate->mSampleDur)
                                   : freq[0] * sampleDur)
    {
    }
    float at(int i) const { return kAudio ? freq[i] * sampleDur : blockStep; }
};

template <bool kClip, bool kAudio>
void LFDNoise0_next(Unit* base, int n)
{
    auto* unit = static_cast<LFDNoise0*>(base);
    float* out = unit->mOutBuf[0];
    const PhaseStep<kAudio> step(unit);
    float phase = unit->phase;
    float level = unit->level;
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        if (AdvancePhase(phase, step.at(i)))
            level = kClip ? rgen.coin() : rgen.bipolar();
        out[i] = level;
    }
    unit->phase = phase;
    unit->level = level;
}

template <bool kClip>
void LFDNoise0_Ctor(Unit* base)
{
    auto* unit = static_cast<LFDNoise0*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = IsAudio(unit, 0) ? LFDNoise0_next<kClip, true> : LFDNoise0_next<kClip, false>;
    unit->level = 0.f;
    unit->phase = 0.f;
    LFDNoise0_next<kClip, true>(unit, 1);
}

template <bool kAudio>
void LFDNoise1_next(Unit* base, int n)
{
    auto* unit = static_cast<LFDNoise1*>(base);
    float* out = unit->mOutBuf[0];
    const PhaseStep<kAudio> step(unit);
    float phase = unit->phase;
    float prevLevel = unit->prevLevel;
    float nextLevel = unit->nextLevel;
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        if (AdvancePhase(phase, step.at(i))) {
            prevLevel = nextLevel;
            nextLevel = rgen.bipolar();
        }
        out[i] = (prevLevel - nextLevel) * phase + nextLevel;
    }
    unit->phase = phase;
    unit->prevLevel = prevLevel;
    unit->nextLevel = nextLevel;
}

void LFDNoise1_Ctor(Unit* base)
{
    auto* unit = static_cast<LFDNoise1*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = IsAudio(unit, 0) ? LFDNoise1_next<true> : LFDNoise1_next<false>;
    unit->phase = 0.f;
    unit->prevLevel = 0.f;
    {
        RandomDraws rgen(unit);
        unit->nextLevel = rgen.bipolar();
    }
    LFDNoise1_next<true>(unit, 1);
}

// Third-order Hermite interpolation between b and c at x in [0, 1].
float Hermite(float x, float a, float b, float c, float d)
{
    const float c0 = b;
    const float c1 = (c - a) * 0.5f;
    const float c2 = (d * -0.5f) + ((c + c) + (b * -2.5f + a));
    const float c3 = (d - a) * 0.5f + (b - c) * 1.5f;
    return ((c3 * x + c2) * x + c1) * x + c0;
}

template <bool kAudio>
void LFDNoise3_next(Unit* base, int n)
{
    auto* unit = static_cast<LFDNoise3*>(base);
    float* out = unit->mOutBuf[0];
    const PhaseStep<kAudio, !kAudio> step(unit);
    float phase = unit->phase;
    float a = unit->levelA;
    float b = unit->levelB;
    float c = unit->levelC;
    float d = unit->levelD;
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        if (AdvancePhase(phase, step.at(i))) {
            a = b;
            b = c;
            c = d;
            d = rgen.bipolar() * 0.8f;
        }
        out[i] = Hermite(1.f - phase, a, b, c, d);
    }
    unit->phase = phase;
    unit->levelA = a;
    unit->levelB = b;
    unit->levelC = c;
    unit->levelD = d;
}

void LFDNoise3_Ctor(Unit* base)
{
    auto* unit = static_cast<LFDNoise3*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = IsAudio(unit, 0) ? LFDNoise3_next<true> : LFDNoise3_next<false>;
    unit->phase = 0.f;
    {
        RandomDraws rgen(unit);
        unit->levelA = rgen.bipolar() * 0.8f;
        unit->levelB = rgen.bipolar() * 0.8f;
        unit->levelC = rgen.bipolar() * 0.8f;
        unit->levelD = rgen.bipolar() * 0.8f;
    }
    LFDNoise3_next<true>(unit, 1);
}

}  // namespace

void DynNoise_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "LFDNoise0", sizeof(LFDNoise0), LFDNoise0_Ctor<false>, nullptr, {1, 1});
    DefineUnit(ft, "LFDNoise1", sizeof(LFDNoise1), LFDNoise1_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "LFDNoise3", sizeof(LFDNoise3), LFDNoise3_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "LFDClipNoise", sizeof(LFDNoise0), LFDNoise0_Ctor<true>, nullptr, {1, 1});
}
