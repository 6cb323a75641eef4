#include "OriginTable.h"

uint32_t OriginTable::intern(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t now = ++tick;
  for (uint32_t i = 0; i < count; ++i) {
    Entry& entry = entries[i];
    if (entry.port == port && entry.host == host) {
      entry.lastUsed = now;
      return entry.id;
    }
  }
  uint32_t slot = count;
  if (count < kCapacity) {
    ++count;
  } else {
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
  return entry.id;
}

bool OriginTable::resolve(uint32_t id, std::string& host, int& port) const {
  host.clear();
  port = 0;
  if (id == 0) return false;
  std::lock_guard<std::mutex> lock(mutex);
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].id == id) {
      host = entries[i].host;
      port = entries[i].port;
      return true;
    }
  }
  return false;
}
