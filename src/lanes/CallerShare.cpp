#include "lanes/CallerShare.h"

#include "StorageLayout.h"

CallerShare g_in_shares{kInRingSize / 8, 16 * 1024};
CallerShare g_out_shares{8 * 1024, 2 * 1024};

bool CallerShare::admit(uint32_t callerId, uint32_t bytes, uint32_t used, uint32_t size) {
  std::atomic<uint32_t>& held = held_[callerId % kSlots];
  // A caller that holds no more than its light share may still write one record of any size.
  if (!clearOfReserve(bytes, used, size) && held.load(std::memory_order_relaxed) > light_) return false;
  held.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void CallerShare::release(uint32_t callerId, uint32_t bytes) {
  std::atomic<uint32_t>& held = held_[callerId % kSlots];
  uint32_t now = held.load(std::memory_order_relaxed);
  while (!held.compare_exchange_weak(now, now > bytes ? now - bytes : 0, std::memory_order_relaxed)) {
  }
}

uint32_t CallerShare::held(uint32_t callerId) const {
  return held_[callerId % kSlots].load(std::memory_order_relaxed);
}

void CallerShare::clear() {
  for (std::atomic<uint32_t>& held : held_) held.store(0, std::memory_order_relaxed);
}
