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
// Line and XLine: a ramp from start to end over the duration, then the end value. Line's level
// moves by a slope (a straight ramp), XLine's by a ratio per sample (a geometric ramp); a course
// type says which.

struct Ramp : Unit {
    double level;
    double step;  // Line: the slope; XLine: the growth
    float endLevel;
    int32_t counter;
};

// Ramp samples, the done action where the ramp ends inside the block, then the held value.
template <class Course>
void Ramp_run(Ramp* unit, float* out, int n)
{
    double level = unit->level;
    const double step = unit->step;
    int32_t counter = unit->counter;
    int i = 0;
    if (counter > 0) {
        const int run = std::min(n, counter);
        for (; i < run; ++i) {
            out[i] = static_cast<float>(level);
            level = Course::Next(level, step);
        }
        counter -= run;
        if (counter == 0) {
            level = unit->endLevel;
            unit->mDone = 1;
            ft->fDoneAction(al_float_to_int32_sat(In0(unit, 3)), unit);
        }
    }
    std::fill(out + i, out + n, Course::Held(unit, level));
    unit->level = level;
    unit->counter = counter;
}

template <class Course>
void Ramp_next(Unit* base, int n)
{
    auto* unit = static_cast<Ramp*>(base);
    Ramp_run<Course>(unit, unit->mOutBuf[0], n);
}

// A block that lies wholly inside the ramp is written as four lanes.
template <class Course, Form kForm>
void Ramp_next_vec(Unit* base, int inN)
{
    auto* unit = static_cast<Ramp*>(base);
    const int n = kForm == kUnrolled ? 64 : inN;
    float* out = unit->mOutBuf[0];
    if (unit->counter > n) {
        Course::WriteBlock(unit, out, n);
        unit->counter -= n;
        return;
    }
    Ramp_run<Course>(unit, out, n);
}

template <class Course>
void Ramp_Ctor(Unit* base)
{
    auto* unit = static_cast<Ramp*>(base);
    if (SilentAtDemandRate(unit))
        return;
    switch (FormFor(unit->mBlockLength)) {
    case kUnrolled: unit->mCalcFunc = Ramp_next_vec<Course, kUnrolled>; break;
    case kVector: unit->mCalcFunc = Ramp_next_vec<Course, kVector>; break;
    case kPlain: unit->mCalcFunc = Ramp_next<Course>; break;
    }
    Course::Start(unit, In0(unit, 0), In0(unit, 1), RampSamples(unit, In0(unit, 2)));
    unit->mOutBuf[0][0] = static_cast<float>(unit->level);
}

struct LineCourse {
    static void Start(Ramp* unit, float start, float end, int32_t t)
    {
        unit->counter = t >= 2 ? t : 1;
        unit->level = t == 0 ? end : start;
        unit->step = t == 0 ? 0.0 : (static_cast<double>(end) - start) / unit->counter;
        unit->endLevel = end;
    }
    static double Next(double level, double slope) { return level + slope; }
    // The end value as given.
    static float Held(const Ramp* unit, double) { return unit->endLevel; }
    static void WriteBlock(Ramp* unit, float* out, int n)
    {
        VectorRamp ramp = VectorRamp::start(static_cast<float>(unit->level), static_cast<float>(unit->step));
        for (int i = 0; i < n; i += 4)
            _mm_store_ps(out + i, ramp.next());
        unit->level += n * unit->step;
    }
};

struct XLineCourse {
    static void Start(Ramp* unit, float start, float end, int32_t samples)
    {
        // A negative duration counts as none: the line is at its end at once.
        const int32_t t = std::max(0, samples);
        unit->endLevel = end;
        unit->counter = t;
        if (t == 0) {
            unit->level = end;
            unit->step = 0.0;
        } else {
            unit->level = start;
            const double ratio = static_cast<double>(end) / start;
            // No geometric course joins values of opposite signs or starts at zero: such a line
            // holds its start and takes its end value when its time is up.
            unit->step = ratio > 0.0 && std::isfinite(ratio) ? std::pow(ratio, 1.0 / t) : 1.0;
        }
    }
    static double Next(double level, double growth) { return level * growth; }
    // The level, which is the end value from the ramp's end on.
    static float Held(const Ramp*, double level) { return static_cast<float>(level); }
    static void WriteBlock(Ramp* unit, float* out, int n)
    {
        const auto g = static_cast<float>(unit->step);
        const float g2 = g * g;
        const auto start = static_cast<float>(unit->level);
        __m128 lanes = _mm_setr_ps(start, start * g, start * g2, start * (g2 * g));
        const __m128 advance = _mm_set1_ps(g2 * g2);
        for (int i = 0; i < n; i += 4) {
            _mm_store_ps(out + i, lanes);
            lanes = _mm_mul_ps(lanes, advance);
        }
        unit->level *= PowBySquaring(unit->step, n);
    }
};

// ---------------------------------------------------------------------------------------------
// A2K and T2K: audio to control rate.

// Every sample the unit writes: one at control rate; a whole block for a unit declared at audio rate.
void Fill(Unit* unit, int n, float value) { std::fill(unit->mOutBuf[0], unit->mOutBuf[0] + n, value); }

void A2K_next(Unit* unit, int n) { Fill(unit, n, In0(unit, 0)); }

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

// Both start with the first value of their input.
template <UnitCalcFunc kNext>
void ToControl_Ctor(Unit* unit)
{
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = kNext;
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
    DefineUnit(ft, "A2K", sizeof(Unit), ToControl_Ctor<A2K_next>, nullptr, {1, 1});
    DefineUnit(ft, "T2K", sizeof(Unit), ToControl_Ctor<T2K_next>, nullptr, {1, 1});
    DefineUnit(ft, "T2A", sizeof(T2A), T2A_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "DC", sizeof(DC), detail::constructClass<DC>, nullptr, {1, 1});
    DefineUnit(ft, "Line", sizeof(Ramp), Ramp_Ctor<LineCourse>, nullptr, {4, 1});
    DefineUnit(ft, "XLine", sizeof(Ramp), Ramp_Ctor<XLineCourse>, nullptr, {4, 1});
}
