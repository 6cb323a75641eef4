// Envelopes (EnvGen, Linen, IEnvGen, the "env" buffer generator) and the registration of the
// low-frequency family.
//
// EnvGen walks a breakpoint envelope handed over as a flat input array: a header (gate, level
// scale, level bias, time scale, done action, initial level, stage count, release node, loop
// node) followed by four inputs per stage (level, duration, shape, curve). Each segment's
// coefficients are worked out once when it starts, in double precision; the per-sample work is
// one recurrence per shape, run over whole segments so the inner loops carry no branches.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "synth/common/MsgIter.h"
#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/LFFamily.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/server/Graph.h"
#include "synth/server/Rate.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace {

InterfaceTable* ft = nullptr;

constexpr int kCalcAudio = 2;

// Envelope header inputs, then four inputs per stage from kFirstStage on.
enum EnvInput : uint32_t {
    kGate = 0,
    kLevelScale = 1,
    kLevelBias = 2,
    kTimeScale = 3,
    kDoneActionInput = 4,
    kInitialLevel = 5,
    kNumStages = 6,
    kReleaseNode = 7,
    kLoopNode = 8,
    kFirstStage = 9,
    kHeaderSize = 9,
};
constexpr int64_t kInputsPerStage = 4;

enum EnvShape : int32_t {
    kShapeStep = 0,
    kShapeLinear = 1,
    kShapeExponential = 2,
    kShapeSine = 3,
    kShapeWelch = 4,
    kShapeCurve = 5,
    kShapeSquared = 6,
    kShapeCubed = 7,
    kShapeHold = 8,
    kShapeSustain = 9999,
};

constexpr int32_t kForever = std::numeric_limits<int32_t>::max();  // a segment that does not end by itself
constexpr int32_t kNotStarted = 1000000000;
constexpr double kExpFloor = 0.0001;  // an exponential course can neither start nor end at 0

struct EnvGen : Unit {
    double level;
    double targetLevel;
    double lengthRemainder;
    int32_t samplesLeft;
    int32_t stage;
    int32_t shape;
    int32_t releaseNode;
    float previousGate;
    bool released;
    double step;
    double base;
    double coef;
    double prev1;
    double prev2;
};

float In(const Unit* unit, uint32_t input) { return unit->mInBuf[input][0]; }
int32_t InInt(const Unit* unit, uint32_t input) { return al_float_to_int32_sat(In(unit, input)); }

// A malformed envelope (its header or a stage lies past the unit's inputs) silences the unit and
// ends its synth at the next calculation.
void EnvGen_inputsExhausted(EnvGen* unit)
{
    ft->fPrint("envelope went past end of inputs.\n");
    ft->fClearUnitOutputs(unit, 1);
    ft->fNodeEnd(&unit->mParent->mNode);
}

// After a failed stage change the block is abandoned; what is left of it is written as silence so
// that no stale wire contents reach the next unit.
void SilenceFrom(const EnvGen* unit, const float* cursor, int numSamples)
{
    float* out = unit->mOutBuf[0];
    const auto written = static_cast<int>(cursor - out);
    std::fill(out + written, out + numSamples, 0.f);
}

// Sets up the segment of the current stage, starting from `level`. A non-negative
// `durationOverride` replaces the stage's scaled duration (forced release).
bool EnvGen_initSegment(EnvGen* unit, int32_t& samplesLeft, double& level, double durationOverride)
{
    const int64_t stage = unit->stage;
    if (stage < 0 || kInputsPerStage * stage + 13 > static_cast<int64_t>(unit->mNumInputs)) {
        EnvGen_inputsExhausted(unit);
        return false;
    }
    const double previousTarget = static_cast<float>(unit->targetLevel);
    if (unit->shape == kShapeHold)
        level = previousTarget;

    const auto first = static_cast<uint32_t>(kFirstStage + kInputsPerStage * stage);
    const double target = In(unit, first) * In(unit, kLevelScale) + In(unit, kLevelBias);
    const double duration =
        durationOverride >= 0.0 ? durationOverride : static_cast<double>(In(unit, first + 1) * In(unit, kTimeScale));
    unit->shape = InInt(unit, first + 2);
    const double curve = In(unit, first + 3);
    unit->targetLevel = target;

    const double exactLength = duration * unit->mRate->mSampleRate + unit->lengthRemainder;
    const int32_t whole = al_float_to_int32_sat(exactLength);
    samplesLeft = whole >= 2 ? whole : 1;
    // A length beyond the counter's range (or not a number) carries nothing into the next segment.
    const double remainder = exactLength - samplesLeft;
    unit->lengthRemainder = (whole == kForever || !std::isfinite(remainder)) ? 0.0 : remainder;
    const double len = exactLength > 1.0 ? exactLength : 1.0;

    if (whole < 2) {
        unit->shape = kShapeLinear;
        unit->step = (target - level) / len;
        return true;
    }
    switch (unit->shape) {
    case kShapeStep:
        level = target;
        break;
    case kShapeLinear:
        unit->step = (target - level) / len;
        break;
    case kShapeExponential: {
        if (level == 0.0)
            level = target < 0.0 ? -kExpFloor : kExpFloor;
        const double end = target != 0.0 ? target : (level < 0.0 ? -kExpFloor : kExpFloor);
        unit->step = std::pow(end / level, 1.0 / len);
        break;
    }
    case kShapeSine: {
        const double w = std::numbers::pi / len;
        unit->base = (level + target) * 0.5;
        unit->coef = 2.0 * std::cos(w);
        unit->prev1 = (target - level) * 0.5;
        unit->prev2 = unit->prev1 * std::sin(std::numbers::pi * 0.5 - w);
        level = unit->base - unit->prev1;
        break;
    }
    case kShapeWelch: {
        const double w = (std::numbers::pi * 0.5) / len;
        unit->coef = 2.0 * std::cos(w);
        if (target >= level) {
            unit->base = level;
            unit->prev1 = 0.0;
            unit->prev2 = -std::sin(w) * (target - level);
        } else {
            unit->base = target;
            unit->prev1 = level - target;
            unit->prev2 = std::cos(w) * (level - target);
        }
        break;
    }
    case kShapeCurve:
        if (std::fabs(curve) < 0.001) {
            unit->shape = kShapeLinear;
            unit->step = (target - level) / len;
        } else {
            const double r = (target - level) / (1.0 - std::exp(curve));
            unit->base = level + r;
            unit->coef = r;
            unit->step = std::exp(curve / len);
        }
        break;
    case kShapeSquared:
        unit->prev1 = std::copysign(std::sqrt(std::fabs(level)), level);
        unit->prev2 = std::copysign(std::sqrt(std::fabs(target)), target);
        unit->step = (unit->prev2 - unit->prev1) / len;
        break;
    case kShapeCubed:
        unit->prev1 = std::cbrt(level);
        unit->prev2 = std::cbrt(target);
        unit->step = (unit->prev2 - unit->prev1) / len;
        break;
    case kShapeHold:
        level = previousTarget;
        break;
    default:
        break;
    }
    return true;
}

// Writes `count` samples of the current segment at `out`, advancing the cursor and the level. Each
// sample shows the level before the step, so a segment begins at its start level.
void EnvGen_perform(EnvGen* unit, float*& out, double& level, int count)
{
    if (count <= 0)
        return;
    double value = level;
    switch (unit->shape) {
    case kShapeLinear: {
        const double step = unit->step;
        for (int i = 0; i < count; ++i) {
            out[i] = static_cast<float>(value);
            value += step;
        }
        break;
    }
    case kShapeExponential: {
        const double step = unit->step;
        for (int i = 0; i < count; ++i) {
            out[i] = static_cast<float>(value);
            value *= step;
        }
        break;
    }
    case kShapeSine:
    case kShapeWelch: {
        // Both run the same cosine recurrence; sine descends from its centre, welch rises from its base.
        const double sign = unit->shape == kShapeSine ? -1.0 : 1.0;
        const double base = unit->base;
        const double coef = unit->coef;
        double y1 = unit->prev1;
        double y2 = unit->prev2;
        for (int i = 0; i < count; ++i) {
            out[i] = static_cast<float>(value);
            const double y0 = coef * y1 - y2;
            value = base + sign * y0;
            y2 = y1;
            y1 = y0;
        }
        unit->prev1 = y1;
        unit->prev2 = y2;
        break;
    }
    case kShapeCurve: {
        const double base = unit->base;
        const double step = unit->step;
        double decay = unit->coef;
        for (int i = 0; i < count; ++i) {
            out[i] = static_cast<float>(value);
            decay *= step;
            value = base - decay;
        }
        unit->coef = decay;
        break;
    }
    case kShapeSquared: {
        const double step = unit->step;
        double root = unit->prev1;
        for (int i = 0; i < count; ++i) {
            out[i] = static_cast<float>(value);
            root += step;
            value = root * std::fabs(root);
        }
        unit->prev1 = root;
        break;
    }
    case kShapeCubed: {
        const double step = unit->step;
        double root = unit->prev1;
        for (int i = 0; i < count; ++i) {
            out[i] = static_cast<float>(value);
            root += step;
            value = root * root * root;
        }
        unit->prev1 = root;
        break;
    }
    default: {
        // Step, hold and sustain keep their level; so does an unknown shape code, rather than
        // leaving the rest of the block unwritten.
        std::fill(out, out + count, static_cast<float>(value));
        break;
    }
    }
    out += count;
    level = value;
}

bool GateOpens(float previous, float gate) { return previous <= 0.f && gate > 0.f; }
bool GateForcesRelease(float previous, float gate) { return gate <= -1.f && previous > -1.f; }
bool GateReleases(const EnvGen* unit, float previous, float gate)
{
    return gate <= 0.f && previous > 0.f && unit->releaseNode >= 0 && !unit->released;
}
bool IsGateEvent(const EnvGen* unit, float previous, float gate)
{
    return GateOpens(previous, gate) || GateForcesRelease(previous, gate) || GateReleases(unit, previous, gate);
}

// Compares the gate with the previous one and starts, force-releases or releases the envelope.
void EnvGen_gate(EnvGen* unit, float gate, float& previous, int32_t& samplesLeft, double level)
{
    if (GateOpens(previous, gate)) {
        unit->stage = -1;
        unit->released = false;
        unit->mDone = 0;
        samplesLeft = 0;
        unit->lengthRemainder = 0.0;
    } else if (GateForcesRelease(previous, gate)) {
        unit->stage = al_float_to_int32_sat(In(unit, kNumStages) + -1.0f);
        unit->released = true;
        // The release glides from where the envelope is; the set-up's own adjustments of its
        // start level (a step's jump, a hold's return) must not move the running level.
        double startLevel = level;
        EnvGen_initSegment(unit, samplesLeft, startLevel, static_cast<double>(-1.f - gate));
        unit->lengthRemainder = 0.0;
    } else if (GateReleases(unit, previous, gate)) {
        samplesLeft = 0;
        unit->stage = unit->releaseNode - 1;
        unit->released = true;
        unit->lengthRemainder = 0.0;
    }
    previous = gate;
}

// Moves on when the current segment has run out: ends, sustains, loops or starts the next stage.
// False when the next stage lies past the inputs.
bool EnvGen_stageChange(EnvGen* unit, int32_t& samplesLeft, double& level)
{
    const int32_t numStages = InInt(unit, kNumStages);
    const int64_t next = static_cast<int64_t>(unit->stage) + 1;
    if (next >= numStages) {
        samplesLeft = kForever;
        unit->shape = kShapeStep;
        unit->mDone = 1;
        ft->fDoneAction(InInt(unit, kDoneActionInput), unit);
        return true;
    }
    if (unit->stage == kNotStarted) {
        samplesLeft = kForever;
        return true;
    }
    if (next == InInt(unit, kReleaseNode) && !unit->released) {
        const int32_t loopNode = InInt(unit, kLoopNode);
        if (loopNode >= 0 && loopNode < numStages) {
            unit->stage = loopNode;
            return EnvGen_initSegment(unit, samplesLeft, level, -1.0);
        }
        samplesLeft = kForever;
        unit->shape = kShapeSustain;
        level = unit->targetLevel;
        return true;
    }
    unit->stage = static_cast<int32_t>(next);
    return EnvGen_initSegment(unit, samplesLeft, level, -1.0);
}

// Fills `remaining` samples segment by segment. False when a stage change failed.
bool EnvGen_fillRuns(EnvGen* unit, float*& out, int remaining, int32_t& samplesLeft, double& level)
{
    while (remaining > 0) {
        if (samplesLeft > 0) {
            const int run = std::min(remaining, samplesLeft);
            EnvGen_perform(unit, out, level, run);
            remaining -= run;
            samplesLeft -= run;
            continue;
        }
        if (!EnvGen_stageChange(unit, samplesLeft, level))
            return false;
        if (unit->mDone) {
            // The block shows the level reached for one sample, then the final target.
            EnvGen_perform(unit, out, level, 1);
            level = unit->targetLevel;
            --remaining;
            --samplesLeft;
        }
    }
    return true;
}

// One control-period step. `beforeDecrement` receives the segment count before this period is
// taken off it (the constructor keeps that). False when a stage change failed.
bool EnvGen_stepControl(EnvGen* unit, int32_t& beforeDecrement)
{
    float previous = unit->previousGate;
    int32_t samplesLeft = unit->samplesLeft;
    double level = unit->level;
    EnvGen_gate(unit, In(unit, kGate), previous, samplesLeft, level);
    if (samplesLeft <= 0 && !EnvGen_stageChange(unit, samplesLeft, level))
        return false;
    float* out = unit->mOutBuf[0];
    EnvGen_perform(unit, out, level, 1);
    unit->level = unit->mDone ? unit->targetLevel : level;
    beforeDecrement = samplesLeft;
    unit->samplesLeft = samplesLeft - 1;
    unit->previousGate = previous;
    return true;
}

void EnvGen_store(EnvGen* unit, double level, int32_t samplesLeft, float previousGate)
{
    unit->level = level;
    unit->samplesLeft = samplesLeft;
    unit->previousGate = previousGate;
}

void EnvGen_next_k(Unit* unit, int /*numSamples*/)
{
    int32_t beforeDecrement = 0;
    EnvGen_stepControl(static_cast<EnvGen*>(unit), beforeDecrement);
}

// A block that lies wholly inside a constant, linear or exponential segment, written as four
// lanes. False (nothing written) for any other block.
bool EnvGen_lanes(EnvGen* unit, float* out, int numSamples, int32_t& samplesLeft, double& level)
{
    const int32_t shape = unit->shape;
    const bool constant = shape == kShapeStep || shape == kShapeHold || shape == kShapeSustain;
    if (samplesLeft > numSamples && (constant || shape == kShapeLinear || shape == kShapeExponential)) {
        float lanes[4];
        float advance;
        const auto start = static_cast<float>(level);
        if (constant) {
            std::fill(out, out + numSamples, start);
        } else if (shape == kShapeLinear) {
            const auto s = static_cast<float>(unit->step);
            lanes[0] = start;
            lanes[1] = start + s;
            lanes[2] = start + 2.f * s;
            lanes[3] = start + 3.f * s;
            advance = 4.f * s;
            for (int i = 0; i < numSamples; i += 4)
                for (int k = 0; k < 4; ++k) {
                    out[i + k] = lanes[k];
                    lanes[k] += advance;
                }
            level += numSamples * unit->step;
        } else {
            const auto g = static_cast<float>(unit->step);
            const float g2 = g * g;
            lanes[0] = start;
            lanes[1] = start * g;
            lanes[2] = start * g2;
            lanes[3] = start * (g2 * g);
            advance = g2 * g2;
            for (int i = 0; i < numSamples; i += 4)
                for (int k = 0; k < 4; ++k) {
                    out[i + k] = lanes[k];
                    lanes[k] *= advance;
                }
            level *= std::pow(unit->step, numSamples);
        }
        samplesLeft -= numSamples;
        return true;
    }
    return false;
}

// A control-rate gate; the vector form (block lengths that are multiples of 16) writes what it
// can as lanes.
template <bool kVector>
void EnvGen_next_ak(Unit* base, int numSamples)
{
    auto* unit = static_cast<EnvGen*>(base);
    float previous = unit->previousGate;
    int32_t samplesLeft = unit->samplesLeft;
    double level = unit->level;
    EnvGen_gate(unit, In(unit, kGate), previous, samplesLeft, level);
    float* out = unit->mOutBuf[0];
    bool written = false;
    if constexpr (kVector)
        written = EnvGen_lanes(unit, out, numSamples, samplesLeft, level);
    if (!written && !EnvGen_fillRuns(unit, out, numSamples, samplesLeft, level)) {
        SilenceFrom(unit, out, numSamples);
        return;
    }
    EnvGen_store(unit, level, samplesLeft, previous);
}

void EnvGen_next_aa(Unit* base, int numSamples)
{
    auto* unit = static_cast<EnvGen*>(base);
    const float* gate = unit->mInBuf[kGate];
    float previous = unit->previousGate;
    int32_t samplesLeft = unit->samplesLeft;
    double level = unit->level;
    float* out = unit->mOutBuf[0];
    int i = 0;
    while (i < numSamples) {
        EnvGen_gate(unit, gate[i], previous, samplesLeft, level);
        if (samplesLeft <= 0 && !EnvGen_stageChange(unit, samplesLeft, level)) {
            SilenceFrom(unit, out, numSamples);
            return;
        }
        // The run lasts until the segment ends, the block ends or the gate does something.
        const int limit = std::min(numSamples - i, samplesLeft);
        int run = 1;
        while (run < limit && !IsGateEvent(unit, previous, gate[i + run])) {
            previous = gate[i + run];
            ++run;
        }
        EnvGen_perform(unit, out, level, run);
        samplesLeft -= run;
        i += run;
    }
    EnvGen_store(unit, level, samplesLeft, previous);
}

void EnvGen_Ctor(Unit* base)
{
    auto* unit = static_cast<EnvGen*>(base);
    if (unit->mCalcRate == kCalcAudio) {
        if (unit->mInputs[kGate]->mCalcRate == kCalcAudio)
            unit->mCalcFunc = EnvGen_next_aa;
        else if (unit->mBlockLength % 16 == 0)
            unit->mCalcFunc = EnvGen_next_ak<true>;
        else
            unit->mCalcFunc = EnvGen_next_ak<false>;
    } else if (unit_inputs::SilentAtDemandRate(unit)) {
        // An envelope has no demand form.
        return;
    } else {
        unit->mCalcFunc = EnvGen_next_k;
    }

    const float initial = In(unit, kInitialLevel) * In(unit, kLevelScale) + In(unit, kLevelBias);
    unit->level = initial;
    unit->targetLevel = initial;
    unit->samplesLeft = 0;
    unit->stage = kNotStarted;
    unit->shape = kShapeHold;
    unit->previousGate = 0.f;
    unit->released = false;
    unit->releaseNode = InInt(unit, kReleaseNode);
    unit->lengthRemainder = 0.0;
    if (unit->mNumInputs > kFirstStage + 2 && InInt(unit, kFirstStage + 2) == kShapeHold)
        unit->level = In(unit, kFirstStage);

    // Work out the first sample, then start over: an open gate starts the envelope again at the
    // first real calculation. What the step decided about the segment count, the coefficients,
    // the done flag and any done action stays.
    const EnvGen initialState = *unit;
    int32_t beforeDecrement = 0;
    const bool stepped = EnvGen_stepControl(unit, beforeDecrement);
    unit->level = initialState.level;
    unit->targetLevel = initialState.targetLevel;
    unit->samplesLeft = stepped ? beforeDecrement : initialState.samplesLeft;
    unit->stage = initialState.stage;
    unit->shape = initialState.shape;
    unit->previousGate = initialState.previousGate;
    unit->released = initialState.released;
    unit->releaseNode = initialState.releaseNode;
    unit->lengthRemainder = initialState.lengthRemainder;
}

// ---------------------------------------------------------------------------------------------
// Closed forms of the shapes, shared by IEnvGen and the "env" generator.

// (1 - e^(c x)) / (1 - e^c) for x in [0, 1], computed so that no exponential overflows: the
// course of a curve stage with curvature c, from 0 at x = 0 to 1 at x = 1.
double CurveFraction(double c, double x)
{
    if (c > 0.0)
        return std::exp(c * (x - 1.0)) * (std::expm1(-c * x) / std::expm1(-c));
    return std::expm1(c * x) / std::expm1(c);
}

// The start and end of an exponential course: neither may be 0, so 0 becomes 0.0001 with the sign
// of the other end. False when the two ends have opposite signs: no geometric course joins them.
bool ExponentialEnds(double a, double b, double& start, double& end)
{
    start = a != 0.0 ? a : (b < 0.0 ? -kExpFloor : kExpFloor);
    end = b != 0.0 ? b : (start < 0.0 ? -kExpFloor : kExpFloor);
    return end / start > 0.0;
}

double SignedSqrt(double x) { return std::copysign(std::sqrt(std::fabs(x)), x); }

// ---------------------------------------------------------------------------------------------
// Linen: a gated attack, sustain and release of straight lines.

struct Linen : Unit {
    double slope;
    double level;
    int32_t counter;
    int32_t stage;
    float previousGate;
};

enum LinenInput : uint32_t { kLinenGate = 0, kLinenAttack = 1, kLinenSustain = 2, kLinenRelease = 3, kLinenDone = 4 };
enum LinenStage : int32_t { kLinenAttacking = 0, kLinenSustaining = 1, kLinenReleasing = 2, kLinenEnd = 3, kLinenIdle = 4 };

// A duration in the unit's periods: at least one.
int32_t LinenPeriods(const Linen* unit, float seconds)
{
    const int32_t periods = al_float_to_int32_sat(static_cast<double>(seconds) * unit->mRate->mSampleRate);
    return periods >= 1 ? periods : 1;
}

float Linen_step(Linen* unit, float gate)
{
    if (unit->previousGate <= 0.f && gate > 0.f) {
        unit->mDone = 0;
        unit->stage = kLinenAttacking;
        unit->counter = LinenPeriods(unit, In(unit, kLinenAttack));
        unit->slope = (In(unit, kLinenSustain) - unit->level) / unit->counter;
    }
    float out = 0.f;
    switch (unit->stage) {
    case kLinenAttacking:
    case kLinenReleasing:
        out = static_cast<float>(unit->level);
        unit->level += unit->slope;
        if (--unit->counter == 0)
            ++unit->stage;
        break;
    case kLinenSustaining: {
        out = static_cast<float>(unit->level);
        float releaseTime = 0.f;
        bool release = false;
        if (gate <= -1.f) {
            release = true;
            releaseTime = -1.f - gate;
        } else if (gate <= 0.f) {
            release = true;
            releaseTime = In(unit, kLinenRelease);
        }
        if (release) {
            unit->stage = kLinenReleasing;
            unit->counter = LinenPeriods(unit, releaseTime);
            unit->slope = -unit->level / unit->counter;
        }
        break;
    }
    case kLinenEnd:
        unit->mDone = 1;
        unit->stage = kLinenIdle;
        ft->fDoneAction(InInt(unit, kLinenDone), unit);
        break;
    default:
        break;
    }
    unit->previousGate = gate;
    return out;
}

// One step per output sample: at control rate one per block; a unit declared at audio rate runs
// the same steps sample by sample.
void Linen_next_k(Unit* base, int n)
{
    auto* unit = static_cast<Linen*>(base);
    float* out = unit->mOutBuf[0];
    const float gate = In(unit, kLinenGate);
    for (int i = 0; i < n; ++i)
        out[i] = Linen_step(unit, gate);
}

void Linen_Ctor(Unit* base)
{
    auto* unit = static_cast<Linen*>(base);
    if (unit_inputs::SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = Linen_next_k;
    unit->level = 0.0;
    unit->slope = 0.0;
    unit->counter = 0;
    unit->stage = In(unit, kLinenGate) <= -1.f ? kLinenSustaining : kLinenIdle;
    unit->previousGate = 0.f;
    Linen_next_k(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// IEnvGen: the envelope's value at a position, in closed form.

struct IEnvGen : Unit {
    float* envelopeCopy;  // initial level, then per stage: duration, shape, curve, level
    int32_t numStages;    // the stages the copy holds
    float offset;
    float lastPosition;
    float lastOutput;
};

enum IEnvInput : uint32_t { kIEnvIndex = 0, kIEnvOffset = 1, kIEnvInitial = 2, kIEnvStages = 3, kIEnvTotal = 4,
                            kIEnvFirstStage = 5 };

// The value of one stage from level a to level b at fraction f of its duration.
float IEnvGen_stageValue(IEnvGen* unit, int32_t shape, float curve, float a, float b, float f)
{
    switch (shape) {
    case kShapeStep:
        return b;
    case kShapeExponential: {
        double start = 0.0;
        double end = 0.0;
        if (!ExponentialEnds(a, b, start, end))
            break;  // ends of opposite signs: a straight line instead
        return static_cast<float>(start * std::pow(end / start, static_cast<double>(f)));
    }
    case kShapeSine:
        return a + (b - a) * (0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * f));
    case kShapeWelch:
        if (b > a)
            return a + (b - a) * std::sin(f * std::numbers::pi_v<float> * 0.5f);
        return b - (b - a) * std::sin(std::numbers::pi_v<float> * 0.5f - f * std::numbers::pi_v<float> * 0.5f);
    case kShapeCurve: {
        const float c = std::trunc(curve);
        if (std::fabs(c) < 0.0001f)
            break;
        const float value = a + (b - a) * (1.f - std::exp(f * c)) / (1.f - std::exp(c));
        if (std::isfinite(value))
            return value;
        // A curvature whose exponentials overflow single precision still has a course.
        return static_cast<float>(a + (static_cast<double>(b) - a) * CurveFraction(c, f));
    }
    case kShapeSquared: {
        const float sa = std::copysign(std::sqrt(std::fabs(a)), a);
        const float sb = std::copysign(std::sqrt(std::fabs(b)), b);
        const float v = sa + (sb - sa) * f;
        return v * std::fabs(v);
    }
    case kShapeCubed: {
        const float ca = std::cbrt(a);
        const float v = ca + (std::cbrt(b) - ca) * f;
        return v * v * v;
    }
    case kShapeHold:
        // Before any value was produced the hold keeps its start level.
        return std::isnan(unit->lastOutput) ? a : unit->lastOutput;
    default:
        break;
    }
    return a + f * (b - a);
}

float IEnvGen_value(IEnvGen* unit, float x, float totalDuration)
{
    if (x == unit->lastPosition)
        return unit->lastOutput;
    float pos = x - unit->offset;
    if (!(pos > 0.f))
        pos = 0.f;
    unit->lastPosition = pos;
    const float* env = unit->envelopeCopy;
    const int32_t stages = unit->numStages;
    float value;
    if (pos >= totalDuration || stages == 0) {
        value = pos >= totalDuration ? env[4 * stages] : env[0];
    } else if (pos <= 0.f) {
        value = env[0];
    } else {
        // The stage whose end lies beyond the position; a position on a boundary belongs to the
        // later stage. Past the last stage's end the envelope has reached that stage's level.
        float start = 0.f;
        int32_t k = 0;
        float f = 1.f;
        for (; k < stages; ++k) {
            const float end = start + env[1 + 4 * k];
            if (end > pos) {
                f = (pos - start) / env[1 + 4 * k];
                break;
            }
            start = end;
        }
        if (k == stages) {
            k = stages - 1;
            f = 1.f;
        }
        const float a = env[4 * k];
        const float b = env[4 + 4 * k];
        const int32_t shape = al_float_to_int32_sat(env[2 + 4 * k]);
        value = IEnvGen_stageValue(unit, shape, env[3 + 4 * k], a, b, f);
        if (shape == kShapeHold) {
            unit->lastOutput = b;
            return value;
        }
    }
    unit->lastOutput = value;
    return value;
}

template <bool kAudioIndex>
void IEnvGen_next(Unit* base, int n)
{
    auto* unit = static_cast<IEnvGen*>(base);
    float* out = unit->mOutBuf[0];
    const float* index = unit->mInBuf[kIEnvIndex];
    const float total = In(unit, kIEnvTotal);
    const float blockIndex = index[0];
    for (int i = 0; i < n; ++i)
        out[i] = IEnvGen_value(unit, kAudioIndex ? index[i] : blockIndex, total);
}

void IEnvGen_Ctor(Unit* base)
{
    auto* unit = static_cast<IEnvGen*>(base);
    unit->envelopeCopy = nullptr;
    unit->numStages = 0;
    if (unit_inputs::SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = unit_inputs::IsAudio(unit, kIEnvIndex) ? IEnvGen_next<true> : IEnvGen_next<false>;
    // A stage count beyond the stages the inputs hold counts only those.
    const int64_t available = (static_cast<int64_t>(unit->mNumInputs) - kIEnvFirstStage) / 4;
    const int32_t stages = static_cast<int32_t>(std::clamp<int64_t>(InInt(unit, kIEnvStages), 0, available));
    const size_t count = 4 * static_cast<size_t>(stages) + 1;
    unit->envelopeCopy = static_cast<float*>(ft->fRTAlloc(unit->mWorld, count * sizeof(float)));
    if (!unit->envelopeCopy) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", "IEnvGen_Ctor");
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        unit->mDone = 1;
        return;
    }
    unit->numStages = stages;
    unit->envelopeCopy[0] = In(unit, kIEnvInitial);
    for (size_t i = 1; i < count; ++i)
        unit->envelopeCopy[i] = In(unit, static_cast<uint32_t>(kIEnvFirstStage + i - 1));
    unit->lastOutput = std::numeric_limits<float>::quiet_NaN();
    unit->lastPosition = std::numeric_limits<float>::quiet_NaN();
    unit->offset = In(unit, kIEnvOffset);
    IEnvGen_next<false>(unit, 1);
}

void IEnvGen_Dtor(Unit* base)
{
    auto* unit = static_cast<IEnvGen*>(base);
    ft->fRTFree(unit->mWorld, unit->envelopeCopy);
}

// ---------------------------------------------------------------------------------------------
// The "env" buffer generator: an envelope stretched over a one-channel buffer. Stage durations
// are fractions of the buffer's length. Samples after the last stage hold its level.

// Writes the n samples of one stage from level a to level b.
void EnvFill_stage(float* out, int64_t n, int32_t shape, double a, double b, double curve)
{
    const auto len = static_cast<double>(n);
    switch (shape) {
    case kShapeStep:
        std::fill(out, out + n, static_cast<float>(b));
        return;
    case kShapeHold:
        std::fill(out, out + n, static_cast<float>(a));
        return;
    case kShapeExponential: {
        double level = 0.0;
        double end = 0.0;
        if (!ExponentialEnds(a, b, level, end))
            break;  // ends of opposite signs: a straight line instead
        const double growth = std::pow(end / level, 1.0 / len);
        for (int64_t k = 0; k < n; ++k) {
            out[k] = static_cast<float>(level);
            level *= growth;
        }
        return;
    }
    case kShapeSine:
    case kShapeWelch: {
        // The cosine recurrence of the envelope generator; sine descends from its centre, welch
        // rises from its base.
        double base;
        double y1;
        double y2;
        const double w = (shape == kShapeSine ? std::numbers::pi : std::numbers::pi * 0.5) / len;
        const double coef = 2.0 * std::cos(w);
        double sign = 1.0;
        if (shape == kShapeSine) {
            sign = -1.0;
            base = (a + b) * 0.5;
            y1 = (b - a) * 0.5;
            y2 = y1 * std::sin(std::numbers::pi * 0.5 - w);
        } else if (b >= a) {
            base = a;
            y1 = 0.0;
            y2 = -std::sin(w) * (b - a);
        } else {
            base = b;
            y1 = a - b;
            y2 = std::cos(w) * (a - b);
        }
        double level = a;
        for (int64_t k = 0; k < n; ++k) {
            out[k] = static_cast<float>(level);
            const double y0 = coef * y1 - y2;
            level = base + sign * y0;
            y2 = y1;
            y1 = y0;
        }
        return;
    }
    case kShapeCurve: {
        if (std::fabs(curve) < 0.001)
            break;
        const double grow = std::exp(curve);
        if (std::isfinite(grow)) {
            const double r = (b - a) / (1.0 - grow);
            for (int64_t k = 0; k < n; ++k)
                out[k] = static_cast<float>(a + r - r * std::exp(curve * static_cast<double>(k) / len));
        } else {
            for (int64_t k = 0; k < n; ++k)
                out[k] = static_cast<float>(a + (b - a) * CurveFraction(curve, static_cast<double>(k) / len));
        }
        return;
    }
    case kShapeSquared:
    case kShapeCubed: {
        const bool squared = shape == kShapeSquared;
        double root = squared ? SignedSqrt(a) : std::cbrt(a);
        const double step = ((squared ? SignedSqrt(b) : std::cbrt(b)) - root) / len;
        for (int64_t k = 0; k < n; ++k) {
            out[k] = static_cast<float>(squared ? root * std::fabs(root) : root * root * root);
            root += step;
        }
        return;
    }
    default:
        break;  // linear, and any other code
    }
    const double step = (b - a) / len;
    for (int64_t k = 0; k < n; ++k)
        out[k] = static_cast<float>(a + static_cast<double>(k) * step);
}

// The samples of a stage that runs from one position to the next, at most `left`. The positions
// are durations a client sent, summed and scaled by the buffer's length: any double, infinite and
// NaN included, so the whole samples between them are counted in double precision, where the
// difference cannot overflow as one of two 64-bit integers would. A count beyond what is left is
// what is left; a negative or NaN one is none.
int64_t EnvFill_stageLength(double position, double next, int64_t left)
{
    const double length = std::trunc(next) - std::trunc(position);
    if (!(length > 0.0))
        return 0;
    return length < static_cast<double>(left) ? static_cast<int64_t>(length) : left;
}

void EnvFill(World* /*world*/, SndBuf* buf, al_msg_iter* args)
{
    if (buf->channels != 1 || buf->data == nullptr || buf->samples <= 0)
        return;
    const int64_t total = buf->samples;
    float* out = buf->data;
    double level = args->getf(0.f);
    const int32_t stages = args->geti(0);
    args->geti(0);  // release node: not used by a fill
    args->geti(0);  // loop node: not used by a fill
    double position = 0.0;
    int64_t written = 0;
    for (int32_t s = 0; s < stages; ++s) {
        if (!args->hasArgs()) {
            // Every further stage would read as level 0 of no duration.
            level = 0.0;
            break;
        }
        const double target = args->getf(0.f);
        const double duration = args->getf(0.f);
        const int32_t shape = args->geti(0);
        const double curve = args->getf(0.f);
        const double next = position + duration * static_cast<double>(total);
        const int64_t n = EnvFill_stageLength(position, next, total - written);
        if (n > 0)
            EnvFill_stage(out + written, n, shape, level, target, curve);
        written += n;
        position = next;
        level = target;
    }
    std::fill(out + written, out + total, static_cast<float>(level));
}

}  // namespace

void LF_Load(InterfaceTable* table)
{
    ft = table;
    LFOscillators_Define(table);
    Lines_Define(table);
    RangeUnits_Define(table);
    DefineUnit(ft, "EnvGen", sizeof(EnvGen), EnvGen_Ctor, nullptr, {kHeaderSize, 1});
    DefineUnit(ft, "Linen", sizeof(Linen), Linen_Ctor, nullptr, {5, 1});
    ft->fDefineBufGen("env", EnvFill);
    DefineUnit(ft, "IEnvGen", sizeof(IEnvGen), IEnvGen_Ctor, IEnvGen_Dtor, {kIEnvFirstStage, 1});
}
