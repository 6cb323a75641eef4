// Smoothing units: Ramp, the exponential lags (Lag, Lag2, Lag3 and their rise/fall forms) and
// VarLag, and their registration into the filter family.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FilterSupport.h"
#include "synth/plugins/FilterUGens.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace filters;

InterfaceTable* ft = nullptr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Samples in a segment of `seconds`: truncated, at least one, and at most the int32 range.
int32_t SegmentSamples(float seconds, double sampleRate)
{
    return std::max<int32_t>(1, al_float_to_int32_sat(static_cast<double>(seconds) * sampleRate));
}

// ---------------------------------------------------------------------------------------------
// Ramp: straight segments towards the input, sampled at each segment's start.

struct Ramp : Unit {
    double level;
    double slope;
    int32_t counter;  // samples left in the segment
};

// A segment that ends at the end of a block starts at the first sample of the next block, so the
// target is always the input at the segment's own first sample (a held control value when the
// input is not audio).
void Ramp_next(Unit* u, int n)
{
    auto* unit = static_cast<Ramp*>(u);
    float* out = u->mOutBuf[0];
    const float duration = In0(u, 1);
    WithSignal(u, 0, [&](auto in) {
        double level = unit->level;
        double slope = unit->slope;
        int32_t counter = unit->counter;
        int i = 0;
        while (i < n) {
            if (counter <= 0) {
                counter = SegmentSamples(duration, u->mRate->mSampleRate);
                slope = (static_cast<double>(in[i]) - level) / counter;
            }
            const int k = std::min(n - i, static_cast<int>(counter));
            for (int j = 0; j < k; ++j, ++i) {
                out[i] = static_cast<float>(level);
                level += slope;
            }
            counter -= k;
        }
        unit->level = level;
        unit->slope = slope;
        unit->counter = counter;
    });
}

void Ramp_Ctor(Unit* u)
{
    auto* unit = static_cast<Ramp*>(u);
    unit->counter = 1;
    unit->level = In0(u, 0);
    unit->slope = 0.0;
    u->mCalcFunc = Ramp_next;
    u->mOutBuf[0][0] = static_cast<float>(unit->level);
}

// ---------------------------------------------------------------------------------------------
// The exponential lags: `Stages` one-pole sections in series, each y = x + b (y - x). The rise and
// fall forms take the rise coefficient while a stage's input lies above its previous output and
// the fall coefficient otherwise.

enum class CoefMode {
    kRamped,     // re-read each block; a change ramps the coefficient, the step added before use
    kImmediate,  // re-read each call (one-sample blocks); a change applies at once
    kFixed,      // the coefficient of construction, the time never read again
};

template <int Stages, bool UpDown>
struct LagN : Unit {
    float lastTime[2];  // rise (or the only) time, fall time
    double b[2];        // rise (or the only) coefficient, fall coefficient
    double y[Stages];
};

using Lag = LagN<1, false>;
using Lag2 = LagN<2, false>;
using Lag3 = LagN<3, false>;
using LagUD = LagN<1, true>;
using Lag2UD = LagN<2, true>;
using Lag3UD = LagN<3, true>;

template <int Stages, bool UpDown, CoefMode Mode>
void Lag_next(Unit* u, int n)
{
    auto* unit = static_cast<LagN<Stages, UpDown>*>(u);
    constexpr int kTimes = UpDown ? 2 : 1;
    float* out = u->mOutBuf[0];
    double b[2] = {unit->b[0], unit->b[1]};
    double step[2] = {0.0, 0.0};
    bool ramp = false;
    if constexpr (Mode != CoefMode::kFixed) {
        float times[2] = {In0(u, 1), UpDown ? In0(u, 2) : 0.f};
        bool changed = false;
        for (int k = 0; k < kTimes; ++k)
            changed = changed || Differs(times[k], unit->lastTime[k]);
        if (changed) {
            const double sampleRate = u->mRate->mSampleRate;
            for (int k = 0; k < kTimes; ++k) {
                const double target = Coef60dB(times[k], sampleRate);
                unit->lastTime[k] = times[k];
                unit->b[k] = target;
                if constexpr (Mode == CoefMode::kRamped)
                    step[k] = (target - b[k]) * u->mRate->mSlopeFactor;
                else
                    b[k] = target;
            }
            ramp = Mode == CoefMode::kRamped;
        }
    }
    WithSignal(u, 0, [&](auto in) {
        double y[Stages];
        for (int s = 0; s < Stages; ++s)
            y[s] = unit->y[s];
        const auto tick = [&](int i) {
            double x = in[i];
            for (int s = 0; s < Stages; ++s) {
                double coef = b[0];
                if constexpr (UpDown)
                    coef = y[s] < x ? b[0] : b[1];
                y[s] = x + coef * (y[s] - x);
                x = y[s];
            }
            out[i] = static_cast<float>(y[Stages - 1]);
        };
        if (ramp) {
            for (int i = 0; i < n; ++i) {
                b[0] += step[0];
                b[1] += step[1];
                tick(i);
            }
        } else {
            for (int i = 0; i < n; ++i)
                tick(i);
        }
        for (int s = 0; s < Stages; ++s)
            unit->y[s] = FlushTiny(y[s]);
    });
}

template <int Stages, bool UpDown>
void LagFamily_Ctor(Unit* u, UnitCalcFunc calc, float initialLastTime)
{
    auto* unit = static_cast<LagN<Stages, UpDown>*>(u);
    unit->lastTime[0] = unit->lastTime[1] = initialLastTime;
    unit->b[0] = unit->b[1] = 0.0;
    for (int s = 0; s < Stages; ++s)
        unit->y[s] = In0(u, 0);
    u->mCalcFunc = calc;
    // One sample of the ramped form sets the coefficients from the inputs; with every stage at the
    // input, its output is the first input sample.
    Lag_next<Stages, UpDown, CoefMode::kRamped>(u, 1);
}

bool TimeIsFixed(const Unit* u) { return InputRate(u, 1) == kScalarRate || InputRate(u, 1) == 3; }

void Lag_Ctor(Unit* u)
{
    const UnitCalcFunc calc =
        u->mBlockLength == 1 ? Lag_next<1, false, CoefMode::kImmediate> : Lag_next<1, false, CoefMode::kRamped>;
    LagFamily_Ctor<1, false>(u, calc, kNaN);
}

void Lag2_Ctor(Unit* u)
{
    UnitCalcFunc calc = Lag_next<2, false, CoefMode::kRamped>;
    if (TimeIsFixed(u))
        calc = Lag_next<2, false, CoefMode::kFixed>;
    LagFamily_Ctor<2, false>(u, calc, kNaN);
}

void Lag3_Ctor(Unit* u)
{
    UnitCalcFunc calc = Lag_next<3, false, CoefMode::kRamped>;
    if (TimeIsFixed(u) && u->mBlockLength == 1)
        calc = Lag_next<3, false, CoefMode::kFixed>;
    LagFamily_Ctor<3, false>(u, calc, kNaN);
}

void LagUD_Ctor(Unit* u) { LagFamily_Ctor<1, true>(u, Lag_next<1, true, CoefMode::kRamped>, kNaN); }
void Lag2UD_Ctor(Unit* u) { LagFamily_Ctor<2, true>(u, Lag_next<2, true, CoefMode::kRamped>, 0.f); }
void Lag3UD_Ctor(Unit* u) { LagFamily_Ctor<3, true>(u, Lag_next<3, true, CoefMode::kRamped>, kNaN); }

// ---------------------------------------------------------------------------------------------
// VarLag: a straight glide to the target in the given time.

struct VarLag : Unit {
    double level;
    double slope;
    int32_t counter;
    float lastTarget;
    float lastTime;
};

void VarLag_next(Unit* u, int n)
{
    auto* unit = static_cast<VarLag*>(u);
    float* out = u->mOutBuf[0];
    const float target = In0(u, 0);
    const float time = In0(u, 1);
    const double sampleRate = u->mRate->mSampleRate;
    if (Differs(target, unit->lastTarget)) {
        unit->counter = SegmentSamples(time, sampleRate);
        unit->slope = (static_cast<double>(target) - unit->level) / unit->counter;
        unit->lastTarget = target;
        unit->lastTime = time;
    } else if (Differs(time, unit->lastTime)) {
        const float oldTime = unit->lastTime;
        unit->lastTime = time;
        if (unit->counter > 0) {
            const float s = time / oldTime;
            if (s > 0.f && std::isfinite(s)) {
                // The glide keeps its end point and finishes at the new speed.
                unit->counter = std::max<int32_t>(1, al_float_to_int32_sat(static_cast<double>(unit->counter) * s));
                unit->slope = unit->slope / s;
            } else {
                // From a time of 0 (or to a time that is not positive) there is no speed to scale:
                // the rest of the glide takes the new time from here.
                unit->counter = SegmentSamples(time, sampleRate);
                unit->slope = (static_cast<double>(unit->lastTarget) - unit->level) / unit->counter;
            }
        }
    }
    double level = unit->level;
    int32_t counter = unit->counter;
    const double slope = unit->slope;
    const double end = unit->lastTarget;
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<float>(level);
        if (counter > 0) {
            level += slope;
            --counter;
        } else {
            level = end;
        }
    }
    unit->level = level;
    unit->counter = counter;
}

void VarLag_Ctor(Unit* u)
{
    auto* unit = static_cast<VarLag*>(u);
    const float target = In0(u, 0);
    const float time = In0(u, 1);
    const float start = In0(u, 2);
    unit->level = start;
    unit->counter = SegmentSamples(time, u->mRate->mSampleRate);
    unit->slope = (static_cast<double>(target) - static_cast<double>(start)) / unit->counter;
    unit->lastTarget = target;
    unit->lastTime = time;
    u->mCalcFunc = VarLag_next;
    u->mOutBuf[0][0] = start;
}

}  // namespace

void Lag_Register(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Ramp", sizeof(Ramp), Ramp_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Lag", sizeof(Lag), Lag_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Lag2", sizeof(Lag2), Lag2_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Lag3", sizeof(Lag3), Lag3_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "LagUD", sizeof(LagUD), LagUD_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "Lag2UD", sizeof(Lag2UD), Lag2UD_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "Lag3UD", sizeof(Lag3UD), Lag3UD_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "VarLag", sizeof(VarLag), VarLag_Ctor, nullptr, {3, 1});
}
