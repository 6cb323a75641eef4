#include "synth/server/DoneActions.h"

#include "synth/server/Graph.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/Notifications.h"
#include "synth/server/Unit.h"

namespace {

void Pause(Node* node)
{
    if (node)
        Node_SetRun(node, 0);
}

void End(Node* node)
{
    if (node)
        Node_End(node);
}

// A neighbour group keeps its place and loses its children (or only the synths below it) at once;
// a neighbour synth is ended.
void EndOrEmpty(Node* node, void (*emptyGroup)(Group*))
{
    if (!node)
        return;
    if (node->mIsGroup)
        emptyGroup(reinterpret_cast<Group*>(node));
    else
        Node_End(node);
}

void EndAllBefore(Node* node)
{
    for (Node* at = node->mPrev; at; at = at->mPrev)
        Node_End(at);
}

void EndAllAfter(Node* node)
{
    for (Node* at = node->mNext; at; at = at->mNext)
        Node_End(at);
}

// The calculation of a paused node is resumed without the pause rules of Node_SetRun: a synth
// paused before its units were constructed is not touched.
void ResumeIfPaused(Node* node)
{
    if (!node || node->mCalcFunc != Node_NullCalc)
        return;
    node->mCalcFunc = node->mIsGroup ? Group_Calc : Graph_Calc;
    Node_StateMsg(node, kNode_On);
}

void EndGroupOf(Node* self)
{
    Group* group = self->mParent;
    if (!group)
        return;
    if (group->mNode.mID != 0) {
        Node_End(&group->mNode);
        return;
    }
    // The root group can't end; its contents end instead and it keeps running.
    Group_ForEachChild(group, [](Node* child) { Node_End(child); });
}

} // namespace

void Unit_DoneAction(int action, Unit* unit)
{
    Node* self = &unit->mParent->mNode;
    switch (action) {
    case 1:
        Pause(self);
        break;
    case 2:
        End(self);
        break;
    case 3:
        End(self);
        End(self->mPrev);
        break;
    case 4:
        End(self);
        End(self->mNext);
        break;
    case 5:
        End(self);
        EndOrEmpty(self->mPrev, Group_DeleteAll);
        break;
    case 6:
        End(self);
        EndOrEmpty(self->mNext, Group_DeleteAll);
        break;
    case 7:
        End(self);
        EndAllBefore(self);
        break;
    case 8:
        End(self);
        EndAllAfter(self);
        break;
    case 9:
        End(self);
        Pause(self->mPrev);
        break;
    case 10:
        End(self);
        Pause(self->mNext);
        break;
    case 11:
        End(self);
        EndOrEmpty(self->mPrev, Group_DeepFreeGraphs);
        break;
    case 12:
        End(self);
        EndOrEmpty(self->mNext, Group_DeepFreeGraphs);
        break;
    case 13:
        End(self);
        EndAllBefore(self);
        EndAllAfter(self);
        break;
    case 14:
        EndGroupOf(self);
        break;
    case 15:
        End(self);
        ResumeIfPaused(self->mNext);
        break;
    default:
        break;
    }
}
