// The filter family's load function: lags, pole and zero sections, resonant and biquad filters,
// dynamics and envelope followers, and the Hilbert pair.

#include "synth/plugins/FilterUGens.h"

#include "synth/plugins/PluginLoaders.h"

void Filter_Load(InterfaceTable* table)
{
    Lag_Register(table);
    PoleZero_Register(table);
    Resonant_Register(table);
    Dynamics_Register(table);
    Hilbert_Register(table);
    Biquad_Register(table);
}
