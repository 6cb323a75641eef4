// Dynamics and envelope followers: Compander, the block-wise look-ahead Limiter and Normalizer,
// Amplitude and DetectSilence, with their registration into the filter family.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FilterSupport.h"
#include "synth/plugins/FilterUGens.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Graph.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace filters;

InterfaceTable* ft = nullptr;

void AllocFailed(Unit* u, const char* ctorName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", ctorName);
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
}

// ---------------------------------------------------------------------------------------------
// Compander: a gain driven by the envelope of a control signal: below the threshold the gain
// follows (envelope / threshold)^(slope below - 1), above it (envelope / threshold)^(slope above - 1).

struct Compander : Unit {
    float env;
    float gain;
    float lastClamp;
    float clampCoef;
    float lastRelax;
    float relaxCoef;
};

void Compander_next(Unit* u, int n)
{
    auto* unit = static_cast<Compander*>(u);
    const float threshold = In0(u, 2);
    const float slopeBelow = In0(u, 3);
    const float slopeAbove = In0(u, 4);
    const float clamp = In0(u, 5);
    const float relax = In0(u, 6);
    const double sampleRate = u->mRate->mSampleRate;
    if (Differs(clamp, unit->lastClamp)) {
        unit->clampCoef = Coef20dB(clamp, sampleRate);
        unit->lastClamp = clamp;
    }
    if (Differs(relax, unit->lastRelax)) {
        unit->relaxCoef = Coef20dB(relax, sampleRate);
        unit->lastRelax = relax;
    }
    // The envelope of the whole block first: the output may share a buffer with the control input.
    float env = unit->env;
    const float clampCoef = unit->clampCoef;
    const float relaxCoef = unit->relaxCoef;
    WithSignal(u, 1, [&](auto control) {
        for (int i = 0; i < n; ++i) {
            const float v = std::fabs(control[i]);
            const float c = v < env ? relaxCoef : clampCoef;
            env = v + c * (env - v);
        }
    });
    float target;
    if (env < threshold) {
        target = slopeBelow == 1.f ? 1.f : std::pow(env / threshold, slopeBelow - 1.f);
        const float magnitude = std::fabs(target);
        if (magnitude < 1e-15f)
            target = 0.f;
        else if (magnitude > 1e15f)
            target = 1.f;
    } else {
        target = slopeAbove == 1.f ? 1.f : std::pow(env / threshold, slopeAbove - 1.f);
    }
    float gain = unit->gain;
    const float slope = (target - gain) * SlopeFactorF(u);
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        for (int i = 0; i < n; ++i) {
            out[i] = gain * in[i];
            gain += slope;
        }
    });
    unit->env = env;
    unit->gain = gain;
}

void Compander_Ctor(Unit* u)
{
    auto* unit = static_cast<Compander*>(u);
    unit->env = unit->gain = 0.f;
    unit->lastClamp = unit->clampCoef = 0.f;
    unit->lastRelax = unit->relaxCoef = 0.f;
    u->mCalcFunc = Compander_next;
    Compander_next(u, 1);
}

// ---------------------------------------------------------------------------------------------
// Limiter and Normalizer: the signal is cut into sections of N samples held in three buffers and
// output two sections late, with a gain that runs linearly between targets computed from the peaks
// of neighbouring sections, so the gain is already down when a peak comes out.

// Longer sections than this would not fit any real-time pool; a section count beyond it is held
// here so that the sizes below cannot overflow, and the allocation then fails as it would anyway.
constexpr int64_t kMaxSection = int64_t{1} << 28;

struct LookAhead : Unit {
    float* block;
    float* inBuf;
    float* outBuf;
    float* midBuf;
    int64_t sections;
    int64_t pos;
    int64_t size;  // N
    float slope;
    float level;
    float curMax;
    float prevMax;
    float slopeFactor;
};

enum class LookAheadKind { kLimiter, kNormalizer };

// The gain that brings a section pair of peak m to the level L.
template <LookAheadKind Kind>
float SectionTarget(float m, float L)
{
    if constexpr (Kind == LookAheadKind::kLimiter)
        return m > L ? L / m : 1.f;
    else
        return m <= 1e-5f ? L * 100000.f : L / m;
}

template <LookAheadKind Kind>
void LookAhead_next(Unit* u, int n)
{
    auto* unit = static_cast<LookAhead*>(u);
    const float L = In0(u, 1);
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        int i = 0;
        while (i < n) {
            const int64_t count = std::min<int64_t>(n - i, unit->size - unit->pos);
            float* inBuf = unit->inBuf + unit->pos;
            const float* outBuf = unit->outBuf + unit->pos;
            const bool playing = unit->sections >= 2;
            float level = unit->level;
            float curMax = unit->curMax;
            const float slope = unit->slope;
            for (int64_t j = 0; j < count; ++j, ++i) {
                const float x = in[i];
                inBuf[j] = x;
                out[i] = playing ? level * outBuf[j] : 0.f;
                level += slope;
                const float a = std::fabs(x);
                if (a > curMax)
                    curMax = a;
            }
            unit->level = level;
            unit->curMax = curMax;
            unit->pos += count;
            if (unit->pos == unit->size) {
                unit->pos = 0;
                const float m = std::max(unit->prevMax, unit->curMax);
                unit->prevMax = unit->curMax;
                unit->curMax = 0.f;
                unit->slope = (SectionTarget<Kind>(m, L) - unit->level) * unit->slopeFactor;
                float* filled = unit->inBuf;
                unit->inBuf = unit->outBuf;
                unit->outBuf = unit->midBuf;
                unit->midBuf = filled;
                ++unit->sections;
            }
        }
    });
}

// Sections of at least one sample: a look-ahead of 0 or less (or not a number) is one sample.
int64_t SectionSize(float seconds, double sampleRate)
{
    const double samples = std::ceil(static_cast<double>(seconds) * sampleRate);
    if (!(samples >= 1.0))
        return 1;
    return samples >= static_cast<double>(kMaxSection) ? kMaxSection : static_cast<int64_t>(samples);
}

template <LookAheadKind Kind>
void LookAhead_Ctor(Unit* u)
{
    auto* unit = static_cast<LookAhead*>(u);
    const int64_t size = SectionSize(In0(u, 2), u->mRate->mSampleRate);
    // The limiter keeps a power-of-two block, the normaliser exactly three sections.
    const uint64_t floats = Kind == LookAheadKind::kLimiter ? std::bit_ceil(static_cast<uint64_t>(3 * size))
                                                            : static_cast<uint64_t>(3 * size);
    unit->block = static_cast<float*>(ft->fRTAlloc(u->mWorld, floats * sizeof(float)));
    if (!unit->block) {
        AllocFailed(u, Kind == LookAheadKind::kLimiter ? "Limiter_Ctor" : "Normalizer_Ctor");
        return;
    }
    unit->size = size;
    unit->inBuf = unit->block;
    unit->midBuf = unit->block + size;
    unit->outBuf = unit->block + 2 * size;
    unit->sections = 0;
    unit->pos = 0;
    unit->slope = 0.f;
    unit->level = 1.f;
    unit->curMax = unit->prevMax = 0.f;
    unit->slopeFactor = 1.f / static_cast<float>(size);
    u->mCalcFunc = LookAhead_next<Kind>;
    LookAhead_next<Kind>(u, 1);
}

void LookAhead_Dtor(Unit* u) { ft->fRTFree(u->mWorld, static_cast<LookAhead*>(u)->block); }

// ---------------------------------------------------------------------------------------------
// Amplitude: a peak follower, rising with the attack coefficient and falling with the release
// coefficient (each covers 90 % of a step in its time).

struct Amplitude : Unit {
    float env;
    float attackCoef;
    float releaseCoef;
    float lastAttack;
    float lastRelease;
};

// How a form reads its input: `Steps` audio samples per output sample (the synth's audio block
// for a control-rate unit on an audio input), or one.
template <bool AudioToControl, bool ChangingTimes>
void Amplitude_next(Unit* u, int n)
{
    auto* unit = static_cast<Amplitude*>(u);
    // The coefficients are in samples of the signal the unit follows.
    const Rate* signalRate = AudioToControl ? u->mParent->mFullRate : u->mRate;
    if constexpr (ChangingTimes) {
        const float attack = In0(u, 1);
        const float release = In0(u, 2);
        if (Differs(attack, unit->lastAttack)) {
            unit->attackCoef = Coef20dB(attack, signalRate->mSampleRate);
            unit->lastAttack = attack;
        }
        if (Differs(release, unit->lastRelease)) {
            unit->releaseCoef = Coef20dB(release, signalRate->mSampleRate);
            unit->lastRelease = release;
        }
    }
    const float attackCoef = unit->attackCoef;
    const float releaseCoef = unit->releaseCoef;
    float env = unit->env;
    const auto follow = [&](float x) {
        const float v = std::fabs(x);
        const float c = v < env ? releaseCoef : attackCoef;
        env = v + c * (env - v);
    };
    float* out = u->mOutBuf[0];
    if constexpr (AudioToControl) {
        const float* in = u->mInBuf[0];
        const int steps = signalRate->mBlockLength;
        for (int i = 0; i < steps; ++i)
            follow(in[i]);
        out[0] = env;
    } else {
        WithSignal(u, 0, [&](auto in) {
            for (int i = 0; i < n; ++i) {
                follow(in[i]);
                out[i] = env;
            }
        });
    }
    unit->env = env;
}

void Amplitude_Ctor(Unit* u)
{
    auto* unit = static_cast<Amplitude*>(u);
    const bool audioToControl = IsAudioInput(u, 0) && u->mCalcRate == kControlRate;
    const bool changing = InputRate(u, 1) != kScalarRate || InputRate(u, 2) != kScalarRate;
    if (changing)
        u->mCalcFunc = audioToControl ? Amplitude_next<true, true> : Amplitude_next<false, true>;
    else
        u->mCalcFunc = audioToControl ? Amplitude_next<true, false> : Amplitude_next<false, false>;
    const double sampleRate = (audioToControl ? u->mParent->mFullRate : u->mRate)->mSampleRate;
    unit->attackCoef = Coef20dB(In0(u, 1), sampleRate);
    unit->releaseCoef = Coef20dB(In0(u, 2), sampleRate);
    // Not recorded: a form that follows changing times designs both again at its first calculation.
    unit->lastAttack = unit->lastRelease = std::numeric_limits<float>::quiet_NaN();
    unit->env = std::fabs(In0(u, 0));
    u->mOutBuf[0][0] = unit->env;
}

// ---------------------------------------------------------------------------------------------
// DetectSilence: 0 while the input is above the threshold; once it has been and then stays at or
// below it for the given time, 1 and the done action, every sample until the input rises again.

struct DetectSilence : Unit {
    float threshold;
    int32_t counter;  // samples at or below the threshold; -1 until the input first rose above it
    int32_t endCount;
};

int32_t SilentSamples(float seconds, double sampleRate)
{
    return al_float_to_int32_sat(static_cast<double>(seconds) * sampleRate);
}

template <bool ReadControls>
void DetectSilence_next(Unit* u, int n)
{
    auto* unit = static_cast<DetectSilence*>(u);
    if constexpr (ReadControls) {
        unit->threshold = In0(u, 1);
        unit->endCount = SilentSamples(In0(u, 2), u->mRate->mSampleRate);
    }
    const float threshold = unit->threshold;
    const int32_t endCount = unit->endCount;
    int32_t counter = unit->counter;
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        for (int i = 0; i < n; ++i) {
            if (std::fabs(in[i]) > threshold) {
                counter = 0;
                out[i] = 0.f;
            } else if (counter >= 0) {
                if (counter < std::numeric_limits<int32_t>::max())
                    ++counter;
                if (counter >= endCount) {
                    ft->fDoneAction(al_float_to_int32_sat(In0(u, 3)), u);
                    out[i] = 1.f;
                } else {
                    out[i] = 0.f;
                }
            } else {
                out[i] = 0.f;
            }
        }
    });
    unit->counter = counter;
}

void DetectSilence_Ctor(Unit* u)
{
    auto* unit = static_cast<DetectSilence*>(u);
    if (InputRate(u, 1) == kScalarRate && InputRate(u, 2) == kScalarRate) {
        unit->threshold = In0(u, 1);
        unit->endCount = SilentSamples(In0(u, 2), u->mRate->mSampleRate);
        u->mCalcFunc = DetectSilence_next<false>;
    } else {
        u->mCalcFunc = DetectSilence_next<true>;
    }
    unit->counter = -1;
    u->mOutBuf[0][0] = 0.f;
}

}  // namespace

void Dynamics_Register(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Compander", sizeof(Compander), Compander_Ctor, nullptr, {7, 1});
    DefineUnit(ft, "Limiter", sizeof(LookAhead), LookAhead_Ctor<LookAheadKind::kLimiter>, LookAhead_Dtor, {3, 1});
    DefineUnit(ft, "Normalizer", sizeof(LookAhead), LookAhead_Ctor<LookAheadKind::kNormalizer>, LookAhead_Dtor, {3, 1});
    DefineUnit(ft, "Amplitude", sizeof(Amplitude), Amplitude_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "DetectSilence", sizeof(DetectSilence), DetectSilence_Ctor, nullptr, {4, 1});
}
