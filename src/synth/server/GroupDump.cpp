// Traces and tree dumps of groups. Both are written to the log while the block is calculated,
// one al_log call per piece, and calculate every child as they list it.

#include "synth/server/Group.h"

#include "synth/common/AlLog.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/ControlReport.h"
#include "synth/server/World.h"

namespace {

void LogIndent(int32_t depth)
{
    for (int32_t i = 0; i < depth; ++i)
        al_log("   ");
}

void LogControls(const Graph* graph, int32_t depth)
{
    al_log("\n ");
    LogIndent(depth);
    const auto* def = static_cast<const GraphDef*>(graph->mNode.mDef);
    for (uint32_t i = 0; i < graph->mNumControls; ++i) {
        if (const ParamSpec* param = ControlReport_ParamAt(def, i))
            al_log(" %s: ", reinterpret_cast<const char*>(param->mName));
        else
            al_log(" ");
        const ControlSource source = ControlReport_Source(graph, i);
        switch (source.kind) {
        case ControlSource::kAudioBus:
            al_log("a%d", source.bus);
            break;
        case ControlSource::kControlBus:
            al_log("c%d", source.bus);
            break;
        default:
            al_log("%.14g", static_cast<double>(graph->mControls[i]));
            break;
        }
    }
}

// One dump; `depth` is the dump's own nesting counter, 0 between dumps. Nested groups are not
// walked here: each is switched to the dump calc function and dumps itself when it runs.
void DumpTree(Group* group, int32_t& depth, bool withControls, NodeCalcFunc nestedDump)
{
    if (depth == 0)
        al_log("NODE TREE Group %d\n", group->mNode.mID);
    ++depth;
    Group_ForEachChild(group, [&](Node* child) {
        LogIndent(depth);
        al_log(withControls ? "%d %s" : "%d %s\n", child->mID, Node_DefName(child));
        if (withControls && !child->mIsGroup) {
            const Graph* graph = reinterpret_cast<const Graph*>(child);
            if (graph->mNumControls > 0)
                LogControls(graph, depth);
        }
        if (child->mIsGroup && child->mCalcFunc == Group_Calc)
            child->mCalcFunc = nestedDump;
        if (withControls)
            al_log("\n");
        child->mCalcFunc(child);
    });
    --depth;
    if (depth == 0)
        al_log("END NODE TREE Group %d\n", group->mNode.mID);
}

// Back to running after a one-block trace or dump, unless a child changed the group's state
// meanwhile (a done action may have ended or paused it) and that change must stand.
void RestoreCalc(Node* node, NodeCalcFunc oneBlockCalc)
{
    if (node->mCalcFunc == oneBlockCalc)
        node->mCalcFunc = Group_Calc;
}

} // namespace

void Group_Trace(Group* group)
{
    if (group->mNode.mCalcFunc == Group_Calc)
        group->mNode.mCalcFunc = Group_CalcTrace;
}

void Group_CalcTrace(Node* node)
{
    auto* group = reinterpret_cast<Group*>(node);
    al_log("TRACE Group %d\n", node->mID);
    Group_ForEachChild(group, [](Node* child) {
        al_log("   %d %s\n", child->mID, Node_DefName(child));
        child->mCalcFunc(child);
    });
    RestoreCalc(node, Group_CalcTrace);
}

void Group_DumpTree(Group* group)
{
    if (group->mNode.mCalcFunc == Group_Calc)
        group->mNode.mCalcFunc = Group_CalcDumpTree;
}

void Group_DumpTreeAndControls(Group* group)
{
    if (group->mNode.mCalcFunc == Group_Calc)
        group->mNode.mCalcFunc = Group_CalcDumpTreeAndControls;
}

void Group_CalcDumpTree(Node* node)
{
    Group_DumpNodeTree(reinterpret_cast<Group*>(node));
    RestoreCalc(node, Group_CalcDumpTree);
}

void Group_CalcDumpTreeAndControls(Node* node)
{
    Group_DumpNodeTreeAndControls(reinterpret_cast<Group*>(node));
    RestoreCalc(node, Group_CalcDumpTreeAndControls);
}

void Group_DumpNodeTree(Group* group)
{
    static int32_t tabCount = 0;
    DumpTree(group, tabCount, false, Group_CalcDumpTree);
}

void Group_DumpNodeTreeAndControls(Group* group)
{
    static int32_t tabCount = 0;
    DumpTree(group, tabCount, true, Group_CalcDumpTreeAndControls);
}
