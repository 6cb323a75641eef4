// Traces and tree dumps of groups. Both are written to the log while the block is calculated,
// one log line per node and per control list, and calculate every child as they list it.

#include "synth/server/Group.h"

#include "synth/common/AlLog.h"
#include "synth/common/AlLogLine.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/ControlReport.h"
#include "synth/server/World.h"

namespace {

void LogIndent(AlLogLine* line, int32_t depth)
{
    for (int32_t i = 0; i < depth; ++i)
        AlLogLine_Printf(line, "   ");
}

void LogControls(AlLogLine* line, const Graph* graph, int32_t depth)
{
    AlLogLine_Printf(line, "\n ");
    LogIndent(line, depth);
    const auto* def = static_cast<const GraphDef*>(graph->mNode.mDef);
    for (uint32_t i = 0; i < graph->mNumControls; ++i) {
        if (const ParamSpec* param = ControlReport_ParamAt(def, i))
            AlLogLine_Printf(line, " %s: ", reinterpret_cast<const char*>(param->mName));
        else
            AlLogLine_Printf(line, " ");
        const ControlSource source = ControlReport_Source(graph, i);
        switch (source.kind) {
        case ControlSource::kAudioBus:
            AlLogLine_Printf(line, "a%d", source.bus);
            break;
        case ControlSource::kControlBus:
            AlLogLine_Printf(line, "c%d", source.bus);
            break;
        default:
            AlLogLine_Printf(line, "%.14g", static_cast<double>(graph->mControls[i]));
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
        {
            // The child's line and its control list are out before the child runs: whatever it
            // logs, a nested group's dump included, comes after them.
            AlLogLine line;
            LogIndent(&line, depth);
            AlLogLine_Printf(&line, withControls ? "%d %s" : "%d %s\n", child->mID, Node_DefName(child));
            if (withControls && !child->mIsGroup) {
                const Graph* graph = reinterpret_cast<const Graph*>(child);
                if (graph->mNumControls > 0)
                    LogControls(&line, graph, depth);
            }
            if (withControls)
                AlLogLine_Printf(&line, "\n");
        }
        if (child->mIsGroup && child->mCalcFunc == Group_Calc)
            child->mCalcFunc = nestedDump;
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
