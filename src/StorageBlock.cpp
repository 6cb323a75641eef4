/*
 * Keeps one set of global pointers into the storage block in use, each derived from a single base
 * address plus a fixed layout offset, so code using them need not know which memory backs the
 * block.
 */
#include "StorageBlock.h"

alignas(64) uint8_t ring_buffer_storage[kStorageBlockSize];

uint8_t* shared_memory = nullptr;
ControlBlock* control = nullptr;
PerformanceMetrics* metrics = nullptr;
uint64_t* ntp_start_time = nullptr;
int32_t* drift_offset = nullptr;
int32_t* global_offset = nullptr;
std::atomic<bool> memory_initialized{false};

// The 8-byte start time lies at 0x102110, a multiple of 8, so a base aligned to 8 keeps every
// pointer here aligned.
void StorageBlock_Bind(uint8_t* base) {
  shared_memory = base;
  control = reinterpret_cast<ControlBlock*>(base + kControlBlockOffset);
  metrics = reinterpret_cast<PerformanceMetrics*>(base + kMetricsOffset);
  ntp_start_time = reinterpret_cast<uint64_t*>(base + kNtpStartTimeOffset);
  drift_offset = reinterpret_cast<int32_t*>(base + kDriftOffsetOffset);
  global_offset = reinterpret_cast<int32_t*>(base + kGlobalOffsetOffset);
}

void StorageBlock_Unbind() {
  shared_memory = nullptr;
  control = nullptr;
  metrics = nullptr;
  ntp_start_time = nullptr;
  drift_offset = nullptr;
  global_offset = nullptr;
}

const uint32_t* get_buffer_layout() { return BUFFER_LAYOUT; }

uint8_t* get_shared_memory_base() { return shared_memory; }
