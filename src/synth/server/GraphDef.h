#pragma once

#include "synth/server/Node.h"

#include <cstdint>

// A loaded SynthDef. Only the fields the World's SynthDef table works with are here yet; the
// reader's fields (constants, controls, unit specs, parameters) belong between the name header
// and the reference count.
struct GraphDef : NodeDef {
    int32_t mRefCount;       // 1 for being defined, plus one per live synth made from it
    GraphDef* mNext;         // next definition in a reader's result list
    GraphDef* mOriginal;     // itself, or for a variant the definition it belongs to
    uint32_t mNumVariants;
    GraphDef* mVariants;     // mNumVariants records, each under its own name in the table
};

// Frees a definition with its variants; a variant record is never freed by itself.
void GraphDef_Free(GraphDef* def);
