// The OUT ring: replies and notifications from the audio thread to the NRT gateway.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lanes/EgressRing.h"
#include "lanes/SpinLock.h"

extern AlDrainState g_rt_drain_state;

// The OUT ring has a single writer. Log lines written from threads other than the audio thread
// (while the gateway does not drain the NRT egress lane) take this lock, so that two such threads
// never write at the same time. The audio thread never takes it: the engine host keeps those log
// phases apart from a running audio thread.
extern AlSpinLock g_out_log_lock;

// The audio thread's reply write: one egress record on the OUT ring with full accounting
// (`messagesDropped`, status bit 0, `outPeak`). False when the storage block is not initialised
// or the record does not fit.
bool al_egress_rt_write(uint32_t route, uint32_t callerId, const void* data, size_t len);

// Whether a reply of `len` bytes would now be written for any caller: the ring has room for its
// record outside the part kept for light callers. A writer that holds replies back (the "/synced"
// waiting for loads) sends them only while this holds, and keeps the rest for the next block, so
// a burst of them is never refused. True when the storage block is not initialised or a cursor
// is outside the ring: the write itself then refuses and reports.
bool al_egress_rt_reply_fits(size_t len);

enum class AlOutWriter { AudioThread, OtherThread };

// A log line ("/auralith/debug" message) on the OUT ring, route 2, caller 0, while it leaves half
// the ring free for replies (`egress_log_line_fits`). A line refused is counted as a lost log line
// and sets status bit 0 (no `messagesDropped`, no `outPeak`). OtherThread writers are serialised
// by `g_out_log_lock`.
bool al_egress_rt_log_write(const void* data, size_t len, AlOutWriter writer);

// Drains the OUT ring, counting into `outMessages`, `outBytes`, `corruptEvents` and
// `sequenceGaps`. 0 when fn is null or the storage block is not initialised. NRT gateway only.
uint32_t al_egress_rt_drain(AlEgressRecordFn fn, void* user, uint32_t maxRecords = 0);
