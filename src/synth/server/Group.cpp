#include "synth/server/Group.h"

#include "synth/server/NameKey.h"
#include "synth/server/World.h"

NodeDef gGroupNodeDef;

void GroupNodeDef_Init()
{
    str4cpy(gGroupNodeDef.mName, "group");
    gGroupNodeDef.mHash = NameHash(gGroupNodeDef.mName);
    gGroupNodeDef.mAllocSize = sizeof(Group);
}

int32_t Group_New(World* world, int32_t id, Group** outGroup)
{
    Node* node = nullptr;
    const int32_t err = Node_New(world, &gGroupNodeDef, id, &node);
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

void Group_Calc(Node* node)
{
    auto* group = reinterpret_cast<Group*>(node);
    Node* child = group->mHead;
    while (child) {
        Node* next = child->mNext;
        child->mCalcFunc(child);
        child = next;
    }
}

namespace {

// Frees every child in order, taking each one's successor before it goes.
void Group_FreeChildren(Group* group)
{
    Node* child = group->mHead;
    while (child) {
        Node* next = child->mNext;
        child->mPrev = nullptr;
        child->mNext = nullptr;
        child->mParent = nullptr;
        Node_Delete(child);
        child = next;
    }
    group->mHead = nullptr;
    group->mTail = nullptr;
}

} // namespace

void Group_DeleteAll(Group* group)
{
    Group_FreeChildren(group);
}

void Group_Dtor(Group* group)
{
    Group_FreeChildren(group);
    group->mNode.mWorld->mNumGroups--;
    Node_Dtor(&group->mNode);
}
