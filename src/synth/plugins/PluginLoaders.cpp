/*
 * Keeps the load functions in one constant table and hands the core a pointer to it with its
 * length; installing runs none of them.
 */
#include "synth/plugins/PluginLoaders.h"

#include <iterator>

namespace {

constexpr UnitLoaderFn kLoaders[] = {
    IO_Load,           Osc_Load,      Delay_Load,     BinaryOp_Load,   Filter_Load,
    Gendyn_Load,       LF_Load,       Noise_Load,     MulAdd_Load,     Grain_Load,
    Pan_Load,          Reverb_Load,   Trigger_Load,   UnaryOp_Load,    DiskIO_Load,
    PhysicalModeling_Load, Test_Load, Demand_Load,    DynNoise_Load,   FFT_UGens_Load,
    Distortion_Load,   Mda_Load,      DemoUGens_Load, LinkUGen_Load,   CvLimiterUGen_Load,
};

}  // namespace

// Writes through count unconditionally, so it must not be null. The table has static storage, so
// the returned pointer stays valid.
const UnitLoaderFn* synth_plugins_loaders(size_t* count)
{
    *count = std::size(kLoaders);
    return kLoaders;
}

void synth_plugins_install()
{
    size_t count = 0;
    const UnitLoaderFn* loaders = synth_plugins_loaders(&count);
    InterfaceTable_SetUnitLoaders(loaders, count);
}

// Sound-file streaming units are not part of this program.
void DiskIO_Load(InterfaceTable*) {}
