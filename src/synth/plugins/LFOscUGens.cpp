// Low-frequency oscillators: simple waveforms that are not band-limited, for modulation and
// control (LFPulse, LFSaw, LFPar, LFCub, LFTri, LFGauss, Impulse, VarSaw, SyncSaw), and Vibrato.
//
// Phases are kept in double precision; the per-sample increment is the frequency times a
// per-unit factor in single precision. The `_a` kernels read an audio-rate frequency sample by
// sample, the `_k` kernels take the first value once per block. The parabolic, cubic, triangle and
// variable-width shapes wrap their phase in both directions, so a negative frequency runs them
// backwards instead of letting the phase (and the output) fall without bound.

#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/LFFamily.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace unit_inputs;

InterfaceTable* ft = nullptr;

double SampleDur(const Unit* unit) { return unit->mRate->mSampleDur; }

// Wraps an initial phase into [0, r): one step of r, then, if still outside, the floor rule.
template <class Real>
Real WrapPhase(float x, Real r)
{
    if (x >= r) {
        Real y = static_cast<Real>(x) - r;
        if (y >= r)
            y -= r * std::floor(y / r);
        return y;
    }
    if (x < 0.f) {
        Real y = static_cast<Real>(x) + r;
        if (y < 0)
            y -= r * std::floor(y / r);
        return y;
    }
    return static_cast<Real>(x);
}

// Brings a running phase into [lo, lo + period): one period's step in the common case, the floor
// rule when the increment exceeds a period.
double IntoPeriod(double phase, double lo, double period)
{
    if (phase >= lo + period) {
        phase -= period;
        if (phase >= lo + period)
            phase -= period * std::floor((phase - lo) / period);
    } else if (phase < lo) {
        phase += period;
        if (phase < lo)
            phase -= period * std::floor((phase - lo) / period);
    }
    return phase;
}

enum class FreqRead { kPerSample, kPerBlock };

// The frequency of sample i: audio samples, or the block's first value.
template <FreqRead kFreq>
float FreqAt(const float* freq, int i)
{
    return kFreq == FreqRead::kPerSample ? freq[i] : freq[0];
}

// ---------------------------------------------------------------------------------------------
// LFPulse, LFSaw, LFPar, LFCub, LFTri and VarSaw: one phase, moved on each sample by the frequency
// times a per-unit factor.

struct PhaseOsc : Unit {
    double phase;
    float freqMul;
};

// One calculation of a shaped phase oscillator. The shape is made from the unit at the start of
// the calculation, taking what it reads once per block; Sample(phase, inc) gives the value at the
// phase and moves it on by inc; Store keeps what the shape changed.
template <class Shape, FreqRead kFreq>
void PhaseOsc_next(Unit* base, int n)
{
    auto* unit = static_cast<typename Shape::Osc*>(base);
    float* out = unit->mOutBuf[0];
    const float* freq = unit->mInBuf[0];
    const float freqMul = unit->freqMul;
    Shape shape(unit);
    double phase = unit->phase;
    for (int i = 0; i < n; ++i) {
        const float inc = FreqAt<kFreq>(freq, i) * freqMul;
        out[i] = shape.Sample(phase, inc);
    }
    unit->phase = phase;
    shape.Store(unit);
}

// What every phase oscillator's constructor does first. False at demand rate (the unit is then
// silent); else the kernel for the frequency's rate and the phase factor for a phase period of
// `period` are set.
template <UnitCalcFunc kAudioFreq, UnitCalcFunc kBlockFreq>
bool PhaseOsc_start(PhaseOsc* unit, double period)
{
    if (SilentAtDemandRate(unit))
        return false;
    unit->mCalcFunc = IsAudio(unit, 0) ? kAudioFreq : kBlockFreq;
    unit->freqMul = static_cast<float>(period * SampleDur(unit));
    return true;
}

template <class Shape>
bool ShapedOsc_start(PhaseOsc* unit, double period)
{
    return PhaseOsc_start<PhaseOsc_next<Shape, FreqRead::kPerSample>, PhaseOsc_next<Shape, FreqRead::kPerBlock>>(
        unit, period);
}

// A shape that reads nothing but the phase.
template <float (*kSample)(double& phase, float inc)>
struct PhaseOnly {
    using Osc = PhaseOsc;
    explicit PhaseOnly(const PhaseOsc*) {}
    float Sample(double& phase, float inc) const { return kSample(phase, inc); }
    void Store(PhaseOsc*) const {}
};

// LFPar and LFCub: the value function brings the phase into its period first, then the phase moves on.
template <float (*kValue)(double& phase)>
float WrapThenStep(double& phase, float inc)
{
    const float z = kValue(phase);
    phase += inc;
    return z;
}

// ---------------------------------------------------------------------------------------------
// LFPulse: 1 while the phase is below the width, else 0; the width is taken at each cycle start.

struct LFPulse : PhaseOsc {
    float duty;
};

struct LFPulseShape {
    using Osc = LFPulse;
    float nextDuty;
    float duty;

    explicit LFPulseShape(const LFPulse* unit) : nextDuty(In0(unit, 2)), duty(unit->duty) {}
    float Sample(double& phase, float inc)
    {
        float z;
        if (phase >= 1.0) {
            phase -= 1.0;
            duty = nextDuty;
            z = duty <= 0.5f ? 1.f : 0.f;
        } else {
            z = phase < duty ? 1.f : 0.f;
        }
        phase += inc;
        return z;
    }
    void Store(LFPulse* unit) const { unit->duty = duty; }
};

void LFPulse_Ctor(Unit* base)
{
    auto* unit = static_cast<LFPulse*>(base);
    if (!ShapedOsc_start<LFPulseShape>(unit, 1.0))
        return;
    unit->phase = In0(unit, 1);
    unit->duty = In0(unit, 2);
    const bool high = (unit->phase >= 1.0 && unit->duty <= 0.5f) || (unit->phase < 1.0 && unit->phase < unit->duty);
    unit->mOutBuf[0][0] = high ? 1.f : 0.f;
}

// ---------------------------------------------------------------------------------------------
// LFSaw: a ramp from -1 to 1 (downwards for a negative frequency).

template <FreqRead kFreq>
void LFSaw_next(Unit* base, int n)
{
    auto* unit = static_cast<PhaseOsc*>(base);
    float* out = unit->mOutBuf[0];
    const float* freq = unit->mInBuf[0];
    const float freqMul = unit->freqMul;
    double phase = unit->phase;
    if constexpr (kFreq == FreqRead::kPerSample) {
        for (int i = 0; i < n; ++i) {
            const float inc = freq[i] * freqMul;
            out[i] = static_cast<float>(phase);
            phase += inc;
            if (phase >= 1.0)
                phase -= 2.0;
            else if (phase <= -1.0)
                phase += 2.0;
        }
    } else {
        const float f = freq[0];
        const double inc = f * freqMul;
        if (f >= 0.f) {
            for (int i = 0; i < n; ++i) {
                out[i] = static_cast<float>(phase);
                phase += inc;
                if (phase >= 1.0)
                    phase -= 2.0;
            }
        } else {
            for (int i = 0; i < n; ++i) {
                out[i] = static_cast<float>(phase);
                phase += inc;
                if (phase <= -1.0)
                    phase += 2.0;
            }
        }
    }
    unit->phase = phase;
}

void LFSaw_Ctor(Unit* base)
{
    auto* unit = static_cast<PhaseOsc*>(base);
    if (!PhaseOsc_start<LFSaw_next<FreqRead::kPerSample>, LFSaw_next<FreqRead::kPerBlock>>(unit, 2.0))
        return;
    unit->phase = In0(unit, 1);
    unit->mOutBuf[0][0] = In0(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// LFPar: alternating parabolas over a phase period of 4 starting at -1: 1 - p² below 1, then
// (p - 2)² - 1.

// The value at `phase`, which is first brought into [-1, 3).
float LFPar_value(double& phase)
{
    phase = IntoPeriod(phase, -1.0, 4.0);
    if (phase < 1.0) {
        const auto p = static_cast<float>(phase);
        return 1.f - p * p;
    }
    const auto d = static_cast<float>(phase - 2.0);
    return d * d - 1.f;
}

void LFPar_Ctor(Unit* base)
{
    auto* unit = static_cast<PhaseOsc*>(base);
    if (!ShapedOsc_start<PhaseOnly<WrapThenStep<LFPar_value>>>(unit, 4.0))
        return;
    unit->phase = In0(unit, 1);
    double first = unit->phase;
    unit->mOutBuf[0][0] = LFPar_value(first);
}

// ---------------------------------------------------------------------------------------------
// LFCub: a smooth cubic wave, x²(6 - 4x) - 1 with x rising from 0 to 1 and falling back over a
// phase period of 2.

float LFCub_value(double& phase)
{
    phase = IntoPeriod(phase, 0.0, 2.0);
    const auto x = static_cast<float>(phase < 1.0 ? phase : 2.0 - phase);
    return (x * -4.f + 6.f) * (x * x) - 1.f;
}

void LFCub_Ctor(Unit* base)
{
    auto* unit = static_cast<PhaseOsc*>(base);
    if (!ShapedOsc_start<PhaseOnly<WrapThenStep<LFCub_value>>>(unit, 2.0))
        return;
    unit->phase = static_cast<double>(In0(unit, 1)) + 0.5;
    double first = unit->phase;
    unit->mOutBuf[0][0] = LFCub_value(first);
}

// ---------------------------------------------------------------------------------------------
// LFTri: a triangle over a phase period of 4: the phase itself up to 1, then 2 - phase.

float LFTri_value(double phase) { return static_cast<float>(phase > 1.0 ? 2.0 - phase : phase); }

// Unlike the parabola and the cube, the triangle wraps its phase after the step.
float LFTri_sample(double& phase, float inc)
{
    const float z = LFTri_value(phase);
    phase = IntoPeriod(phase + inc, -1.0, 4.0);
    return z;
}

void LFTri_Ctor(Unit* base)
{
    auto* unit = static_cast<PhaseOsc*>(base);
    if (!ShapedOsc_start<PhaseOnly<LFTri_sample>>(unit, 4.0))
        return;
    unit->phase = WrapPhase<double>(In0(unit, 1), 4.0);
    unit->mOutBuf[0][0] = LFTri_value(unit->phase);
}

// ---------------------------------------------------------------------------------------------
// LFGauss: exp(-x² / (2 w²)) with x running from -1 to 1 over the duration; looping, or ending
// with a done action once.

struct LFGauss : Unit {
    double phase;
};

enum LFGaussInput : uint32_t { kGaussDuration = 0, kGaussWidth = 1, kGaussPhase = 2, kGaussLoop = 3, kGaussDone = 4 };

float GaussFactor(float width) { return -1.f / ((width + width) * width); }

// x past the end: back by one period when looping; otherwise the done action, once per pass.
void LFGauss_wrap(LFGauss* unit, double& x, bool loop)
{
    if (loop) {
        x -= 2.0;
        unit->mDone = 0;
    } else if (!unit->mDone) {
        unit->mDone = 1;
        ft->fDoneAction(al_float_to_int32_sat(In0(unit, kGaussDone)), unit);
    }
}

enum class GaussRead { kBlock, kDuration, kDurationAndWidth };

template <GaussRead kRead>
void LFGauss_next(Unit* base, int n)
{
    auto* unit = static_cast<LFGauss*>(base);
    float* out = unit->mOutBuf[0];
    const float* duration = unit->mInBuf[kGaussDuration];
    const float* width = unit->mInBuf[kGaussWidth];
    const float offset = In0(unit, kGaussPhase);
    const bool loop = In0(unit, kGaussLoop) != 0.f;
    const double sampleRate = unit->mRate->mSampleRate;
    const auto sampleRateF = static_cast<float>(sampleRate);
    float step = static_cast<float>(2.0 / (static_cast<double>(duration[0]) * sampleRate));
    float factor = GaussFactor(width[0]);
    double x = unit->phase - offset;
    for (int i = 0; i < n; ++i) {
        // Inputs are read before the output is written: they may share its buffer.
        if constexpr (kRead == GaussRead::kDurationAndWidth)
            factor = GaussFactor(width[i]);
        const float durationNow = duration[i];
        if (x > 1.0)
            LFGauss_wrap(unit, x, loop);
        out[i] = static_cast<float>(std::exp(x * x * factor));
        if constexpr (kRead != GaussRead::kBlock)
            step = 2.f / (durationNow * sampleRateF);
        x += step;
    }
    unit->phase = x + offset;
}

void LFGauss_Ctor(Unit* base)
{
    auto* unit = static_cast<LFGauss*>(base);
    if (SilentAtDemandRate(unit))
        return;
    if (!IsAudio(unit, kGaussDuration))
        unit->mCalcFunc = LFGauss_next<GaussRead::kBlock>;
    else if (IsAudio(unit, kGaussWidth))
        unit->mCalcFunc = LFGauss_next<GaussRead::kDurationAndWidth>;
    else
        unit->mCalcFunc = LFGauss_next<GaussRead::kDuration>;
    unit->phase = -1.0;
    LFGauss_next<GaussRead::kBlock>(unit, 1);
    unit->phase = -1.0;
}

// ---------------------------------------------------------------------------------------------
// Impulse: a single 1 each time the phase wraps, else 0; the phase offset input moves the phase.

struct Impulse : Unit {
    double phase;
    double phaseOffset;
    double increment;
    float freqMul;
};

// Wraps the phase in the direction of the increment; 1 when it wrapped.
float ImpulseWrap(double inc, double& phase)
{
    if (inc < 0.0) {
        if (phase <= 0.0) {
            phase += 1.0;
            if (phase <= 0.0)
                phase -= std::ceil(phase);
            return 1.f;
        }
        return 0.f;
    }
    if (phase >= 1.0) {
        phase -= 1.0;
        if (phase >= 1.0)
            phase -= std::floor(phase);
        return 1.f;
    }
    return 0.f;
}

enum class ImpulseFreq { kHeld, kRamped, kPerSample };
enum class ImpulseOffset { kHeld, kStepped, kPerSample };

template <ImpulseFreq kFreq, ImpulseOffset kOffset>
void Impulse_next(Unit* base, int n)
{
    auto* unit = static_cast<Impulse*>(base);
    float* out = unit->mOutBuf[0];
    const float* freq = unit->mInBuf[0];
    const float* offset = unit->mInBuf[1];
    const double slopeFactor = unit->mRate->mSlopeFactor;
    double phase = unit->phase;
    double inc = unit->increment;

    double offsetStep = 0.0;
    const float offsetFirst = offset[0];
    if constexpr (kOffset == ImpulseOffset::kStepped)
        offsetStep = (offsetFirst - unit->phaseOffset) * slopeFactor;
    double target = inc;
    double incStep = 0.0;
    if constexpr (kFreq == ImpulseFreq::kRamped) {
        target = freq[0] * unit->freqMul;
        incStep = (target - unit->increment) * slopeFactor;
    }

    for (int i = 0; i < n; ++i) {
        // Inputs are read before the output is written: they may share its buffer.
        const float freqNow = kFreq == ImpulseFreq::kPerSample ? freq[i] : 0.f;
        const float offsetNow = kOffset == ImpulseOffset::kPerSample ? offset[i] : 0.f;
        out[i] = ImpulseWrap(inc, phase);
        if constexpr (kOffset == ImpulseOffset::kPerSample) {
            phase += static_cast<float>(offsetNow - unit->phaseOffset);
            ImpulseWrap(inc, phase);
            unit->phaseOffset = offsetNow;
        } else if constexpr (kOffset == ImpulseOffset::kStepped) {
            if (offsetStep != 0.0) {
                phase += offsetStep;
                ImpulseWrap(inc, phase);
            }
        }
        if constexpr (kFreq == ImpulseFreq::kRamped)
            inc += incStep;
        else if constexpr (kFreq == ImpulseFreq::kPerSample)
            inc = freqNow * unit->freqMul;
        phase += inc;
    }
    unit->phase = phase;
    unit->increment = kFreq == ImpulseFreq::kRamped ? target : inc;
    if constexpr (kOffset == ImpulseOffset::kStepped)
        unit->phaseOffset = offsetFirst;
}

void Impulse_Ctor(Unit* base)
{
    auto* unit = static_cast<Impulse*>(base);
    if (SilentAtDemandRate(unit))
        return;
    const int16_t freqRate = RateOf(unit, 0);
    const int16_t offsetRate = RateOf(unit, 1);
    using F = ImpulseFreq;
    using O = ImpulseOffset;
    if (freqRate == kAudioRate) {
        if (offsetRate == kAudioRate)
            unit->mCalcFunc = Impulse_next<F::kPerSample, O::kPerSample>;
        else if (offsetRate == kScalarRate)
            unit->mCalcFunc = Impulse_next<F::kPerSample, O::kHeld>;
        else
            unit->mCalcFunc = Impulse_next<F::kPerSample, O::kStepped>;
    } else if (freqRate == kScalarRate) {
        unit->mCalcFunc = offsetRate == kScalarRate ? Impulse_next<F::kHeld, O::kHeld> : Impulse_next<F::kHeld, O::kStepped>;
    } else {
        unit->mCalcFunc = offsetRate == kScalarRate ? Impulse_next<F::kRamped, O::kHeld>
                                                    : Impulse_next<F::kRamped, O::kStepped>;
    }
    unit->phaseOffset = In0(unit, 1);
    unit->freqMul = static_cast<float>(SampleDur(unit));
    unit->increment = unit->freqMul * In0(unit, 0);
    unit->phase = WrapPhase<double>(In0(unit, 1), 1.0);
    // At phase 0 the first sample is an impulse.
    if (unit->phase == 0.0 && unit->increment >= 0.0)
        unit->phase = 1.0;
    const double phase = unit->phase;
    const double phaseOffset = unit->phaseOffset;
    const double increment = unit->increment;
    unit->mCalcFunc(unit, 1);
    unit->phase = phase;
    unit->phaseOffset = phaseOffset;
    unit->increment = increment;
}

// ---------------------------------------------------------------------------------------------
// VarSaw: a triangle whose rising part takes the width's share of the cycle.

struct VarSaw : PhaseOsc {
    float duty;
    float invDuty;
    float invRest;
};

void VarSaw_setDuty(VarSaw* unit, float width)
{
    unit->duty = std::fmax(std::fmin(width, 0.999f), 0.001f);
    unit->invDuty = 2.f / unit->duty;
    unit->invRest = 2.f / (1.f - unit->duty);
}

float VarSaw_value(const VarSaw* unit, double phase)
{
    const double z = phase < unit->duty ? phase * unit->invDuty : (1.0 - phase) * unit->invRest;
    return static_cast<float>(z) - 1.f;
}

// A new cycle, upwards or (for a negative frequency) downwards, takes the width of this block.
struct VarSawShape {
    using Osc = VarSaw;
    VarSaw* unit;
    float width;

    explicit VarSawShape(VarSaw* osc) : unit(osc), width(In0(osc, 2)) {}
    float Sample(double& phase, float inc)
    {
        if (phase >= 1.0 || phase < 0.0) {
            phase = IntoPeriod(phase, 0.0, 1.0);
            VarSaw_setDuty(unit, width);
        }
        const float z = VarSaw_value(unit, phase);
        phase += inc;
        return z;
    }
    void Store(VarSaw*) const {}
};

void VarSaw_Ctor(Unit* base)
{
    auto* unit = static_cast<VarSaw*>(base);
    if (!ShapedOsc_start<VarSawShape>(unit, 1.0))
        return;
    unit->phase = WrapPhase<double>(In0(unit, 1), 1.0);
    VarSaw_setDuty(unit, In0(unit, 2));
    const double phase = unit->phase >= 1.0 ? unit->phase - 1.0 : unit->phase;
    unit->mOutBuf[0][0] = VarSaw_value(unit, phase);
}

// ---------------------------------------------------------------------------------------------
// SyncSaw: a saw at the saw frequency, restarted at every cycle of the sync frequency.

struct SyncSaw : Unit {
    double phase1;
    double phase2;
    float freqMul;
};

template <FreqRead kSync, FreqRead kSaw>
void SyncSaw_next(Unit* base, int n)
{
    auto* unit = static_cast<SyncSaw*>(base);
    float* out = unit->mOutBuf[0];
    const float* sync = unit->mInBuf[0];
    const float* saw = unit->mInBuf[1];
    const float freqMul = unit->freqMul;
    double phase1 = unit->phase1;
    double phase2 = unit->phase2;
    for (int i = 0; i < n; ++i) {
        const float f1 = FreqAt<kSync>(sync, i) * freqMul;
        const float f2 = FreqAt<kSaw>(saw, i) * freqMul;
        out[i] = static_cast<float>(phase2);
        phase1 += f1;
        if (phase1 >= 1.0) {
            phase1 -= 2.0;
            phase2 = (phase1 + 1.0) * f2 / f1 - 1.0;
        } else {
            phase2 += f2;
            if (phase2 >= 1.0)
                phase2 -= 2.0;
            else if (phase2 < -1.0)
                phase2 += 2.0;  // a negative saw frequency runs the saw backwards
        }
    }
    unit->phase1 = phase1;
    unit->phase2 = phase2;
}

void SyncSaw_Ctor(Unit* base)
{
    auto* unit = static_cast<SyncSaw*>(base);
    if (SilentAtDemandRate(unit))
        return;
    constexpr FreqRead kA = FreqRead::kPerSample;
    constexpr FreqRead kK = FreqRead::kPerBlock;
    const bool syncAudio = IsAudio(unit, 0);
    const bool sawAudio = IsAudio(unit, 1);
    if (syncAudio)
        unit->mCalcFunc = sawAudio ? SyncSaw_next<kA, kA> : SyncSaw_next<kA, kK>;
    else
        unit->mCalcFunc = sawAudio ? SyncSaw_next<kK, kA> : SyncSaw_next<kK, kK>;
    unit->freqMul = static_cast<float>(2.0 * SampleDur(unit));
    unit->phase1 = 0.0;
    unit->phase2 = 0.0;
    // One step with the first values; its phases stand, its output is the 0 it starts from.
    SyncSaw_next<kK, kK>(unit, 1);
    unit->mOutBuf[0][0] = 0.f;
}

// ---------------------------------------------------------------------------------------------
// Vibrato: modulates its input's value by a parabolic vibrato whose rate and the depths of its
// upper and lower half-waves are drawn afresh each cycle, after a delay and an attack.

struct Vibrato : Unit {
    double phase;
    double attackSlope;
    double attackLevel;
    float freqMul;
    float depthA;
    float depthB;
    float increment;
    int32_t delayCount;
    int32_t attackCount;
    float previousTrigger;
};

enum VibratoInput : uint32_t {
    kVibIn = 0,
    kVibRate = 1,
    kVibDepth = 2,
    kVibDelay = 3,
    kVibAttack = 4,
    kVibRateVariation = 5,
    kVibDepthVariation = 6,
    kVibPhase = 7,
    kVibTrigger = 8,
};

float Bipolar(RandGen& rgen) { return rgen.frand2(); }

// Three draws: the cycle's rate, then the depths of its two half-waves.
void Vibrato_draw(Vibrato* unit)
{
    RandGen& rgen = *unit->mParent->mRandGen;
    const float r1 = Bipolar(rgen);
    unit->increment = (r1 * In0(unit, kVibRateVariation) + 1.f) * (unit->freqMul * In0(unit, kVibRate));
    const float depth = In0(unit, kVibDepth);
    const float variation = In0(unit, kVibDepthVariation);
    const float r2 = Bipolar(rgen);
    unit->depthA = depth * (r2 * variation + 1.f);
    const float r3 = Bipolar(rgen);
    unit->depthB = depth * (r3 * variation + 1.f);
}

void Vibrato_init(Vibrato* unit)
{
    const double sampleRate = unit->mRate->mSampleRate;
    unit->freqMul = static_cast<float>(4.0 * SampleDur(unit));
    unit->phase = 4.f * WrapPhase<float>(In0(unit, kVibPhase), 1.f) - 1.f;
    Vibrato_draw(unit);
    unit->delayCount = al_float_to_int32_sat(static_cast<double>(In0(unit, kVibDelay)) * sampleRate);
    unit->attackCount = al_float_to_int32_sat(static_cast<double>(In0(unit, kVibAttack)) * sampleRate);
    unit->attackSlope = unit->attackLevel = 1.0 / (static_cast<double>(unit->attackCount) + 1.0);
}

// One modulated sample at gain g; moves the phase on, drawing a new cycle at each wrap.
float Vibrato_sample(Vibrato* unit, float in, float g)
{
    if (unit->phase >= 3.0 || unit->phase < -1.0) {
        unit->phase = IntoPeriod(unit->phase, -1.0, 4.0);
        Vibrato_draw(unit);
    }
    float out;
    if (unit->phase < 1.0) {
        const auto z = static_cast<float>(unit->phase);
        out = in * ((1.f - z * z) * (g * unit->depthA) + 1.f);
    } else {
        const auto z = static_cast<float>(unit->phase - 2.0);
        out = in * ((z * z - 1.f) * (g * unit->depthB) + 1.f);
    }
    unit->phase += unit->increment;
    return out;
}

void Vibrato_next(Unit* base, int n)
{
    auto* unit = static_cast<Vibrato*>(base);
    float* out = unit->mOutBuf[0];
    const SampleInput in = PerSample(unit, kVibIn);
    const float trigger = In0(unit, kVibTrigger);
    if (unit->previousTrigger <= 0.f && trigger > 0.f)
        Vibrato_init(unit);
    unit->previousTrigger = trigger;
    int i = 0;
    if (unit->delayCount > 0) {
        const int run = n < unit->delayCount ? n : unit->delayCount;
        for (; i < run; ++i)
            out[i] = in[i];
        unit->delayCount -= run;
    }
    if (i < n && unit->attackCount > 0) {
        const int run = n - i < unit->attackCount ? n - i : unit->attackCount;
        for (int k = 0; k < run; ++k, ++i) {
            out[i] = Vibrato_sample(unit, in[i], static_cast<float>(unit->attackLevel));
            unit->attackLevel += unit->attackSlope;
        }
        unit->attackCount -= run;
    }
    for (; i < n; ++i)
        out[i] = Vibrato_sample(unit, in[i], 1.f);
}

void Vibrato_Ctor(Unit* base)
{
    auto* unit = static_cast<Vibrato*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->previousTrigger = 0.f;
    Vibrato_init(unit);
    unit->mCalcFunc = Vibrato_next;
    const double phase = unit->phase;
    const float increment = unit->increment;
    const float depthA = unit->depthA;
    const float depthB = unit->depthB;
    Vibrato_next(unit, 1);
    unit->phase = phase;
    unit->increment = increment;
    unit->depthA = depthA;
    unit->depthB = depthB;
    unit->previousTrigger = 0.f;
}

}  // namespace

void LFOscillators_Define(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Vibrato", sizeof(Vibrato), Vibrato_Ctor, nullptr, {9, 1});
    DefineUnit(ft, "LFPulse", sizeof(LFPulse), LFPulse_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "LFSaw", sizeof(PhaseOsc), LFSaw_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "LFPar", sizeof(PhaseOsc), LFPar_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "LFCub", sizeof(PhaseOsc), LFCub_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "LFTri", sizeof(PhaseOsc), LFTri_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "LFGauss", sizeof(LFGauss), LFGauss_Ctor, nullptr, {5, 1});
    DefineUnit(ft, "Impulse", sizeof(Impulse), Impulse_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "VarSaw", sizeof(VarSaw), VarSaw_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "SyncSaw", sizeof(SyncSaw), SyncSaw_Ctor, nullptr, {2, 1});
}
