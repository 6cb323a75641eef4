#pragma once

// The SynthDef commands: "/d_recv", "/d_load" and "/d_loadDir" read definitions and make them
// available to the synth commands, answering "/done" once they are; "/d_free" and "/d_freeAll"
// take definitions out of the library.

#include <cstdint>

struct World;
struct ReplyAddress;

int32_t meth_d_recv(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_d_load(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_d_loadDir(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_d_free(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_d_freeAll(World* world, int32_t size, char* args, ReplyAddress* reply);
