/*
 * Builds, runs, maps and destroys synths, each one pool block carved into arrays and units.
 * Graph_New fills it in a fixed order: default controls, creation arguments, Rates and passes
 * (which may read those controls), then units and wires. From there the node's mCalcFunc carries
 * the state: Graph_FirstCalc runs the constructors and queued unit commands once, then Graph_Calc
 * runs the calculated units on every pass. Graph_IsConstructed reads that same pointer to decide
 * whether destructors are due. Control setters only change where mMapControls points and what the
 * own slot holds. The reference count decides when Graph_Dtor runs.
 */
#include "synth/server/Graph.h"

#include "synth/common/AlLog.h"
#include "synth/common/AlLogLine.h"
#include "synth/server/GraphDef.h"
#include "synth/server/Group.h"
#include "synth/server/Notifications.h"
#include "synth/server/Rate.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/SynthArgs.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitDef.h"
#include "synth/server/Wire.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// A "/u_cmd" held until the synth's units are constructed; its argument bytes follow the record.
struct QueuedUnitCmd {
    // Links the records in order of arrival: Graph_QueueUnitCmd appends at the tail, so commands
    // run in the order they were sent.
    QueuedUnitCmd* mNext;
    ReplyAddress mReplyAddress;
    int32_t mSize;
    // Adds no bytes of its own to sizeof, so the allocation must be sizeof(QueuedUnitCmd) plus
    // mSize.
    char mData[];
};

namespace {

// A float's integer part, saturated, with NaN as 0: block sizes and factors come from SynthDef
// bytes and control values, which may hold anything.
int32_t TruncateToInt(float value)
{
    // NaN fails both limit tests below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    // This is 2^31, the first float too large for int32_t. INT32_MAX itself has no exact float;
    // the next float down, 2147483520, still casts correctly.
    if (value >= 2147483648.f)
        return INT32_MAX;
    if (value <= -2147483648.f)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool IsPositivePowerOfTwo(int32_t value)
{
    // A power of two has a single bit set, which subtracting 1 clears: 64 & 63 is 0, but 48 & 47
    // is 32. Testing for positive first keeps out 0 and stops INT32_MIN - 1 from overflowing.
    return value > 0 && (value & (value - 1)) == 0;
}

// Any other calc function counts as constructed, so whoever replaces one of these two must have
// run the constructors first; otherwise Graph_Dtor calls destructors on units that were never set
// up.
bool Graph_IsConstructed(const Graph* graph)
{
    return graph->mNode.mCalcFunc != Graph_FirstCalc && graph->mNode.mCalcFunc != Graph_NullFirstCalc;
}

// The block size a version-3 definition asks for, before it is checked against the World's.
int32_t Graph_RequestedBlockSize(Graph* graph, GraphDef* def)
{
    // A negative size means that a control holds it. The control is read through mMapControls, so
    // a creation argument can choose the block size.
    if (def->mBlockSize >= 0)
        return def->mBlockSize;
    const int32_t c = def->mBlockSizeControlIndex;
    if (c >= 0 && static_cast<uint32_t>(c) < graph->mNumControls)
        return TruncateToInt(*graph->mMapControls[c]);
    al_log("ERROR: block size control index %d out of range!\n", c);
    // 0 makes Graph_CheckBlockSize use the World's block size.
    return 0;
}

// Takes the factor from the definition, or from a control when the definition's is negative. An
// index out of range gives 1.
float Graph_RequestedResampleFactor(Graph* graph, GraphDef* def)
{
    float f = def->mResampleFactor;
    if (f < 0.f) {
        const int32_t c = def->mResampleControlIndex;
        if (c >= 0 && static_cast<uint32_t>(c) < graph->mNumControls) {
            f = *graph->mMapControls[c];
        } else {
            al_log("ERROR: resample control index %d out of range!\n", c);
            f = 1.f;
        }
    }
    // 0 means no resampling was asked for; passed on as it is, it would be warned about as
    // downsampling.
    return f == 0.f ? 1.f : f;
}

// Only powers of two upsample; every other factor falls back to 1 with a warning.
int32_t Graph_CheckResampleFactor(Graph* graph, float f)
{
    if (f > 1.f) {
        // The test is made on the integer part, so 2.5 upsamples by 2, while 3 is refused.
        const int32_t whole = TruncateToInt(f);
        if (IsPositivePowerOfTwo(whole)) {
            graph->mFlags |= kGraphFlag_Upsampled;
            return whole;
        }
        al_log("WARNING: Synth: upsample factor (%f) not a power of two\n", static_cast<double>(f));
    } else if (f < 0.f || std::isnan(f)) {
        // NaN passes every comparison, so it is refused with the negative factors.
        al_log("WARNING: Synth: bad resample factor (%f)\n", static_cast<double>(f));
    } else if (f < 1.f) {
        al_log("WARNING: Synth: downsampling (%f) not supported (yet)\n", static_cast<double>(f));
    }
    return 1;
}

// Gives a size from 1 to worldBlock whatever was asked, as long as worldBlock is positive.
// Graph_SetupBlocks divides by the result, so it must never be 0.
int32_t Graph_CheckBlockSize(Graph* graph, int32_t bs, int32_t worldBlock)
{
    if (bs == 0)
        return worldBlock;
    if (bs > worldBlock) {
        al_log("WARNING: Synth: block size (%d) cannot be larger than Server block size (%d)\n", bs, worldBlock);
        return worldBlock;
    }
    // Negative sizes pass the limit above and are refused by this test.
    if (IsPositivePowerOfTwo(bs)) {
        // Set even when the size equals the World's. Any flag makes Graph_CalcTrace print the
        // block size and sample rate.
        graph->mFlags |= kGraphFlag_OwnBlockSize;
        return bs;
    }
    al_log("WARNING: Synth: block size (%d) not a power of two\n", bs);
    return worldBlock;
}

// Sets the passes per World block and the synth's Rates. False when the pool can't hold the
// synth's own Rates.
bool Graph_SetupBlocks(Graph* graph, GraphDef* def)
{
    World* world = graph->mNode.mWorld;
    graph->mNumSubBlocks = 1;
    graph->mSubBlockIndex = 0;
    graph->mFlags = 0;
    // Set before anything can fail: Graph_Discard and Graph_Dtor compare this pointer with the
    // World's Rate to learn whether there is memory to free.
    graph->mFullRate = &world->mFullRate;
    graph->mControlRate = &world->mControlRate;

    const int32_t requestedBs = Graph_RequestedBlockSize(graph, def);
    const float requestedF = Graph_RequestedResampleFactor(graph, def);
    // Only a synth that asks for neither shares the World's Rates. One whose request is refused,
    // or equals the World's block size, still gets its own below.
    if (requestedBs == 0 && requestedF == 1.f)
        return true;

    const int32_t f = Graph_CheckResampleFactor(graph, requestedF);
    const int32_t bs = Graph_CheckBlockSize(graph, requestedBs, world->mBlockLength);
    // The field is 16 bits wide: an absurd pass count wraps, and 0 passes runs nothing.
    const int64_t passes = static_cast<int64_t>(world->mBlockLength / bs) * f;
    // With a World block of 64, an own block of 16 and a factor of 2, this is 64 / 16 * 2 = 8
    // passes.
    graph->mNumSubBlocks = static_cast<uint16_t>(passes);

    // One allocation holds both Rates and mFullRate points at its start, so freeing mFullRate
    // frees the two; mControlRate must never be freed by itself.
    auto* rates = static_cast<Rate*>(World_Alloc(world, 2 * sizeof(Rate)));
    if (!rates)
        return false;
    const double sampleRate = world->mSampleRate * f;
    Rate_Init(&rates[0], sampleRate, bs);
    // The control Rate ticks once per own block: 48000 Hz upsampled by 2 is 96000, and with blocks
    // of 16 the control rate is 96000 / 16 = 6000.
    Rate_Init(&rates[1], sampleRate / bs, 1);
    graph->mFullRate = &rates[0];
    graph->mControlRate = &rates[1];
    return true;
}

bool Graph_HasOwnRates(const Graph* graph)
{
    return graph->mFullRate != &graph->mNode.mWorld->mFullRate;
}

// An audio-rate output writes mBlockLength floats at its slot; the slot must lie inside the
// World's wire-buffer space.
bool Graph_WireBufferFits(World* world, size_t bufferIndex)
{
    const float* space = world->hw->mWireBufSpace;
    const size_t capacity = static_cast<size_t>(world->hw->mMaxWireBufs) * static_cast<size_t>(world->mBlockLength);
    // bufferIndex counts floats, not buffers. With 4 buffers of 64 the space is 256 floats: index
    // 192 leaves 64 and fits, 193 leaves 63 and doesn't. Subtracting, rather than adding the
    // length to the index, can't wrap around.
    return space && bufferIndex < capacity && capacity - bufferIndex >= static_cast<size_t>(world->mBlockLength);
}

// Places the units and wires their ports. False when an audio output has no room for its buffer.
bool Graph_BuildUnits(Graph* graph, GraphDef* def, char* cursor)
{
    World* world = graph->mNode.mWorld;
    float* wireBufSpace = world->hw->mWireBufSpace;
    Wire* wires = graph->mWires;
    // Wires of constants come first and were filled by Graph_New; the units' outputs take the ones
    // after them, in definition order.
    uint32_t wireIndex = def->mNumConstants;
    uint32_t calcCount = 0;

    for (uint32_t i = 0; i < def->mNumUnitSpecs; ++i) {
        UnitSpec* spec = &def->mUnitSpecs[i];
        Unit* unit = Unit_New(world, graph, spec, cursor);
        unit->mParent = graph;
        unit->mParentIndex = static_cast<int16_t>(i);
        graph->mUnits[i] = unit;

        for (uint32_t j = 0; j < spec->mNumInputs; ++j) {
            Wire* wire = &wires[spec->mInputSpec[j].mWireIndex];
            unit->mInputs[j] = wire;
            // The pointer is copied now, so the wire must already have its buffer: an input may
            // name only a constant or an output of an earlier unit.
            unit->mInBuf[j] = wire->mBuffer;
        }
        for (uint32_t k = 0; k < spec->mNumOutputs; ++k, ++wireIndex) {
            Wire* wire = &wires[wireIndex];
            wire->mFromUnit = unit;
            if (unit->mCalcRate == 2) {
                const size_t bufferIndex = spec->mOutputSpec[k].mBufferIndex;
                if (!Graph_WireBufferFits(world, bufferIndex))
                    return false;
                wire->mCalcRate = 2;
                wire->mBuffer = wireBufSpace + bufferIndex;
            } else {
                wire->mCalcRate = unit->mCalcRate;
                // An output that isn't audio rate needs one value, kept in the wire itself, so
                // wires must stay where they are once units point into them.
                wire->mBuffer = &wire->mScalarValue;
            }
            // Clears only the scalar; an audio buffer keeps whatever its slot held until the unit
            // writes it.
            wire->mScalarValue = 0.f;
            unit->mOutputs[k] = wire;
            unit->mOutBuf[k] = wire->mBuffer;
        }
        // Units of other rates get their constructor call but no calculation. The count reached
        // here has to agree with the definition's mNumCalcUnits, which Graph_Calc goes by.
        if (unit->mCalcRate == 1 || unit->mCalcRate == 2)
            graph->mCalcUnits[calcCount++] = unit;
    }
    return true;
}

// Undoes a creation that failed after Node_New: the synth was never announced, so it leaves
// without "/n_end".
void Graph_Discard(Graph* graph)
{
    World* world = graph->mNode.mWorld;
    // The Rates are reached through the synth's record, so they are freed before it.
    if (Graph_HasOwnRates(graph))
        World_Free(world, graph->mFullRate);
    // Takes back what Graph_New added. The definition's count is left alone, since Graph_New
    // raises it only on success.
    world->mNumUnits -= graph->mNumUnits;
    world->mNumSynths--;
    World_RemoveNode(world, &graph->mNode);
    World_Free(world, graph);
}

// Covers units of every rate, in definition order, so the units feeding an input are constructed
// before the one reading it. mCtor must be set: unlike mDtor, it is called without a null test.
void Graph_RunConstructors(Graph* graph)
{
    for (uint32_t i = 0; i < graph->mNumUnits; ++i) {
        Unit* unit = graph->mUnits[i];
        unit->mUnitDef->mCtor(unit);
    }
}

bool Graph_AllUnitsDone(const Graph* graph)
{
    // Without this the loop would find nothing unfinished, and a synth with no units would end at
    // its first calculation.
    if (graph->mNumUnits == 0)
        return false;
    for (uint32_t i = 0; i < graph->mNumUnits; ++i) {
        if (!graph->mUnits[i]->mDone)
            return false;
    }
    return true;
}

void Graph_RunQueuedUnitCmds(Graph* graph)
{
    World* world = graph->mNode.mWorld;
    QueuedUnitCmd* cmd = graph->mPendingUnitCmds;
    // Detached before the walk, so a command queued meanwhile starts a new list instead of joining
    // records that are being freed.
    graph->mPendingUnitCmds = nullptr;
    while (cmd) {
        QueuedUnitCmd* next = cmd->mNext;
        // The command was checked when it was queued; what the unit does with it is its own
        // affair, and an exception must not leave the remaining records unfreed.
        try {
            // The argument bytes and the reply address both lie inside the record, which is freed
            // straight after the call.
            Unit_RunCommand(world, graph, cmd->mSize, cmd->mData, &cmd->mReplyAddress);
        } catch (const std::exception& e) {
            al_log("unit command failed: %s\n", e.what());
        } catch (...) {
            al_log("unit command failed\n");
        }
        World_Free(world, cmd);
        cmd = next;
    }
}

// Drops commands that never ran, without replying to their senders.
void Graph_FreeQueuedUnitCmds(Graph* graph)
{
    World* world = graph->mNode.mWorld;
    QueuedUnitCmd* cmd = graph->mPendingUnitCmds;
    graph->mPendingUnitCmds = nullptr;
    while (cmd) {
        QueuedUnitCmd* next = cmd->mNext;
        World_Free(world, cmd);
        cmd = next;
    }
}

void Graph_Dtor(Graph* graph)
{
    World* world = graph->mNode.mWorld;
    // A synth freed before its first calculation has units whose constructors never ran, so their
    // destructors must not run either.
    if (Graph_IsConstructed(graph)) {
        for (uint32_t i = 0; i < graph->mNumUnits; ++i) {
            Unit* unit = graph->mUnits[i];
            if (unit->mUnitDef->mDtor)
                unit->mUnitDef->mDtor(unit);
        }
    }
    if (Graph_HasOwnRates(graph))
        World_Free(world, graph->mFullRate);
    Graph_FreeQueuedUnitCmds(graph);
    world->mNumUnits -= graph->mNumUnits;
    world->mNumSynths--;

    auto* def = static_cast<GraphDef*>(graph->mNode.mDef);
    // Compares the count from before the decrement: 1 means this synth was the last holder, and
    // the definition goes too. From here on mNode.mDef may point at freed memory.
    if (def->mRefCount-- <= 1)
        GraphDef_Free(def);
    // Comes last, since nothing of the synth may be read after it.
    Node_Dtor(&graph->mNode);
}

// Calls each unit's calc function.
inline void Graph_CalcUnits(Unit** units, uint32_t count)
{
    for (Unit** end = units + count; units != end; ++units) {
        Unit* unit = *units;
        unit->mCalcFunc(unit, unit->mBlockLength);
    }
}

// Asks for the next running synth's memory while this one calculates. A synth's block spans a
// few dozen cache lines, all touched once per block, mostly through pointers loaded from the
// block itself; waiting for them one after the other cost more than the calculation at small
// block lengths. Only the first lines of a very large synth are asked for. Forced inline: as a
// call of its own the compiler would find it free of effects and drop it.
[[gnu::always_inline]] inline void Graph_PrefetchNext(const Node* node)
{
    constexpr size_t kLine = 64;
    constexpr size_t kMaxBytes = 64 * kLine;
    const Node* next = node->mNext;
    // Leaves out groups, paused synths and those not yet constructed, as none of them has
    // Graph_Calc installed.
    if (!next || next->mCalcFunc != Graph_Calc)
        return;
    const char* bytes = reinterpret_cast<const char*>(next);
    // The limit is 64 lines of 64 bytes: a synth of 10000 bytes has only its first 4096 asked for.
    const size_t size = std::min(next->mDef->mAllocSize, kMaxBytes);
#pragma GCC unroll 8
    for (size_t offset = 0; offset < size; offset += kLine)
        __builtin_prefetch(bytes + offset);
}

// " %g" per port with its buffer's first sample, then the end of the line.
void Graph_LogPorts(AlLogLine* line, float** buffers, uint32_t count)
{
    for (uint32_t j = 0; j < count; ++j)
        AlLogLine_Printf(line, " %g", static_cast<double>(buffers[j][0]));
    AlLogLine_Printf(line, "\n");
}

} // namespace

int32_t Graph_New(World* world, GraphDef* def, int32_t id, al_msg_iter* args, Graph** outGraph, bool pairs)
{
    Node* node = nullptr;
    const int32_t err = Node_New(world, def, id, &node);
    if (err) {
        al_log("[Graph_New] ERROR: Node_New failed with error code %d", err);
        return err;
    }
    auto* graph = reinterpret_cast<Graph*>(node);

    // Counted before the first step that can fail, so Graph_Discard can subtract without asking
    // how far creation got.
    graph->mNumUnits = def->mNumUnitSpecs;
    world->mNumUnits += def->mNumUnitSpecs;
    world->mNumSynths++;

    // The areas must follow the order given at struct Graph, and each size must leave the next
    // area aligned for its type. After the last one, the cursor stands where the units begin.
    char* cursor = reinterpret_cast<char*>(graph) + sizeof(Graph);
    graph->mUnits = reinterpret_cast<Unit**>(cursor);
    cursor += def->mUnitsAllocSize;
    graph->mWires = reinterpret_cast<Wire*>(cursor);
    cursor += def->mWiresAllocSize;
    graph->mCalcUnits = reinterpret_cast<Unit**>(cursor);
    cursor += def->mCalcUnitsAllocSize;
    graph->mControls = reinterpret_cast<float*>(cursor);
    cursor += def->mControlAllocSize;
    graph->mAudioBusOffsets = reinterpret_cast<int32_t*>(cursor);
    cursor += def->mAudioBusOffsetsAllocSize;
    graph->mMapControls = reinterpret_cast<float**>(cursor);
    cursor += def->mMapControlsAllocSize;
    graph->mControlRates = reinterpret_cast<int32_t*>(cursor);
    cursor += def->mControlRatesAllocSize;

    node->mCalcFunc = Graph_FirstCalc;
    graph->mNumWires = def->mNumWires;
    graph->mNumCalcUnits = def->mNumCalcUnits;
    graph->mNumControls = def->mNumControls;

    // Each control starts out reading its own slot. This goes before the arguments, which would
    // otherwise be overwritten by the defaults.
    for (uint32_t i = 0; i < def->mNumControls; ++i) {
        graph->mControls[i] = def->mInitialControlValues[i];
        graph->mMapControls[i] = &graph->mControls[i];
        graph->mControlRates[i] = kControlRate_Own;
        graph->mAudioBusOffsets[i] = -1;
    }

    // Must come before Graph_SetupBlocks, which may read the block size and resample factor from
    // controls set here.
    if (args)
        SynthArgs_Apply(graph, *args, pairs);

    // Constants need their buffers before Graph_BuildUnits copies the pointers into the units'
    // inputs.
    for (uint32_t i = 0; i < def->mNumConstants; ++i) {
        Wire* wire = &graph->mWires[i];
        wire->mFromUnit = nullptr;
        wire->mCalcRate = 0;
        wire->mBuffer = &wire->mScalarValue;
        wire->mScalarValue = def->mConstants[i];
    }

    graph->mSampleOffset = world->mSampleOffset;
    graph->mSubsampleOffset = world->mSubsampleOffset;
    // Points at the World's first generator rather than copying it, so synths left on it draw from
    // one sequence.
    graph->mRandGen = world->mRandGens;
    graph->mLocalAudioBusUnit = nullptr;
    graph->mLocalControlBusUnit = nullptr;
    graph->mLocalSndBufs = nullptr;
    graph->mNumLocalBufs = 0;
    graph->mMaxLocalBufs = 0;
    graph->mPendingUnitCmds = nullptr;

    if (!Graph_SetupBlocks(graph, def)) {
        al_log("[Graph_New] ERROR: World_Alloc failed for the synth's own rates");
        Graph_Discard(graph);
        return 19;
    }
    if (!Graph_BuildUnits(graph, def, cursor)) {
        al_log("[Graph_New] ERROR: an audio output of %s has no room in the wire buffers",
               reinterpret_cast<const char*>(def->mName));
        Graph_Discard(graph);
        return 1;
    }

    // Nothing can fail any more, so the references are taken and *outGraph is written only now;
    // after an error the caller's pointer is unchanged.
    graph->mRefCount = 1;
    def->mRefCount++;
    *outGraph = graph;
    return 0;
}

bool Graph_InitUnits(Graph* graph)
{
    Node* node = &graph->mNode;
    // Keeps a synth that is already set up from being constructed twice.
    if (Graph_IsConstructed(graph))
        return true;
    // Kept to tell a pause made by a constructor from one that was there before.
    const NodeCalcFunc before = node->mCalcFunc;
    Graph_RunConstructors(graph);
    // A constructor's done action can end or pause its own synth (an envelope whose gate is
    // closed from the start). Installing the running calculation over that would keep a synth
    // playing that was reported ended or paused.
    if (node->mCalcFunc == Node_Delete)
        return false;
    if (Graph_AllUnitsDone(graph)) {
        Node_End(node);
        return false;
    }
    // A constructor's pause shows as Graph_FirstCalc turned into Graph_NullFirstCalc. Left there,
    // the synth would be constructed again, so it becomes Node_NullCalc instead.
    const bool pausedByConstructor = before == Graph_FirstCalc && node->mCalcFunc == Graph_NullFirstCalc;
    node->mCalcFunc = pausedByConstructor ? Node_NullCalc : Graph_Calc;
    // Runs after the calc function is installed, so a command that changes it isn't overwritten.
    Graph_RunQueuedUnitCmds(graph);
    return !pausedByConstructor;
}

void Graph_FirstCalc(Node* node)
{
    // The block that constructs the units also calculates them, unless the synth ended or was
    // paused on the way.
    if (Graph_InitUnits(reinterpret_cast<Graph*>(node)))
        Graph_Calc(node);
}

// Constructs a synth that was paused before its first block. Commands queued for it still run, but
// no unit is calculated.
void Graph_NullFirstCalc(Node* node)
{
    auto* graph = reinterpret_cast<Graph*>(node);
    Graph_RunConstructors(graph);
    node->mCalcFunc = Node_NullCalc;
    Graph_RunQueuedUnitCmds(graph);
}

void Graph_Calc(Node* node)
{
    // Asked for first, so the memory can arrive while this synth's own units calculate.
    Graph_PrefetchNext(node);
    auto* graph = reinterpret_cast<Graph*>(node);
    const uint32_t passes = graph->mNumSubBlocks;
    for (uint32_t p = 0; p < passes; ++p) {
        graph->mSubBlockIndex = static_cast<uint16_t>(p);
        Graph_CalcUnits(graph->mCalcUnits, graph->mNumCalcUnits);
    }
}

void Graph_Trace(Graph* graph)
{
    // Paused, ended and unconstructed synths are left as they are, and a second request before the
    // traced block changes nothing.
    if (graph->mNode.mCalcFunc == Graph_Calc)
        graph->mNode.mCalcFunc = Graph_CalcTrace;
}

void Graph_CalcTrace(Node* node)
{
    auto* graph = reinterpret_cast<Graph*>(node);
    const char* defName = reinterpret_cast<const char*>(node->mDef->mName);
    // Each line of the trace is one log line; each is out before the unit it describes runs.
    AlLogLine line;
    if (graph->mFlags) {
        // The rate is limited before the cast because upsampling can take it past an int: 48000 *
        // 65536 is 3145728000.
        AlLogLine_Printf(&line, "\nTRACE %d  %s    #units: %d, block size: %d, sr: %d\n", node->mID, defName,
                         static_cast<int>(graph->mNumCalcUnits), graph->mFullRate->mBlockLength,
                         static_cast<int>(std::min(graph->mFullRate->mSampleRate, double{INT32_MAX})));
    } else {
        AlLogLine_Printf(&line, "\nTRACE %d  %s    #units: %d\n", node->mID, defName,
                         static_cast<int>(graph->mNumCalcUnits));
    }
    const uint32_t passes = graph->mNumSubBlocks;
    for (uint32_t p = 0; p < passes; ++p) {
        graph->mSubBlockIndex = static_cast<uint16_t>(p);
        if (passes != 1)
            AlLogLine_Printf(&line, "tick %d of %d:\n", static_cast<int>(p + 1), static_cast<int>(passes));
        for (uint32_t u = 0; u < graph->mNumCalcUnits; ++u) {
            Unit* unit = graph->mCalcUnits[u];
            AlLogLine_Printf(&line, "  unit %d %s\n    in ", static_cast<int>(u),
                             reinterpret_cast<const char*>(unit->mUnitDef->mName));
            // Logged before the call, because an output may have been given the same wire buffer
            // as an input and would overwrite it.
            Graph_LogPorts(&line, unit->mInBuf, unit->mNumInputs);
            unit->mCalcFunc(unit, unit->mBlockLength);
            AlLogLine_Printf(&line, "    out");
            Graph_LogPorts(&line, unit->mOutBuf, unit->mNumOutputs);
        }
    }
    node->mCalcFunc = Graph_Calc;
}

void Graph_QueueUnitCmd(Graph* graph, int32_t size, const char* data, ReplyAddress* replyAddress)
{
    World* world = graph->mNode.mWorld;
    if (size < 0)
        size = 0;
    // Record and bytes share one allocation, and the bytes are copied, so the caller's data need
    // not outlive this call.
    auto* cmd = static_cast<QueuedUnitCmd*>(World_Alloc(world, sizeof(QueuedUnitCmd) + static_cast<size_t>(size)));
    if (!cmd) {
        al_log("[Graph_QueueUnitCmd] ERROR: World_Alloc(%d) failed - unit command for node %d dropped",
               size, graph->mNode.mID);
        return;
    }
    cmd->mNext = nullptr;
    if (replyAddress) {
        cmd->mReplyAddress = *replyAddress;
    } else {
        std::memset(&cmd->mReplyAddress, 0, sizeof cmd->mReplyAddress);
        // Gives the record a callable reply function, so running it later needs no case for a
        // missing address.
        cmd->mReplyAddress.mReplyFunc = null_reply_func;
    }
    cmd->mSize = size;
    if (size > 0)
        std::memcpy(cmd->mData, data, static_cast<size_t>(size));

    // Follows the links themselves, so an empty list and a filled one are handled alike: the new
    // record goes wherever the first null link is.
    QueuedUnitCmd** tail = &graph->mPendingUnitCmds;
    while (*tail)
        tail = &(*tail)->mNext;
    *tail = cmd;
}

void Graph_AddRef(Graph* graph)
{
    graph->mRefCount++;
}

void Graph_Release(Graph* graph)
{
    // After one asynchronous command took a reference the count is 2; Graph_Delete lowers it to 1,
    // and the command's release finds 1 and destroys the synth. The caller must not use the synth
    // afterwards.
    if (graph->mRefCount-- == 1)
        Graph_Dtor(graph);
}

void Graph_Delete(Graph* graph)
{
    // Drops the reference held since creation; with no command holding another, the synth is
    // destroyed at once.
    if (graph->mRefCount-- < 2) {
        Graph_Dtor(graph);
        return;
    }
    // Out of the tree now, ended later: the mirror lets it go with the tree.
    if (gNodeMirrorHook)
        gNodeMirrorHook(&graph->mNode, kNode_End);
    Node_Remove(&graph->mNode);
    // The synth can no longer be found by its ID, but mNumSynths and mNumUnits still count it
    // until Graph_Dtor runs.
    World_RemoveNode(graph->mNode.mWorld, &graph->mNode);
}

bool Graph_HasParent(Graph* graph)
{
    return graph->mNode.mParent != nullptr;
}

namespace {

// The control index a name and an offset within it resolve to, or -1.
int64_t Graph_ControlIndexByName(Graph* graph, int32_t hash, const int32_t* name, uint32_t offset)
{
    auto* def = static_cast<GraphDef*>(graph->mNode.mDef);
    if (!def->mParamSpecTable)
        return -1;
    const ParamSpec* param = def->mParamSpecTable->Get(hash, name);
    // The offset must stay within the named control: with 3 channels at index 4, offset 2 gives 6,
    // while offset 3 gives -1 rather than reaching the next control.
    if (!param || offset >= static_cast<uint32_t>(param->mNumChannels))
        return -1;
    // Added in 64 bits, so a large index can't wrap round into the valid range.
    const int64_t index = int64_t{param->mIndex} + offset;
    return index >= 0 && index < graph->mNumControls ? index : -1;
}

// The control goes back to its stored value. mAudioBusOffsets isn't reset, so read it only while
// the rate is kControlRate_AudioBus.
void Graph_Unmap(Graph* graph, uint32_t index)
{
    graph->mControlRates[index] = kControlRate_Own;
    graph->mMapControls[index] = &graph->mControls[index];
}

} // namespace

int32_t Graph_GetControl(Graph* graph, uint32_t index, float* outValue)
{
    if (index >= graph->mNumControls)
        return 8;
    *outValue = graph->mControls[index];
    return 0;
}

int32_t Graph_GetControl(Graph* graph, int32_t hash, const int32_t* name, uint32_t index, float* outValue)
{
    const int64_t resolved = Graph_ControlIndexByName(graph, hash, name, index);
    // A resolved index is always below mNumControls, so the cast to uint32_t loses nothing.
    if (resolved < 0)
        return 8;
    return Graph_GetControl(graph, static_cast<uint32_t>(resolved), outValue);
}

void Graph_SetControl(Graph* graph, uint32_t index, float value)
{
    if (index >= graph->mNumControls)
        return;
    // Without this a mapped control would go on reading its bus, and the stored value would have
    // no effect.
    Graph_Unmap(graph, index);
    graph->mControls[index] = value;
}

void Graph_SetControl(Graph* graph, int32_t hash, const int32_t* name, uint32_t index, float value)
{
    const int64_t resolved = Graph_ControlIndexByName(graph, hash, name, index);
    if (resolved >= 0)
        Graph_SetControl(graph, static_cast<uint32_t>(resolved), value);
}

void Graph_MapControl(Graph* graph, uint32_t index, int32_t bus)
{
    if (index >= graph->mNumControls)
        return;
    World* world = graph->mNode.mWorld;
    if (bus < 0) {
        Graph_Unmap(graph, index);
    } else if (static_cast<uint32_t>(bus) < world->mNumControlBuses) {
        graph->mControlRates[index] = kControlRate_ControlBus;
        // Points at the bus itself, so the control follows later changes without copying; its own
        // slot keeps the last value set.
        graph->mMapControls[index] = world->mControlBuses + bus;
    }
}

void Graph_MapControl(Graph* graph, int32_t hash, const int32_t* name, uint32_t index, int32_t bus)
{
    const int64_t resolved = Graph_ControlIndexByName(graph, hash, name, index);
    if (resolved >= 0)
        Graph_MapControl(graph, static_cast<uint32_t>(resolved), bus);
}

void Graph_MapAudioControl(Graph* graph, uint32_t index, int32_t bus)
{
    if (index >= graph->mNumControls)
        return;
    World* world = graph->mNode.mWorld;
    if (bus < 0) {
        Graph_Unmap(graph, index);
    } else if (static_cast<uint32_t>(bus) < world->mNumAudioBuses) {
        graph->mControlRates[index] = kControlRate_AudioBus;
        graph->mAudioBusOffsets[index] = bus;
        // Each audio bus takes one World block of floats: with blocks of 64, bus 3 starts at float
        // 192. The product is made in size_t so that it can't overflow an int.
        graph->mMapControls[index] = world->mAudioBuses + static_cast<size_t>(bus) * static_cast<size_t>(world->mBlockLength);
    }
}

void Graph_MapAudioControl(Graph* graph, int32_t hash, const int32_t* name, uint32_t index, int32_t bus)
{
    const int64_t resolved = Graph_ControlIndexByName(graph, hash, name, index);
    if (resolved >= 0)
        Graph_MapAudioControl(graph, static_cast<uint32_t>(resolved), bus);
}
