#pragma once

// Commands that set, fill, map and read synth controls. A control is named by its index or by
// a parameter name (an offset then selects an element of a named array). The set and map
// commands reach every synth below a group; the reads need a synth. Controls, names and buses
// that don't exist are passed over, and read as 0.0.

#include <cstdint>

struct World;
struct ReplyAddress;

int32_t meth_n_set(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_setn(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_fill(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_map(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_mapn(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_mapa(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_n_mapan(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_s_get(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_s_getn(World* world, int32_t size, char* args, ReplyAddress* reply);
