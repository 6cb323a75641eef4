/*
 * Carries the notification clients across a World rebuild by reducing each reply address to a
 * caller id and building the address again from that id. Capture fills g_savedNotifyClients while
 * the old World still exists; restore empties it into the new one. In between,
 * forget_notify_client edits the saved list instead of the World. The list has no lock, so these
 * calls must not overlap.
 */
#include "NotifyClients.h"

#include "EngineCore.h"
#include "OpenConnections.h"
#include "SynthRoute.h"
#include "lanes/OutNotices.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/StatusCommands.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

std::vector<SavedNotifyClient> g_savedNotifyClients;

void capture_notify_clients() {
  World* world = g_world;
  if (world == nullptr || world->hw == nullptr) return;
  WorldInternals* hw = world->hw;
  g_savedNotifyClients.clear();
  for (const ReplyAddress& client : hw->mClients) {
    const auto id = hw->mClientIds.find(client);
    // A client with no entry in mClientIds is saved with id 0, which restore then registers like
    // any other id.
    g_savedNotifyClients.push_back({ring_reply_caller(client), id != hw->mClientIds.end() ? id->second : 0});
  }
}

void restore_notify_clients() {
  World* world = g_world;
  if (world == nullptr || world->hw == nullptr) return;
  WorldInternals* hw = world->hw;
  for (const SavedNotifyClient& saved : g_savedNotifyClients) {
    if (connection_has_ended(saved.callerId)) continue;
    ReplyAddress address;
    ring_reply(&address, saved.callerId);
    // Refused when already registered, or when the registry is full, which a World as large as
    // the one the clients were saved from never is.
    if (!hw->mClients.insert(address)) continue;
    // Reached only for a newly inserted client: one already registered keeps its present id, and
    // its saved id is not taken from the free ones.
    hw->mClientIds.insert({address, saved.clientId});
    hw->mAvailableClientIds.remove(saved.clientId);
  }
  g_savedNotifyClients.clear();
}

void forget_notify_client(uint32_t callerId) {
  World* world = g_world;
  if (world == nullptr || world->hw == nullptr) {
    std::erase_if(g_savedNotifyClients,
                  [callerId](const SavedNotifyClient& saved) { return saved.callerId == callerId; });
    return;
  }
  ReplyAddress address;
  ring_reply(&address, callerId);
  World_RemoveNotifyClient(world, address);
}

bool notify_client_gone(const ReplyAddress& address) {
  // Only the bridge's addresses name a caller.
  return address.mReplyFunc == osc_reply_to_ring_buffer && connection_has_ended(ring_reply_caller(address));
}

void notify_every_client(World* world, const char* packet, int32_t size) {
  if (world == nullptr || world->hw == nullptr || packet == nullptr || size <= 0) return;
  uint32_t callers[kMostNoticeSubscribers];
  uint32_t count = 0;
  for (const ReplyAddress& client : world->hw->mClients) {
    // A bridge client beyond the array's kMostNoticeSubscribers places takes the else branch and
    // gets its own copy, so it still hears the notice.
    if (client.mReplyFunc == osc_reply_to_ring_buffer && count < kMostNoticeSubscribers) {
      callers[count++] = ring_reply_caller(client);
    } else {
      ReplyAddress address = client;
      SendReply(&address, const_cast<char*>(packet), size);
    }
  }
  // Runs after the loop, once the list is complete, and also with a count of 0.
  al_egress_rt_notice(callers, count, packet, static_cast<size_t>(size));
}
