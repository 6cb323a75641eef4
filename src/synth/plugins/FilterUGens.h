#pragma once

// The filter family is written in several sources, one per kind of unit; Filter_Load (in
// FilterUGens.cpp) registers them all by calling each source's registration in turn. Each keeps
// the interface table for its own source.

#include "synth/server/InterfaceTable.h"

void Lag_Register(InterfaceTable* table);          // Ramp, the Lag family, VarLag
void PoleZero_Register(InterfaceTable* table);     // first- and second-order sections, short FIRs
void Resonant_Register(InterfaceTable* table);     // resonant filters, Slew, Median, MoogFF
void Biquad_Register(InterfaceTable* table);       // the biquad equalisers
void Dynamics_Register(InterfaceTable* table);     // Compander, Limiter, Normalizer, Amplitude, ...
void Hilbert_Register(InterfaceTable* table);      // Hilbert, FreqShift
