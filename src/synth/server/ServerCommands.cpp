/*
 * Ties each command number and name to its handler, and turns the node arguments of messages into
 * nodes. The table is constant; initMiscCommands walks it and hands its rows to the dispatcher,
 * after which the handlers are reached from there. Handlers that take a node read it with
 * Msg_GetNode, or with the group and synth variants built on it, which advance the message
 * iterator past the argument. The ID that was asked for stays behind in gMissingNodeID. "p_new"
 * has a row of its own but shares the handler of "g_new".
 */
#include "synth/server/ServerCommands.h"

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/BufferAllocCommands.h"
#include "synth/server/BufferCommands.h"
#include "synth/server/BufferFileCommands.h"
#include "synth/server/BusCommands.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/NodeCommands.h"
#include "synth/server/NodeControlCommands.h"
#include "synth/server/ServerCommandsMisc.h"
#include "synth/server/StatusCommands.h"
#include "synth/server/SynthDefCommands.h"
#include "synth/server/World.h"

// Each family's handlers come with its own source; a command is registered once its row names
// its handler.
const ServerCommand kServerCommands[kNumServerCommands] = {
    {cmd_none, "none", meth_none},
    {cmd_notify, "notify", meth_notify},
    {cmd_status, "status", meth_status},
    {cmd_quit, "quit", meth_quit},
    {cmd_cmd, "cmd", meth_cmd},
    {cmd_d_recv, "d_recv", meth_d_recv},
    {cmd_d_load, "d_load", meth_d_load},
    {cmd_d_loadDir, "d_loadDir", meth_d_loadDir},
    {cmd_d_freeAll, "d_freeAll", meth_d_freeAll},
    {cmd_s_new, "s_new", meth_s_new},
    {cmd_n_trace, "n_trace", meth_n_trace},
    {cmd_n_free, "n_free", meth_n_free},
    {cmd_n_run, "n_run", meth_n_run},
    {cmd_n_map, "n_map", meth_n_map},
    {cmd_n_set, "n_set", meth_n_set},
    {cmd_n_setn, "n_setn", meth_n_setn},
    {cmd_n_fill, "n_fill", meth_n_fill},
    {cmd_n_before, "n_before", meth_n_before},
    {cmd_n_after, "n_after", meth_n_after},
    {cmd_u_cmd, "u_cmd", meth_u_cmd},
    {cmd_g_new, "g_new", meth_g_new},
    {cmd_g_head, "g_head", meth_g_head},
    {cmd_g_tail, "g_tail", meth_g_tail},
    {cmd_g_freeAll, "g_freeAll", meth_g_freeAll},
    {cmd_c_set, "c_set", meth_c_set},
    {cmd_c_setn, "c_setn", meth_c_setn},
    {cmd_c_fill, "c_fill", meth_c_fill},
    {cmd_b_alloc, "b_alloc", meth_b_alloc},
    {cmd_b_allocRead, "b_allocRead", meth_b_allocRead},
    {cmd_b_read, "b_read", meth_b_read},
    {cmd_b_write, "b_write", meth_b_write},
    {cmd_b_free, "b_free", meth_b_free},
    {cmd_b_close, "b_close", meth_b_close},
    {cmd_b_zero, "b_zero", meth_b_zero},
    {cmd_b_set, "b_set", meth_b_set},
    {cmd_b_setn, "b_setn", meth_b_setn},
    {cmd_b_fill, "b_fill", meth_b_fill},
    {cmd_b_gen, "b_gen", meth_b_gen},
    {cmd_dumpOSC, "dumpOSC", meth_dumpOSC},
    {cmd_c_get, "c_get", meth_c_get},
    {cmd_c_getn, "c_getn", meth_c_getn},
    {cmd_b_get, "b_get", meth_b_get},
    {cmd_b_getn, "b_getn", meth_b_getn},
    {cmd_s_get, "s_get", meth_s_get},
    {cmd_s_getn, "s_getn", meth_s_getn},
    {cmd_n_query, "n_query", meth_n_query},
    {cmd_b_query, "b_query", meth_b_query},
    {cmd_n_mapn, "n_mapn", meth_n_mapn},
    {cmd_s_noid, "s_noid", meth_s_noid},
    {cmd_g_deepFree, "g_deepFree", meth_g_deepFree},
    {cmd_clearSched, "clearSched", meth_clearSched},
    {cmd_sync, "sync", meth_sync},
    {cmd_d_free, "d_free", meth_d_free},
    {cmd_b_allocReadChannel, "b_allocReadChannel", meth_b_allocReadChannel},
    {cmd_b_readChannel, "b_readChannel", meth_b_readChannel},
    {cmd_g_dumpTree, "g_dumpTree", meth_g_dumpTree},
    {cmd_g_queryTree, "g_queryTree", meth_g_queryTree},
    {cmd_error, "error", meth_error},
    {cmd_s_newargs, "s_newargs", meth_s_newargs},
    {cmd_n_mapa, "n_mapa", meth_n_mapa},
    {cmd_n_mapan, "n_mapan", meth_n_mapan},
    {cmd_n_order, "n_order", meth_n_order},
    {cmd_p_new, "p_new", meth_g_new},
    {cmd_version, "version", meth_version},
    {cmd_rtMemoryStatus, "rtMemoryStatus", meth_rtMemoryStatus},
    {cmd_b_allocPtr, "b_allocPtr", meth_b_allocPtr},
    {cmd_auralithclock_get, "auralithclock_get", meth_auralithclock_get},
};

// The number registered is the one in the row, not the row's position: 13 is unassigned, so
// "n_map" sits at index 13 with number 14, and from there on the index is one below the number.
void initMiscCommands() {
    for (const ServerCommand& command : kServerCommands) {
        if (command.handler) NewCommand(command.name, command.number, command.handler);
    }
}

int32_t meth_none(World*, int32_t, char*, ReplyAddress*) { return kAL_Err_None; }

namespace {

// Takes one step of a path from a node that must not be null. A null result means the step leads
// nowhere; a letter outside the five stays on the same node, so it is skipped rather than refused.
Node* Step(Node* node, char step) {
    switch (step) {
        // Only a group has a head and a tail, so the flag is tested before the cast. The cast
        // relies on a Group starting with its mNode, the member that 'u' uses to get back from a
        // group to its node.
        case 'h': return node->mIsGroup ? reinterpret_cast<Group*>(node)->mHead : nullptr;
        case 't': return node->mIsGroup ? reinterpret_cast<Group*>(node)->mTail : nullptr;
        case 'u': return node->mParent ? &node->mParent->mNode : nullptr;
        case 'p': return node->mPrev;
        case 'n': return node->mNext;
        default: return node;
    }
}

}  // namespace

// The path comes first in the message, but the ID after it is looked up first and the steps start
// from that node. With "uh" and 1001, the walk goes from node 1001 up to its parent group and then
// to that group's head, which may be node 1001 itself.
Node* Msg_GetNode(World* world, al_msg_iter& msg) {
    const char* path = nullptr;
    // Without type tags a path cannot be recognised, so the argument is then read as a plain ID.
    if (msg.tags && msg.nextTag() == 's') {
        path = msg.gets();
        if (!path) {
            // A string announced by the tags but absent from the bytes: no node, and no path to walk.
            gMissingNodeID = 0;
            return nullptr;
        }
    }
    int32_t id = msg.geti();
    // Set before the lookup and on success too, so it names the ID in the message, not the node a
    // path ends on.
    gMissingNodeID = id;
    Node* node = World_GetNode(world, id);
    if (path) {
        // The walk stops at the first step that leads nowhere, which also keeps Step from getting
        // a null node. An empty path leaves the starting node as the result.
        for (const char* step = path; *step && node; ++step) node = Step(node, *step);
    }
    return node;
}

Group* Msg_GetGroup(World* world, al_msg_iter& msg) {
    Node* node = Msg_GetNode(world, msg);
    // Null covers both a node that was not found and one that is a synth; gMissingNodeID holds the
    // requested ID in either case.
    return node && node->mIsGroup ? reinterpret_cast<Group*>(node) : nullptr;
}

Graph* Msg_GetGraph(World* world, al_msg_iter& msg) {
    Node* node = Msg_GetNode(world, msg);
    return node && !node->mIsGroup ? reinterpret_cast<Graph*>(node) : nullptr;
}
