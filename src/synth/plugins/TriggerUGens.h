#pragma once

// What the trigger sources share: the interface table Trigger_Load keeps, the trigger rule, and
// the constructors and sizes of the message and node-control units (NodeControlUGens.cpp) that
// Trigger_Load registers together with the latches, counters and peak units (TriggerUGens.cpp).

#include <cstddef>

#include "synth/server/InterfaceTable.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace trigger_ugens {

// The table Trigger_Load was given.
extern InterfaceTable* ft;

constexpr int kAudioRate = 2;
constexpr int kControlRate = 1;
constexpr int kScalarRate = 0;

// A trigger fires where a signal is above 0 after a sample at or below 0; NaN never fires.
inline bool IsEdge(float now, float before)
{
    return now > 0.f && before <= 0.f;
}

inline bool IsAudioInput(const Unit* unit, int index)
{
    return unit->mInputs[index]->mCalcRate == kAudioRate;
}

inline int RateOf(const Unit* unit, int index)
{
    return unit->mInputs[index]->mCalcRate;
}

inline float In0(const Unit* unit, int index)
{
    return unit->mInBuf[index][0];
}

// Sample i of an input read per sample, or its one value held over the calculation.
template <bool kPerSample>
inline float At(const float* in, int i)
{
    return kPerSample ? in[i] : in[0];
}

// The constructor failure of the units that allocate: a log line naming the constructor, silence
// from now on, and the done flag.
void AllocFailed(Unit* unit, const char* ctorName);

// Message and node-control units (NodeControlUGens.cpp).
void SendTrig_Ctor(Unit* unit);
void SendReply_Ctor(Unit* unit);
void SendReply_Dtor(Unit* unit);
void Poll_Ctor(Unit* unit);
void Poll_Dtor(Unit* unit);
void SendPeakRMS_Ctor(Unit* unit);
void SendPeakRMS_Dtor(Unit* unit);
void Done_Ctor(Unit* unit);
void FreeSelf_Ctor(Unit* unit);
void PauseSelf_Ctor(Unit* unit);
void Pause_Ctor(Unit* unit);
void Free_Ctor(Unit* unit);
void FreeSelfWhenDone_Ctor(Unit* unit);
void PauseSelfWhenDone_Ctor(Unit* unit);

extern const size_t kSendTrigSize;
extern const size_t kSendReplySize;
extern const size_t kPollSize;
extern const size_t kSendPeakRMSSize;
extern const size_t kDoneSize;
extern const size_t kFreeSelfSize;
extern const size_t kPauseSize;
extern const size_t kFreeSize;
extern const size_t kWhenDoneSize;

}  // namespace trigger_ugens
