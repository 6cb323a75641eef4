#include "synth/server/Unit.h"

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/UnitDef.h"
#include "synth/server/World.h"

#include <cstring>
#include <stdexcept>
#include <string>

Unit* Unit_New(World* world, Graph* graph, UnitSpec* spec, char*& cursor)
{
    UnitDef* def = spec->mUnitDef;
    auto* unit = reinterpret_cast<Unit*>(cursor);
    cursor += def->mAllocSize;
    unit->mInputs = reinterpret_cast<Wire**>(cursor);
    cursor += spec->mNumInputs * sizeof(Wire*);
    unit->mOutputs = reinterpret_cast<Wire**>(cursor);
    cursor += spec->mNumOutputs * sizeof(Wire*);
    unit->mInBuf = reinterpret_cast<float**>(cursor);
    cursor += spec->mNumInputs * sizeof(float*);
    unit->mOutBuf = reinterpret_cast<float**>(cursor);
    cursor += spec->mNumOutputs * sizeof(float*);

    unit->mWorld = world;
    unit->mUnitDef = def;
    unit->mParent = graph;
    unit->mNumInputs = spec->mNumInputs;
    unit->mNumOutputs = spec->mNumOutputs;
    unit->mCalcRate = spec->mCalcRate;
    unit->mSpecialIndex = spec->mSpecialIndex;
    unit->mParentIndex = 0;
    unit->mDone = 0;
    // A synth with its own block size or upsampling runs its units at its own rates.
    unit->mRate = spec->mCalcRate == 2 ? graph->mFullRate : graph->mControlRate;
    unit->mBlockLength = unit->mRate->mBlockLength;
    unit->mCalcFunc = nullptr;
    return unit;
}

void Unit_ZeroOutputs(Unit* unit, int n)
{
    if (n <= 0)
        return;
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
        std::memset(unit->mOutBuf[i], 0, sizeof(float) * static_cast<size_t>(n));
}

namespace {

bool NoArgumentLeft(const al_msg_iter& msg)
{
    return !msg.hasArgs();
}

struct ParsedUnitCmd {
    Unit* unit = nullptr;
    UnitCmd* cmd = nullptr;
    const char* name = nullptr;  // set when the name was read but is not a command of the unit
};

// Reads the unit index and the command name of a "/u_cmd" whose node ID has been read, and finds
// the unit and its command. Leaves msg on the command's own arguments.
int32_t ParseUnitCmd(Graph* graph, al_msg_iter& msg, ParsedUnitCmd& out)
{
    if (NoArgumentLeft(msg))
        return graph->mNumUnits == 0 ? kAL_Err_IndexOutOfRange : kAL_Err_Failed;
    // Compared as unsigned so that a negative index is out of range too.
    const auto index = static_cast<uint32_t>(msg.geti());
    if (index >= graph->mNumUnits)
        return kAL_Err_IndexOutOfRange;
    if (NoArgumentLeft(msg) || (msg.tags && msg.nextTag() != 's'))
        return kAL_Err_Failed;
    const char* name = msg.gets();
    if (!name)
        return kAL_Err_Failed;

    Unit* unit = graph->mUnits[index];
    if (!unit->mUnitDef->mCmds)
        return kAL_Err_Failed;
    out.unit = unit;
    out.cmd = UnitDef_GetCmd(unit->mUnitDef, name);
    if (!out.cmd) {
        out.name = name;
        return kAL_Err_Failed;
    }
    return kAL_Err_None;
}

bool IsConstructed(const Graph* graph)
{
    return graph->mNode.mCalcFunc != Graph_FirstCalc && graph->mNode.mCalcFunc != Graph_NullFirstCalc;
}

}  // namespace

int32_t Unit_DoCmd(World* world, int32_t size, char* data, ReplyAddress* reply)
{
    al_msg_iter msg(size, data);
    const int32_t nodeID = msg.geti();
    gMissingNodeID = nodeID;
    Graph* graph = World_GetGraph(world, nodeID);
    if (!graph)
        return kAL_Err_NodeNotFound;

    ParsedUnitCmd parsed;
    const int32_t err = ParseUnitCmd(graph, msg, parsed);
    if (parsed.name)
        throw std::runtime_error(std::string(parsed.name) + " not found");
    if (err)
        return err;

    if (!IsConstructed(graph)) {
        Graph_QueueUnitCmd(graph, size, data, reply);
        return kAL_Err_None;
    }
    UnitCmd_Run(parsed.cmd, parsed.unit, &msg, reply);
    return kAL_Err_None;
}

int32_t Unit_RunCommand(World*, Graph* graph, int32_t size, const char* args, ReplyAddress* reply)
{
    al_msg_iter msg(size, args);
    msg.geti();  // the node ID: the synth is already known
    ParsedUnitCmd parsed;
    if (const int32_t err = ParseUnitCmd(graph, msg, parsed))
        return err;
    UnitCmd_Run(parsed.cmd, parsed.unit, &msg, reply);
    return kAL_Err_None;
}
