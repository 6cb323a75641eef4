/*
 * Creates groups, links nodes into them and passes work down to their children, with each group as
 * a doubly linked child list. A Group begins with its Node, so the same pointer is cast either
 * way, and the nesting of groups gives the tree. GroupNodeDef_Init must fill the shared definition
 * before Group_New uses it. A new group joins the tree only through the add functions, and
 * freeing, calculating and setting controls then walk the list from its head.
 */
#include "synth/server/Group.h"

#include "synth/server/NameKey.h"
#include "synth/server/World.h"

NodeDef gGroupNodeDef;

void GroupNodeDef_Init()
{
    str4cpy(gGroupNodeDef.mName, "group");
    gGroupNodeDef.mHash = NameHash(gGroupNodeDef.mName);
    // The size of the whole Group, since Group_New casts the new node to Group and writes the
    // child pointers that lie behind it.
    gGroupNodeDef.mAllocSize = sizeof(Group);
}

int32_t Group_New(World* world, int32_t id, Group** outGroup)
{
    Node* node = nullptr;
    const int32_t err = Node_New(world, &gGroupNodeDef, id, &node);
    // On failure outGroup is left unwritten and the group count unchanged.
    if (err)
        return err;
    auto* group = reinterpret_cast<Group*>(node);
    node->mCalcFunc = Group_Calc;
    node->mIsGroup = 1;
    group->mHead = nullptr;
    group->mTail = nullptr;
    world->mNumGroups++;
    *outGroup = group;
    return 0;
}

bool Group_AddHead(Group* group, Node* node)
{
    if (Node_CheckPlacement(node, &group->mNode, kAddToHead))
        return false;
    // The node's links are overwritten without mending its former neighbours, so it must already
    // be out of any other list.
    node->mPrev = nullptr;
    node->mNext = group->mHead;
    if (group->mHead)
        group->mHead->mPrev = node;
    else
        group->mTail = node;
    group->mHead = node;
    node->mParent = group;
    return true;
}

bool Group_AddTail(Group* group, Node* node)
{
    if (Node_CheckPlacement(node, &group->mNode, kAddToTail))
        return false;
    node->mNext = nullptr;
    node->mPrev = group->mTail;
    // In an empty group the node becomes head as well as tail.
    if (group->mTail)
        group->mTail->mNext = node;
    else
        group->mHead = node;
    group->mTail = node;
    node->mParent = group;
    return true;
}

void Group_Calc(Node* node)
{
    // Going through mCalcFunc lets a nested group run whichever calculation it is set to, such as
    // a one-block dump.
    Group_ForEachChild(reinterpret_cast<Group*>(node), [](Node* child) { child->mCalcFunc(child); });
}

namespace {

// Frees every child in order, each unlinked first: the group's head moves on child by child, so
// the tree (and the shared mirror that follows it) is whole at every step.
void FreeChildren(Group* group)
{
    Group_ForEachChild(group, [](Node* child) {
        Node_Remove(child);
        Node_Delete(child);
    });
    group->mHead = nullptr;
    group->mTail = nullptr;
}

} // namespace

void Group_DeleteAll(Group* group)
{
    FreeChildren(group);
}

void Group_Dtor(Group* group)
{
    FreeChildren(group);
    // Lowered before Node_Dtor, so nothing here reads the group after that call.
    group->mNode.mWorld->mNumGroups--;
    Node_Dtor(&group->mNode);
}

void Group_DeepFreeGraphs(Group* group)
{
    Group_ForEachChild(group, [](Node* child) {
        if (child->mIsGroup) {
            // A nested group is entered, not unlinked, so it stays in place even when it ends up
            // empty.
            Group_DeepFreeGraphs(reinterpret_cast<Group*>(child));
        } else {
            Node_Remove(child);
            Node_Delete(child);
        }
    });
}

void Group_SetControl(Group* group, int32_t index, float value)
{
    Group_ForEachChild(group, [=](Node* child) { Node_SetControl(child, index, value); });
}

void Group_SetControl(Group* group, int32_t hash, const int32_t* name, int32_t index, float value)
{
    Group_ForEachChild(group, [=](Node* child) { Node_SetControl(child, hash, name, index, value); });
}

void Group_MapControl(Group* group, int32_t index, int32_t bus)
{
    Group_ForEachChild(group, [=](Node* child) { Node_MapControl(child, index, bus); });
}

void Group_MapControl(Group* group, int32_t hash, const int32_t* name, int32_t index, int32_t bus)
{
    Group_ForEachChild(group, [=](Node* child) { Node_MapControl(child, hash, name, index, bus); });
}

void Group_MapAudioControl(Group* group, int32_t index, int32_t bus)
{
    Group_ForEachChild(group, [=](Node* child) { Node_MapAudioControl(child, index, bus); });
}

void Group_MapAudioControl(Group* group, int32_t hash, const int32_t* name, int32_t index, int32_t bus)
{
    Group_ForEachChild(group, [=](Node* child) { Node_MapAudioControl(child, hash, name, index, bus); });
}
