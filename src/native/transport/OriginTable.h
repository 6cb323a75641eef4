// Caller ids for datagram senders: each distinct origin (address text and port, or a Unix socket
// path with port 0) gets the next id, 1, 2, 3, ... When all 1024 slots are taken, the origin seen
// least recently gives up its slot, and its id is gone for good: replies still addressed to it
// are dropped, and its next datagram gets a new id.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct OriginTable {
  static constexpr uint32_t kCapacity = 1024;

  struct Entry {
    uint32_t id = 0;
    uint64_t lastUsed = 0;  // the tick of the latest intern that hit or created it
    std::string host;
    int port = 0;
  };

  Entry entries[kCapacity];
  uint32_t count = 0;
  uint32_t lastId = 0;
  uint64_t tick = 0;
  mutable std::mutex mutex;

  // The id of this origin, created if new. Never 0: 0 names no caller.
  uint32_t intern(const std::string& host, int port);
  // Copies the origin of an id out; false (with "" and 0) for 0 or an id not in the table.
  // Does not count as a use.
  bool resolve(uint32_t id, std::string& host, int& port) const;
};
