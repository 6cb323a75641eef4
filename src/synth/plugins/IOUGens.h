#pragma once

// What the bus, control and local-bus unit sources share: the interface table IO_Load keeps, the
// bus selection and channel range rules, and the constructors and destructors IO_Load registers.

#include <cstddef>
#include <cstdint>

#include "synth/server/Graph.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"

namespace io_ugens {

// The table IO_Load was given; every unit of these sources reaches the core through it.
extern InterfaceTable* ft;

// One array of buses: audio buses are `stride` (the World block length) floats each, control
// buses one float each. Stamps may be null (shared controls have none).
struct BusArray {
    float* data;
    int32_t* stamps;
    uint32_t count;
    int32_t stride;
};

inline BusArray AudioBuses(const World* world)
{
    return {world->mAudioBuses, world->mAudioBusStamps, world->mNumAudioBuses, world->mBlockLength};
}

inline BusArray ControlBuses(const World* world)
{
    return {world->mControlBuses, world->mControlBusStamps, world->mNumControlBuses, 1};
}

// Where a bus unit works: the first channel's bus and stamp, and the bus number last seen.
struct BusCursor {
    int32_t* stamps;
    float* bus;
    float lastBus;
};

// Points the cursor at bus 0 of the array, with the given initial last bus number.
void BusCursor_Init(BusCursor& cursor, const BusArray& array, float lastBus);

// When the bus number b differs from the last one (NaN always does), remembers it and moves the
// cursor to bus trunc(b) if all `channels` buses from there exist; otherwise the cursor stays.
void BusCursor_Select(BusCursor& cursor, const BusArray& array, float b, uint32_t channels);

// The bus index the cursor points at.
int64_t BusCursor_Base(const BusCursor& cursor, const BusArray& array);

// Whether channel i of a request for bus b may be read or written through the cursor: its own
// number (trunc(b + i) on audio buses, trunc(b) + i on control buses) is below the bus count, and
// so is the cursor's position for it.
bool ChannelInRange(const BusCursor& cursor, const BusArray& array, float b, uint32_t i, bool audio);

// Synth context.
inline bool IsReblocked(const Unit* unit)
{
    return (unit->mParent->mFlags & (kGraphFlag_OwnBlockSize | kGraphFlag_Upsampled)) != 0;
}

// The kernels of a bus unit, one per way of running: the constructor picks by rate, by whether
// the synth is reblocked and by block length (exactly 64, a multiple of 16, any other).
struct BusKernels {
    UnitCalcFunc audioReblock, audio64, audioVector, audio;
    UnitCalcFunc controlReblock, control;
};
UnitCalcFunc ChooseKernel(const Unit* unit, const BusKernels& kernels);

// The vector and unrolled forms of the bus copies run the plain loops over the whole block, which
// the compiler turns into vector code; the unrolled form's length is fixed at 64.
template <UnitCalcFunc Plain>
void VectorForm(Unit* unit, int n)
{
    Plain(unit, n);
}
template <UnitCalcFunc Plain>
void UnrolledForm(Unit* unit, int)
{
    Plain(unit, 64);
}

// The constructor failure every unit of these sources reports the same way: a log line naming
// the constructor, silence from now on, and the done flag.
void AllocFailed(Unit* unit, const char* ctorName);

// Bus units (IOUGens.cpp).
void In_Ctor(Unit* unit);
void In_Dtor(Unit* unit);
void LagIn_Ctor(Unit* unit);
void InFeedback_Ctor(Unit* unit);
void InFeedback_Dtor(Unit* unit);
void InTrig_Ctor(Unit* unit);
void ReplaceOut_Ctor(Unit* unit);
void Out_Ctor(Unit* unit);
void XOut_Ctor(Unit* unit);
void SharedIn_Ctor(Unit* unit);
void SharedOut_Ctor(Unit* unit);

// Synth control units (ControlUGens.cpp) and the sizes of their records.
extern const size_t kLagControlSize;
extern const size_t kAudioControlSize;
void Control_Ctor(Unit* unit);
void TrigControl_Ctor(Unit* unit);
void LagControl_Ctor(Unit* unit);
void LagControl_Dtor(Unit* unit);
void AudioControl_Ctor(Unit* unit);
void AudioControl_Dtor(Unit* unit);

// OffsetOut, LocalIn and LocalOut (LocalBusUGens.cpp) and the sizes of their records.
void OffsetOut_Ctor(Unit* unit);
void OffsetOut_Dtor(Unit* unit);
void LocalIn_Ctor(Unit* unit);
void LocalIn_Dtor(Unit* unit);
void LocalOut_Ctor(Unit* unit);
extern const size_t kOffsetOutSize;
extern const size_t kLocalInSize;

// The lag coefficient of a 60 dB decay over `lag` seconds at the World's control rate; 0 for a
// lag of exactly 0.
float LagCoefficient(const World* world, float lag);

// One lag step with the magnitude rule: results outside (1e-15, 1e15), and NaN, become 0.
float LagStep(float state, float target, float coefficient);

// The read-once rule of InFeedback and of AudioControl mapped to an audio bus: a bus stamped in
// this block is read (and flagged); one stamped in the previous block is read unless flagged, so
// data written after the reader's turn arrives one block late and nothing is read twice. Returns
// whether to read the bus; otherwise the reader outputs 0 and the flag is cleared, but only when
// `mayClearFlag` (always, except before the last sub-block of a reblocked synth).
bool FeedbackReadable(int32_t stamp, int32_t counter, bool inRange, uint8_t& flag, bool mayClearFlag);

// Reblocked audio readers: the n output samples of sub-block k (r = World rate / unit rate), each
// the World-block sample of `bus` it falls on, 0 beyond the World block or when `read` is false.
void ReadSubBlock(float* out, const float* bus, int n, int k, double r, int worldBlockLength, bool read);

}  // namespace io_ugens
