#pragma once

// Synchronous buffer commands: sample values written and read in place, buffer sizes reported,
// and caller-prepared engine-heap memory installed as a buffer, all inside the handler.

#include <cstdint>

struct World;
struct ReplyAddress;

int32_t meth_b_set(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_setn(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_fill(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_get(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_getn(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_query(World* world, int32_t size, char* args, ReplyAddress* reply);

// Installs the interleaved float frames at the given engine-heap address as a buffer whose
// samples begin 3 frames into the block. Only the start of a live engine-heap block that is
// large enough and that no buffer holds is accepted; anything else answers "/fail".
int32_t meth_b_allocPtr(World* world, int32_t size, char* args, ReplyAddress* reply);
