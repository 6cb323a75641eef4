// Envelopes and the registration of the low-frequency family.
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

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Graph.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace {

InterfaceTable* ft = nullptr;

constexpr int kCalcAudio = 2;
constexpr int kCalcDemand = 3;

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

void EnvGen_next_ak(Unit* base, int numSamples)
{
    auto* unit = static_cast<EnvGen*>(base);
    float previous = unit->previousGate;
    int32_t samplesLeft = unit->samplesLeft;
    double level = unit->level;
    EnvGen_gate(unit, In(unit, kGate), previous, samplesLeft, level);
    float* out = unit->mOutBuf[0];
    if (!EnvGen_fillRuns(unit, out, numSamples, samplesLeft, level)) {
        SilenceFrom(unit, out, numSamples);
        return;
    }
    EnvGen_store(unit, level, samplesLeft, previous);
}

void EnvGen_next_ak_vec(Unit* base, int numSamples)
{
    auto* unit = static_cast<EnvGen*>(base);
    float previous = unit->previousGate;
    int32_t samplesLeft = unit->samplesLeft;
    double level = unit->level;
    EnvGen_gate(unit, In(unit, kGate), previous, samplesLeft, level);
    float* out = unit->mOutBuf[0];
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
    } else if (!EnvGen_fillRuns(unit, out, numSamples, samplesLeft, level)) {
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
            unit->mCalcFunc = EnvGen_next_ak_vec;
        else
            unit->mCalcFunc = EnvGen_next_ak;
    } else if (unit->mCalcRate == kCalcDemand) {
        // An envelope has no demand form.
        unit->mCalcFunc = ft->fClearUnitOutputs;
        unit->mDone = 1;
        ft->fClearUnitOutputs(unit, 1);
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

}  // namespace

void LF_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "EnvGen", sizeof(EnvGen), EnvGen_Ctor, nullptr, {kHeaderSize, 1});
}
