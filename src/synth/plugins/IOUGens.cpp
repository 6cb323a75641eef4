// Bus input and output units, synth control units, OffsetOut, LocalIn and LocalOut.

#include "synth/plugins/PluginLoaders.h"

namespace {
InterfaceTable* ft = nullptr;
}  // namespace

void IO_Load(InterfaceTable* table)
{
    ft = table;
}
