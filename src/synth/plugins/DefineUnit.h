#pragma once

// Registration of one unit type from a family's load function: the type, then the fewest inputs
// and outputs its constructor and calc functions touch. The SynthDef reader refuses a unit given
// fewer, so a unit's code may use inputs 0 .. inputs - 1 and outputs 0 .. outputs - 1 without
// checking its counts; ports beyond those it must count first (variable-width units).

#include <cstddef>
#include <cstdint>

#include "synth/server/InterfaceTable.h"

struct UnitPorts {
    uint32_t inputs;
    uint32_t outputs;
};

inline bool DefineUnit(InterfaceTable* ft, const char* name, size_t allocSize, UnitCtorFunc ctor, UnitDtorFunc dtor,
                       UnitPorts ports, uint32_t flags = 0)
{
    return ft->fDefineUnit(name, allocSize, ctor, dtor, flags) &&
           ft->fDefineUnitPorts(name, ports.inputs, ports.outputs);
}
