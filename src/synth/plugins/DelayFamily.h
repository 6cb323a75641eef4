#pragma once

// The delay and buffer family is one load function (Delay_Load, in DelayUGens.cpp) over several
// sources, one per kind of unit. Each source keeps the interface table and registers its own units
// through the function declared here; Delay_Load calls them in the family's registration order.

#include "synth/server/InterfaceTable.h"

void DefinePlayAndRecordUnits(InterfaceTable* table);  // PlayBuf, RecordBuf, BufRd, BufWr
void DefinePitchUnit(InterfaceTable* table);           // Pitch
void DefineBufferDelayUnits(InterfaceTable* table);    // BufDelayN ... BufAllpassC
void DefineDelayLineUnits(InterfaceTable* table);      // DelayN ... AllpassC
void DefineGrainDelayUnits(InterfaceTable* table);     // PitchShift, GrainTap, TGrains
void DefineScopeUnits(InterfaceTable* table);          // ScopeOut, ScopeOut2, AudioOut2
void DefinePluckUnit(InterfaceTable* table);           // Pluck
void DefineDelayTapUnits(InterfaceTable* table);       // DelTapWr, DelTapRd
