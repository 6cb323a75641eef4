#include "synth/server/GraphDefLibrary.h"

#include "synth/common/ErrorCodes.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/common/ReplyText.h"
#include "synth/server/GraphDef.h"
#include "synth/server/Notifications.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

bool IsVariant(const GraphDef* def)
{
    return def->mOriginal != def;
}

// The table holds one reference on a definition and none on a variant, whose record lives
// inside its definition; a variant taken out of the table therefore only leaves the table.
int32_t TakeOutOfTable(World* world, GraphDef* def)
{
    World_RemoveGraphDef(world, def);
    if (IsVariant(def))
        return 0;
    if (def->mRefCount-- == 1)
        return GraphDef_DeleteMsg(world, def);
    return 0;
}

// Each client gets its own pool copy of the packet, as every reply that leaves a command does.
int32_t SendToClient(World* world, ReplyAddress client, const char* packet, int size)
{
    auto* copy = static_cast<char*>(World_Alloc(world, static_cast<size_t>(size)));
    if (!copy)
        return kAL_Err_OutOfRealTimeMemory;
    std::memcpy(copy, packet, static_cast<size_t>(size));
    SendReply(&client, copy, size);
    World_Free(world, copy);
    return kAL_Err_None;
}

// The names of the definition and its variants that the table did not take, each under its
// reason: a table with no room left, or (for a variant) a name another definition holds.
GraphDefRefusals RefusedNames(World* world, GraphDef* def)
{
    GraphDefRefusals refused;
    const GraphDefTable* table = world->hw->mGraphDefTable;
    const bool full = table->mNumItems >= table->mMaxItems;
    const auto note = [&](GraphDef* item) {
        if (World_GetGraphDef(world, item->mName) == item)
            return;
        (full ? refused.tableFull : refused.nameTaken).emplace_back(reinterpret_cast<const char*>(item->mName));
    };
    note(def);
    for (uint32_t i = 0; i < def->mNumVariants; ++i)
        note(&def->mVariants[i]);
    return refused;
}

} // namespace

void GraphDef_Define(World* world, GraphDef* list, GraphDefRefusals* refused)
{
    // The list runs newest first; the names are reported in the order they were read.
    std::vector<GraphDefRefusals> perDefinition;
    for (GraphDef* def = list; def;) {
        GraphDef* next = def->mNext;
        if (GraphDef* old = World_GetGraphDef(world, def->mName))
            TakeOutOfTable(world, old);
        World_AddGraphDef(world, def);
        def->mNext = nullptr;
        if (refused)
            perDefinition.push_back(RefusedNames(world, def));
        // A full table refuses the definition (and logs it); nothing else would ever free it.
        if (World_GetGraphDef(world, def->mName) != def) {
            World_RemoveGraphDef(world, def);
            GraphDef_Free(def);
        }
        def = next;
    }
    if (!refused)
        return;
    for (auto it = perDefinition.rbegin(); it != perDefinition.rend(); ++it) {
        refused->tableFull.insert(refused->tableFull.end(), it->tableFull.begin(), it->tableFull.end());
        refused->nameTaken.insert(refused->nameTaken.end(), it->nameTaken.begin(), it->nameTaken.end());
    }
}

std::string GraphDefRefusals_Reason(const GraphDefRefusals& refused, int32_t capacity, size_t maxBytes)
{
    std::string reason;
    const auto add = [&reason](const std::vector<std::string>& names, const std::string& why) {
        if (names.empty())
            return;
        if (!reason.empty())
            reason += "; ";
        reason += std::to_string(names.size()) + (names.size() == 1 ? " name" : " names") + " not defined, " + why +
                  ": ";
        for (size_t i = 0; i < names.size(); ++i)
            reason += (i ? ", " : "") + names[i];
    };
    add(refused.tableFull,
        "the SynthDef library is full (" + std::to_string(capacity) + " names, variants included)");
    add(refused.nameTaken, "another SynthDef holds the name");
    return cutMiddleToFit(reason, maxBytes);
}

int32_t GraphDef_Remove(World* world, int32_t* name)
{
    GraphDef* def = World_GetGraphDef(world, name);
    return def ? TakeOutOfTable(world, def) : kAL_Err_None;
}

int32_t GraphDef_DeleteMsg(World* world, GraphDef* def)
{
    al_packet<kReplyPacketSize> packet;
    packet.adds("/d_removed");
    packet.maketags(2);
    packet.addtag(',');
    packet.addtag('s');
    packet.adds(reinterpret_cast<const char*>(def->mName));

    GraphDef_Free(def);

    if (gNoticeToClients) {
        gNoticeToClients(world, packet.data(), static_cast<int32_t>(packet.size()));
        return kAL_Err_None;
    }
    for (const ReplyAddress& client : world->hw->mClients) {
        const int32_t err = SendToClient(world, client, packet.data(), packet.size());
        if (err != kAL_Err_None)
            return err;
    }
    return kAL_Err_None;
}
