// The World's notification clients outlive the World: they are saved before a World is destroyed
// and given back, with the same client ids, to the World built after it. Clients whose connection
// ended are never registered again (OpenConnections.h tells which have).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ReplyAddress;
struct World;

struct SavedNotifyClient {
  uint32_t callerId;
  int32_t clientId;
};

extern std::vector<SavedNotifyClient> g_savedNotifyClients;

// Saves every client of the current World, in the client set's order. Without a World the
// earlier save is kept.
void capture_notify_clients();

// Registers the saved clients with the current World (skipping those already registered and
// those whose connection ended), takes their ids out of the free ids, and forgets the save.
// Without a World the save is kept for the next one.
void restore_notify_clients();

// The client with caller id `callerId` has gone (its connection ended, told by connection_closed
// beforehand, so that a "/notify 1" of it that runs later registers nothing): it leaves the current
// World's notification clients, or, between a World's destruction and the next one, the saved
// clients, so that its place is free for another. Caller ids are never given out again. Audio
// thread only, like every other change to the clients (it takes the ends, CallerEnds.h).
void forget_notify_client(uint32_t callerId);

// Whether the client at `address` is one whose connection ended: the core's `gNotifyClientGone`.
bool notify_client_gone(const ReplyAddress& address);

// The core's `gNoticeToClients`: the notice goes to the OUT ring once, for the gateway to send to
// each client (al_egress_rt_notice); a client that is not a caller of the bridge is sent its copy
// at once. Audio thread.
void notify_every_client(World* world, const char* packet, int32_t size);
