#pragma once

// The server's client and status commands: "/notify" keeps the registry of notification clients,
// "/status" and "/rtMemoryStatus" report counts, "/sync" answers once every earlier command has
// finished, and "/quit" ends the server's work.

#include <cstdint>

#include "synth/server/FixedContainers.h"

struct World;
struct ReplyAddress;

int32_t meth_notify(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_status(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_rtMemoryStatus(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_sync(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_quit(World* world, int32_t size, char* args, ReplyAddress* reply);

// Takes `client` off the World's notification clients and gives its client ID back to the free
// ones; false when it was not registered. "/notify 0" and a client whose connection ended both
// leave this way.
bool World_RemoveNotifyClient(World* world, const ReplyAddress& client);

// Takes a client ID from the queue of free ones: the requested one when it is there, else the
// front. The queue must not be empty.
int32_t popAvailableClientID(int32_t requested, FixedArray<int32_t>& available);
