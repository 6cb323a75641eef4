/*
 * Maps datagram origins to numeric caller ids and back, with linear scans of a fixed array under
 * one mutex. Interning an origin gives the id that its answers carry, and resolving that id later
 * gives back the address to send to. An id that no longer resolves can go to lostAnswer, which
 * separates evicted ids from ones never handed out.
 */
#include "OriginTable.h"

#include <cstdio>

#include "SharedWord.h"
#include "StorageBlock.h"
#include "StorageLayout.h"

uint32_t OriginTable::intern(const std::string& host, int port, uint64_t owner) {
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t now = ++tick;
  for (uint32_t i = 0; i < count; ++i) {
    Entry& entry = entries[i];
    if (entry.port == port && entry.owner == owner && entry.host == host) {
      entry.lastUsed = now;
      return entry.id;
    }
  }
  uint32_t slot = count;
  if (count < kCapacity) {
    ++count;
  } else {
    // Finds the smallest lastUsed. Each intern takes its own tick under the lock, so no two
    // entries tie: with ticks 7, 3 and 9 in slots 0 to 2, slot 1 is reused.
    slot = 0;
    for (uint32_t i = 1; i < kCapacity; ++i) {
      if (entries[i].lastUsed < entries[slot].lastUsed) slot = i;
    }
  }
  // After four billion origins the counter wraps; it skips 0, which would name no caller.
  if (++lastId == 0) ++lastId;
  Entry& entry = entries[slot];
  entry.id = lastId;
  entry.lastUsed = now;
  entry.host = host;
  entry.port = port;
  entry.owner = owner;
  return entry.id;
}

bool OriginTable::resolve(uint32_t id, std::string& host, int& port, uint64_t* owner) const {
  host.clear();
  port = 0;
  if (owner != nullptr) *owner = 0;
  if (id == 0) return false;
  std::lock_guard<std::mutex> lock(mutex);
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].id == id) {
      host = entries[i].host;
      port = entries[i].port;
      if (owner != nullptr) *owner = entries[i].owner;
      return true;
    }
  }
  return false;
}

uint32_t OriginTable::find(const std::string& host, int port, uint64_t owner) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (uint32_t i = 0; i < count; ++i) {
    const Entry& entry = entries[i];
    if (entry.port == port && entry.owner == owner && entry.host == host) return entry.id;
  }
  return 0;
}

void OriginTable::lostAnswer(uint32_t id, const char* transport) {
  bool handedOut = false;  // and no longer in the table
  uint32_t clients = 0;
  {
    // The lock covers only the table scan, so the write to stderr below never holds up a thread
    // that is interning.
    std::lock_guard<std::mutex> lock(mutex);
    // Ids are handed out in order, so one up to the last that is not in the table lost its slot.
    handedOut = id != 0 && id <= lastId;
    // Stops at the first match, which clears handedOut: with lastId 1030, id 3 stays true only if
    // no entry holds it, while id 2000 was already ruled out above.
    for (uint32_t i = 0; i < count && handedOut; ++i) handedOut = entries[i].id != id;
    clients = count;
  }
  if (!handedOut) return;
  if (memory_initialized.load(std::memory_order_acquire) && metrics != nullptr) {
    SharedWord_Add(metrics->messagesDropped, 1);
  }
  const uint64_t nth = lostAnswers.fetch_add(1, std::memory_order_relaxed) + 1;
  if (nth <= 5 || nth % 1000 == 0) {
    std::fprintf(stderr,
                 "[osc] %s client lost its place among the %u most recent clients: an answer to it was dropped "
                 "(%llu dropped)\n",
                 transport, clients, static_cast<unsigned long long>(nth));
  }
}
