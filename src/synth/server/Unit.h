#pragma once

// One unit generator inside a synth. The fields below begin every unit; a unit type keeps its own
// state after them, within its definition's allocation size. Units live in their synth's memory
// block: Unit_New places them when the synth is made, the type's constructor runs when the synth
// constructs its units, and the type's destructor (if any) when the synth is freed.

#include <cstdint>

struct World;
struct Graph;
struct Wire;
struct Rate;
struct UnitDef;
struct UnitSpec;
struct ReplyAddress;
struct Unit;

using UnitCalcFunc = void (*)(Unit* unit, int inNumSamples);

struct Unit {
    World* mWorld;
    UnitDef* mUnitDef;
    Graph* mParent;
    uint32_t mNumInputs;
    uint32_t mNumOutputs;
    int16_t mCalcRate;      // 0 scalar, 1 control, 2 audio, 3 demand
    int16_t mSpecialIndex;  // the type's per-instance selector from the SynthDef
    int16_t mParentIndex;   // position in the synth
    int16_t mDone;
    Wire** mInputs;
    Wire** mOutputs;
    Rate* mRate;  // the synth's audio Rate for audio-rate units, else its control Rate
    float** mInBuf;
    float** mOutBuf;
    UnitCalcFunc mCalcFunc;
    int32_t mBlockLength;  // samples per calculation, from mRate
};

// Places a unit of the spec's type at *cursor inside the synth's memory block, followed by its
// port arrays (mInputs, mOutputs, mInBuf, mOutBuf), and moves the cursor past them. The ports
// are wired and the constructor run by the synth.
Unit* Unit_New(World* world, Graph* graph, UnitSpec* spec, char*& cursor);

// Writes n zero samples at the start of every output; the calc function of a unit that can't run.
void Unit_ZeroOutputs(Unit* unit, int n);

// "/u_cmd": node ID, unit index, command name, then the command's own arguments. Returns an
// error code; an unknown command name throws std::runtime_error("<name> not found").
int32_t Unit_DoCmd(World* world, int32_t size, char* data, ReplyAddress* reply);

// Runs one "/u_cmd" whose synth has constructed its units; `args` are the whole command
// arguments (node ID first). Used for commands that were held back until construction.
// Returns an error code like Unit_DoCmd.
int32_t Unit_RunCommand(World* world, Graph* graph, int32_t size, const char* args, ReplyAddress* reply);
