#pragma once

// Control bus commands: clients write and read the World's control buses between blocks.

#include <cstdint>

struct World;
struct ReplyAddress;

int32_t meth_c_set(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_c_setn(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_c_fill(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_c_get(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_c_getn(World* world, int32_t size, char* args, ReplyAddress* reply);
