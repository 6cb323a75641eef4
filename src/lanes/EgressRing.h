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

// Log lines ("/auralith/debug") share the OUT ring and the NRT egress lane with replies. A burst
// of them (a thousand loads each logging its file) must not take the room a reply needs, so a log
// line is written only while it leaves at least half of the lane free; the other half is kept for
// replies. Any thread.
bool egress_log_line_fits(uint32_t head, uint32_t tail, uint32_t size, size_t len);

// Log lines that a lane refused (full, or half full with log lines), on every lane together. A
// refusal is counted by one atomic add, so the audio thread may count too; the gateway takes the
// count once the lanes are drained and says in one log line how many went.
void egress_count_lost_log_lines(uint64_t lines = 1);
uint64_t egress_log_lines_lost_take();

// Reads egress records from `*tail`, calling fn(user, callerId, route, payload, payloadLen,
// sequence) for each record of 20 bytes or more (shorter ones are consumed and counted only).
// Corrupt data adds 1 to the corrupt counter and drops everything pending (tail = head), except a
// head outside the ring, which leaves the tail. maxRecords 0 means no limit. Returns the number of
// records counted. One reader per ring.
uint32_t drain_egress_ring(const uint8_t* ring, uint32_t size, uint32_t* head, uint32_t* tail,
                           AlDrainState* state, const AlDrainMetrics* counters, AlEgressRecordFn fn,
                           void* user, uint32_t maxRecords);
