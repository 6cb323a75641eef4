#include "synth/server/ServerCommands.h"

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/BusCommands.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/World.h"

// Each family's handlers come with its own source; a command is registered once its row names
// its handler.
const ServerCommand kServerCommands[kNumServerCommands] = {
    {cmd_none, "none", meth_none},
    {cmd_notify, "notify", nullptr},
    {cmd_status, "status", nullptr},
    {cmd_quit, "quit", nullptr},
    {cmd_cmd, "cmd", nullptr},
    {cmd_d_recv, "d_recv", nullptr},
    {cmd_d_load, "d_load", nullptr},
    {cmd_d_loadDir, "d_loadDir", nullptr},
    {cmd_d_freeAll, "d_freeAll", nullptr},
    {cmd_s_new, "s_new", nullptr},
    {cmd_n_trace, "n_trace", nullptr},
    {cmd_n_free, "n_free", nullptr},
    {cmd_n_run, "n_run", nullptr},
    {cmd_n_map, "n_map", nullptr},
    {cmd_n_set, "n_set", nullptr},
    {cmd_n_setn, "n_setn", nullptr},
    {cmd_n_fill, "n_fill", nullptr},
    {cmd_n_before, "n_before", nullptr},
    {cmd_n_after, "n_after", nullptr},
    {cmd_u_cmd, "u_cmd", nullptr},
    {cmd_g_new, "g_new", nullptr},
    {cmd_g_head, "g_head", nullptr},
    {cmd_g_tail, "g_tail", nullptr},
    {cmd_g_freeAll, "g_freeAll", nullptr},
    {cmd_c_set, "c_set", meth_c_set},
    {cmd_c_setn, "c_setn", meth_c_setn},
    {cmd_c_fill, "c_fill", meth_c_fill},
    {cmd_b_alloc, "b_alloc", nullptr},
    {cmd_b_allocRead, "b_allocRead", nullptr},
    {cmd_b_read, "b_read", nullptr},
    {cmd_b_write, "b_write", nullptr},
    {cmd_b_free, "b_free", nullptr},
    {cmd_b_close, "b_close", nullptr},
    {cmd_b_zero, "b_zero", nullptr},
    {cmd_b_set, "b_set", nullptr},
    {cmd_b_setn, "b_setn", nullptr},
    {cmd_b_fill, "b_fill", nullptr},
    {cmd_b_gen, "b_gen", nullptr},
    {cmd_dumpOSC, "dumpOSC", nullptr},
    {cmd_c_get, "c_get", meth_c_get},
    {cmd_c_getn, "c_getn", meth_c_getn},
    {cmd_b_get, "b_get", nullptr},
    {cmd_b_getn, "b_getn", nullptr},
    {cmd_s_get, "s_get", nullptr},
    {cmd_s_getn, "s_getn", nullptr},
    {cmd_n_query, "n_query", nullptr},
    {cmd_b_query, "b_query", nullptr},
    {cmd_n_mapn, "n_mapn", nullptr},
    {cmd_s_noid, "s_noid", nullptr},
    {cmd_g_deepFree, "g_deepFree", nullptr},
    {cmd_clearSched, "clearSched", nullptr},
    {cmd_sync, "sync", nullptr},
    {cmd_d_free, "d_free", nullptr},
    {cmd_b_allocReadChannel, "b_allocReadChannel", nullptr},
    {cmd_b_readChannel, "b_readChannel", nullptr},
    {cmd_g_dumpTree, "g_dumpTree", nullptr},
    {cmd_g_queryTree, "g_queryTree", nullptr},
    {cmd_error, "error", nullptr},
    {cmd_s_newargs, "s_newargs", nullptr},
    {cmd_n_mapa, "n_mapa", nullptr},
    {cmd_n_mapan, "n_mapan", nullptr},
    {cmd_n_order, "n_order", nullptr},
    {cmd_p_new, "p_new", nullptr},
    {cmd_version, "version", nullptr},
    {cmd_rtMemoryStatus, "rtMemoryStatus", nullptr},
    {cmd_b_allocPtr, "b_allocPtr", nullptr},
    {cmd_auralithclock_get, "auralithclock_get", nullptr},
};

void initMiscCommands() {
    for (const ServerCommand& command : kServerCommands) {
        if (command.handler) NewCommand(command.name, command.number, command.handler);
    }
}

int32_t meth_none(World*, int32_t, char*, ReplyAddress*) { return kAL_Err_None; }

namespace {

Node* Step(Node* node, char step) {
    switch (step) {
        case 'h': return node->mIsGroup ? reinterpret_cast<Group*>(node)->mHead : nullptr;
        case 't': return node->mIsGroup ? reinterpret_cast<Group*>(node)->mTail : nullptr;
        case 'u': return node->mParent ? &node->mParent->mNode : nullptr;
        case 'p': return node->mPrev;
        case 'n': return node->mNext;
        default: return node;
    }
}

}  // namespace

Node* Msg_GetNode(World* world, al_msg_iter& msg) {
    const char* path = nullptr;
    if (msg.tags && msg.nextTag() == 's') {
        path = msg.gets();
        if (!path) {
            // A string announced by the tags but absent from the bytes: no node, and no path to walk.
            gMissingNodeID = 0;
            return nullptr;
        }
    }
    int32_t id = msg.geti();
    gMissingNodeID = id;
    Node* node = World_GetNode(world, id);
    if (path) {
        for (const char* step = path; *step && node; ++step) node = Step(node, *step);
    }
    return node;
}

Group* Msg_GetGroup(World* world, al_msg_iter& msg) {
    Node* node = Msg_GetNode(world, msg);
    return node && node->mIsGroup ? reinterpret_cast<Group*>(node) : nullptr;
}

Graph* Msg_GetGraph(World* world, al_msg_iter& msg) {
    Node* node = Msg_GetNode(world, msg);
    return node && !node->mIsGroup ? reinterpret_cast<Graph*>(node) : nullptr;
}
