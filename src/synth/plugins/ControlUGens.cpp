// Synth control units: Control, TrigControl, LagControl and AudioControl make a synth's controls
// (set by "/s_new", "/n_set" and kin, or mapped to buses by "/n_map" and "/n_mapa") signals inside
// the synth. Output i of a unit belongs to control (special index + i).

#include <cstring>

#include "synth/plugins/IOUGens.h"
#include "synth/server/Rate.h"

using namespace io_ugens;

namespace {

// A control a SynthDef's unit claims beyond the synth's control count reads as 0 instead of
// reading past the synth's arrays.
bool HasControl(const Unit* unit, uint32_t i)
{
    return static_cast<uint32_t>(unit->mSpecialIndex) + i < unit->mParent->mNumControls && unit->mSpecialIndex >= 0;
}

uint32_t ControlIndex(const Unit* unit, uint32_t i)
{
    return static_cast<uint32_t>(unit->mSpecialIndex) + i;
}

// The value in use: the control's own value, or the bus sample it is mapped to.
float ValueInUse(const Unit* unit, uint32_t i)
{
    return HasControl(unit, i) ? *unit->mParent->mMapControls[ControlIndex(unit, i)] : 0.f;
}

// ---- Control, TrigControl ----------------------------------------------------------------------

// How many of the unit's outputs, from the first, are backed by a control of the synth.
uint32_t OutputsWithControl(const Unit* unit)
{
    const int64_t left = int64_t{unit->mParent->mNumControls} - unit->mSpecialIndex;
    if (unit->mSpecialIndex < 0 || left <= 0)
        return 0;
    return left < unit->mNumOutputs ? static_cast<uint32_t>(left) : unit->mNumOutputs;
}

// Runs every block in every synth: the range check is made once for the whole unit, and each
// output is one load through its mapping and one store.
void Control_next_k(Unit* unit, int)
{
    const uint32_t backed = OutputsWithControl(unit);
    float* const* mapped = unit->mParent->mMapControls + (backed ? unit->mSpecialIndex : 0);
    float** out = unit->mOutBuf;
    uint32_t i = 0;
    for (; i < backed; ++i)
        out[i][0] = *mapped[i];
    for (; i < unit->mNumOutputs; ++i)
        out[i][0] = 0.f;
}

// Every output backed by a control, which the synth's control count and the unit's place in it
// settle for the synth's life: what every SynthDef's own control unit is. Runs in every synth every
// block, so the range is checked once, when the unit is made.
void Control_next_backed(Unit* unit, int)
{
    float* const* mapped = unit->mParent->mMapControls + unit->mSpecialIndex;
    float** out = unit->mOutBuf;
    for (uint32_t i = 0, n = unit->mNumOutputs; i < n; ++i)
        out[i][0] = *mapped[i];
}

void Control_next_1(Unit* unit, int)
{
    unit->mOutBuf[0][0] = ValueInUse(unit, 0);
}

// A value set by a command is output for one block; a mapped control keeps its bus (only the own
// value is cleared).
void TrigControl_next_k(Unit* unit, int)
{
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        unit->mOutBuf[i][0] = ValueInUse(unit, i);
        if (HasControl(unit, i))
            unit->mParent->mControls[ControlIndex(unit, i)] = 0.f;
    }
}

void TrigControl_next_1(Unit* unit, int n)
{
    TrigControl_next_k(unit, n);
}

// ---- LagControl --------------------------------------------------------------------------------

struct LagControl : Unit {
    float* coefficients;
    float* states;
};

void LagControl_next_k(Unit* unit, int)
{
    auto* self = static_cast<LagControl*>(unit);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        self->states[i] = LagStep(self->states[i], ValueInUse(unit, i), self->coefficients[i]);
        unit->mOutBuf[i][0] = self->states[i];
    }
}

void LagControl_next_1(Unit* unit, int n)
{
    LagControl_next_k(unit, n);
}

// A reblocked synth lags once per World block and holds the result in its other sub-blocks.
void LagControl_next_k_reblock(Unit* unit, int n)
{
    if (unit->mParent->mSubBlockIndex == 0) {
        LagControl_next_k(unit, n);
        return;
    }
    auto* self = static_cast<LagControl*>(unit);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
        unit->mOutBuf[i][0] = self->states[i];
}

void LagControl_next_1_reblock(Unit* unit, int n)
{
    LagControl_next_k_reblock(unit, n);
}

// ---- AudioControl ------------------------------------------------------------------------------

struct AudioControl : Unit {
    float* previous;       // kept value of each control-bus mapping's ramp
    float* lastMapping;    // where the first control was read at the previous call
    uint8_t* readFlags;    // read-once flags of audio-bus mappings
    int32_t* savedStamps;  // reblocked: the stamps seen at sub-block 0
};

// A new mapping of the first control forgets what was read before.
void AudioControl_checkMapping(AudioControl* self)
{
    float* mapping = HasControl(self, 0) ? self->mParent->mMapControls[ControlIndex(self, 0)] : nullptr;
    if (mapping != self->lastMapping) {
        std::memset(self->readFlags, 0, self->mNumOutputs);
        self->lastMapping = mapping;
    }
}

struct AudioBusMapping {
    bool inRange;
    int64_t bus;
};

AudioBusMapping MappedAudioBus(const AudioControl* self, uint32_t i)
{
    const int64_t bus = self->mParent->mAudioBusOffsets[ControlIndex(self, i)];
    return {bus >= 0 && bus < self->mWorld->mNumAudioBuses, bus};
}

void AudioControl_next_a(Unit* unit, int n)
{
    auto* self = static_cast<AudioControl*>(unit);
    AudioControl_checkMapping(self);
    World* world = unit->mWorld;
    const int32_t counter = world->mBlockCounter;
    const float slopeFactor = static_cast<float>(unit->mRate->mSlopeFactor);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        float* out = unit->mOutBuf[i];
        const int32_t rate = HasControl(unit, i) ? unit->mParent->mControlRates[ControlIndex(unit, i)] : kControlRate_Own;
        if (rate == kControlRate_ControlBus) {
            const float v = ValueInUse(unit, i);
            float value = self->previous[i];
            const float k = slopeFactor * (v - value);
            for (int j = 0; j < n; ++j) {
                out[j] = value;
                value += k;
            }
            self->previous[i] = value;
        } else if (rate == kControlRate_AudioBus) {
            const AudioBusMapping mapping = MappedAudioBus(self, i);
            const int32_t stamp = mapping.inRange ? world->mAudioBusStamps[mapping.bus] : 0;
            if (FeedbackReadable(stamp, counter, mapping.inRange, self->readFlags[i], true))
                std::memcpy(out, world->mAudioBuses + mapping.bus * world->mBlockLength, sizeof(float) * n);
            else
                std::memset(out, 0, sizeof(float) * n);
        } else {
            const float v = ValueInUse(unit, i);
            for (int j = 0; j < n; ++j)
                out[j] = v;
        }
    }
}

void AudioControl_next_1(Unit* unit, int n)
{
    AudioControl_next_a(unit, n);
}

void AudioControl_next_a_reblock(Unit* unit, int n)
{
    auto* self = static_cast<AudioControl*>(unit);
    AudioControl_checkMapping(self);
    World* world = unit->mWorld;
    const int32_t counter = world->mBlockCounter;
    const Graph* synth = unit->mParent;
    const int k = synth->mSubBlockIndex;
    const bool last = k + 1 >= synth->mNumSubBlocks;
    const double r = world->mSampleRate / unit->mRate->mSampleRate;
    const float worldSlope = static_cast<float>(world->mFullRate.mSlopeFactor);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        float* out = unit->mOutBuf[i];
        const int32_t rate = HasControl(unit, i) ? synth->mControlRates[ControlIndex(unit, i)] : kControlRate_Own;
        if (rate == kControlRate_ControlBus) {
            // The ramp spans the whole World block, sub-block after sub-block.
            const float v = ValueInUse(unit, i);
            const float p = self->previous[i];
            const float step = (v - p) * worldSlope;
            for (int j = 0; j < n; ++j)
                out[j] = p + static_cast<float>(static_cast<int64_t>(static_cast<double>(j + n * k) * r)) * step;
            if (last)
                self->previous[i] = v;
        } else if (rate == kControlRate_AudioBus) {
            const AudioBusMapping mapping = MappedAudioBus(self, i);
            if (k == 0)
                self->savedStamps[i] = mapping.inRange ? world->mAudioBusStamps[mapping.bus] : -1;
            const bool read = FeedbackReadable(self->savedStamps[i], counter, mapping.inRange, self->readFlags[i], last);
            const float* bus = world->mAudioBuses + (mapping.inRange ? mapping.bus : 0) * world->mBlockLength;
            ReadSubBlock(out, bus, n, k, r, world->mBlockLength, read);
        } else {
            const float v = ValueInUse(unit, i);
            for (int j = 0; j < n; ++j)
                out[j] = v;
        }
    }
}

}  // namespace

const size_t io_ugens::kLagControlSize = sizeof(LagControl);
const size_t io_ugens::kAudioControlSize = sizeof(AudioControl);

void io_ugens::Control_Ctor(Unit* unit)
{
    if (unit->mNumOutputs == 1)
        unit->mCalcFunc = Control_next_1;
    else
        unit->mCalcFunc = OutputsWithControl(unit) == unit->mNumOutputs ? Control_next_backed : Control_next_k;
    Control_next_k(unit, 1);
}

void io_ugens::TrigControl_Ctor(Unit* unit)
{
    unit->mCalcFunc = unit->mNumOutputs == 1 ? TrigControl_next_1 : TrigControl_next_k;
    ft->fClearUnitOutputs(unit, 1);
}

void io_ugens::LagControl_Ctor(Unit* unit)
{
    auto* self = static_cast<LagControl*>(unit);
    const uint32_t n = unit->mNumOutputs;
    self->states = static_cast<float*>(ft->fRTAlloc(unit->mWorld, sizeof(float) * 2 * (n ? n : 1)));
    self->coefficients = self->states ? self->states + n : nullptr;
    if (!self->states) {
        AllocFailed(unit, "LagControl_Ctor");
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const float lag = i < unit->mNumInputs ? unit->mInBuf[i][0] : 0.f;
        self->coefficients[i] = LagCoefficient(unit->mWorld, lag);
        self->states[i] = ValueInUse(unit, i);
    }
    if (IsReblocked(unit))
        unit->mCalcFunc = n == 1 ? LagControl_next_1_reblock : LagControl_next_k_reblock;
    else
        unit->mCalcFunc = n == 1 ? LagControl_next_1 : LagControl_next_k;
    LagControl_next_k(unit, 1);
}

void io_ugens::LagControl_Dtor(Unit* unit)
{
    ft->fRTFree(unit->mWorld, static_cast<LagControl*>(unit)->states);
}

void io_ugens::AudioControl_Ctor(Unit* unit)
{
    auto* self = static_cast<AudioControl*>(unit);
    const uint32_t n = unit->mNumOutputs;
    const bool reblocked = IsReblocked(unit);
    const size_t bytes = n * (sizeof(float) + sizeof(uint8_t) + (reblocked ? sizeof(int32_t) : 0));
    auto* block = static_cast<char*>(ft->fRTAlloc(unit->mWorld, bytes ? bytes : 1));
    self->previous = reinterpret_cast<float*>(block);
    self->lastMapping = nullptr;
    if (!block) {
        self->readFlags = nullptr;
        self->savedStamps = nullptr;
        AllocFailed(unit, "AudioControl_Ctor");
        return;
    }
    self->savedStamps = reblocked ? reinterpret_cast<int32_t*>(block + n * sizeof(float)) : nullptr;
    self->readFlags = reinterpret_cast<uint8_t*>(block + n * (sizeof(float) + (reblocked ? sizeof(int32_t) : 0)));
    for (uint32_t i = 0; i < n; ++i) {
        self->previous[i] = ValueInUse(unit, i);
        self->readFlags[i] = 0;
        if (reblocked)
            self->savedStamps[i] = -1;
    }
    if (reblocked)
        unit->mCalcFunc = AudioControl_next_a_reblock;
    else
        unit->mCalcFunc = n == 1 ? AudioControl_next_1 : AudioControl_next_a;
    unit->mCalcFunc(unit, 1);
}

void io_ugens::AudioControl_Dtor(Unit* unit)
{
    ft->fRTFree(unit->mWorld, static_cast<AudioControl*>(unit)->previous);
}
