// Units that turn signals into triggers and triggers into signals: triggered holds (Trig1, Trig),
// flip-flops and latches, counters, timing and ramps, peak and extreme trackers and selectors;
// and Trigger_Load, which registers them with the message and node-control units.
//
// A kernel reads an input either at every sample or once per calculation; which one is chosen
// from the input rates in the constructor and fixed by template arguments. An input that is not
// audio-rate is read as its one value either way, so a trigger read once per calculation can
// only make an edge at its first sample.

#include "synth/plugins/TriggerUGens.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Rate.h"

namespace trigger_ugens {

InterfaceTable* ft = nullptr;

void AllocFailed(Unit* unit, const char* ctorName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", ctorName);
    unit->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(unit, 1);
    unit->mDone = 1;
}

}  // namespace trigger_ugens

using namespace trigger_ugens;

namespace {

bool UnitIsAudio(const Unit* unit) { return unit->mCalcRate == kAudioRate; }
float SampleRate(const Unit* unit) { return static_cast<float>(unit->mRate->mSampleRate); }

// How a kernel reads a trigger or reset input.
enum class Read { kPerSample, kOnce, kNever };

template <Read kRead>
float ReadAt(const float* in, int i)
{
    return kRead == Read::kPerSample ? in[i] : in[0];
}

template <Read kRead>
bool Fires(float now, float before)
{
    return kRead != Read::kNever && IsEdge(now, before);
}

// ---- Trig1, Trig ------------------------------------------------------------------------------
// A trigger starts a pulse of the hold length in samples; the last held sample is already 0, and
// edges during a pulse are ignored. Trig1's pulse is 1, Trig's the trigger's value at the edge.

struct TrigHold : Unit {
    float level;
    float prevTrig;
    uint64_t hold;
};

uint64_t HoldLength(const Unit* unit)
{
    const int64_t length = al_float_to_int64_sat(SampleRate(unit) * In0(unit, 1) + 0.5f);
    return length < 1 ? 1 : static_cast<uint64_t>(length);
}

template <bool kTrigAudio, bool kValuePulse>
void TrigHold_next(Unit* u, int n)
{
    auto* unit = static_cast<TrigHold*>(u);
    const float* trig = u->mInBuf[0];
    float* out = u->mOutBuf[0];
    const uint64_t length = HoldLength(u);
    float prev = unit->prevTrig;
    uint64_t hold = unit->hold;
    float level = unit->level;
    if (hold > static_cast<uint64_t>(n)) {
        // The pulse outlasts this calculation.
        prev = At<kTrigAudio>(trig, n - 1);
        std::fill_n(out, n, level);
        hold -= static_cast<uint64_t>(n);
    } else {
        for (int i = 0; i < n; ++i) {
            const float t = At<kTrigAudio>(trig, i);
            float y = 0.f;
            if (hold > 0) {
                --hold;
                y = hold > 0 ? level : 0.f;
            } else if (IsEdge(t, prev)) {
                hold = length;
                level = kValuePulse ? t : 1.f;
                y = level;
            }
            prev = t;
            out[i] = y;
        }
    }
    unit->prevTrig = prev;
    unit->hold = hold;
    unit->level = level;
}

template <bool kValuePulse>
void TrigHold_Ctor(Unit* u)
{
    auto* unit = static_cast<TrigHold*>(u);
    unit->level = 0.f;
    unit->prevTrig = 0.f;
    unit->hold = 0;
    u->mCalcFunc = IsAudioInput(u, 0) ? TrigHold_next<true, kValuePulse> : TrigHold_next<false, kValuePulse>;
    const float t = In0(u, 0);
    u->mOutBuf[0][0] = t > 0.f ? (kValuePulse ? t : 1.f) : 0.f;
}

// ---- SetResetFF, ToggleFF, Latch, Gate, Schmidt ---------------------------------------------

// A level that trigger edges change and reset edges put back (SetResetFF, PulseCount, Stepper).
struct TriggerAndReset : Unit {
    float level;
    float prevTrig;
    float prevReset;
};

// Inputs 0 trigger, 1 reset. A reset edge sets the level to Rule's reset level; otherwise a
// trigger edge moves it by Rule's step. Rule reads its parameters once per calculation.
template <class Rule, bool kTrigAudio, Read kReset>
void TriggerAndReset_next(Unit* u, int n)
{
    auto* unit = static_cast<TriggerAndReset*>(u);
    const Rule rule(u);
    const float* trig = u->mInBuf[0];
    const float* reset = u->mInBuf[1];
    float* out = u->mOutBuf[0];
    float level = unit->level;
    float prevTrig = unit->prevTrig;
    float prevReset = unit->prevReset;
    for (int i = 0; i < n; ++i) {
        const float t = At<kTrigAudio>(trig, i);
        const float r = ReadAt<kReset>(reset, i);
        if (Fires<kReset>(r, prevReset))
            level = rule.OnReset();
        else if (IsEdge(t, prevTrig))
            level = rule.OnTrigger(level);
        prevTrig = t;
        prevReset = r;
        out[i] = level;
    }
    unit->level = level;
    unit->prevTrig = prevTrig;
    unit->prevReset = prevReset;
}

template <class Rule>
UnitCalcFunc TriggerAndResetKernel(bool trigAudio, Read reset)
{
    if (reset == Read::kPerSample)
        return trigAudio ? TriggerAndReset_next<Rule, true, Read::kPerSample> : TriggerAndReset_next<Rule, false, Read::kPerSample>;
    if (reset == Read::kOnce)
        return trigAudio ? TriggerAndReset_next<Rule, true, Read::kOnce> : TriggerAndReset_next<Rule, false, Read::kOnce>;
    return trigAudio ? TriggerAndReset_next<Rule, true, Read::kNever> : TriggerAndReset_next<Rule, false, Read::kNever>;
}

// SetResetFF: a trigger sets 1, a reset 0.
struct SetOrReset {
    explicit SetOrReset(const Unit*) {}
    float OnReset() const { return 0.f; }
    float OnTrigger(float) const { return 1.f; }
};

void SetResetFF_Ctor(Unit* u)
{
    auto* unit = static_cast<TriggerAndReset*>(u);
    unit->level = unit->prevTrig = unit->prevReset = 0.f;
    u->mCalcFunc = TriggerAndResetKernel<SetOrReset>(IsAudioInput(u, 0), IsAudioInput(u, 1) ? Read::kPerSample : Read::kOnce);
    u->mOutBuf[0][0] = In0(u, 0) > 0.f && !(In0(u, 1) > 0.f) ? 1.f : 0.f;
}

// A level that the edges of one trigger change (ToggleFF, Latch). Rule names the trigger input
// and what an edge at sample i makes of the level.
struct LevelAndTrigger : Unit {
    float level;
    float prevTrig;
};

template <class Rule, bool kTrigAudio>
void Triggered_next(Unit* u, int n)
{
    auto* unit = static_cast<LevelAndTrigger*>(u);
    const Rule rule(u);
    const float* trig = u->mInBuf[Rule::kTrigInput];
    float* out = u->mOutBuf[0];
    float level = unit->level;
    float prev = unit->prevTrig;
    for (int i = 0; i < n; ++i) {
        const float t = At<kTrigAudio>(trig, i);
        if (IsEdge(t, prev))
            level = rule.OnTrigger(level, i);
        prev = t;
        out[i] = level;
    }
    unit->level = level;
    unit->prevTrig = prev;
}

// ToggleFF: input 0 trigger; each edge flips the level between 0 and 1.
struct Toggle {
    static constexpr int kTrigInput = 0;
    explicit Toggle(const Unit*) {}
    float OnTrigger(float level, int) const { return 1.f - level; }
};

void ToggleFF_Ctor(Unit* u)
{
    auto* unit = static_cast<LevelAndTrigger*>(u);
    unit->level = unit->prevTrig = 0.f;
    u->mCalcFunc = IsAudioInput(u, 0) ? Triggered_next<Toggle, true> : Triggered_next<Toggle, false>;
    u->mOutBuf[0][0] = In0(u, 0) > 0.f ? 1.f : 0.f;
}

// Latch: inputs 0 value, 1 trigger. Read once, the trigger takes the value's sample 0.
template <bool kValueAudio>
struct TakeValue {
    static constexpr int kTrigInput = 1;
    const float* value;
    explicit TakeValue(const Unit* u) : value(u->mInBuf[0]) {}
    float OnTrigger(float, int i) const { return At<kValueAudio>(value, i); }
};

void Latch_Ctor(Unit* u)
{
    auto* unit = static_cast<LevelAndTrigger*>(u);
    unit->level = unit->prevTrig = 0.f;
    const bool valueAudio = IsAudioInput(u, 0);
    if (IsAudioInput(u, 1))
        u->mCalcFunc = valueAudio ? Triggered_next<TakeValue<true>, true> : Triggered_next<TakeValue<false>, true>;
    else
        u->mCalcFunc = valueAudio ? Triggered_next<TakeValue<true>, false> : Triggered_next<TakeValue<false>, false>;
    u->mOutBuf[0][0] = In0(u, 1) > 0.f ? In0(u, 0) : 0.f;
}

struct Level : Unit {
    float level;
};

// Gate: inputs 0 value, 1 gate; the level follows the value while the gate is above 0.
template <bool kValueAudio, bool kGateAudio>
void Gate_next(Unit* u, int n)
{
    auto* unit = static_cast<Level*>(u);
    const float* value = u->mInBuf[0];
    const float* gate = u->mInBuf[1];
    float* out = u->mOutBuf[0];
    float level = unit->level;
    for (int i = 0; i < n; ++i) {
        if (At<kGateAudio>(gate, i) > 0.f)
            level = At<kValueAudio>(value, i);
        out[i] = level;
    }
    unit->level = level;
}

void Gate_Ctor(Unit* u)
{
    static_cast<Level*>(u)->level = 0.f;
    const bool valueAudio = IsAudioInput(u, 0);
    if (IsAudioInput(u, 1))
        u->mCalcFunc = valueAudio ? Gate_next<true, true> : Gate_next<false, true>;
    else
        u->mCalcFunc = valueAudio ? Gate_next<true, false> : Gate_next<false, false>;
    u->mOutBuf[0][0] = In0(u, 1) > 0.f ? In0(u, 0) : 0.f;
}

// Schmidt: inputs 0 signal, 1 lo, 2 hi. Falls to 0 below lo, rises to 1 above hi.
template <bool kInAudio>
void Schmidt_next(Unit* u, int n)
{
    auto* unit = static_cast<Level*>(u);
    const float* in = u->mInBuf[0];
    const float lo = In0(u, 1);
    const float hi = In0(u, 2);
    float* out = u->mOutBuf[0];
    float level = unit->level;
    for (int i = 0; i < n; ++i) {
        const float x = At<kInAudio>(in, i);
        if (level == 1.f) {
            if (x < lo)
                level = 0.f;
        } else if (x > hi) {
            level = 1.f;
        }
        out[i] = level;
    }
    unit->level = level;
}

void Schmidt_Ctor(Unit* u)
{
    static_cast<Level*>(u)->level = 0.f;
    u->mCalcFunc = IsAudioInput(u, 0) ? Schmidt_next<true> : Schmidt_next<false>;
    u->mOutBuf[0][0] = In0(u, 0) > In0(u, 2) ? 1.f : 0.f;
}

// ---- PulseDivider, PulseCount, Stepper, TDelay ------------------------------------------------

struct PulseDivider : Unit {
    float prevTrig;
    int64_t count;
};

template <bool kTrigAudio>
void PulseDivider_next(Unit* u, int n)
{
    auto* unit = static_cast<PulseDivider*>(u);
    const float* trig = u->mInBuf[0];
    const int64_t divisor = al_float_to_int64_sat(In0(u, 1));
    float* out = u->mOutBuf[0];
    float prev = unit->prevTrig;
    int64_t count = unit->count;
    for (int i = 0; i < n; ++i) {
        const float t = At<kTrigAudio>(trig, i);
        float y = 0.f;
        if (IsEdge(t, prev)) {
            if (count < INT64_MAX)
                ++count;
            if (count >= divisor) {
                count = 0;
                y = 1.f;
            }
        }
        prev = t;
        out[i] = y;
    }
    unit->prevTrig = prev;
    unit->count = count;
}

void PulseDivider_Ctor(Unit* u)
{
    auto* unit = static_cast<PulseDivider*>(u);
    unit->prevTrig = 0.f;
    unit->count = al_float_to_int64_sat(std::floor(static_cast<double>(In0(u, 2)) + 0.5));
    u->mCalcFunc = IsAudioInput(u, 0) ? PulseDivider_next<true> : PulseDivider_next<false>;
    const int64_t divisor = al_float_to_int64_sat(In0(u, 1));
    const bool pulses = In0(u, 0) > 0.f && unit->count < INT64_MAX && unit->count + 1 >= divisor;
    u->mOutBuf[0][0] = pulses ? 1.f : 0.f;
}

// PulseCount: a trigger counts one more, a reset goes back to 0.
struct CountUp {
    explicit CountUp(const Unit*) {}
    float OnReset() const { return 0.f; }
    float OnTrigger(float level) const { return level + 1.f; }
};

void PulseCount_Ctor(Unit* u)
{
    auto* unit = static_cast<TriggerAndReset*>(u);
    unit->level = unit->prevTrig = unit->prevReset = 0.f;
    const int resetRate = RateOf(u, 1);
    const Read reset = resetRate == kAudioRate ? Read::kPerSample : resetRate == kScalarRate ? Read::kNever : Read::kOnce;
    u->mCalcFunc = TriggerAndResetKernel<CountUp>(IsAudioInput(u, 0), reset);
    u->mOutBuf[0][0] = In0(u, 1) > 0.f ? 0.f : (In0(u, 0) > 0.f ? 1.f : 0.f);
}

// Stepper: inputs 0 trigger, 1 reset, 2 min, 3 max, 4 step, 5 reset value. The level wraps into
// min .. max; integer arithmetic is 64-bit so that no parameter can overflow it.
struct StepRange {
    int64_t min;
    int64_t max;

    int64_t Wrap(int64_t x) const
    {
        const int64_t r = max - min + 1;
        if (r == 0)
            return min;
        int64_t m = (x - min) % r;
        if (m < 0)
            m += r < 0 ? -r : r;
        return min + m;
    }
};

struct StepThroughRange {
    StepRange range;
    int64_t step;
    int64_t resetValue;

    explicit StepThroughRange(const Unit* u)
        : range{al_float_to_int32_sat(In0(u, 2)), al_float_to_int32_sat(In0(u, 3))},
          step(al_float_to_int32_sat(In0(u, 4))),
          resetValue(al_float_to_int32_sat(In0(u, 5)))
    {
    }
    float OnReset() const { return static_cast<float>(range.Wrap(resetValue)); }
    float OnTrigger(float level) const
    {
        return static_cast<float>(range.Wrap(int64_t{al_float_to_int32_sat(level)} + step));
    }
};

void Stepper_Ctor(Unit* u)
{
    auto* unit = static_cast<TriggerAndReset*>(u);
    const bool trigAudio = IsAudioInput(u, 0);
    const int resetRate = RateOf(u, 1);
    // A constant reset is ignored only when the unit and its trigger run at audio rate; elsewhere
    // it is read once per calculation.
    Read reset = Read::kOnce;
    if (resetRate == kAudioRate)
        reset = Read::kPerSample;
    else if (resetRate == kScalarRate && UnitIsAudio(u) && trigAudio)
        reset = Read::kNever;
    u->mCalcFunc = TriggerAndResetKernel<StepThroughRange>(trigAudio, reset);
    // The first output is one sample with the reset read once; the state is then set up again.
    const float start = static_cast<float>(al_float_to_int32_sat(In0(u, 5)));
    unit->level = start;
    unit->prevTrig = unit->prevReset = 0.f;
    TriggerAndResetKernel<StepThroughRange>(trigAudio, Read::kOnce)(u, 1);
    unit->level = start;
    unit->prevTrig = unit->prevReset = 0.f;
}

// TDelay: a trigger at sample t gives one 1 at sample t + d, d the delay in whole samples (at
// least 1); triggers while a delay runs are ignored.
struct TDelay : Unit {
    int64_t count;
    float prevTrig;
};

template <bool kTrigAudio>
void TDelay_next(Unit* u, int n)
{
    auto* unit = static_cast<TDelay*>(u);
    const float* trig = u->mInBuf[0];
    const int64_t delay = std::max<int64_t>(
        1, al_float_to_int64_sat(u->mRate->mSampleRate * static_cast<double>(In0(u, 1)) + 0.5));
    float* out = u->mOutBuf[0];
    int64_t count = unit->count;
    float prev = unit->prevTrig;
    for (int i = 0; i < n; ++i) {
        const float t = At<kTrigAudio>(trig, i);
        float y = 0.f;
        if (count > 1) {
            --count;
        } else if (count == 1) {
            count = 0;
            y = 1.f;
        } else if (IsEdge(t, prev)) {
            count = delay;
        }
        prev = t;
        out[i] = y;
    }
    unit->count = count;
    unit->prevTrig = prev;
}

void TDelay_Ctor(Unit* u)
{
    auto* unit = static_cast<TDelay*>(u);
    unit->count = 0;
    unit->prevTrig = 0.f;
    u->mCalcFunc = IsAudioInput(u, 0) ? TDelay_next<true> : TDelay_next<false>;
    u->mOutBuf[0][0] = 0.f;
}

// ---- ZeroCrossing, Timer, Sweep, Phasor -------------------------------------------------------

// The time between the last two upward crossings, measured to the fraction of a sample: as a
// frequency (ZeroCrossing, which ignores crossings less than 5 samples apart) or in seconds (Timer).
struct Crossings : Unit {
    float level;
    float prevFrac;
    float prevIn;
    int64_t count;
};

template <bool kInAudio, bool kFrequency>
void Crossings_next(Unit* u, int n)
{
    auto* unit = static_cast<Crossings*>(u);
    const float* in = u->mInBuf[0];
    float* out = u->mOutBuf[0];
    const float sampleRate = SampleRate(u);
    const auto sampleDur = static_cast<float>(u->mRate->mSampleDur);
    float level = unit->level;
    float prevFrac = unit->prevFrac;
    float prevIn = unit->prevIn;
    int64_t count = unit->count;
    for (int i = 0; i < n; ++i) {
        const float x = At<kInAudio>(in, i);
        if (count < INT64_MAX)
            ++count;
        if ((!kFrequency || count > 4) && IsEdge(x, prevIn)) {
            const float frac = -prevIn / (x - prevIn);
            const float period = static_cast<float>(count) + frac - prevFrac;
            level = kFrequency ? sampleRate / period : sampleDur * period;
            prevFrac = frac;
            count = 0;
        }
        prevIn = x;
        out[i] = level;
    }
    unit->level = level;
    unit->prevFrac = prevFrac;
    unit->prevIn = prevIn;
    unit->count = count;
}

template <bool kFrequency>
void Crossings_Ctor(Unit* u)
{
    auto* unit = static_cast<Crossings*>(u);
    unit->level = 0.f;
    unit->prevFrac = 0.f;
    unit->prevIn = kFrequency ? In0(u, 0) : 0.f;
    unit->count = kFrequency ? 0 : -1;
    u->mCalcFunc = IsAudioInput(u, 0) ? Crossings_next<true, kFrequency> : Crossings_next<false, kFrequency>;
    u->mOutBuf[0][0] = 0.f;
}

struct Ramp : Unit {
    double level;
    float prevTrig;
};

// Sweep: inputs 0 trigger, 1 rate in units per second. A trigger restarts the ramp from 0 at the
// crossing point.
template <Read kTrig, bool kRateAudio>
void Sweep_next(Unit* u, int n)
{
    auto* unit = static_cast<Ramp*>(u);
    const float* trig = u->mInBuf[0];
    const float* rate = u->mInBuf[1];
    const double sampleDur = u->mRate->mSampleDur;
    float* out = u->mOutBuf[0];
    double level = unit->level;
    float prev = unit->prevTrig;
    for (int i = 0; i < n; ++i) {
        const float t = ReadAt<kTrig>(trig, i);
        const double step = static_cast<double>(At<kRateAudio>(rate, i)) * sampleDur;
        if (Fires<kTrig>(t, prev)) {
            const float frac = -prev / (t - prev);
            level = static_cast<double>(frac) * step;
        }
        prev = t;
        out[i] = static_cast<float>(level);
        level += step;
    }
    unit->level = level;
    unit->prevTrig = prev;
}

template <bool kRateAudio>
UnitCalcFunc SweepKernel(int trigRate)
{
    if (trigRate == kAudioRate)
        return Sweep_next<Read::kPerSample, kRateAudio>;
    if (trigRate == kScalarRate)
        return Sweep_next<Read::kNever, kRateAudio>;
    return Sweep_next<Read::kOnce, kRateAudio>;
}

void Sweep_Ctor(Unit* u)
{
    auto* unit = static_cast<Ramp*>(u);
    unit->level = 0.0;
    unit->prevTrig = 0.f;
    u->mCalcFunc = IsAudioInput(u, 1) ? SweepKernel<true>(RateOf(u, 0)) : SweepKernel<false>(RateOf(u, 0));
    u->mOutBuf[0][0] = 0.f;
}

// Phasor's wrap of x into [lo, hi): one step of the range, then, if needed, as many as it takes.
double WrapPhase(double x, double lo, double hi)
{
    const double range = hi - lo;
    if (x >= hi) {
        x -= range;
        if (x < hi)
            return x;
    } else if (x < lo) {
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

// Phasor: inputs 0 trigger, 1 rate in units per sample, 2 start, 3 end, 4 reset position.
template <bool kTrigAudio, bool kRateAudio>
void Phasor_next(Unit* u, int n)
{
    auto* unit = static_cast<Ramp*>(u);
    const float* trig = u->mInBuf[0];
    const float* rate = u->mInBuf[1];
    const double start = In0(u, 2);
    const double end = In0(u, 3);
    const float resetPos = In0(u, 4);
    float* out = u->mOutBuf[0];
    double level = unit->level;
    float prev = unit->prevTrig;
    for (int i = 0; i < n; ++i) {
        const float t = At<kTrigAudio>(trig, i);
        const float r = At<kRateAudio>(rate, i);
        if (IsEdge(t, prev)) {
            const float frac = 1.f - prev / (t - prev);
            level = static_cast<double>(resetPos + frac * r);
        }
        prev = t;
        out[i] = static_cast<float>(level);
        level = WrapPhase(level + static_cast<double>(r), start, end);
    }
    unit->level = level;
    unit->prevTrig = prev;
}

// The trigger read once: an edge sets the reset position exactly; the wrap comes before the output.
void Phasor_next_kk(Unit* u, int n)
{
    auto* unit = static_cast<Ramp*>(u);
    const float t = In0(u, 0);
    const double rate = In0(u, 1);
    const double start = In0(u, 2);
    const double end = In0(u, 3);
    float* out = u->mOutBuf[0];
    double level = unit->level;
    if (IsEdge(t, unit->prevTrig))
        level = In0(u, 4);
    unit->prevTrig = t;
    for (int i = 0; i < n; ++i) {
        level = WrapPhase(level, start, end);
        out[i] = static_cast<float>(level);
        level += rate;
    }
    unit->level = level;
}

void Phasor_Ctor(Unit* u)
{
    auto* unit = static_cast<Ramp*>(u);
    if (UnitIsAudio(u) && !IsAudioInput(u, 0))
        u->mCalcFunc = Phasor_next_kk;
    else if (UnitIsAudio(u) && IsAudioInput(u, 1))
        u->mCalcFunc = Phasor_next<true, true>;
    else
        u->mCalcFunc = IsAudioInput(u, 0) ? Phasor_next<true, false> : Phasor_next<false, false>;
    unit->level = In0(u, 2);
    unit->prevTrig = 0.f;
    u->mCalcFunc(u, 1);
    unit->level = In0(u, 2);
    unit->prevTrig = 0.f;
}

// ---- Peak, RunningMin, RunningMax, PeakFollower -----------------------------------------------

struct Extreme : Unit {
    float level;
    float prevTrig;
};

// What a tracker keeps of each sample and how it combines: Peak the largest magnitude, RunningMax
// the largest value, RunningMin the smallest.
struct PeakOf {
    static float Of(float x) { return std::fabs(x); }
    static float Keep(float level, float x) { return std::max(level, x); }
};
struct MaxOf {
    static float Of(float x) { return x; }
    static float Keep(float level, float x) { return std::max(level, x); }
};
struct MinOf {
    static float Of(float x) { return x; }
    static float Keep(float level, float x) { return std::min(level, x); }
};

// Trigger read per sample: the output at an edge still holds the old extreme; after it the level
// restarts from that sample.
template <class Op, bool kInAudio, bool kTrigAudio>
void Extreme_next_aa(Unit* u, int n)
{
    auto* unit = static_cast<Extreme*>(u);
    const float* in = u->mInBuf[0];
    const float* trig = u->mInBuf[1];
    float* out = u->mOutBuf[0];
    float level = unit->level;
    float prev = unit->prevTrig;
    for (int i = 0; i < n; ++i) {
        const float x = Op::Of(At<kInAudio>(in, i));
        const float t = At<kTrigAudio>(trig, i);
        level = Op::Keep(level, x);
        const float y = level;
        if (IsEdge(t, prev))
            level = x;
        prev = t;
        out[i] = y;
    }
    unit->level = level;
    unit->prevTrig = prev;
}

// Trigger read once (kReset) or never: the extreme over the calculation; an edge restarts the
// level from the calculation's last sample, after the calculation.
template <class Op, bool kInAudio, bool kReset>
void Extreme_next_ak(Unit* u, int n)
{
    auto* unit = static_cast<Extreme*>(u);
    const float* in = u->mInBuf[0];
    float* out = u->mOutBuf[0];
    const float t = In0(u, 1);
    const float last = Op::Of(At<kInAudio>(in, n - 1));  // before the output may overwrite it
    float level = unit->level;
    for (int i = 0; i < n; ++i) {
        level = Op::Keep(level, Op::Of(At<kInAudio>(in, i)));
        out[i] = level;
    }
    if (kReset) {
        if (IsEdge(t, unit->prevTrig))
            level = last;
        unit->prevTrig = t;
    }
    unit->level = level;
}

// A control-rate Peak of an audio signal: one output value from the input's whole block.
int SourceBlock(const Unit* unit, int index)
{
    const Unit* from = unit->mInputs[index]->mFromUnit;
    return from && from->mBlockLength > 0 ? from->mBlockLength : 1;
}

void Peak_next_aa_k(Unit* u, int)
{
    auto* unit = static_cast<Extreme*>(u);
    const float* in = u->mInBuf[0];
    const float* trig = u->mInBuf[1];
    const int m = std::min(SourceBlock(u, 0), SourceBlock(u, 1));
    float level = unit->level;
    float prev = unit->prevTrig;
    float atLastEdge = 0.f;
    bool edge = false;
    for (int j = 0; j < m; ++j) {
        const float x = std::fabs(in[j]);
        level = std::max(level, x);
        if (IsEdge(trig[j], prev)) {
            atLastEdge = level;
            edge = true;
            level = x;
        }
        prev = trig[j];
    }
    u->mOutBuf[0][0] = edge ? atLastEdge : level;
    unit->level = level;
    unit->prevTrig = prev;
}

// The trigger read once (kReset) or never. The scalar form drops the old peak before the block,
// the vector form after it.
template <bool kReset, bool kDropAfter>
void Peak_next_ak_k(Unit* u, int)
{
    auto* unit = static_cast<Extreme*>(u);
    const float* in = u->mInBuf[0];
    const int m = SourceBlock(u, 0);
    bool edge = false;
    if (kReset) {
        const float t = In0(u, 1);
        edge = IsEdge(t, unit->prevTrig);
        unit->prevTrig = t;
    }
    float level = unit->level;
    if (edge && !kDropAfter)
        level = std::fabs(in[0]);
    for (int j = 0; j < m; ++j)
        level = std::max(level, std::fabs(in[j]));
    u->mOutBuf[0][0] = level;
    unit->level = edge && kDropAfter ? std::fabs(in[m - 1]) : level;
}

template <class Op, bool kInAudio>
UnitCalcFunc ExtremeKernel(int trigRate)
{
    if (trigRate == kAudioRate)
        return Extreme_next_aa<Op, kInAudio, true>;
    if (trigRate == kScalarRate)
        return Extreme_next_ak<Op, kInAudio, false>;
    return Extreme_next_ak<Op, kInAudio, true>;
}

template <class Op>
void Extreme_Ctor(Unit* u)
{
    auto* unit = static_cast<Extreme*>(u);
    const int trigRate = RateOf(u, 1);
    const bool inAudio = IsAudioInput(u, 0);
    if (std::is_same_v<Op, PeakOf> && u->mBlockLength == 1 && inAudio) {
        if (trigRate == kAudioRate)
            u->mCalcFunc = Peak_next_aa_k;
        else if (trigRate == kScalarRate)
            u->mCalcFunc = Peak_next_ak_k<false, false>;
        else
            u->mCalcFunc = SourceBlock(u, 0) % 8 == 0 ? Peak_next_ak_k<true, true> : Peak_next_ak_k<true, false>;
    } else {
        u->mCalcFunc = inAudio ? ExtremeKernel<Op, true>(trigRate) : ExtremeKernel<Op, false>(trigRate);
    }
    unit->level = Op::Of(In0(u, 0));
    unit->prevTrig = 0.f;
    u->mOutBuf[0][0] = unit->level;
}

// PeakFollower: inputs 0 signal, 1 decay. The level jumps up to the signal's magnitude and decays
// toward it by the decay factor per sample.
struct PeakFollower : Unit {
    float level;
    float decay;
};

template <bool kInAudio>
void PeakFollower_run(PeakFollower* unit, float decay, int n)
{
    const float* in = unit->mInBuf[0];
    float* out = unit->mOutBuf[0];
    float level = unit->level;
    for (int i = 0; i < n; ++i) {
        const float x = std::fabs(At<kInAudio>(in, i));
        level = x >= level ? x : x + decay * (level - x);
        out[i] = level;
    }
    unit->level = level;
}

template <bool kInAudio>
void PeakFollower_next_ai(Unit* u, int n)
{
    auto* unit = static_cast<PeakFollower*>(u);
    PeakFollower_run<kInAudio>(unit, unit->decay, n);
}

// A changed decay is walked from the stored one toward the new one across the calculation, one
// step after each decaying sample; the new decay is stored for the next calculation.
template <bool kInAudio>
void PeakFollower_next(Unit* u, int n)
{
    auto* unit = static_cast<PeakFollower*>(u);
    const float target = In0(u, 1);
    const float stored = unit->decay;
    if (target == stored) {
        PeakFollower_run<kInAudio>(unit, stored, n);
        return;
    }
    const float* in = u->mInBuf[0];
    float* out = u->mOutBuf[0];
    const float step = (target - stored) * static_cast<float>(u->mRate->mSlopeFactor);
    float d = stored;
    float level = unit->level;
    for (int i = 0; i < n; ++i) {
        const float x = std::fabs(At<kInAudio>(in, i));
        if (x >= level) {
            level = x;
        } else {
            if (target >= 0.f && stored >= 0.f)
                level = x + d * (level - x);
            else if (target <= 0.f && stored <= 0.f)
                level = x + d * (level + x);
            else
                level = (1.f - std::fabs(d)) * x + d * level;
            d += step;
        }
        out[i] = level;
    }
    unit->level = level;
    unit->decay = target;
}

void PeakFollower_Ctor(Unit* u)
{
    auto* unit = static_cast<PeakFollower*>(u);
    const bool inAudio = IsAudioInput(u, 0);
    if (RateOf(u, 1) == kScalarRate)
        u->mCalcFunc = inAudio ? PeakFollower_next_ai<true> : PeakFollower_next_ai<false>;
    else
        u->mCalcFunc = inAudio ? PeakFollower_next<true> : PeakFollower_next<false>;
    unit->decay = In0(u, 1);
    unit->level = std::fabs(In0(u, 0));
    u->mOutBuf[0][0] = unit->level;
}

// ---- MostChange, LeastChange, LastValue -------------------------------------------------------

struct Selector : Unit {
    float prevA;
    float prevB;
    int32_t choice;  // 0 the first input, 1 the second
};

template <bool kMost, bool kAAudio, bool kBAudio>
void Selector_next(Unit* u, int n)
{
    auto* unit = static_cast<Selector*>(u);
    const float* inA = u->mInBuf[0];
    const float* inB = u->mInBuf[1];
    float* out = u->mOutBuf[0];
    float prevA = unit->prevA;
    float prevB = unit->prevB;
    int32_t choice = unit->choice;
    for (int i = 0; i < n; ++i) {
        const float a = At<kAAudio>(inA, i);
        const float b = At<kBAudio>(inB, i);
        const float d = std::fabs(a - prevA) - std::fabs(b - prevB);
        if (d > 0.f)
            choice = kMost ? 0 : 1;
        else if (d < 0.f)
            choice = kMost ? 1 : 0;
        prevA = a;
        prevB = b;
        out[i] = choice == 0 ? a : b;
    }
    unit->prevA = prevA;
    unit->prevB = prevB;
    unit->choice = choice;
}

template <bool kMost>
void Selector_Ctor(Unit* u)
{
    auto* unit = static_cast<Selector*>(u);
    const bool aAudio = IsAudioInput(u, 0);
    const bool bAudio = IsAudioInput(u, 1);
    if (aAudio)
        u->mCalcFunc = bAudio ? Selector_next<kMost, true, true> : Selector_next<kMost, true, false>;
    else
        u->mCalcFunc = bAudio ? Selector_next<kMost, false, true> : Selector_next<kMost, false, false>;
    unit->prevA = unit->prevB = 0.f;
    const float a = In0(u, 0);
    const float b = In0(u, 1);
    if (kMost) {
        unit->choice = 1;
        u->mOutBuf[0][0] = std::fabs(b) < std::fabs(a) ? a : b;
    } else {
        unit->choice = 0;
        u->mOutBuf[0][0] = std::fabs(a) - std::fabs(b) > 0.f ? b : a;
    }
}

// LastValue: inputs 0 signal, 1 minimum change. The output is the value the input had before its
// last change of at least the minimum.
struct LastValue : Unit {
    float prev;
    float current;
};

void LastValue_next_ak(Unit* u, int n)
{
    auto* unit = static_cast<LastValue*>(u);
    const float* in = u->mInBuf[0];
    const float minChange = In0(u, 1);
    float* out = u->mOutBuf[0];
    float prev = unit->prev;
    float current = unit->current;
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        if (std::fabs(x - current) >= minChange) {
            prev = current;
            current = x;
        }
        out[i] = prev;
    }
    unit->prev = prev;
    unit->current = current;
}

void LastValue_next_kk(Unit* u, int n)
{
    auto* unit = static_cast<LastValue*>(u);
    const float x = In0(u, 0);
    if (std::fabs(x - unit->current) >= In0(u, 1)) {
        unit->prev = unit->current;
        unit->current = x;
    }
    std::fill_n(u->mOutBuf[0], n, unit->prev);
}

void LastValue_Ctor(Unit* u)
{
    auto* unit = static_cast<LastValue*>(u);
    u->mCalcFunc = IsAudioInput(u, 0) ? LastValue_next_ak : LastValue_next_kk;
    unit->prev = unit->current = In0(u, 0);
    u->mOutBuf[0][0] = unit->current;
}

}  // namespace

void Trigger_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Trig1", sizeof(TrigHold), TrigHold_Ctor<false>, nullptr, {2, 1});
    DefineUnit(ft, "Trig", sizeof(TrigHold), TrigHold_Ctor<true>, nullptr, {2, 1});
    DefineUnit(ft, "SendTrig", kSendTrigSize, SendTrig_Ctor, nullptr, {3, 0});
    DefineUnit(ft, "SendReply", kSendReplySize, SendReply_Ctor, SendReply_Dtor, {3, 0});
    DefineUnit(ft, "Poll", kPollSize, Poll_Ctor, Poll_Dtor, {4, 0});
    DefineUnit(ft, "ToggleFF", sizeof(LevelAndTrigger), ToggleFF_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "SetResetFF", sizeof(TriggerAndReset), SetResetFF_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Latch", sizeof(LevelAndTrigger), Latch_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Gate", sizeof(Level), Gate_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Schmidt", sizeof(Level), Schmidt_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "PulseDivider", sizeof(PulseDivider), PulseDivider_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "PulseCount", sizeof(TriggerAndReset), PulseCount_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Stepper", sizeof(TriggerAndReset), Stepper_Ctor, nullptr, {6, 1});
    DefineUnit(ft, "TDelay", sizeof(TDelay), TDelay_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "ZeroCrossing", sizeof(Crossings), Crossings_Ctor<true>, nullptr, {1, 1});
    DefineUnit(ft, "Timer", sizeof(Crossings), Crossings_Ctor<false>, nullptr, {1, 1});
    DefineUnit(ft, "Sweep", sizeof(Ramp), Sweep_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Phasor", sizeof(Ramp), Phasor_Ctor, nullptr, {5, 1});
    DefineUnit(ft, "Peak", sizeof(Extreme), Extreme_Ctor<PeakOf>, nullptr, {2, 1});
    DefineUnit(ft, "RunningMin", sizeof(Extreme), Extreme_Ctor<MinOf>, nullptr, {2, 1});
    DefineUnit(ft, "RunningMax", sizeof(Extreme), Extreme_Ctor<MaxOf>, nullptr, {2, 1});
    DefineUnit(ft, "PeakFollower", sizeof(PeakFollower), PeakFollower_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "MostChange", sizeof(Selector), Selector_Ctor<true>, nullptr, {2, 1});
    DefineUnit(ft, "LeastChange", sizeof(Selector), Selector_Ctor<false>, nullptr, {2, 1});
    DefineUnit(ft, "LastValue", sizeof(LastValue), LastValue_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Done", kDoneSize, Done_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "Pause", kPauseSize, Pause_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "FreeSelf", kFreeSelfSize, FreeSelf_Ctor, nullptr, {1, 0});
    DefineUnit(ft, "PauseSelf", kFreeSelfSize, PauseSelf_Ctor, nullptr, {1, 0});
    DefineUnit(ft, "Free", kFreeSize, Free_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "FreeSelfWhenDone", kWhenDoneSize, FreeSelfWhenDone_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "PauseSelfWhenDone", kWhenDoneSize, PauseSelfWhenDone_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "SendPeakRMS", kSendPeakRMSSize, SendPeakRMS_Ctor, SendPeakRMS_Dtor, {5, 0});
}
