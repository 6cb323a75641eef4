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

// The random points each unit keeps and what it makes of them: First gives the points to start
// from, Draw takes a new point, At gives the output at the phase (1 right after a new point, falling
// to 0 at the next). kDoubleBlockStep: a block's phase step is worked out in double precision.
//
// LFDNoise0 and LFDClipNoise: the latest point held (any value in [-1, 1), or -1 or +1).
template <bool kClip>
struct HeldPoint {
    static constexpr bool kDoubleBlockStep = false;
    float level;

    static HeldPoint First(RandomDraws&) { return {0.f}; }
    void Draw(RandomDraws& rgen) { level = kClip ? rgen.coin() : rgen.bipolar(); }
    float At(float) const { return level; }
};

// LFDNoise1: a straight line from the previous point to the latest.
struct LinearPoints {
    static constexpr bool kDoubleBlockStep = false;
    float prevLevel;
    float nextLevel;

    static LinearPoints First(RandomDraws& rgen) { return {0.f, rgen.bipolar()}; }
    void Draw(RandomDraws& rgen)
    {
        prevLevel = nextLevel;
        nextLevel = rgen.bipolar();
    }
    float At(float phase) const { return (prevLevel - nextLevel) * phase + nextLevel; }
};

// Third-order Hermite interpolation between b and c at x in [0, 1].
float Hermite(float x, float a, float b, float c, float d)
{
    const float c0 = b;
    const float c1 = (c - a) * 0.5f;
    const float c2 = (d * -0.5f) + ((c + c) + (b * -2.5f + a));
    const float c3 = (d - a) * 0.5f + (b - c) * 1.5f;
    return ((c3 * x + c2) * x + c1) * x + c0;
}

// LFDNoise3: a cubic through the last four points, between the middle two.
struct CubicPoints {
    static constexpr bool kDoubleBlockStep = true;
    float a;
    float b;
    float c;
    float d;

    static CubicPoints First(RandomDraws& rgen)
    {
        CubicPoints p;
        p.a = rgen.bipolar() * 0.8f;
        p.b = rgen.bipolar() * 0.8f;
        p.c = rgen.bipolar() * 0.8f;
        p.d = rgen.bipolar() * 0.8f;
        return p;
    }
    void Draw(RandomDraws& rgen)
    {
        a = b;
        b = c;
        c = d;
        d = rgen.bipolar() * 0.8f;
    }
    float At(float phase) const { return Hermite(1.f - phase, a, b, c, d); }
};

template <class Points>
struct LFDNoise : Unit {
    float phase;
    Points points;
};

template <class Points, bool kAudio>
void LFDNoise_next(Unit* base, int n)
{
    auto* unit = static_cast<LFDNoise<Points>*>(base);
    float* out = unit->mOutBuf[0];
    const PhaseStep<kAudio, Points::kDoubleBlockStep> step(unit);
    float phase = unit->phase;
    Points points = unit->points;
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        if (AdvancePhase(phase, step.at(i)))
            points.Draw(rgen);
        out[i] = points.At(phase);
    }
    unit->phase = phase;
    unit->points = points;
}

template <class Points>
void LFDNoise_Ctor(Unit* base)
{
    auto* unit = static_cast<LFDNoise<Points>*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = IsAudio(unit, 0) ? LFDNoise_next<Points, true> : LFDNoise_next<Points, false>;
    unit->phase = 0.f;
    {
        RandomDraws rgen(unit);
        unit->points = Points::First(rgen);
    }
    LFDNoise_next<Points, true>(unit, 1);
}

}  // namespace

void DynNoise_Load(InterfaceTable* table)
{
    ft = table;
    using LFDNoise0 = LFDNoise<HeldPoint<false>>;
    using LFDClipNoise = LFDNoise<HeldPoint<true>>;
    using LFDNoise1 = LFDNoise<LinearPoints>;
    using LFDNoise3 = LFDNoise<CubicPoints>;
    DefineUnit(ft, "LFDNoise0", sizeof(LFDNoise0), LFDNoise_Ctor<HeldPoint<false>>, nullptr, {1, 1});
    DefineUnit(ft, "LFDNoise1", sizeof(LFDNoise1), LFDNoise_Ctor<LinearPoints>, nullptr, {1, 1});
    DefineUnit(ft, "LFDNoise3", sizeof(LFDNoise3), LFDNoise_Ctor<CubicPoints>, nullptr, {1, 1});
    DefineUnit(ft, "LFDClipNoise", sizeof(LFDClipNoise), LFDNoise_Ctor<HeldPoint<true>>, nullptr, {1, 1});
}
