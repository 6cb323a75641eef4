#include "synth/server/World.h"

#include "synth/common/AlLog.h"
#include "synth/server/GraphDef.h"
#include "synth/server/Group.h"
#include "synth/server/NameKey.h"
#include "synth/server/WorldInternals.h"

bool World_AddNode(World* world, Node* node)
{
    return world->hw->mNodeTable->Add(node);
}

bool World_RemoveNode(World* world, Node* node)
{
    return world->hw->mNodeTable->Remove(node);
}

Node* World_GetNode(World* world, int32_t id)
{
    if (id == -1)
        id = world->hw->mLastNodeId;
    return world->hw->mNodeTable->Get(id);
}

Graph* World_GetGraph(World* world, int32_t id)
{
    Node* node = World_GetNode(world, id);
    return node && !node->mIsGroup ? reinterpret_cast<Graph*>(node) : nullptr;
}

Group* World_GetGroup(World* world, int32_t id)
{
    Node* node = World_GetNode(world, id);
    return node && node->mIsGroup ? reinterpret_cast<Group*>(node) : nullptr;
}

namespace {

// The line says why: the library's limit cannot be raised (the command line's -d is ignored), so
// only freeing definitions makes room; a variant may also find its name held by another definition.
void AddGraphDefOrLog(GraphDefTable* table, GraphDef* def)
{
    if (table->Add(def))
        return;
    const char* name = reinterpret_cast<const char*>(def->mName);
    if (table->mNumItems >= table->mMaxItems) {
        al_log("ERROR: Could not add SynthDef %s.\nThe SynthDef library is full (%d names, variants included); its "
               "limit is fixed, so free SynthDefs (/d_free) to make room.\n",
               name, table->mMaxItems);
    } else {
        al_log("ERROR: Could not add SynthDef %s.\nAnother SynthDef holds the name.\n", name);
    }
}

} // namespace

void World_AddGraphDef(World* world, GraphDef* def)
{
    GraphDefTable* table = world->hw->mGraphDefTable;
    AddGraphDefOrLog(table, def);
    for (uint32_t i = 0; i < def->mNumVariants; ++i)
        AddGraphDefOrLog(table, &def->mVariants[i]);
}

void World_RemoveGraphDef(World* world, GraphDef* def)
{
    GraphDefTable* table = world->hw->mGraphDefTable;
    for (uint32_t i = 0; i < def->mNumVariants; ++i)
        table->Remove(&def->mVariants[i]);
    table->Remove(def);
}

void World_FreeAllGraphDefs(World* world)
{
    GraphDefTable* table = world->hw->mGraphDefTable;
    // Variant records live inside their definition's variant array, so they leave the slots
    // before any definition is freed: visiting one after its definition would read freed memory.
    for (int32_t i = 0; i < table->mTableSize; ++i) {
        GraphDef* def = table->mItems[i];
        if (def && def->mOriginal != def)
            table->mItems[i] = nullptr;
    }
    for (int32_t i = 0; i < table->mTableSize; ++i) {
        GraphDef* def = table->mItems[i];
        if (!def)
            continue;
        table->mItems[i] = nullptr;
        // A definition that live synths still use loses only the table's reference; its last
        // synth frees it.
        if (def->mRefCount > 1)
            def->mRefCount--;
        else
            GraphDef_Free(def);
    }
    table->mNumItems = 0;
}

GraphDef* World_GetGraphDef(World* world, int32_t* name)
{
    return world->hw->mGraphDefTable->Get(name);
}
