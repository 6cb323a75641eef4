#include "OpenConnections.h"

#include <array>
#include <atomic>

namespace {

// An open connection's id sits at its id's place modulo the table, or at the first free place
// after it. Places are emptied when connections end, so a search for an id that is not there goes
// round the whole table: that is asked only of connections that have ended.
std::array<std::atomic<uint32_t>, kOpenConnectionPlaces> g_open{};
std::atomic<uint32_t> g_highestOpened{0};
// Each ended caller at its id's place: an older id that shares the place was let go.
std::array<std::atomic<uint32_t>, kRememberedEnds> g_ended{};

std::atomic<uint32_t>& endedPlaceOf(uint32_t callerId) { return g_ended[callerId % kRememberedEnds]; }

size_t placeOf(uint32_t callerId, size_t step) { return (callerId + step) % kOpenConnectionPlaces; }

std::atomic<uint32_t>* find(uint32_t callerId) {
  for (size_t step = 0; step < kOpenConnectionPlaces; ++step) {
    std::atomic<uint32_t>& place = g_open[placeOf(callerId, step)];
    if (place.load(std::memory_order_acquire) == callerId) return &place;
  }
  return nullptr;
}

}  // namespace

void connection_opened(uint32_t callerId) {
  if (callerId == 0 || find(callerId) != nullptr) return;
  bool placed = false;
  for (size_t step = 0; step < kOpenConnectionPlaces && !placed; ++step) {
    uint32_t empty = 0;
    placed = g_open[placeOf(callerId, step)].compare_exchange_strong(empty, callerId, std::memory_order_acq_rel);
  }
  // A full table, which the cap rules out, leaves the connection unrecorded rather than ended.
  if (!placed) return;
  // Raised after the place is taken: an id at or below the highest is never seen as ended while
  // it is on its way in.
  uint32_t highest = g_highestOpened.load(std::memory_order_relaxed);
  while (highest < callerId &&
         !g_highestOpened.compare_exchange_weak(highest, callerId, std::memory_order_acq_rel)) {
  }
}

void connection_closed(uint32_t callerId) {
  if (callerId == 0) return;
  if (std::atomic<uint32_t>* place = find(callerId)) place->store(0, std::memory_order_release);
}

bool caller_ended(uint32_t callerId) {
  if (callerId == 0 || endedPlaceOf(callerId).exchange(callerId, std::memory_order_acq_rel) == callerId) return false;
  connection_closed(callerId);
  return true;
}

bool connection_has_ended(uint32_t callerId) {
  if (callerId == 0) return false;
  if (endedPlaceOf(callerId).load(std::memory_order_acquire) == callerId) return true;
  return callerId <= g_highestOpened.load(std::memory_order_acquire) && find(callerId) == nullptr;
}

void forget_connections() {
  for (std::atomic<uint32_t>& place : g_open) place.store(0, std::memory_order_relaxed);
  for (std::atomic<uint32_t>& place : g_ended) place.store(0, std::memory_order_relaxed);
  g_highestOpened.store(0, std::memory_order_release);
}
