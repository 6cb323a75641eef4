#pragma once

// The server commands carried out by their handlers alone: forwarding to unit and plug-in
// commands, switching OSC dumps and error replies, and reporting the engine's version and the
// tempo clock.

#include <cstdint>

struct World;
struct ReplyAddress;

int32_t meth_u_cmd(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_cmd(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_dumpOSC(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_clearSched(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_error(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_version(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_auralithclock_get(World* world, int32_t size, char* args, ReplyAddress* reply);
