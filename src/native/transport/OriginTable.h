// Caller ids for datagram senders: each distinct origin (address text and port, or a Unix socket
// path with port 0 and the socket bound there) gets the next id, 1, 2, 3, ... When all 1024 slots
// are taken, the origin seen least recently gives up its slot, and its id is gone for good:
// replies still addressed to it are dropped (counted and logged, lostAnswer), and its next
// datagram gets a new id.
#pragma once

#include <atomic>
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
    uint64_t owner = 0;  // which socket is bound at a Unix socket path; 0 for a UDP origin
  };

  Entry entries[kCapacity];
  uint32_t count = 0;
  uint32_t lastId = 0;
  uint64_t tick = 0;
  mutable std::mutex mutex;
  std::atomic<uint64_t> lostAnswers{0};

  // The id of this origin, created if new. Never 0: 0 names no caller.
  uint32_t intern(const std::string& host, int port, uint64_t owner = 0);
  // Copies the origin of an id out; false (with "", 0 and 0) for 0 or an id not in the table.
  // Does not count as a use.
  bool resolve(uint32_t id, std::string& host, int& port, uint64_t* owner = nullptr) const;
  // The id of an origin in the table, or 0. Does not count as a use.
  uint32_t find(const std::string& host, int port, uint64_t owner = 0) const;
  // Counts an answer to `id` that names no origin; one to an origin that lost its slot is also
  // logged (the first five and every thousandth) and counted with the dropped messages.
  void lostAnswer(uint32_t id, const char* transport);
};
