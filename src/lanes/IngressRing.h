// The IN ring: command records from every transport thread to the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lanes/SpinLock.h"

// Serialises the IN writers (the ingest lock). In process memory, never in the segment.
extern AlSpinLock g_ingest_lock;

// Appends one ring record {magic, length, sequence, callerId, payload} to the IN ring. False for
// an empty or null payload, before the storage block is initialised, when the record does not fit,
// when the caller already holds more than its light share of the ring and the ring is nearly full
// or the caller's last command that ran did not leave its answers light (g_in_shares), or when
// the head or tail word is outside the ring (then counted in `corruptEvents`). Any thread; refused
// records consume no sequence number.
bool al_ingress_write(const void* data, size_t len, uint32_t callerId);
