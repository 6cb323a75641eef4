#pragma once

#include <cstdint>

struct Unit;

// One connection inside a synth: a constant or one unit output. Audio-rate wires point into the
// World's shared wire-buffer space; every other wire holds its one value in mScalarValue and
// points at it, so a reader never needs to know which kind it has.
struct Wire {
    Unit* mFromUnit;   // null for a constant
    int32_t mCalcRate;
    float* mBuffer;
    float mScalarValue;
};

static_assert(sizeof(Wire) == 32, "a SynthDef's wire array is sized at 32 bytes a wire");
