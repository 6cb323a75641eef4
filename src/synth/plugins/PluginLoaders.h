#pragma once

// The load functions of the unit generator families. Each keeps the interface table in its
// source's `ft` and registers its names through it. The core cannot call them by name (it sits
// below this library), so the layer that links both installs synth_plugins_loaders() with
// InterfaceTable_SetUnitLoaders before the first World is made.

#include <cstddef>

#include "synth/server/InterfaceTable.h"

void IO_Load(InterfaceTable* table);
void Osc_Load(InterfaceTable* table);
void Delay_Load(InterfaceTable* table);
void BinaryOp_Load(InterfaceTable* table);
void Filter_Load(InterfaceTable* table);
void Gendyn_Load(InterfaceTable* table);
void LF_Load(InterfaceTable* table);
void Noise_Load(InterfaceTable* table);
void MulAdd_Load(InterfaceTable* table);
void Grain_Load(InterfaceTable* table);
void Pan_Load(InterfaceTable* table);
void Reverb_Load(InterfaceTable* table);
void Trigger_Load(InterfaceTable* table);
void UnaryOp_Load(InterfaceTable* table);
void DiskIO_Load(InterfaceTable* table);
void PhysicalModeling_Load(InterfaceTable* table);
void Test_Load(InterfaceTable* table);
void Demand_Load(InterfaceTable* table);
void DynNoise_Load(InterfaceTable* table);
void FFT_UGens_Load(InterfaceTable* table);
void Distortion_Load(InterfaceTable* table);
void Mda_Load(InterfaceTable* table);
void DemoUGens_Load(InterfaceTable* table);
void LinkUGen_Load(InterfaceTable* table);
void CvLimiterUGen_Load(InterfaceTable* table);

// Every loader above, in the order they must run (a later registration under a taken name is
// refused, so the order decides which family owns a name). *count receives the number of entries.
const UnitLoaderFn* synth_plugins_loaders(size_t* count);

// Hands synth_plugins_loaders() to the core.
void synth_plugins_install();
