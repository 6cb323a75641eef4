// The NRT egress lane: outbound messages from any thread other than the audio thread, drained by
// the NRT gateway.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lanes/EgressRing.h"
#include "lanes/SpinLock.h"

extern AlSpinLock g_nrt_egress_lock;
extern AlDrainState g_nrt_drain_state;

// Appends one egress record; len must be 1 to 8188. False for a bad length, null data, before the
// storage block is initialised, or when the lane is full; no counter records a refusal, except a
// head or tail outside the lane, which is counted in `corruptEvents`. Any thread.
bool al_egress_nrt_write(uint32_t route, uint32_t callerId, const void* data, size_t len);

// A log line ("/auralith/debug" message) on the lane, route 2, caller 0, while it leaves half the
// lane free for replies (`egress_log_line_fits`). A line refused for want of room is counted as a
// lost log line. Any thread.
bool al_egress_nrt_log_write(const void* data, size_t len);

// Drains the lane without counters. 0 when fn is null or the storage block is not initialised.
uint32_t al_egress_nrt_drain(AlEgressRecordFn fn, void* user, uint32_t maxRecords = 0);
