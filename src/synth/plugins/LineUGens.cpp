// One-shot ramps (Line, XLine) and the rate converters (A2K, T2K, T2A, K2A, DC).
//
// The ramps count their length in whole samples when they start and perform their done action
// right after the last ramp sample; afterwards they hold their end value. Where a whole block lies
// inside a ramp, the vector forms write it as four single-precision lanes and move the double
// precision level on by the block in one step.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <emmintrin.h>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/LFFamily.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/plugins/VectorRamp.h"
#include "synth/server/Graph.h"
#include "synth/server/Rate.h"
#include "synth/server/SIMD_Unit.h"
#include "synth/server/Unit.h"

namespace {

using namespace unit_inputs;

InterfaceTable* ft = nullptr;

// Kernel forms by block length: exactly 64, another multiple of 16, anything else.
enum Form : int { kPlain = 0, kVector = 1, kUnrolled = 2 };

Form FormFor(int blockLength)
{
    if (blockLength == 64)
        return kUnrolled;
    return blockLength % 16 == 0 ? kVector : kPlain;
}

// The number of samples (or control periods) a ramp of `seconds` lasts, rounded to the nearest.
int32_t RampSamples(const Unit* unit, float seconds)
{
    return al_float_to_int32_sat(static_cast<double>(seconds) * unit->mRate->mSampleRate + 0.5);
}

// x^n for a whole n ≥ 0 by repeated squaring.
double PowBySquaring(double x, int n)
{
    double result = 1.0;
    while (n > 0) {
        if (n & 1)
            result *= x;
        x *= x;
        n >>= 1;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Line: a straight ramp from start to end over the duration, then the end value.

struct Line : Unit {
    double level;
    double slope;
    float endLevel;
    int32_t counter;
};

// Ramp samples, the done action where the ramp ends inside the block, then the end value.
void Line_run(Line* unit, float* out, int n)
{
    double level = unit->level;
    const double slope = unit->slope;
    int32_t counter = unit->counter;
    int i = 0;
    if (counter > 0) {
        const int run = std::min(n, counter);
        for (; i < run; ++i) {
            out[i] = static_cast<float>(level);
            level += slope;
        }
        counter -= run;
        if (counter == 0) {
            unit->mDone = 1;
            ft->fDoneAction(al_float_to_int32_sat(In0(unit, 3)), unit);
        }
    }
    std::fill(out + i, out + n, unit->endLevel);
    unit->level = level;
    unit->counter = counter;
}

void Line_next(Unit* base, int n)
{
    auto* unit = static_cast<Line*>(base);
    Line_run(unit, unit->mOutBuf[0], n);
}

// A block that lies wholly inside the ramp is written as four lanes.
template <Form kForm>
void Line_next_vec(Unit* base, int inN)
{
    auto* unit = static_cast<Line*>(base);
    const int n = kForm == kUnrolled ? 64 : inN;
    float* out = unit->mOutBuf[0];
    if (unit->counter > n) {
        VectorRamp ramp = VectorRamp::start(static_cast<float>(unit->level), static_cast<float>(unit->slope));
        for (int i = 0; i < n; i += 4)
            _mm_store_ps(out + i, ramp.next());
        unit->level += n * unit->slope;
        unit->counter -= n;
        return;
    }
    Line_run(unit, out, n);
}

void Line_Ctor(Unit* base)
{
    auto* unit = static_cast<Line*>(base);
    if (SilentAtDemandRate(unit))
        return;
    switch (FormFor(unit->mBlockLength)) {
    case kUnrolled: unit->mCalcFunc = Line_next_vec<kUnrolled>; break;
    case kVector: unit->mCalcFunc = Line_next_vec<kVector>; break;
    case kPlain: unit->mCalcFunc = Line_next; break;
    }
    const float start = In0(unit, 0);
    const float end = In0(unit, 1);
    const int32_t t = RampSamples(unit, In0(unit, 2));
    unit->counter = t >= 2 ? t : 1;
    unit->level = t == 0 ? end : start;
    unit->slope = t == 0 ? 0.0 : (static_cast<double>(end) - start) / unit->counter;
    unit->endLevel = end;
    unit->mOutBuf[0][0] = static_cast<float>(unit->level);
}

// ---------------------------------------------------------------------------------------------
// XLine: a geometric ramp (a constant ratio per sample) from start to end.

struct XLine : Unit {
    double level;
    double growth;
    float endLevel;
    int32_t counter;
};

void XLine_run(XLine* unit, float* out, int n)
{
    double level = unit->level;
    const double growth = unit->growth;
    int32_t counter = unit->counter;
    int i = 0;
    if (counter > 0) {
        const int run = std::min(n, counter);
        for (; i < run; ++i) {
            out[i] = static_cast<float>(level);
            level *= growth;
        }
        counter -= run;
        if (counter == 0) {
            level = unit->endLevel;
            unit->mDone = 1;
            ft->fDoneAction(al_float_to_int32_sat(In0(unit, 3)), unit);
        }
    }
    std::fill(out + i, out + n, static_cast<float>(level));
    unit->level = level;
    unit->counter = counter;
}

void XLine_next(Unit* base, int n)
{
    auto* unit = static_cast<XLine*>(base);
    XLine_run(unit, unit->mOutBuf[0], n);
}

template <Form kForm>
void XLine_next_vec(Unit* base, int inN)
{
    auto* unit = static_cast<XLine*>(base);
    const int n = kForm == kUnrolled ? 64 : inN;
    float* out = unit->mOutBuf[0];
    if (unit->counter > n) {
        const auto g = static_cast<float>(unit->growth);
        const float g2 = g * g;
        const auto start = static_cast<float>(unit->level);
        __m128 lanes = _mm_setr_ps(start, start * g, start * g2, start * (g2 * g));
        const __m128 advance = _mm_set1_ps(g2 * g2);
        for (int i = 0; i < n; i += 4) {
            _mm_store_ps(out + i, lanes);
            lanes = _mm_mul_ps(lanes, advance);
        }
        unit->level *= PowBySquaring(unit->growth, n);
        unit->counter -= n;
        return;
    }
    XLine_run(unit, out, n);
}

void XLine_Ctor(Unit* base)
{
    auto* unit = static_cast<XLine*>(base);
    if (SilentAtDemandRate(unit))
        return;
    switch (FormFor(unit->mBlockLength)) {
    case kUnrolled: unit->mCalcFunc = XLine_next_vec<kUnrolled>; break;
    case kVector: unit->mCalcFunc = XLine_next_vec<kVector>; break;
    case kPlain: unit->mCalcFunc = XLine_next; break;
    }
    const float start = In0(unit, 0);
    const float end = In0(unit, 1);
    // A negative duration counts as none: the line is at its end at once.
    const int32_t t = std::max(0, RampSamples(unit, In0(unit, 2)));
    unit->endLevel = end;
    unit->counter = t;
    if (t == 0) {
        unit->level = end;
        unit->growth = 0.0;
    } else {
        unit->level = start;
        const double ratio = static_cast<double>(end) / start;
        // No geometric course joins values of opposite signs or starts at zero: such a line holds
        // its start and takes its end value when its time is up.
        unit->growth = ratio > 0.0 && std::isfinite(ratio) ? std::pow(ratio, 1.0 / t) : 1.0;
    }
    unit->mOutBuf[0][0] = static_cast<float>(unit->level);
}

// ---------------------------------------------------------------------------------------------
// A2K and T2K: audio to control rate.

// Every sample the unit writes: one at control rate; a whole block for a unit declared at audio rate.
void Fill(Unit* unit, int n, float value) { std::fill(unit->mOutBuf[0], unit->mOutBuf[0] + n, value); }

void A2K_next(Unit* unit, int n) { Fill(unit, n, In0(unit, 0)); }

void A2K_Ctor(Unit* unit)
{
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = A2K_next;
    unit->mOutBuf[0][0] = In0(unit, 0);
}

// The largest sample of the audio block, at least 0; a one-value input is its only sample.
void T2K_next(Unit* unit, int n)
{
    const float* in = unit->mInBuf[0];
    const int count = IsAudio(unit, 0) ? unit->mParent->mFullRate->mBlockLength : 1;
    float peak = 0.f;
    for (int i = 0; i < count; ++i)
        if (in[i] > peak)
            peak = in[i];
    Fill(unit, n, peak);
}

void T2K_Ctor(Unit* unit)
{
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = T2K_next;
    unit->mOutBuf[0][0] = In0(unit, 0);
}

// ---------------------------------------------------------------------------------------------
// T2A: a control-rate trigger as a single audio sample at an offset in the block.

struct T2A : Unit {
    float previousTrigger;
};

// Writes the trigger at its offset when it rises.
void T2A_place(T2A* unit, float trigger)
{
    if (unit->previousTrigger <= 0.f && trigger > 0.f) {
        const int32_t last = unit->mBlockLength - 1;
        const int32_t offset = std::clamp(al_float_to_int32_sat(In0(unit, 1)), 0, last);
        unit->mOutBuf[0][offset] = trigger;
    }
}

void T2A_next(Unit* base, int n)
{
    auto* unit = static_cast<T2A*>(base);
    const float trigger = In0(unit, 0);
    Fill(unit, n, 0.f);
    T2A_place(unit, trigger);
    unit->previousTrigger = trigger;
}

void T2A_Ctor(Unit* base)
{
    auto* unit = static_cast<T2A*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = T2A_next;
    unit->previousTrigger = 0.f;
    unit->mOutBuf[0][0] = 0.f;
    T2A_place(unit, In0(unit, 0));
    // A trigger present from the start is written again by the first calculation.
    unit->previousTrigger = 0.f;
}

// ---------------------------------------------------------------------------------------------
// K2A: a control value as an audio signal, ramped across each block from the last value.

class K2A : public SIMD_Unit {
public:
    K2A()
    {
        if (SilentAtDemandRate(this))
            return;
        mLastValue = In0(this, 0);
        mOutBuf[0][0] = mLastValue;
        if (mInputs[0]->mCalcRate == kScalarRate)
            set_unrolled_calc_function<K2A, &K2A::next_i<kUnrolled>, &K2A::next_i<kVector>, &K2A::next_i<kPlain>>();
        else
            set_unrolled_calc_function<K2A, &K2A::next_k<kUnrolled>, &K2A::next_k<kVector>, &K2A::next_k<kPlain>>();
    }

private:
    template <int kForm>
    void next_i(int inN)
    {
        Fill(this, kForm == kUnrolled ? 64 : inN, mLastValue);
    }

    template <int kForm>
    void next_k(int inN)
    {
        const int n = kForm == kUnrolled ? 64 : inN;
        const float x = In0(this, 0);
        float* out = mOutBuf[0];
        if (x == mLastValue) {
            Fill(this, n, x);
            return;
        }
        const float s = (x - mLastValue) * static_cast<float>(mRate->mSlopeFactor);
        if constexpr (kForm == kPlain) {
            float v = mLastValue;
            for (int i = 0; i < n; ++i) {
                out[i] = v;
                v += s;
            }
        } else {
            VectorRamp ramp = VectorRamp::start(mLastValue, s);
            for (int i = 0; i < n; i += 4)
                _mm_store_ps(out + i, ramp.next());
        }
        mLastValue = x;
    }

    float mLastValue = 0.f;
};

// ---------------------------------------------------------------------------------------------
// DC: a constant, taken once.

class DC : public SIMD_Unit {
public:
    DC()
    {
        if (SilentAtDemandRate(this))
            return;
        mValue = In0(this, 0);
        // NaN is not 0 and is written as it is.
        if (mValue == 0.f) {
            mOutBuf[0][0] = 0.f;
            set_unrolled_calc_function<DC, &DC::next_i<kUnrolled, true>, &DC::next_i<kVector, true>,
                                       &DC::next_i<kPlain, true>>();
        } else {
            set_unrolled_calc_function<DC, &DC::next_i<kUnrolled, false>, &DC::next_i<kVector, false>,
                                       &DC::next_i<kPlain, false>>();
        }
    }

private:
    template <int kForm, bool kZero>
    void next_i(int inN)
    {
        Fill(this, kForm == kUnrolled ? 64 : inN, kZero ? 0.f : mValue);
    }

    float mValue = 0.f;
};

}  // namespace

void Lines_Define(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "K2A", sizeof(K2A), detail::constructClass<K2A>, nullptr, {1, 1});
    DefineUnit(ft, "A2K", sizeof(Unit), A2K_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "T2K", sizeof(Unit), T2K_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "T2A", sizeof(T2A), T2A_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "DC", sizeof(DC), detail::constructClass<DC>, nullptr, {1, 1});
    DefineUnit(ft, "Line", sizeof(Line), Line_Ctor, nullptr, {4, 1});
    DefineUnit(ft, "XLine", sizeof(XLine), XLine_Ctor, nullptr, {4, 1});
}
