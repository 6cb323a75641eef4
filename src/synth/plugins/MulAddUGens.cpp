// MulAdd, Sum3 and Sum4.

#include "synth/plugins/PluginLoaders.h"

namespace {
InterfaceTable* ft = nullptr;
}  // namespace

void MulAdd_Load(InterfaceTable* table)
{
    ft = table;
}
