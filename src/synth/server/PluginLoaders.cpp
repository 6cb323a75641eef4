/*
 * Gives each loader listed in kPluginLoaders an empty body, so the table links and can be called
 * from end to end with no entry missing.
 */
#include "synth/server/PluginLoaders.h"

// The unit generator families are not built yet; each loader registers nothing until its family
// takes it over.

void IO_Load(InterfaceTable*) {}
// A family that brings its own loader must replace the definition here, since two definitions of
// one function do not link.
void Osc_Load(InterfaceTable*) {}
void Delay_Load(InterfaceTable*) {}
void BinaryOp_Load(InterfaceTable*) {}
void Filter_Load(InterfaceTable*) {}
void Gendyn_Load(InterfaceTable*) {}
void LF_Load(InterfaceTable*) {}
void Noise_Load(InterfaceTable*) {}
void MulAdd_Load(InterfaceTable*) {}
void Grain_Load(InterfaceTable*) {}
void Pan_Load(InterfaceTable*) {}
void Reverb_Load(InterfaceTable*) {}
void Trigger_Load(InterfaceTable*) {}
void UnaryOp_Load(InterfaceTable*) {}
void DiskIO_Load(InterfaceTable*) {}
void PhysicalModeling_Load(InterfaceTable*) {}
void Test_Load(InterfaceTable*) {}
void Demand_Load(InterfaceTable*) {}
void DynNoise_Load(InterfaceTable*) {}
void FFT_UGens_Load(InterfaceTable*) {}
void Distortion_Load(InterfaceTable*) {}
void Mda_Load(InterfaceTable*) {}
void DemoUGens_Load(InterfaceTable*) {}
void LinkUGen_Load(InterfaceTable*) {}
void CvLimiterUGen_Load(InterfaceTable*) {}
