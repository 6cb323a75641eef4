// Egress records {magic, length, sequence, callerId, route, payload}: the format of the OUT ring
// and of the NRT egress lane, with the generic writer and drain that both use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "StorageLayout.h"
#include "lanes/RingRecords.h"

// Sequence bookkeeping of one drain; -1 means no record seen yet.
struct AlDrainState {
  int32_t lastSeq;
};

// Counters a drain adds to; a null pointer skips that counter.
struct AlDrainMetrics {
  uint32_t* messages;
  uint32_t* bytes;
  uint32_t* corrupt;
  uint32_t* gaps;
};

using AlEgressRecordFn = void (*)(void* user, uint32_t callerId, uint32_t route,
                                  const uint8_t* data, uint32_t len, uint32_t sequence);

// Appends one egress record to a caller-given ring without any accounting. The sequence number is
// taken from `*sequence` before the room check, so a refused record leaves a gap the drain can
// count. `usageAfter` receives the pending bytes after a write. Single writer.
RingReserve egress_ring_append(uint8_t* ring, uint32_t size, uint32_t* head, uint32_t* tail,
                               uint32_t* sequence, uint32_t route, uint32_t callerId,
                               const void* data, size_t len, uint32_t* usageAfter);

// Single-writer egress write into a caller-given ring. The sequence number is taken before the
// room check, so a refused record leaves a gap the drain can count. A record that does not fit
// adds 1 to `messagesDropped` and sets status bit 0; a head or tail outside the ring is counted in
// `corruptEvents` as well and nothing is written. `statusFlags` and `counters` may be null (then
// that accounting is skipped); a written record raises `outPeak` through `counters`.
bool ring_buffer_write(uint8_t* ring, uint32_t size, uint32_t* head, uint32_t* tail,
                       uint32_t* sequence, uint32_t route, uint32_t callerId, const void* data,
                       size_t len, uint32_t* statusFlags, PerformanceMetrics* counters);

// Reads egress records from `*tail`, calling fn(user, callerId, route, payload, payloadLen,
// sequence) for each record of 20 bytes or more (shorter ones are consumed and counted only).
// Corrupt data adds 1 to the corrupt counter and drops everything pending (tail = head), except a
// head outside the ring, which leaves the tail. maxRecords 0 means no limit. Returns the number of
// records counted. One reader per ring.
uint32_t drain_egress_ring(const uint8_t* ring, uint32_t size, uint32_t* head, uint32_t* tail,
                           AlDrainState* state, const AlDrainMetrics* counters, AlEgressRecordFn fn,
                           void* user, uint32_t maxRecords);
