#pragma once

// The low-frequency family is spread over several sources; LF_Load registers all of it, each
// source's part through the function below, which also keeps the table for that source.

#include "synth/server/InterfaceTable.h"

// LFPulse, LFSaw, LFPar, LFCub, LFTri, LFGauss, Impulse, VarSaw, SyncSaw and Vibrato.
void LFOscillators_Define(InterfaceTable* table);
// K2A, A2K, T2K, T2A, DC, Line and XLine.
void Lines_Define(InterfaceTable* table);
// Wrap, Fold, Clip, Unwrap, ModDif, AmpComp, AmpCompA, InRange, InRect and LinExp.
void RangeUnits_Define(InterfaceTable* table);
