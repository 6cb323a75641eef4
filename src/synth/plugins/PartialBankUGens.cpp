// Banks of fixed partials: Klang, sine oscillators made by two-pole recursions, and Klank,
// two-pole resonators rung by an input signal. Both read their partials once, at construction.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/OscFamily.h"
#include "synth/server/Graph.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

InterfaceTable* ft = nullptr;

using osc_family::In0;

// A unit that could not get its memory says so, stays silent and counts as done.
void AllocFailed(Unit* u, const char* ctorName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", ctorName);
    u->mCalcFunc = ft->fClearUnitOutputs;
    u->mCalcFunc(u, 1);
    u->mDone = 1;
}

// A state that has died away or run away is set to rest.
float Flushed(float y)
{
    const float magnitude = std::fabs(y);
    return magnitude > 1e-15f && magnitude < 1e15f ? y : 0.f;
}

// ---------------------------------------------------------------------------------------------
// Klang: y(k) = b1 y(k-1) - y(k-2) per partial, b1 = 2 cos w, which is a sine of its starting
// amplitude and phase.

struct Klang : Unit {
    float* coefs;  // per partial: y1, y2, b1
    int32_t numPartials;
};

constexpr int kKlangFields = 3;

// Adds (or, for the first partials, writes) the partials [first, first + count) to out.
void KlangPartials(float* coefs, int first, int count, float* out, int n, bool add)
{
    for (int p = first; p < first + count; ++p) {
        float* c = coefs + kKlangFields * p;
        float y1 = c[0];
        float y2 = c[1];
        const float b1 = c[2];
        const bool write = !add && p == first;
        for (int k = 0; k < n; ++k) {
            const float y0 = b1 * y1 - y2;
            out[k] = write ? y0 : out[k] + y0;
            y2 = y1;
            y1 = y0;
        }
        c[0] = y1;
        c[1] = y2;
    }
}

void Klang_next(Unit* u, int n)
{
    auto* unit = static_cast<Klang*>(u);
    float* out = u->mOutBuf[0];
    const int partials = unit->numPartials;
    const int leading = partials % 4;
    if (leading == 0)
        std::memset(out, 0, static_cast<size_t>(n) * sizeof(float));
    else
        KlangPartials(unit->coefs, 0, leading, out, n, false);
    for (int p = leading; p < partials; p += 4)
        KlangPartials(unit->coefs, p, 4, out, n, true);
}

void Klang_Ctor(Unit* u)
{
    auto* unit = static_cast<Klang*>(u);
    const int partials = static_cast<int>((u->mNumInputs - 2) / 3);
    unit->numPartials = partials;
    unit->coefs = nullptr;
    if (partials > 0) {
        unit->coefs = static_cast<float*>(
            ft->fRTAlloc(u->mWorld, static_cast<size_t>(partials) * kKlangFields * sizeof(float)));
        if (!unit->coefs) {
            unit->numPartials = 0;
            AllocFailed(u, "Klang_Ctor");
            return;
        }
    }
    const double radiansPerSample = u->mRate->mRadiansPerSample;
    const float freqScale = static_cast<float>(static_cast<double>(In0(u, 0)) * radiansPerSample);
    const float freqOffset = static_cast<float>(static_cast<double>(In0(u, 1)) * radiansPerSample);
    float sum = 0.f;
    for (int p = 0; p < partials; ++p) {
        const float w = In0(u, 2 + 3 * p) * freqScale + freqOffset;
        const float amp = In0(u, 3 + 3 * p);
        const float phase = In0(u, 4 + 3 * p);
        float* c = unit->coefs + kKlangFields * p;
        // The two values before the start, so that the recursion's next value is amp sin(phase).
        if (phase != 0.f) {
            sum += std::sin(phase) * amp;
            c[0] = std::sin(phase - w) * amp;
            c[1] = std::sin((phase - w) - w) * amp;
        } else {
            c[0] = -std::sin(w) * amp;
            c[1] = -std::sin(w + w) * amp;
        }
        c[2] = 2.f * std::cos(w);
    }
    u->mCalcFunc = Klang_next;
    u->mOutBuf[0][0] = sum;
}

void Klang_Dtor(Unit* u) { ft->fRTFree(u->mWorld, static_cast<Klang*>(u)->coefs); }

// ---------------------------------------------------------------------------------------------
// Klank: per partial y(k) = in(k) + b1 y(k-1) + b2 y(k-2), a pole pair of radius R at the
// partial's frequency, R chosen so the ringing falls by 60 dB in the ring time. The weighted sum
// of the resonators passes 1 - z^-2, which removes what a steady input would leave.

struct Klank : Unit {
    float* coefs;   // groups of four partials, then sumBuf
    float* sumBuf;  // one block of the summed resonators
    float x1;       // the summed value one and two samples before the block
    float x2;
    int32_t numPartials;
};

// The partials go in groups of four, each group holding its fields lane by lane.
constexpr int kLanes = 4;
constexpr int kGroupFloats = 5 * kLanes;
enum KlankField { kY1 = 0, kY2 = 4, kB1 = 8, kB2 = 12, kA0 = 16 };

int32_t GroupCount(int32_t partials) { return (partials + kLanes - 1) / kLanes; }

// Runs the resonators of kTogether consecutive groups over n samples of the excitation (a single
// value held when it does not change per sample) and writes or adds their weighted sum, group by
// group in order. Groups run side by side because each group's recursion waits on its own last
// values: two independent ones keep the processor busy where one leaves it waiting. A lane
// without a partial holds zeros and adds nothing.
template <int kTogether>
void KlankGroups(float* groups, const float* in, bool inPerSample, float* sum, int n, bool add)
{
#if defined(__SSE2__)
    __m128 y1[kTogether];
    __m128 y2[kTogether];
    __m128 b1[kTogether];
    __m128 b2[kTogether];
    __m128 a0[kTogether];
    for (int g = 0; g < kTogether; ++g) {
        const float* group = groups + g * kGroupFloats;
        y1[g] = _mm_loadu_ps(group + kY1);
        y2[g] = _mm_loadu_ps(group + kY2);
        b1[g] = _mm_loadu_ps(group + kB1);
        b2[g] = _mm_loadu_ps(group + kB2);
        a0[g] = _mm_loadu_ps(group + kA0);
    }
    for (int k = 0; k < n; ++k) {
        const __m128 x = _mm_set1_ps(in[inPerSample ? k : 0]);
        float total[kTogether];
        for (int g = 0; g < kTogether; ++g) {
            const __m128 y0 = _mm_add_ps(_mm_add_ps(x, _mm_mul_ps(b1[g], y1[g])), _mm_mul_ps(b2[g], y2[g]));
            const __m128 weighted = _mm_mul_ps(a0[g], y0);
            const __m128 pairs = _mm_add_ps(weighted, _mm_movehl_ps(weighted, weighted));
            total[g] = _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
            y2[g] = y1[g];
            y1[g] = y0;
        }
        float acc = add ? sum[k] + total[0] : total[0];
        for (int g = 1; g < kTogether; ++g)
            acc += total[g];
        sum[k] = acc;
    }
    for (int g = 0; g < kTogether; ++g) {
        _mm_storeu_ps(groups + g * kGroupFloats + kY1, y1[g]);
        _mm_storeu_ps(groups + g * kGroupFloats + kY2, y2[g]);
    }
#else
    constexpr int kLanesTogether = kTogether * kLanes;
    float y1[kLanesTogether];
    float y2[kLanesTogether];
    for (int g = 0; g < kTogether; ++g) {
        std::memcpy(y1 + g * kLanes, groups + g * kGroupFloats + kY1, kLanes * sizeof(float));
        std::memcpy(y2 + g * kLanes, groups + g * kGroupFloats + kY2, kLanes * sizeof(float));
    }
    for (int k = 0; k < n; ++k) {
        const float x = in[inPerSample ? k : 0];
        float acc = add ? sum[k] : 0.f;
        for (int g = 0; g < kTogether; ++g) {
            const float* group = groups + g * kGroupFloats;
            float weighted[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                const int i = g * kLanes + l;
                const float y0 = (x + group[kB1 + l] * y1[i]) + group[kB2 + l] * y2[i];
                weighted[l] = group[kA0 + l] * y0;
                y2[i] = y1[i];
                y1[i] = y0;
            }
            const float total = (weighted[0] + weighted[2]) + (weighted[1] + weighted[3]);
            acc = (g == 0 && !add) ? total : acc + total;
        }
        sum[k] = acc;
    }
    for (int g = 0; g < kTogether; ++g) {
        std::memcpy(groups + g * kGroupFloats + kY1, y1 + g * kLanes, kLanes * sizeof(float));
        std::memcpy(groups + g * kGroupFloats + kY2, y2 + g * kLanes, kLanes * sizeof(float));
    }
#endif
    for (int g = 0; g < kTogether; ++g) {
        for (int l = 0; l < 2 * kLanes; ++l)
            groups[g * kGroupFloats + kY1 + l] = Flushed(groups[g * kGroupFloats + kY1 + l]);
    }
}

// The summed resonators of n samples, then the two-zero filter into the output.
void KlankRun(Klank* unit, int n)
{
    const int32_t partials = unit->numPartials;
    const int32_t groups = GroupCount(partials);
    const int32_t partialGroup = partials % kLanes == 0 ? groups : groups - 1;
    // An excitation at a lower rate than the unit's offers one value for the block.
    const bool inPerSample = unit->mBlockLength > 1 && osc_family::IsAudio(unit, 0);
    const float* in = unit->mInBuf[0];
    float* sum = unit->sumBuf;
    const auto group = [unit](int32_t g) { return unit->coefs + static_cast<size_t>(g) * kGroupFloats; };
    if (partialGroup == groups)
        std::memset(sum, 0, static_cast<size_t>(n) * sizeof(float));
    else
        KlankGroups<1>(group(partialGroup), in, inPerSample, sum, n, false);
    int32_t g = 0;
    for (; g + 2 <= partialGroup; g += 2)
        KlankGroups<2>(group(g), in, inPerSample, sum, n, true);
    if (g < partialGroup)
        KlankGroups<1>(group(g), in, inPerSample, sum, n, true);

    float* out = unit->mOutBuf[0];
    float x1 = unit->x1;
    float x2 = unit->x2;
    for (int k = 0; k < n; ++k) {
        const float x0 = sum[k];
        out[k] = x0 - x2;
        x2 = x1;
        x1 = x0;
    }
    unit->x1 = x1;
    unit->x2 = x2;
}

void Klank_next(Unit* u, int n) { KlankRun(static_cast<Klank*>(u), n); }

// ln(0.001): a ring time t gives R^(t sr) = 0.001, a fall of 60 dB.
constexpr double kLog001 = -6.9077552789821368;

void Klank_SetCoefs(Klank* unit)
{
    const double radiansPerSample = unit->mRate->mRadiansPerSample;
    const float freqScale = static_cast<float>(static_cast<double>(In0(unit, 1)) * radiansPerSample);
    const float freqOffset = static_cast<float>(static_cast<double>(In0(unit, 2)) * radiansPerSample);
    const float decayScale = In0(unit, 3);
    const auto sampleRate = static_cast<float>(unit->mRate->mSampleRate);
    const int32_t partials = unit->numPartials;
    std::memset(unit->coefs, 0, static_cast<size_t>(GroupCount(partials)) * kGroupFloats * sizeof(float));
    for (int32_t p = 0; p < partials; ++p) {
        const float w = In0(unit, 4 + 3 * p) * freqScale + freqOffset;
        const float level = In0(unit, 5 + 3 * p);
        const float ringTime = In0(unit, 6 + 3 * p) * decayScale;
        const float r = ringTime == 0.f
                            ? 0.f
                            : static_cast<float>(std::exp(kLog001 / static_cast<double>(ringTime * sampleRate)));
        const float twoR = r + r;
        const float r2 = r * r;
        const float c = std::cos(w) * twoR / (r2 + 1.f);
        float* group = unit->coefs + static_cast<size_t>(p / kLanes) * kGroupFloats;
        const int lane = p % kLanes;
        group[kB1 + lane] = c * twoR;
        group[kB2 + lane] = -r2;
        group[kA0 + lane] = level * 0.25f;
    }
}

void Klank_Ctor(Unit* u)
{
    auto* unit = static_cast<Klank*>(u);
    u->mCalcFunc = Klank_next;
    unit->x1 = 0.f;
    unit->x2 = 0.f;
    unit->coefs = nullptr;
    unit->sumBuf = nullptr;
    const auto partials = static_cast<int32_t>((u->mNumInputs - 4) / 3);
    unit->numPartials = partials;
    // sumBuf holds a block of the synth's full rate, which no unit of the synth exceeds.
    const int32_t fullBlock = u->mParent->mFullRate->mBlockLength;
    const int32_t block = fullBlock > u->mBlockLength ? fullBlock : u->mBlockLength;
    const size_t coefFloats = static_cast<size_t>(GroupCount(partials)) * kGroupFloats;
    unit->coefs = static_cast<float*>(
        ft->fRTAlloc(u->mWorld, (coefFloats + static_cast<size_t>(block)) * sizeof(float)));
    if (!unit->coefs) {
        unit->numPartials = 0;
        AllocFailed(u, "Klank_Ctor");
        return;
    }
    unit->sumBuf = unit->coefs + coefFloats;
    Klank_SetCoefs(unit);
    KlankRun(unit, 1);
    // The first block starts from rest.
    unit->x1 = 0.f;
    unit->x2 = 0.f;
    Klank_SetCoefs(unit);
}

void Klank_Dtor(Unit* u) { ft->fRTFree(u->mWorld, static_cast<Klank*>(u)->coefs); }

}  // namespace

void PartialBank_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Klang", sizeof(Klang), Klang_Ctor, Klang_Dtor, {2, 1});
    DefineUnit(ft, "Klank", sizeof(Klank), Klank_Ctor, Klank_Dtor, {4, 1});
}
