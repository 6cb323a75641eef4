// The tree query: the type tags a "/g_queryTree.reply" needs, and the walk that writes it.

#include "synth/server/Group.h"

#include "synth/server/ControlReport.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"

#include <cstdio>

namespace {

// The tag and its value are added together, which keeps the tag order matched to the value order.
void AddInt(QueryReplyPacket* packet, int32_t value)
{
    packet->addtag('i');
    packet->addi(value);
}

void AddText(QueryReplyPacket* packet, const char* text)
{
    packet->addtag('s');
    packet->adds(text);
}

// Counts direct children only, and gives 0 for an empty group; deeper nodes are counted when their
// own group is written.
int32_t CountChildren(Group* group)
{
    int32_t count = 0;
    for (const Node* child = group->mHead; child; child = child->mNext)
        ++count;
    return count;
}

void AddControls(QueryReplyPacket* packet, const Graph* graph)
{
    const auto* def = static_cast<const GraphDef*>(graph->mNode.mDef);
    AddInt(packet, static_cast<int32_t>(graph->mNumControls));
    for (uint32_t i = 0; i < graph->mNumControls; ++i) {
        // A control without a ParamSpec at its index is identified by the index itself, so this
        // field may be text or an integer.
        if (const ParamSpec* param = ControlReport_ParamAt(def, i))
            AddText(packet, reinterpret_cast<const char*>(param->mName));
        else
            AddInt(packet, static_cast<int32_t>(i));

        const ControlSource source = ControlReport_Source(graph, i);
        if (source.kind == ControlSource::kOwnValue) {
            packet->addtag('f');
            packet->addf(graph->mControls[i]);
        } else {
            char text[10];
            // A mapped control sends its source instead of a number: control bus 12 becomes "c12",
            // audio bus 3 "a3".
            std::snprintf(text, sizeof text, "%c%d", source.kind == ControlSource::kAudioBus ? 'a' : 'c', source.bus);
            AddText(packet, text);
        }
    }
}

// Each group writes its own ID and child count, so a parent adds nothing for it before recursing.
// Group 1 holding synth 1000 and then empty group 2 gives 1, 2, 1000, -1, the synth's name, 2, 0.
void QueryTree(Group* group, QueryReplyPacket* packet, bool withControls)
{
    AddInt(packet, group->mNode.mID);
    AddInt(packet, CountChildren(group));
    for (Node* child = group->mHead; child; child = child->mNext) {
        if (child->mIsGroup) {
            QueryTree(reinterpret_cast<Group*>(child), packet, withControls);
            continue;
        }
        AddInt(packet, child->mID);
        AddInt(packet, -1);  // a synth has no children
        AddText(packet, Node_DefName(child));
        if (withControls)
            AddControls(packet, reinterpret_cast<const Graph*>(child));
    }
}

} // namespace

// Must stay in step with QueryTree: two tags per child, and a third for a synth's name. The
// caller's total needs two more for the top group's ID and child count.
void Group_CountNodeTags(Group* group, int32_t* count)
{
    for (Node* child = group->mHead; child; child = child->mNext) {
        *count += 2;
        if (child->mIsGroup)
            Group_CountNodeTags(reinterpret_cast<Group*>(child), count);
        else
            *count += 1;
    }
}

// Nodes are counted once here although each writes two tags, so the full count is twice the nodes
// plus the control tags. A synth with 3 controls adds 1 node and 2 + 2 * 3 = 8 control tags,
// making 10: ID, -1, name, control count and three pairs.
void Group_CountNodeAndControlTags(Group* group, int32_t* nodeCount, int32_t* controlTagCount)
{
    for (Node* child = group->mHead; child; child = child->mNext) {
        *nodeCount += 1;
        if (child->mIsGroup)
            Group_CountNodeAndControlTags(reinterpret_cast<Group*>(child), nodeCount, controlTagCount);
        else
            *controlTagCount += 2 + 2 * static_cast<int32_t>(reinterpret_cast<Graph*>(child)->mNumControls);
    }
}

void Group_QueryTree(Group* group, QueryReplyPacket* packet)
{
    QueryTree(group, packet, false);
}

void Group_QueryTreeAndControls(Group* group, QueryReplyPacket* packet)
{
    QueryTree(group, packet, true);
}
