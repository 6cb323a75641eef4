// Units that fold, clip, compare or map a signal: Wrap, Fold, Clip, Unwrap, ModDif, AmpComp,
// AmpCompA, InRange, InRect and LinExp.
//
// The signal (input 0) is read at every sample; a signal at a lower rate than the unit stands
// for every sample of the block. A control-rate limit of an audio-rate unit ramps across the block
// from the value kept at the end of the last one.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <emmintrin.h>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/LFFamily.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/plugins/VectorPow.h"
#include "synth/plugins/VectorRamp.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace unit_inputs;

InterfaceTable* ft = nullptr;

float SlopeFactor(const Unit* unit) { return static_cast<float>(unit->mRate->mSlopeFactor); }

// How a kernel reads a limit: sample by sample, or ramped from the kept value.
enum class Limit { kAudio, kRamped };

// A ramped limit: the kept value moving to the input's value by equal steps across the block. A
// kept value that is not finite (after a NaN or infinite input) starts the block at the input.
struct RampedLimit {
    float value;
    float step;
    RampedLimit(float kept, float next, float slopeFactor)
        : value(std::isfinite(kept) ? kept : next), step((next - value) * slopeFactor)
    {
    }
};

// One calculation of a unit whose output at each sample is f(signal, limit 1, limit 2); limit 1
// is input 1, limit 2 input 2, each kept in `kept1`, `kept2` when ramped.
template <class F, Limit kLimit1, Limit kLimit2>
void RunRange(Unit* unit, float& kept1, float& kept2, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput x = PerSample(unit, 0);
    const float* a1 = unit->mInBuf[1];
    const float* a2 = unit->mInBuf[2];
    const float slopeFactor = SlopeFactor(unit);
    RampedLimit r1(kept1, a1[0], slopeFactor);
    RampedLimit r2(kept2, a2[0], slopeFactor);
    for (int i = 0; i < n; ++i) {
        const float p1 = kLimit1 == Limit::kAudio ? a1[i] : r1.value;
        const float p2 = kLimit2 == Limit::kAudio ? a2[i] : r2.value;
        out[i] = F::f(x[i], p1, p2);
        if constexpr (kLimit1 == Limit::kRamped)
            r1.value += r1.step;
        if constexpr (kLimit2 == Limit::kRamped)
            r2.value += r2.step;
    }
    if constexpr (kLimit1 == Limit::kRamped)
        kept1 = r1.value;
    if constexpr (kLimit2 == Limit::kRamped)
        kept2 = r2.value;
}

// The kernel for the limits' rates: audio limits per sample, others ramped; at a block length of
// 1 both are read as they are.
template <class F, class U>
UnitCalcFunc ChooseRangeKernel(const Unit* unit)
{
    constexpr Limit kA = Limit::kAudio;
    constexpr Limit kR = Limit::kRamped;
    const bool audio1 = unit->mBlockLength == 1 || IsAudio(unit, 1);
    const bool audio2 = unit->mBlockLength == 1 || IsAudio(unit, 2);
    if (audio1)
        return audio2 ? U::template next<kA, kA> : U::template next<kA, kR>;
    return audio2 ? U::template next<kR, kA> : U::template next<kR, kR>;
}

// ---------------------------------------------------------------------------------------------
// Wrap, Fold and ModDif.

struct WrapFormula {
    static float f(float x, float lo, float hi)
    {
        float range = 0.f;
        if (x >= hi) {
            range = hi - lo;
            x -= range;
            if (x < hi)
                return x;
        } else if (x < lo) {
            range = hi - lo;
            x += range;
            if (x >= lo)
                return x;
        } else {
            return x;
        }
        if (hi == lo)
            return lo;
        return x - range * std::floor((x - lo) / range);
    }
};

struct FoldFormula {
    static float f(float x, float lo, float hi)
    {
        if (x >= hi) {
            const float y = hi + hi - x;
            if (y >= lo)
                return y;
        } else if (x < lo) {
            const float y = lo + lo - x;
            if (y < hi)
                return y;
        } else {
            return x;
        }
        if (hi == lo)
            return lo;
        const float range = hi - lo;
        const float range2 = range + range;
        const float c = (x - lo) - range2 * std::floor((x - lo) / range2);
        return c < range ? lo + c : (lo + range2) - c;
    }
};

// The distance between x and y on a circle of circumference `modulus`.
struct ModDifFormula {
    static float f(float x, float y, float modulus)
    {
        const float d = std::fmod(std::fabs(x - y), modulus);
        const float half = 0.5f * modulus;
        return half - std::fabs(d - half);
    }
};

// Wrap, Fold, ModDif and Clip keep their two limits (ModDif: y and the modulus) between blocks.
template <class F>
struct TwoLimits : Unit {
    float kept1;
    float kept2;

    template <Limit kLimit1, Limit kLimit2>
    static void next(Unit* base, int n)
    {
        auto* unit = static_cast<TwoLimits*>(base);
        RunRange<F, kLimit1, kLimit2>(unit, unit->kept1, unit->kept2, n);
    }

    // The limits kept from the inputs' first values, and the first output.
    static void Start(TwoLimits* unit)
    {
        unit->kept1 = In0(unit, 1);
        unit->kept2 = In0(unit, 2);
        unit->mOutBuf[0][0] = F::f(In0(unit, 0), unit->kept1, unit->kept2);
    }

    static void Ctor(Unit* base)
    {
        auto* unit = static_cast<TwoLimits*>(base);
        if (SilentAtDemandRate(unit))
            return;
        unit->mCalcFunc = ChooseRangeKernel<F, TwoLimits>(unit);
        Start(unit);
    }
};

using Wrap = TwoLimits<WrapFormula>;
using Fold = TwoLimits<FoldFormula>;
using ModDif = TwoLimits<ModDifFormula>;

// ---------------------------------------------------------------------------------------------
// Clip: the plain kernels clip to the limits in either order; the vector kernels compute
// max(min(x, hi), lo), so there a lo above hi gives lo.

struct ClipFormula {
    static float f(float x, float lo, float hi)
    {
        const float low = std::min(lo, hi);
        const float high = std::max(lo, hi);
        return x < low ? low : (x > high ? high : x);
    }
};

using Clip = TwoLimits<ClipFormula>;  // lo, hi

// A limit of a vector kernel, four lanes at a time: the stored value (scalar), the stored value
// ramped to a changed input (control), or the input's samples (audio).
enum class VecLimit { kScalar, kControl, kAudio };

template <VecLimit kRead>
struct VectorLimit {
    const float* samples = nullptr;
    VectorRamp ramp{};
    int offset = 0;

    VectorLimit(const float* input, float& stored, float slopeFactor) : samples(input)
    {
        if constexpr (kRead == VecLimit::kControl) {
            const float next = input[0];
            const float s = next == stored ? 0.f : (next - stored) * slopeFactor;
            ramp = VectorRamp::start(stored, s);
            stored = next;
        } else if constexpr (kRead == VecLimit::kScalar) {
            ramp = VectorRamp::start(stored, 0.f);
        }
    }

    __m128 next()
    {
        if constexpr (kRead == VecLimit::kAudio) {
            const __m128 v = _mm_load_ps(samples + offset);
            offset += 4;
            return v;
        } else {
            return ramp.next();
        }
    }
};

template <VecLimit kLo, VecLimit kHi>
void Clip_next_vec(Unit* base, int n)
{
    auto* unit = static_cast<Clip*>(base);
    float* out = unit->mOutBuf[0];
    const float* in = unit->mInBuf[0];
    const float slopeFactor = SlopeFactor(unit);
    VectorLimit<kLo> lo(unit->mInBuf[1], unit->kept1, slopeFactor);
    VectorLimit<kHi> hi(unit->mInBuf[2], unit->kept2, slopeFactor);
    for (int i = 0; i < n; i += 4) {
        const __m128 x = _mm_load_ps(in + i);
        const __m128 l = lo.next();
        const __m128 h = hi.next();
        _mm_store_ps(out + i, _mm_max_ps(_mm_min_ps(x, h), l));
    }
}

// Both limits read from their inputs at every calculation (block length 1).
void Clip_next_k(Unit* unit, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput x = PerSample(unit, 0);
    const float lo = In0(unit, 1);
    const float hi = In0(unit, 2);
    for (int i = 0; i < n; ++i)
        out[i] = ClipFormula::f(x[i], lo, hi);
}

template <VecLimit kLo>
UnitCalcFunc ClipVectorKernel(int16_t hiRate)
{
    if (hiRate == kScalarRate)
        return Clip_next_vec<kLo, VecLimit::kScalar>;
    if (hiRate == kControlRate)
        return Clip_next_vec<kLo, VecLimit::kControl>;
    return Clip_next_vec<kLo, VecLimit::kAudio>;
}

void Clip_Ctor(Unit* base)
{
    auto* unit = static_cast<Clip*>(base);
    if (SilentAtDemandRate(unit))
        return;
    const int16_t loRate = RateOf(unit, 1);
    const int16_t hiRate = RateOf(unit, 2);
    const bool vector = unit->mBlockLength % 16 == 0 && IsAudio(unit, 0) && loRate != kDemandRate &&
                        hiRate != kDemandRate;
    if (unit->mBlockLength == 1) {
        unit->mCalcFunc = Clip_next_k;
    } else if (vector) {
        if (loRate == kScalarRate)
            unit->mCalcFunc = ClipVectorKernel<VecLimit::kScalar>(hiRate);
        else if (loRate == kControlRate)
            unit->mCalcFunc = ClipVectorKernel<VecLimit::kControl>(hiRate);
        else
            unit->mCalcFunc = ClipVectorKernel<VecLimit::kAudio>(hiRate);
    } else {
        unit->mCalcFunc = ChooseRangeKernel<ClipFormula, Clip>(unit);
    }
    Clip::Start(unit);
}

// ---------------------------------------------------------------------------------------------
// Unwrap: removes the jumps of a signal that wraps within [lo, hi), making it continuous.

struct Unwrap : Unit {
    float range;
    float half;
    float offset;
    float previousIn;
};

void Unwrap_next(Unit* base, int n)
{
    auto* unit = static_cast<Unwrap*>(base);
    float* out = unit->mOutBuf[0];
    const SampleInput in = PerSample(unit, 0);
    const float range = unit->range;
    const float half = unit->half;
    float offset = unit->offset;
    float previous = unit->previousIn;
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        if (std::fabs(x - previous) > half)
            offset += previous > x ? range : -range;
        out[i] = x + offset;
        previous = x;
    }
    unit->offset = offset;
    unit->previousIn = previous;
}

void Unwrap_Ctor(Unit* base)
{
    auto* unit = static_cast<Unwrap*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = Unwrap_next;
    const float a = In0(unit, 1);
    const float b = In0(unit, 2);
    const float lo = std::min(a, b);
    const float hi = std::max(a, b);
    const float x0 = In0(unit, 0);
    unit->range = std::fabs(hi - lo);
    unit->half = 0.5f * unit->range;
    // An empty range has nothing to unwrap (and no whole number of ranges to shift by).
    const bool outside = x0 < lo || x0 >= hi;
    unit->offset = outside && unit->range > 0.f ? std::floor((lo - x0) / unit->range) * unit->range : 0.f;
    unit->previousIn = x0;
    Unwrap_next(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// AmpComp: (root / freq)^exponent, the loudness compensation of a frequency.

struct AmpComp : Unit {
    float rootFactor;
    float negExponent;
};

void AmpComp_next(Unit* base, int n)
{
    auto* unit = static_cast<AmpComp*>(base);
    float* out = unit->mOutBuf[0];
    const SampleInput freq = PerSample(unit, 0);
    const float rootFactor = unit->rootFactor;
    const float negExponent = unit->negExponent;
    for (int i = 0; i < n; ++i) {
        const float f = freq[i];
        out[i] = f >= 0.f ? std::pow(f, negExponent) * rootFactor : -std::pow(-f, negExponent) * rootFactor;
    }
}

float AmpCompFormula(float freq, float root, float exponent)
{
    const float b = root / freq;
    return b >= 0.f ? std::pow(b, exponent) : -std::pow(-b, exponent);
}

void AmpComp_next_kk(Unit* unit, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput freq = PerSample(unit, 0);
    const float root = In0(unit, 1);
    const float exponent = In0(unit, 2);
    for (int i = 0; i < n; ++i)
        out[i] = AmpCompFormula(freq[i], root, exponent);
}

void AmpComp_Ctor(Unit* base)
{
    auto* unit = static_cast<AmpComp*>(base);
    if (SilentAtDemandRate(unit))
        return;
    const float root = In0(unit, 1);
    const float exponent = In0(unit, 2);
    if (RateOf(unit, 1) == kScalarRate && RateOf(unit, 2) == kScalarRate) {
        unit->mCalcFunc = AmpComp_next;
        unit->rootFactor = std::pow(root, exponent);
        unit->negExponent = -exponent;
    } else {
        unit->mCalcFunc = AmpComp_next_kk;
    }
    unit->mOutBuf[0][0] = AmpCompFormula(In0(unit, 0), root, exponent);
}

// ---------------------------------------------------------------------------------------------
// AmpCompA: compensation by the A-weighting curve, rootAmp at the root frequency.

struct AmpCompA : Unit {
    double scale;
    double offset;
};

constexpr double kAmpCompAFloor = 0.1575371167435;

// One minus the A-weighting gain at `freq`, normalised to 1 at 1 kHz.
double AWeightingLevel(double freq)
{
    const double q = freq * freq;
    const double q2 = q * q;
    const double p3 = q + 424.31867740600904;
    const double p4 = q + 148698928.24308902;
    const double gain = std::sqrt(3.5041384e16 * (q2 * q2) /
                                  ((q + 544440.6704605728) * (q + 11589.0930520225) * (p3 * p3) * (p4 * p4)));
    return 1.0 - gain;
}

void AmpCompA_next(Unit* base, int n)
{
    auto* unit = static_cast<AmpCompA*>(base);
    float* out = unit->mOutBuf[0];
    const SampleInput freq = PerSample(unit, 0);
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>(AWeightingLevel(freq[i]) * unit->scale + unit->offset);
}

void AmpCompA_Ctor(Unit* base)
{
    auto* unit = static_cast<AmpCompA*>(base);
    if (SilentAtDemandRate(unit))
        return;
    const double root = In0(unit, 1);
    const double minAmp = In0(unit, 2);
    const double rootAmp = In0(unit, 3);
    unit->scale = (rootAmp - minAmp) / (AWeightingLevel(root) + kAmpCompAFloor);
    unit->offset = kAmpCompAFloor * unit->scale + minAmp;
    unit->mCalcFunc = AmpCompA_next;
    AmpCompA_next(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// InRange and InRect: 1 inside (edges included), else 0.

void InRange_next(Unit* unit, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput in = PerSample(unit, 0);
    const float lo = In0(unit, 1);
    const float hi = In0(unit, 2);
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        out[i] = x >= lo && x <= hi ? 1.f : 0.f;
    }
}


void InRect_next(Unit* unit, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput xs = PerSample(unit, 0);
    const SampleInput ys = PerSample(unit, 1);
    const float left = In0(unit, 2);
    const float top = In0(unit, 3);
    const float right = In0(unit, 4);
    const float bottom = In0(unit, 5);
    for (int i = 0; i < n; ++i) {
        const float x = xs[i];
        const float y = ys[i];
        out[i] = x >= left && x <= right && y >= top && y <= bottom ? 1.f : 0.f;
    }
}

// Neither keeps anything between calculations.
template <UnitCalcFunc kNext>
void Stateless_Ctor(Unit* unit)
{
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = kNext;
    kNext(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// LinExp: maps [srclo, srchi] linearly onto [dstlo, dsthi] exponentially:
// dstlo × (dsthi / dstlo)^((x - srclo) / (srchi - srclo)).

struct LinExp : Unit {
    float ratio;
    float srcScale;
    float srcOffset;
    float dstlo;
};

enum LinExpInput : uint32_t { kLinExpIn = 0, kSrcLo = 1, kSrcHi = 2, kDstLo = 3, kDstHi = 4 };

struct LinExpMap {
    float ratio;
    float srcScale;
    float srcOffset;
    float dstlo;

    static LinExpMap From(float srclo, float srchi, float dstlo, float dsthi)
    {
        const float srcScale = 1.f / (srchi - srclo);
        return {dsthi / dstlo, srcScale, -srclo * srcScale, dstlo};
    }
    float operator()(float x) const { return std::pow(ratio, x * srcScale + srcOffset) * dstlo; }
};

LinExpMap LinExpAt(int i, const SampleInput (&in)[5])
{
    return LinExpMap::From(in[kSrcLo][i], in[kSrcHi][i], in[kDstLo][i], in[kDstHi][i]);
}

// Source limits (inputs 1, 2) and destination limits (inputs 3, 4) each read per sample or once
// per calculation.
template <bool kSourcePerSample, bool kDestPerSample>
void LinExp_next_limits(Unit* unit, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput x = PerSample(unit, kLinExpIn);
    const SampleInput in[5] = {x, PerSample(unit, kSrcLo), PerSample(unit, kSrcHi), PerSample(unit, kDstLo),
                               PerSample(unit, kDstHi)};
    const LinExpMap first = LinExpAt(0, in);
    for (int i = 0; i < n; ++i) {
        LinExpMap map = first;
        if (kSourcePerSample || kDestPerSample) {
            const LinExpMap now = LinExpAt(i, in);
            if (kSourcePerSample) {
                map.srcScale = now.srcScale;
                map.srcOffset = now.srcOffset;
            }
            if (kDestPerSample) {
                map.ratio = now.ratio;
                map.dstlo = now.dstlo;
            }
        }
        out[i] = map(x[i]);
    }
}

LinExpMap StoredMap(const LinExp* unit) { return {unit->ratio, unit->srcScale, unit->srcOffset, unit->dstlo}; }

LinExpMap BlockMap(const Unit* unit)
{
    return LinExpMap::From(In0(unit, kSrcLo), In0(unit, kSrcHi), In0(unit, kDstLo), In0(unit, kDstHi));
}

void LinExp_run(Unit* unit, const LinExpMap& map, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput x = PerSample(unit, kLinExpIn);
    for (int i = 0; i < n; ++i)
        out[i] = map(x[i]);
}

// The power over the block through the polynomial logarithm and exponential, eight samples a step.
void LinExp_run_vec(Unit* unit, const LinExpMap& map, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput x = PerSample(unit, kLinExpIn);
    for (int i = 0; i < n; ++i)
        out[i] = x[i] * map.srcScale + map.srcOffset;
    simd::pow_vec_simd(out, map.ratio, out, static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i)
        out[i] *= map.dstlo;
}

void LinExp_next(Unit* unit, int n) { LinExp_run(unit, StoredMap(static_cast<LinExp*>(unit)), n); }
void LinExp_next_vec(Unit* unit, int n) { LinExp_run_vec(unit, StoredMap(static_cast<LinExp*>(unit)), n); }
void LinExp_next_kk(Unit* unit, int n) { LinExp_run(unit, BlockMap(unit), n); }
void LinExp_next_vec_kk(Unit* unit, int n) { LinExp_run_vec(unit, BlockMap(unit), n); }

void LinExp_Ctor(Unit* base)
{
    auto* unit = static_cast<LinExp*>(base);
    if (SilentAtDemandRate(unit))
        return;
    const bool sourceAudio = IsAudio(unit, kSrcLo) || IsAudio(unit, kSrcHi);
    const bool destAudio = IsAudio(unit, kDstLo) || IsAudio(unit, kDstHi);
    const bool allScalar = RateOf(unit, kSrcLo) == kScalarRate && RateOf(unit, kSrcHi) == kScalarRate &&
                           RateOf(unit, kDstLo) == kScalarRate && RateOf(unit, kDstHi) == kScalarRate;
    const bool vector = unit->mBlockLength % 8 == 0;
    if (sourceAudio)
        unit->mCalcFunc = destAudio ? LinExp_next_limits<true, true> : LinExp_next_limits<true, false>;
    else if (destAudio)
        unit->mCalcFunc = LinExp_next_limits<false, true>;
    else if (allScalar)
        unit->mCalcFunc = vector ? LinExp_next_vec : LinExp_next;
    else
        unit->mCalcFunc = vector ? LinExp_next_vec_kk : LinExp_next_kk;
    const LinExpMap map = BlockMap(unit);
    unit->ratio = map.ratio;
    unit->srcScale = map.srcScale;
    unit->srcOffset = map.srcOffset;
    unit->dstlo = map.dstlo;
    unit->mOutBuf[0][0] = map(In0(unit, kLinExpIn));
}

}  // namespace

void RangeUnits_Define(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Wrap", sizeof(Wrap), Wrap::Ctor, nullptr, {3, 1});
    DefineUnit(ft, "Fold", sizeof(Fold), Fold::Ctor, nullptr, {3, 1});
    DefineUnit(ft, "Clip", sizeof(Clip), Clip_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "Unwrap", sizeof(Unwrap), Unwrap_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "ModDif", sizeof(ModDif), ModDif::Ctor, nullptr, {3, 1});
    DefineUnit(ft, "AmpComp", sizeof(AmpComp), AmpComp_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "AmpCompA", sizeof(AmpCompA), AmpCompA_Ctor, nullptr, {4, 1});
    DefineUnit(ft, "InRange", sizeof(Unit), Stateless_Ctor<InRange_next>, nullptr, {3, 1});
    DefineUnit(ft, "InRect", sizeof(Unit), Stateless_Ctor<InRect_next>, nullptr, {6, 1});
    DefineUnit(ft, "LinExp", sizeof(LinExp), LinExp_Ctor, nullptr, {5, 1});
}
