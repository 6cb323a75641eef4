#pragma once

// A loaded SynthDef and the records it is made of. Everything a synth needs (array sizes, wire
// indices, wire-buffer slots, rates) is computed once when the definition is read, so making a
// synth only carves one pool block and fills it.

#include "synth/server/HashTable.h"
#include "synth/server/Node.h"

#include <cstddef>
#include <cstdint>

struct Rate;
struct UnitDef;

// A name for the controls from mIndex up to the next parameter's index.
struct ParamSpec {
    int32_t mName[8];      // at most 31 characters, zero-padded
    int32_t mIndex;        // first control index
    int32_t mHash;
    int32_t mNumChannels;  // number of controls the name covers
};

using ParamSpecTable = HashTable<ParamSpec, HashTableMalloc>;

// Where one unit input reads from: output mFromOutputIndex of unit mFromUnitIndex, or with unit
// index -1 the constant numbered mFromOutputIndex.
struct InputSpec {
    int32_t mFromUnitIndex;
    int32_t mFromOutputIndex;
    int32_t mWireIndex;  // assigned by buffer coloring
};

struct OutputSpec {
    int16_t mCalcRate;
    int32_t mWireIndex;
    size_t mBufferIndex;  // audio-rate outputs: float offset into the World's wire-buffer space
    int32_t mNumConsumers;
};

struct UnitSpec {
    UnitDef* mUnitDef;
    int16_t mCalcRate;
    uint32_t mNumInputs;
    uint32_t mNumOutputs;
    int16_t mSpecialIndex;
    InputSpec* mInputSpec;
    OutputSpec* mOutputSpec;
    Rate* mRateInfo;   // the World's audio Rate for audio-rate units, its control Rate otherwise
    size_t mAllocSize; // the unit with its per-port wire and buffer pointers, a multiple of 8
};

struct GraphDef : NodeDef {
    uint32_t mNumControls;
    uint32_t mNumWires;      // constants plus every unit output
    uint32_t mNumConstants;
    uint32_t mNumUnitSpecs;
    uint32_t mNumWireBufs;   // wire-buffer slots one synth needs at once
    uint32_t mNumCalcUnits;  // units of control or audio rate

    float* mInitialControlValues;
    float* mConstants;
    UnitSpec* mUnitSpecs;

    // What one synth's memory block needs for each of its arrays.
    size_t mWiresAllocSize;
    size_t mUnitsAllocSize;
    size_t mCalcUnitsAllocSize;
    size_t mControlAllocSize;
    size_t mMapControlsAllocSize;
    size_t mControlRatesAllocSize;
    size_t mAudioBusOffsetsAllocSize;

    uint32_t mNumParamSpecs;
    ParamSpec* mParamSpecs;           // in file order; null when there are none
    ParamSpecTable* mParamSpecTable;  // parameters by name

    // Own block size and resampling: a negative size or factor is read from the control whose
    // index follows it.
    int32_t mBlockSize;
    int32_t mBlockSizeControlIndex;
    float mResampleFactor;
    int32_t mResampleControlIndex;

    int32_t mRefCount;       // 1 for being defined, plus one per live synth made from this record
    GraphDef* mNext;         // next definition in a reader's result list; null once defined
    GraphDef* mOriginal;     // itself, or for a variant the definition it belongs to
    uint32_t mNumVariants;
    GraphDef* mVariants;     // mNumVariants records, each under its own name in the table
};

// Releases a definition. For a definition (mOriginal == def) everything it owns is freed, unless
// a synth made from one of its variants still plays: the variants share the definition's units,
// constants and parameters, so then the definition is only marked released (mRefCount 0) and is
// freed when the last such synth lets go of its variant. For a variant this is that letting go:
// it never frees the variant record itself, which lives inside its definition.
void GraphDef_Free(GraphDef* def);

// Frees the definitions chained through mNext from head up to, not including, keep: what a
// reader or loader added in front of a list it was handed, when it must give nothing back.
void GraphDef_FreeList(GraphDef* head, GraphDef* keep);
