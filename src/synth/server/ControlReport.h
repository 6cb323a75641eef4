#pragma once

// What the tree dump and the tree query report about a synth's controls: which parameter name
// starts at a control index, and whether the control reads its own value or a bus.

#include <cstdint>

struct Graph;
struct GraphDef;
struct ParamSpec;

// The parameter whose first control is `index`, or null: a parameter names only its first
// control.
const ParamSpec* ControlReport_ParamAt(const GraphDef* def, uint32_t index);

struct ControlSource {
    enum Kind { kOwnValue, kControlBus, kAudioBus };
    Kind kind;
    int32_t bus;  // the mapped bus number; 0 for an own value
};

ControlSource ControlReport_Source(const Graph* graph, uint32_t index);
