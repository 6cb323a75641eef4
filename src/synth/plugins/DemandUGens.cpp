// The drivers that turn demand-rate streams into control- or audio-rate signals: Demand takes the
// next value of every stream on each trigger, Duty steps through levels held for durations taken
// from streams, TDuty emits each level as one impulse, DemandEnvGen builds an envelope whose
// segments come from streams; and Demand_Load, which registers them with the streams.
//
// Counts are in samples of the unit's own rate, so a control-rate driver counts control periods.
// An ended stream (NaN) is never taken as a value: the drivers keep what they had.

#include "synth/plugins/DemandUGens.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Rate.h"
#include "synth/server/UnitDef.h"

namespace demand {

// Pulls values out of demand-rate input streams and turns them into running signals. Demand_Load
// keeps the interface table in ft and registers the constructors, which pick a calc function
// specialised for the rates of its inputs, so those rates are not tested at every sample. A calc
// function walks the samples: it restarts streams on a reset, pulls new values where a step is
// due, then writes the output. What must outlive one call, such as previous inputs, samples left
// and the current level, lives in the unit's record, so steps and edges carry across calls.
InterfaceTable* ft = nullptr;

void AnswerZero(Unit* unit, int)
{
    unit->mOutBuf[0][0] = 0.f;
}

void AllocFailed(Unit* unit, const char* ctorName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", ctorName);
    unit->mCalcFunc = AnswerZero;
    // The new calc function only acts from the next call on, so the first output value is written
    // here.
    AnswerZero(unit, 1);
    unit->mDone = 1;
}

}  // namespace demand

using namespace demand;

namespace {

constexpr int kControlRate = 1;

int RateOf(const Unit* unit, int index) { return unit->mInputs[index]->mCalcRate; }
float In0(const Unit* unit, int index) { return unit->mInBuf[index][0]; }
int32_t DoneActionOf(const Unit* unit, int index) { return al_float_to_int32_sat(In0(unit, index)); }

// Inputs that are not audio rate hold one value per calculation, so only element 0 may be read for
// them.
template <bool kPerSample>
float At(const float* in, int i)
{
    return kPerSample ? in[i] : in[0];
}

// ---- Demand: inputs 0 trigger, 1 reset, 2 onward one stream per output -------------------------

struct Demand : Unit {
    float prevTrig;
    float prevReset;
    // Allocated from the real-time pool by Demand_Ctor and freed by Demand_Dtor.
    float* held;  // one value per stream
};

// Needs at least two inputs, or the unsigned subtraction wraps to a huge count; Demand is
// registered with that minimum.
uint32_t StreamCount(const Unit* unit) { return unit->mNumInputs - 2; }

template <bool kTrigAudio, bool kResetAudio>
void Demand_next(Unit* u, int n)
{
    auto* unit = static_cast<Demand*>(u);
    const float* trig = u->mInBuf[0];
    const float* reset = u->mInBuf[1];
    const uint32_t streams = StreamCount(u);
    // With 3 streams and 2 outputs, two values are written, yet the third stream is still pulled
    // on each trigger.
    const uint32_t channels = std::min(streams, u->mNumOutputs);
    float* held = unit->held;
    float prevTrig = unit->prevTrig;
    float prevReset = unit->prevReset;
    for (int i = 0; i < n; ++i) {
        const float t = At<kTrigAudio>(trig, i);
        const float r = At<kResetAudio>(reset, i);
        // A reset and a trigger together give the first values of the restarted streams.
        if (IsEdge(r, prevReset)) {
            // Restarting leaves held untouched, so the outputs keep their old values until a
            // trigger pulls new ones.
            for (uint32_t j = 2; j < u->mNumInputs; ++j)
                DemandReset(u, j);
        }
        if (IsEdge(t, prevTrig)) {
            for (uint32_t j = 2; j < u->mNumInputs; ++j) {
                // Pull offsets count from 1, so a trigger at sample 0 pulls with offset 1. One
                // ended stream is enough to set mDone, while the others go on delivering values.
                const float x = DemandPullAt(u, j, i + 1);
                if (std::isnan(x))
                    u->mDone = 1;
                else
                    held[j - 2] = x;
            }
        }
        for (uint32_t k = 0; k < channels; ++k)
            u->mOutBuf[k][i] = held[k];
        prevTrig = t;
        prevReset = r;
    }
    // Outputs without a stream of their own stay silent.
    for (uint32_t k = channels; k < u->mNumOutputs; ++k)
        std::fill_n(u->mOutBuf[k], n, 0.f);
    unit->prevTrig = prevTrig;
    unit->prevReset = prevReset;
}

void Demand_Ctor(Unit* u)
{
    auto* unit = static_cast<Demand*>(u);
    const bool trigAudio = RateOf(u, 0) == kAudioRate;
    const bool resetAudio = RateOf(u, 1) == kAudioRate;
    if (trigAudio)
        u->mCalcFunc = resetAudio ? Demand_next<true, true> : Demand_next<true, false>;
    else
        u->mCalcFunc = resetAudio ? Demand_next<false, true> : Demand_next<false, false>;
    for (uint32_t k = 0; k < u->mNumOutputs; ++k)
        u->mOutBuf[k][0] = 0.f;
    const uint32_t streams = StreamCount(u);
    // At least one float is requested even without streams, so the null test below never has to
    // deal with an empty request.
    unit->held = static_cast<float*>(ft->fRTAlloc(u->mWorld, sizeof(float) * std::max<uint32_t>(streams, 1)));
    if (!unit->held) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", "Demand_Ctor");
        // AnswerZero would write the first output only, and Demand can have several, so the
        // table's clearing function takes over.
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    unit->prevTrig = 0.f;
    unit->prevReset = 0.f;
    // No stream is pulled during construction: the outputs stay 0 until the first trigger.
    std::fill_n(unit->held, streams, 0.f);
}

void Demand_Dtor(Unit* u)
{
    ft->fRTFree(u->mWorld, static_cast<Demand*>(u)->held);
}

// ---- Duty, TDuty: inputs 0 duration (s), 1 reset, 2 done action, 3 level (TDuty: 4 gap first) ---

struct Duty : Unit {
    float counter;    // samples left before the next step
    float prevReset;  // with a stream of reset times: samples left before the next reset
    float level;
};

// How the reset input is read: per sample, once per calculation, or as a stream of times.
enum class ResetInput { kAudio, kOnce, kStream };

template <ResetInput kReset, bool kImpulses>
void Duty_next(Unit* u, int n)
{
    auto* unit = static_cast<Duty*>(u);
    const float* reset = u->mInBuf[1];
    const auto sr = static_cast<float>(u->mRate->mSampleRate);
    float* out = u->mOutBuf[0];
    float counter = unit->counter;
    float prevReset = unit->prevReset;
    float level = unit->level;
    for (int i = 0; i < n; ++i) {
        const int offset = i + 1;
        if (kReset == ResetInput::kStream) {
            if (prevReset <= 0.f) {
                DemandReset(u, 3);
                DemandReset(u, 0);
                // Makes a step due at this very sample and drops what was left of the old
                // duration. It also revives a counter that had become NaN when the durations
                // ended.
                counter = 0.f;
                // Once the reset times end, prevReset is NaN, fails the <= 0 test at every later
                // sample, and no further reset happens.
                prevReset = DemandPullAt(u, 1, offset) * sr + prevReset;
            } else {
                prevReset -= 1.f;
            }
        } else {
            const float r = At<kReset == ResetInput::kAudio>(reset, i);
            if (IsEdge(r, prevReset)) {
                DemandReset(u, 3);
                DemandReset(u, 0);
                counter = 0.f;
            }
            prevReset = r;
        }
        float y = kImpulses ? 0.f : level;
        if (counter <= 0.f) {
            // The overshoot of the last duration is carried into the next one.
            counter = DemandPullAt(u, 0, offset) * sr + counter;
            // A NaN counter is never <= 0, so an ended duration stream stops all stepping until a
            // reset, and the done action is not repeated from here. The level for this last step
            // is still pulled below.
            if (std::isnan(counter))
                ft->fDoneAction(DoneActionOf(u, 2), u);
            const float x = DemandPullAt(u, 3, offset);
            if (kImpulses) {
                // An ended level stream only silences this impulse; for TDuty the done action
                // comes from the durations alone.
                y = std::isnan(x) ? 0.f : x;
            } else {
                if (std::isnan(x))
                    ft->fDoneAction(DoneActionOf(u, 2), u);
                else
                    level = x;
                y = level;
            }
        }
        out[i] = y;
        counter -= 1.f;
    }
    unit->counter = counter;
    unit->prevReset = prevReset;
    unit->level = level;
}

template <bool kImpulses>
void Duty_Ctor(Unit* u)
{
    auto* unit = static_cast<Duty*>(u);
    const auto sr = static_cast<float>(u->mRate->mSampleRate);
    const int resetRate = RateOf(u, 1);
    unit->prevReset = 0.f;
    unit->level = 0.f;
    if (resetRate == kAudioRate) {
        u->mCalcFunc = Duty_next<ResetInput::kAudio, kImpulses>;
    } else if (resetRate == kDemandRate) {
        u->mCalcFunc = Duty_next<ResetInput::kStream, kImpulses>;
        // The first reset time is taken now, so the first reset comes after that time and not at
        // the start.
        unit->prevReset = DemandPull(u, 1) * sr;
    } else {
        u->mCalcFunc = Duty_next<ResetInput::kOnce, kImpulses>;
    }
    if (kImpulses) {
        // Input 4 exists only for TDuty; Duty is registered with a minimum of four inputs and must
        // not read it.
        const float gapFirst = In0(u, 4);
        // A gap of 0 leaves the counter at 0, so the first calculation emits an impulse at its
        // first sample; otherwise one duration passes first.
        unit->counter = gapFirst != 0.f ? DemandPull(u, 0) * sr : 0.f;
        u->mOutBuf[0][0] = 0.f;
    } else {
        // The first duration and level are consumed here, so Duty_next starts by counting down and
        // not by stepping.
        unit->counter = DemandPull(u, 0) * sr;
        const float x = DemandPull(u, 3);
        if (!std::isnan(x))
            unit->level = x;
        u->mOutBuf[0][0] = unit->level;
    }
}

// ---- DemandEnvGen -----------------------------------------------------------------------------
// Inputs: 0 level, 1 duration (s), 2 shape, 3 curve (streams), 4 gate, 5 reset, 6 level scale,
// 7 level bias, 8 time scale, 9 done action.

enum EnvInput : uint32_t {
    kLevel = 0, kDuration, kShape, kCurve, kGate, kReset, kLevelScale, kLevelBias, kTimeScale, kDoneAction
};

enum Shape : int32_t { kStep = 0, kLinear, kExponential, kSine, kWelch, kCurveShape, kSquared, kCubed };

struct DemandEnvGen : Unit {
    float phase;  // samples left in the current segment
    float prevReset;
    // Working values whose meaning depends on shape: SetUpSegment fills them and Advance updates
    // them, so both must agree for each shape. grow is added for linear, squared and cubed
    // segments but multiplied for exponential and curved ones.
    double a2, b1, y1, y2, grow;
    double level;
    // The target with scale and bias already applied, except for the starting value set by the
    // constructor.
    double endLevel;
    double curve;
    int32_t shape;
    // When set, the next segment boundary ends the envelope with the done action and starts no new
    // segment.
    bool releasePending;
    // While false, level and phase are frozen, so a segment can resume where it stopped.
    bool running;
};

// Prepares the recurrence of a segment from the current level to the end level over `count`
// samples (at least 1).
void SetUpSegment(DemandEnvGen* e, double count)
{
    // Taken before any case changes level, since some shapes adjust the starting point.
    const double span = e->endLevel - e->level;
    switch (e->shape) {
    // The jump happens at once; Advance then leaves the level alone for the rest of the segment.
    case kStep:
        e->level = e->endLevel;
        break;
    case kLinear:
        e->grow = span / count;
        break;
    // Multiplication can neither leave nor reach 0, so a zero at either end is replaced by 0.0001
    // with the sign of the other end. From 1 to 0 over 4 samples, grow is 0.1 and the levels are
    // 0.1, 0.01, 0.001, 0.0001.
    case kExponential: {
        if (e->level == 0.0)
            e->level = e->endLevel < 0.0 ? -0.0001 : 0.0001;
        double end = e->endLevel;
        if (end == 0.0)
            end = e->level < 0.0 ? -0.0001 : 0.0001;
        e->grow = std::pow(end / e->level, 1.0 / count);
        break;
    }
    // Half a cosine period around the midpoint a2. y1 and y2 are the cosine at steps 0 and -1, the
    // two values the recurrence in Advance needs. From 0 to 1 over 2 samples, the levels are 0.5
    // and 1.
    case kSine: {
        const double w = std::numbers::pi / count;
        e->a2 = (e->level + e->endLevel) * 0.5;
        e->b1 = 2.0 * std::cos(w);
        e->y1 = span * 0.5;
        e->y2 = e->y1 * std::sin(std::numbers::pi * 0.5 - w);
        e->level = e->a2 - e->y1;
        break;
    }
    // A quarter period: a rising segment follows a sine up from the start, a falling one a cosine
    // down to the end. Both bulge upwards, passing about 0.707 halfway between 0 and 1.
    case kWelch: {
        const double w = (std::numbers::pi * 0.5) / count;
        e->b1 = 2.0 * std::cos(w);
        if (e->endLevel >= e->level) {
            e->a2 = e->level;
            e->y1 = 0.0;
            e->y2 = -std::sin(w) * span;
        } else {
            e->a2 = e->endLevel;
            e->y1 = e->level - e->endLevel;
            e->y2 = std::cos(w) * (e->level - e->endLevel);
        }
        e->level = e->a2 + e->y1;
        break;
    }
    case kCurveShape:
        // As the curve nears 0 the divisor 1 - exp(curve) does too, so nearly straight curves are
        // handled as linear ones.
        if (std::fabs(e->curve) < 0.001) {
            e->shape = kLinear;
            e->grow = span / count;
        } else {
            const double a1 = span / (1.0 - std::exp(e->curve));
            e->a2 = e->level + a1;
            e->b1 = a1;
            // A count of 2.5 takes three calls of Advance before phase drops to 0 or below, so
            // rounding up makes the curve arrive at its end on the last call.
            e->grow = std::exp(e->curve / std::ceil(count));
        }
        break;
    case kSquared:
        // Interpolates the square roots, with the sign kept so that Advance can restore it when
        // squaring. From 1 to 9 over 2 samples, the roots go 1, 2, 3 and the levels 4, 9.
        e->y1 = std::copysign(std::sqrt(std::fabs(e->level)), e->level);
        e->y2 = std::copysign(std::sqrt(std::fabs(e->endLevel)), e->endLevel);
        e->grow = (e->y2 - e->y1) / count;
        break;
    case kCubed:
        e->y1 = std::cbrt(e->level);
        e->y2 = std::cbrt(e->endLevel);
        e->grow = (e->y2 - e->y1) / count;
        break;
    // An unknown shape prepares nothing, and Advance ignores it too, so the level is simply held
    // for the segment.
    default:
        break;
    }
}

void Advance(DemandEnvGen* e)
{
    switch (e->shape) {
    case kLinear:
        e->level += e->grow;
        break;
    case kExponential:
        e->level *= e->grow;
        break;
    case kSine:
    case kWelch: {
        // Gives the next value of the sinusoid from the last two, with b1 = 2cos(w), so no sine is
        // computed per sample.
        const double y0 = e->b1 * e->y1 - e->y2;
        e->y2 = e->y1;
        e->y1 = y0;
        e->level = e->shape == kSine ? e->a2 - y0 : e->a2 + y0;
        break;
    }
    case kCurveShape:
        e->b1 *= e->grow;
        e->level = e->a2 - e->b1;
        break;
    case kSquared:
        e->y1 += e->grow;
        e->level = std::fabs(e->y1) * e->y1;
        break;
    case kCubed:
        e->y1 += e->grow;
        e->level = e->y1 * e->y1 * e->y1;
        break;
    default:
        break;
    }
}

// The gate read at every sample (kAudioGate) with pulls at the sample being computed, or read once
// per calculation with pulls for sample 0.
template <bool kAudioGate>
void DemandEnvGen_next(Unit* u, int n)
{
    auto* e = static_cast<DemandEnvGen*>(u);
    const float* gate = u->mInBuf[kGate];
    const float* reset = u->mInBuf[kReset];
    // Both scales and the bias take effect only when a segment starts; changing them does not bend
    // the segment already under way.
    const double levelScale = In0(u, kLevelScale);
    const double levelBias = In0(u, kLevelBias);
    const float timeScale = In0(u, kTimeScale);
    const int32_t doneAction = DoneActionOf(u, kDoneAction);
    const double sampleRate = u->mRate->mSampleRate;
    const double sampleDur = u->mRate->mSampleDur;
    float* out = u->mOutBuf[0];
    int gateRunning = -1;  // what the gate says running is from the next calculation on; -1 nothing

    for (int i = 0; i < n; ++i) {
        const int offset = i + 1;
        const auto pull = [&](uint32_t input) {
            return kAudioGate ? DemandPullAt(u, input, offset) : DemandPull(u, input);
        };
        const float r = At<kAudioGate>(reset, i);
        if (IsEdge(r, e->prevReset)) {
            // A reset above 1 jumps to the first level; at most 1 glides from the current level.
            float first;
            DemandReset(u, kLevel);
            // The order of resets and pulls differs between the two variants, which a stream
            // feeding more than one of these inputs can notice.
            if (kAudioGate) {
                first = pull(kLevel);
                DemandReset(u, kDuration);
                DemandReset(u, kShape);
                DemandReset(u, kCurve);
            } else {
                DemandReset(u, kDuration);
                DemandReset(u, kShape);
                DemandReset(u, kCurve);
                first = pull(kLevel);
            }
            if (r > 1.f)
                e->level = first;
            e->releasePending = false;
            // Starts the envelope even with the gate closed, but a closed gate stops it again at
            // the end of this calculation.
            e->running = true;
            // Forces a new segment at this sample, without the remainder of the old one.
            e->phase = 0.f;
        }
        e->prevReset = r;

        if (e->phase <= 0.f && e->running) {
            if (e->releasePending) {
                e->running = false;
                e->releasePending = false;
                ft->fDoneAction(doneAction, u);
            } else {
                const float d = pull(kDuration);
                float shape;
                float curve;
                if (kAudioGate) {
                    curve = pull(kCurve);
                    shape = pull(kShape);
                } else {
                    shape = pull(kShape);
                    curve = pull(kCurve);
                }
                const float level = pull(kLevel);
                if (std::isnan(d)) {
                    e->releasePending = true;
                    e->running = false;
                    // In float, FLT_MAX minus 1 is FLT_MAX again, so this count never runs down.
                    e->phase = FLT_MAX;
                } else {
                    const auto scaled = static_cast<double>(timeScale * d);
                    // phase is 0 or slightly negative here, and adding it carries the overshoot of
                    // the last segment into this one.
                    e->phase = static_cast<float>(scaled * sampleRate + static_cast<double>(e->phase));
                }
                if (!std::isnan(shape))
                    e->shape = al_float_to_int32_sat(shape);
                if (!std::isnan(curve))
                    e->curve = curve;
                // A segment shorter than two samples is linear.
                if (e->phase <= 1.f || sampleDur > static_cast<double>(d) * 0.5)
                    e->shape = kLinear;
                // With no target there is no segment to prepare: the level settles on the previous
                // target, kStep keeps Advance from moving it, and phase 0 makes the next running
                // sample a boundary, where releasePending ends the envelope.
                if (std::isnan(level)) {
                    e->releasePending = true;
                    e->phase = 0.f;
                    e->shape = kStep;
                    e->level = e->endLevel;
                } else {
                    e->endLevel = levelBias + levelScale * static_cast<double>(level);
                    // The carried overshoot can leave phase at or below 0, so the minimum of 1
                    // protects the divisions by count.
                    SetUpSegment(e, std::max(1.0, static_cast<double>(e->phase)));
                }
            }
        }

        if (e->running) {
            Advance(e);
            e->phase -= 1.f;
        }
        out[i] = static_cast<float>(e->level);

        const float g = At<kAudioGate>(gate, i);
        // A gate read once is judged only at the last sample, so it cannot affect samples of the
        // same calculation.
        if (kAudioGate || i == n - 1) {
            // 1 or more keeps the envelope running; a value between, such as 0.5, lets the current
            // segment finish and then ends the envelope; 0 or less freezes it in place.
            if (g >= 1.f) {
                gateRunning = 1;
            } else if (g > 0.f) {
                gateRunning = 1;
                e->releasePending = true;
            } else if (g <= 0.f) {
                gateRunning = 0;
            }
        }
    }
    // Applied after the loop, so within one audio-rate block the last gate sample decides. A NaN
    // gate matches no case and changes nothing by itself.
    if (gateRunning >= 0)
        e->running = gateRunning == 1;
}

void DemandEnvGen_Ctor(Unit* u)
{
    auto* e = static_cast<DemandEnvGen*>(u);
    // This value is the starting point; the next one pulled from the same stream is the target of
    // the first segment.
    const float first = DemandPull(u, kLevel);
    e->level = std::isnan(first) ? 0.0 : first;
    e->endLevel = e->level;
    e->releasePending = false;
    e->phase = 0.f;
    e->prevReset = 0.f;
    e->running = In0(u, kGate) > 0.f;
    // Until a shape and curve arrive, segments are linear.
    e->shape = kLinear;
    e->curve = 0.0;
    e->a2 = e->b1 = e->y1 = e->y2 = e->grow = 0.0;
    u->mCalcFunc = RateOf(u, kGate) == kAudioRate ? DemandEnvGen_next<true> : DemandEnvGen_next<false>;
    // Computes the first output, and with an open gate also starts the first segment. The
    // once-read variant is used even for an audio-rate gate, as only sample 0 is wanted here.
    DemandEnvGen_next<false>(u, 1);
}

}  // namespace

void Demand_Load(InterfaceTable* table)
{
    // Must come first: the constructors and calc functions reach the server through ft.
    ft = table;
    DefineUnit(ft, "Demand", sizeof(Demand), Demand_Ctor, Demand_Dtor, {2, 0}, kUnitDef_CantAliasInputsToOutputs);
    DefineUnit(ft, "Duty", sizeof(Duty), Duty_Ctor<false>, nullptr, {4, 1}, kUnitDef_CantAliasInputsToOutputs);
    // DemandEnvGen_next writes out[i] before it reads gate[i], so with a shared buffer the gate
    // would read the envelope's own output.
    DefineUnit(ft, "DemandEnvGen", sizeof(DemandEnvGen), DemandEnvGen_Ctor, nullptr, {10, 1},
               kUnitDef_CantAliasInputsToOutputs);
    DefineUnit(ft, "TDuty", sizeof(Duty), Duty_Ctor<true>, nullptr, {5, 1}, kUnitDef_CantAliasInputsToOutputs);
    size_t count = 0;
    const StreamType* streams = StreamTypes(&count);
    for (size_t i = 0; i < count; ++i)
        DefineUnit(ft, streams[i].name, streams[i].size, streams[i].ctor, streams[i].dtor, {streams[i].minInputs, 1});
}
