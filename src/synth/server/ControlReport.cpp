/*
 * Finds a parameter's spec in a definition and reads a control's source from a live synth,
 * changing neither.
 */
#include "synth/server/ControlReport.h"

#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/World.h"

const ParamSpec* ControlReport_ParamAt(const GraphDef* def, uint32_t index)
{
    for (uint32_t p = 0; p < def->mNumParamSpecs; ++p)
        if (def->mParamSpecs[p].mIndex == static_cast<int32_t>(index))
            return &def->mParamSpecs[p];
    return nullptr;
}

// The index must lie within the graph's control arrays, as nothing here checks it.
ControlSource ControlReport_Source(const Graph* graph, uint32_t index)
{
    const World* world = graph->mNode.mWorld;
    const float* mapped = graph->mMapControls[index];
    switch (graph->mControlRates[index]) {
    case kControlRate_ControlBus:
        // Each control bus is one float, so the pointer distance is the bus number.
        return {ControlSource::kControlBus, static_cast<int32_t>(mapped - world->mControlBuses)};
    case kControlRate_AudioBus: {
        // The offset is in samples; a bus is one block of them.
        const float samples = static_cast<float>(mapped - world->mAudioBuses);
        // With 64-sample blocks, an offset of 640 gives bus 10.
        return {ControlSource::kAudioBus, static_cast<int32_t>(samples / static_cast<float>(world->mBlockLength))};
    }
    default:
        return {ControlSource::kOwnValue, 0};
    }
}
