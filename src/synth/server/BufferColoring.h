#pragma once

// Wire numbering and wire-buffer planning of a SynthDef. Synths share the World's wire-buffer
// space, so a definition only needs as many slots as it has audio outputs whose readers have not
// all been calculated yet at any one point of its calculation order.

struct World;
struct GraphDef;

// Numbers every wire and gives each audio-rate output a slot, reusing the slots whose readers
// have all run. Every input must read a constant or an output of an earlier unit. Throws
// "buffer coloring error." when the plan's bookkeeping goes wrong, and "exceeded number of
// interconnect buffers." when a running World has fewer slots than the definition needs; before
// the World runs, the World's slot count grows to fit instead.
void DoBufferColoring(World* world, GraphDef* def);
