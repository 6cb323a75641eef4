#pragma once

// The server's client and status commands: "/notify" keeps the registry of notification clients,
// "/status" and "/rtMemoryStatus" report counts, "/sync" answers once every earlier command has
// finished, and "/quit" ends the server's work.

#include <atomic>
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

// Whether the client at `address` has gone for good (its connection ended). "/notify 1" of such a
// client registers nothing, whenever it runs: a timed bundle or the completion message of a load
// can carry it past the end of the connection, and the place it took would never be given back.
// The bridge, which hears of connections that end, installs it; null: no client has gone.
using NotifyClientGoneFn = bool (*)(const ReplyAddress& address);
extern std::atomic<NotifyClientGoneFn> gNotifyClientGone;

// Takes a client ID from the queue of free ones: the requested one when it is there, else the
// front. The queue must not be empty.
int32_t popAvailableClientID(int32_t requested, FixedArray<int32_t>& available);
