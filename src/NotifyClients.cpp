#include "NotifyClients.h"

#include <algorithm>
#include <array>

#include "EngineCore.h"
#include "SynthRoute.h"
#include "synth/server/StatusCommands.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

std::vector<SavedNotifyClient> g_savedNotifyClients;

namespace {

// Caller ids whose connection ended, the latest overwriting the oldest. Written on the audio
// thread; read there and by a World rebuild, which runs while the audio thread runs no blocks.
struct EndedCallers {
  std::array<uint32_t, kEndedCallersRemembered> ids{};
  size_t count = 0;
  size_t next = 0;

  void add(uint32_t callerId) {
    ids[next] = callerId;
    next = (next + 1) % ids.size();
    count = std::min(count + 1, ids.size());
  }
  bool holds(uint32_t callerId) const {
    return callerId != 0 && std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count), callerId) !=
                                ids.begin() + static_cast<std::ptrdiff_t>(count);
  }
};

EndedCallers g_endedCallers;

}  // namespace

void capture_notify_clients() {
  World* world = g_world;
  if (world == nullptr || world->hw == nullptr) return;
  WorldInternals* hw = world->hw;
  g_savedNotifyClients.clear();
  for (const ReplyAddress& client : hw->mClients) {
    const auto id = hw->mClientIds.find(client);
    g_savedNotifyClients.push_back({ring_reply_caller(client), id != hw->mClientIds.end() ? id->second : 0});
  }
}

void restore_notify_clients() {
  World* world = g_world;
  if (world == nullptr || world->hw == nullptr) return;
  WorldInternals* hw = world->hw;
  for (const SavedNotifyClient& saved : g_savedNotifyClients) {
    if (g_endedCallers.holds(saved.callerId)) continue;
    ReplyAddress address;
    ring_reply(&address, saved.callerId);
    // Refused when already registered, or when the registry is full, which a World as large as
    // the one the clients were saved from never is.
    if (!hw->mClients.insert(address)) continue;
    hw->mClientIds.insert({address, saved.clientId});
    hw->mAvailableClientIds.remove(saved.clientId);
  }
  g_savedNotifyClients.clear();
}

void forget_notify_client(uint32_t callerId) {
  if (callerId != 0 && !g_endedCallers.holds(callerId)) g_endedCallers.add(callerId);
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
  return address.mReplyFunc == osc_reply_to_ring_buffer && g_endedCallers.holds(ring_reply_caller(address));
}

void forget_ended_callers() { g_endedCallers = EndedCallers{}; }
