#pragma once

// Commands that build and change the node tree: creating synths and groups at a chosen place,
// freeing, pausing, moving, and reporting on nodes and subtrees. Every node argument may be a
// path (Msg_GetNode). Each handler stops at the first failing argument; what it did before stays.

#include <cstdint>

struct World;
struct ReplyAddress;

// Creates a synth: SynthDef name, node ID, add action, target, then control settings in the
// "/n_set" form (pairs) or the "/n_setn" form (not pairs).
int32_t meth_s_do_new(World* world, int32_t size, char* args, bool pairs);

int32_t meth_s_new(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_s_newargs(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_s_noid(World* world, int32_t size, char* args, ReplyAddress* reply);

// Also the handler of "/p_new".
int32_t meth_g_new(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_g_head(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_g_tail(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_g_freeAll(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_g_deepFree(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_g_dumpTree(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_g_queryTree(World* world, int32_t size, char* args, ReplyAddress* reply);

int32_t meth_n_free(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_run(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_before(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_after(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_order(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_query(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_trace(World* world, int32_t size, char* args, ReplyAddress* reply);

