#pragma once

// The oscillator family is spread over several sources; Osc_Load registers all of them, each
// part through its own load function below, so every part keeps its interface table in its own
// file like any family does. Small input readers the parts share are here too.

#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

struct InterfaceTable;

// Index, IndexL, FoldIndex, WrapIndex, IndexInBetween, DetectIndex, DegreeToKey, Select, TWindex
// and Shaper.
void TableLookup_Load(InterfaceTable* table);
// Blip, Saw and Pulse.
void BandLimited_Load(InterfaceTable* table);
// Klang and Klank.
void PartialBank_Load(InterfaceTable* table);
// The buffer generators "cheby", "sine1", "sine2", "sine3", "normalize", "wnormalize", "copy"
// and "cantorFill".
void OscBufGen_Load(InterfaceTable* table);

namespace osc_family {

inline constexpr int kCalcAudio = 2;

inline bool IsAudio(const Unit* unit, int input) { return unit->mInputs[input]->mCalcRate == kCalcAudio; }

// The first value of an input: its one value at control or scalar rate, sample 0 at audio rate.
inline float In0(const Unit* unit, int input) { return unit->mInBuf[input][0]; }

}  // namespace osc_family
