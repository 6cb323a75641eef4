// The storage block: one contiguous region through which the bridge, the engine host, the clock
// and a co-located peer exchange commands, replies, counters and state. It is the segment's region
// when the engine host created a segment, else the in-process array `ring_buffer_storage`.
#pragma once

#include <atomic>
#include <cstdint>

#include "SharedWord.h"
#include "StorageLayout.h"

// Zero-initialised in-process storage used when there is no shared-memory segment.
extern uint8_t ring_buffer_storage[kStorageBlockSize];

// Process-wide pointers into the bound storage block; null while unbound.
extern uint8_t* shared_memory;
extern ControlBlock* control;
extern PerformanceMetrics* metrics;
extern uint64_t* ntp_start_time;
extern int32_t* drift_offset;
extern int32_t* global_offset;
// Set (release) after the pointers above are bound and the rings reset; every ring writer and
// drain loads it (acquire) and refuses while it is false.
extern std::atomic<bool> memory_initialized;

// Points the globals above at `base` (a storage block of kStorageBlockSize bytes). Does not touch
// `memory_initialized`: the caller sets it once the block's contents are reset.
void StorageBlock_Bind(uint8_t* base);
// Clears the globals above (not `memory_initialized`).
void StorageBlock_Unbind();

const uint32_t* get_buffer_layout();
uint8_t* get_shared_memory_base();
