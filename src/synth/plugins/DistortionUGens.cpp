// Waveshaping and lo-fi units (CrossoverDistortion, SmoothDecimator, Decimator, SineShaper,
// Disintegrator) and the registration of this family. All arithmetic is single precision unless a
// unit says otherwise.

#include <atomic>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FilterSupport.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace filters;

// Distortion_Load sets this before it registers the units, since SmoothDecimator's constructor and
// destructor allocate, print and free through it.
InterfaceTable* ft = nullptr;

// ---------------------------------------------------------------------------------------------
// CrossoverDistortion: a dead zone of width `amp` around 0 with a smoothed edge.

struct CrossoverDistortion : Unit {
    float amp;
    float smooth;
    float scale;
};

inline float Crossover(float x, float amp, float smooth, float scale)
{
    const float d = std::fabs(x) - amp;
    // With amp 0, d cannot be negative, so the curve and its infinite scale are not evaluated. A
    // NaN passes straight through.
    const float y = (d >= 0.f || std::isnan(d)) ? d : smooth * (scale * d + 1.f) * d;
    return x < 0.f ? -y : y;
}

void CrossoverDistortion_next(Unit* u, int n)
{
    auto* unit = static_cast<CrossoverDistortion*>(u);
    const float newAmp = In0(u, 1);
    const float newSmooth = In0(u, 2);
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        if (Differs(newAmp, unit->amp) || Differs(newSmooth, unit->smooth)) {
            // The scale gets a linear ramp of its own towards the value for the new targets, which
            // avoids a division per sample. Midway it is therefore not exactly 1 / |amp * smooth|
            // of the running values.
            const float newScale = 1.f / std::fabs(newAmp * newSmooth);
            const float slopeFactor = SlopeFactorF(u);
            const float ampStep = (newAmp - unit->amp) * slopeFactor;
            const float smoothStep = (newSmooth - unit->smooth) * slopeFactor;
            const float scaleStep = (newScale - unit->scale) * slopeFactor;
            float amp = unit->amp, smooth = unit->smooth, scale = unit->scale;
            for (int i = 0; i < n; ++i) {
                out[i] = Crossover(in[i], amp, smooth, scale);
                // Step only while the running values have not reached their targets.
                if (Differs(amp, newAmp) || Differs(smooth, newSmooth)) {
                    amp += ampStep;
                    smooth += smoothStep;
                    scale += scaleStep;
                }
            }
            // Storing the targets rather than the running values drops the rounding built up by
            // the steps, so unchanged controls take the constant branch in the next block.
            unit->amp = newAmp;
            unit->smooth = newSmooth;
            unit->scale = newScale;
        } else {
            for (int i = 0; i < n; ++i)
                out[i] = Crossover(in[i], unit->amp, unit->smooth, unit->scale);
        }
    });
}

void CrossoverDistortion_Ctor(Unit* u)
{
    auto* unit = static_cast<CrossoverDistortion*>(u);
    unit->amp = In0(u, 1);
    unit->smooth = In0(u, 2);
    unit->scale = 1.f / std::fabs(unit->amp * unit->smooth);
    u->mCalcFunc = CrossoverDistortion_next;
    u->mOutBuf[0][0] = Crossover(In0(u, 0), unit->amp, unit->smooth, unit->scale);
}

// ---------------------------------------------------------------------------------------------
// SmoothDecimator: the input sampled at a lower rate and read back through a cubic between the
// samples held, blended with the oldest held sample by the smoothing amount.

constexpr int kRing = 8;

// The phase is the fraction of a hold period since the last capture, and index is the slot of the
// newest sample. The unit owns the ring from constructor to destructor.
struct SmoothDecimator : Unit {
    float phase;
    float* ring;
    int32_t index;
};

inline float Cubic(float x, float y0, float y1, float y2, float y3)
{
    // The curve passes through y1 at x = 0 and y2 at x = 1; y0 and y3 only shape the slopes.
    // Consecutive segments therefore join when the ring moves on by one.
    return y1 + 0.5f * x * (y2 - y0) + x * x * (y0 - 2.5f * y1 + 2.f * y2 - 0.5f * y3) +
           x * x * x * (1.5f * (y1 - y2) + 0.5f * (y3 - y0));
}

void SmoothDecimator_next(Unit* u, int n)
{
    auto* unit = static_cast<SmoothDecimator*>(u);
    const float r = In0(u, 1) / static_cast<float>(u->mRate->mSampleRate);
    // Clamps r to 0..1 without a branch: 0.25 gives (0.25 + 1 - 0.75) / 2 = 0.25, 3 gives 1 and -2
    // gives 0. The loop relies on this, as it captures at most one input per sample.
    const float ratio = (std::fabs(r) + 1.f - std::fabs(r - 1.f)) * 0.5f;
    const float smoothing = In0(u, 2);
    float* ring = unit->ring;
    float phase = unit->phase;
    int32_t index = unit->index;
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        for (int i = 0; i < n; ++i) {
            const float x = in[i];
            phase += ratio;
            if (phase >= 1.f) {
                phase -= 1.f;
                // The mask wraps the index only because kRing is a power of two. It also handles
                // the negative offsets below: index 1 less 3 is -2, which becomes slot 6.
                index = (index + 1) & (kRing - 1);
                ring[index] = x;
            }
            const float y0 = ring[(index - 3) & (kRing - 1)];
            const float y1 = ring[(index - 2) & (kRing - 1)];
            const float y2 = ring[(index - 1) & (kRing - 1)];
            const float y3 = ring[index];
            // Smoothing 0 gives the stepped y0, three captures behind the newest; 1 gives the
            // cubic alone.
            out[i] = y0 + smoothing * (Cubic(phase, y0, y1, y2, y3) - y0);
        }
    });
    unit->phase = phase;
    unit->index = index;
}

// The ring starts silent. A unit that cannot get it says so and outputs silence, like the other
// allocating units.
void SmoothDecimator_Ctor(Unit* u)
{
    auto* unit = static_cast<SmoothDecimator*>(u);
    unit->phase = 0.f;
    unit->index = 0;
    unit->ring = static_cast<float*>(ft->fRTAlloc(u->mWorld, kRing * sizeof(float)));
    if (!unit->ring) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", "SmoothDecimator_Ctor");
        // Replacing the calculation function keeps SmoothDecimator_next from running with a null
        // ring.
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    // Must come before the call below, which already reads four slots.
    for (int k = 0; k < kRing; ++k)
        unit->ring[k] = 0.f;
    u->mCalcFunc = SmoothDecimator_next;
    SmoothDecimator_next(u, 1);
}

void SmoothDecimator_Dtor(Unit* u) { ft->fRTFree(u->mWorld, static_cast<SmoothDecimator*>(u)->ring); }

// ---------------------------------------------------------------------------------------------
// Decimator: sample-and-hold at a lower rate with the held samples quantised to a bit depth.

struct Decimator : Unit {
    float count;
    float last;
};

// An input above or equal to the reference rate gives ratio 1, a new sample each time. A step of 0
// turns quantising off.
struct Quantiser {
    double step;
    double reciprocal;
    float ratio;
};

Quantiser DecimatorSettings(const Unit* u)
{
    // These defaults stay when bits is outside 1 to 31 or is NaN: with step 0, Quantise subtracts
    // nothing and returns x unchanged.
    Quantiser q{0.0, 1.0, 1.f};
    const float bits = In0(u, 2);
    if (bits >= 1.f && bits < 31.f) {
        // For example, 8 bits give 2^-7.001, a step of about 0.0078.
        const float step = std::exp2(-(bits - 0.999f));
        q.step = step;
        q.reciprocal = 1.f / step;
    }
    const float rate = In0(u, 1);
    const float reference = std::trunc(static_cast<float>(u->mRate->mSampleRate));
    q.ratio = rate >= reference ? 1.f : rate / reference;
    return q;
}

// A mid-rise quantiser: x moved to the middle of its step (odd multiples of step / 2).
inline float Quantise(float x, const Quantiser& q)
{
    const double half = (x < 0.f ? -q.step : q.step) * 0.5;
    double whole;
    // The fraction is cut towards zero, so the result is whole * step - half. With step 0.25, x =
    // 0.3 gives 0.425 * 4 = 1.7, and 0.3 - 0.7 * 0.25 = 0.125.
    const double frac = std::modf((static_cast<double>(x) + half) * q.reciprocal, &whole);
    return static_cast<float>(static_cast<double>(x) - frac * q.step);
}

template <class In>
void Decimator_run(Decimator* unit, const Quantiser& q, In in, float* out, int n)
{
    float count = unit->count;
    float last = unit->last;
    for (int i = 0; i < n; ++i) {
        count += q.ratio;
        // With ratio 0.25 and a count of 0, the fourth sample is the first one taken; until then
        // the old value is repeated. Subtracting 1 instead of clearing keeps the remainder, so
        // uneven ratios hold their average rate.
        if (count >= 1.f) {
            count -= 1.f;
            last = Quantise(in[i], q);
        }
        out[i] = last;
    }
    unit->count = count;
    unit->last = last;
}

void Decimator_next(Unit* u, int n)
{
    const Quantiser q = DecimatorSettings(u);
    WithSignal(u, 0, [&](auto in) { Decimator_run(static_cast<Decimator*>(u), q, in, u->mOutBuf[0], n); });
}

void Decimator_Ctor(Unit* u)
{
    auto* unit = static_cast<Decimator*>(u);
    unit->count = 0.f;
    unit->last = 0.f;
    u->mCalcFunc = Decimator_next;
    // Computes one sample from a held input value. The count it advances carries over into the
    // first block.
    Decimator_run(unit, DecimatorSettings(u), HeldIn{In0(u, 0)}, u->mOutBuf[0], 1);
}

// ---------------------------------------------------------------------------------------------
// SineShaper: sin(x / limit) * limit, a soft clip at +-limit.

void SineShaper_next(Unit* u, int n)
{
    const float limit = In0(u, 1);
    const float reciprocal = 1.f / limit;
    float* out = u->mOutBuf[0];
    // The sine folds back beyond limit * pi / 2: with limit 0.5 the output peaks at an input of
    // about 0.785 and then falls again.
    WithSignal(u, 0, [&](auto in) {
        for (int i = 0; i < n; ++i)
            out[i] = std::sin(in[i] * reciprocal) * limit;
    });
}

void SineShaper_Ctor(Unit* u)
{
    u->mCalcFunc = SineShaper_next;
    SineShaper_next(u, 1);
}

// ---------------------------------------------------------------------------------------------
// Disintegrator: at each zero crossing, with the given probability, the half-cycle that starts is
// multiplied.

// One generator for every instance in the process, drawing 31-bit values as the C library's
// rand() does, but without the lock rand() takes: the audio thread never waits.
class SharedRandom {
public:
    // Advances a 64-bit linear congruential state, wrapping modulo 2^64, and returns its top 31
    // bits, so the result is never negative. When another thread gets in first, the failed
    // exchange reloads s and the step is worked out again from the new state. Relaxed order is
    // enough because no other data depends on this value.
    static int32_t Next()
    {
        uint64_t s = sState.load(std::memory_order_relaxed);
        uint64_t next;
        do {
            next = s * 6364136223846793005ull + 1442695040888963407ull;
        } while (!sState.compare_exchange_weak(s, next, std::memory_order_relaxed));
        return static_cast<int32_t>(next >> 33);
    }

private:
    static inline std::atomic<uint64_t> sState{0x853c49e6748fea9bull};
};

struct Disintegrator : Unit {
    float previous;
    bool active;
};

void Disintegrator_next(Unit* u, int n)
{
    auto* unit = static_cast<Disintegrator*>(u);
    const float probability = In0(u, 1);
    const float multiplier = In0(u, 2);
    float previous = unit->previous;
    bool active = unit->active;
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        for (int i = 0; i < n; ++i) {
            const float x = in[i];
            // Draws only when the sign flips between neighbouring samples, so the choice lasts
            // until the next flip; an exact 0 in between does not count as one. Probability 0.5
            // compares against 2^30, which half of the 31-bit values lie below, and 0 never
            // activates.
            if ((previous > 0.f && x < 0.f) || (previous < 0.f && x > 0.f))
                active = probability * 2147483648.f > static_cast<float>(SharedRandom::Next());
            // Keeps the input, not the output, so a negative multiplier cannot disturb the
            // detection of crossings.
            previous = x;
            out[i] = active ? x * multiplier : x;
        }
    });
    unit->previous = previous;
    unit->active = active;
}

void Disintegrator_Ctor(Unit* u)
{
    auto* unit = static_cast<Disintegrator*>(u);
    // Starting from the current input avoids a false crossing at the first sample. The constructor
    // draws no random number.
    unit->previous = In0(u, 0);
    unit->active = false;
    u->mCalcFunc = Disintegrator_next;
    u->mOutBuf[0][0] = unit->previous;
}

}  // namespace

void Distortion_Load(InterfaceTable* table)
{
    // Each size must match the struct its constructor casts to; SineShaper keeps no state, so a
    // plain Unit will do. Only SmoothDecimator owns memory and needs a destructor.
    ft = table;
    DefineUnit(ft, "CrossoverDistortion", sizeof(CrossoverDistortion), CrossoverDistortion_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "SmoothDecimator", sizeof(SmoothDecimator), SmoothDecimator_Ctor, SmoothDecimator_Dtor, {3, 1});
    DefineUnit(ft, "Decimator", sizeof(Decimator), Decimator_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "SineShaper", sizeof(Unit), SineShaper_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Disintegrator", sizeof(Disintegrator), Disintegrator_Ctor, nullptr, {3, 1});
}
