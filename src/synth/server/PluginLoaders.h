#pragma once

// The load functions of the unit generator families, in the order initialize_library calls them.
// Each keeps the interface table in its source's `ft` and registers its names through it.

struct InterfaceTable;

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

using PluginLoader = void (*)(InterfaceTable* table);

// Every loader, in calling order.
constexpr PluginLoader kPluginLoaders[] = {
    IO_Load,           Osc_Load,      Delay_Load,     BinaryOp_Load,   Filter_Load,
    Gendyn_Load,       LF_Load,       Noise_Load,     MulAdd_Load,     Grain_Load,
    Pan_Load,          Reverb_Load,   Trigger_Load,   UnaryOp_Load,    DiskIO_Load,
    PhysicalModeling_Load, Test_Load, Demand_Load,    DynNoise_Load,   FFT_UGens_Load,
    Distortion_Load,   Mda_Load,      DemoUGens_Load, LinkUGen_Load,   CvLimiterUGen_Load,
};
