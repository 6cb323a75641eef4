#include "lanes/CallerShare.h"

#include "StorageLayout.h"

CallerShare g_in_shares{kInRingSize / 8, 16 * 1024, &g_out_shares};
CallerShare g_out_shares{8 * 1024, 2 * 1024};

bool CallerShare::allowed(uint32_t callerId, uint32_t heldBefore, uint32_t bytes, uint32_t used,
                          uint32_t size) const {
  // A caller that holds no more than its light share may still write one record of any size.
  if (heldBefore <= light_) return true;
  if (!clearOfReserve(bytes, used, size)) return false;
  // Caller 0 is no client and is not judged: what counts as its answers is every client's
  // notifications.
  return answers_ == nullptr || callerId == 0 || answeredLight_[callerId % kSlots].load(std::memory_order_relaxed);
}

bool CallerShare::admit(uint32_t callerId, uint32_t bytes, uint32_t used, uint32_t size) {
  std::atomic<uint32_t>& held = held_[callerId % kSlots];
  if (!allowed(callerId, held.load(std::memory_order_relaxed), bytes, used, size)) return false;
  held.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void CallerShare::count(uint32_t callerId, uint32_t bytes) {
  held_[callerId % kSlots].fetch_add(bytes, std::memory_order_relaxed);
}

bool CallerShare::mayAdd(uint32_t callerId, uint32_t bytes, uint32_t used, uint32_t size) const {
  const uint32_t now = held(callerId);
  return allowed(callerId, now > bytes ? now - bytes : 0, bytes, used, size);
}

void CallerShare::release(uint32_t callerId, uint32_t bytes) {
  std::atomic<uint32_t>& held = held_[callerId % kSlots];
  uint32_t now = held.load(std::memory_order_relaxed);
  while (!held.compare_exchange_weak(now, now > bytes ? now - bytes : 0, std::memory_order_relaxed)) {
  }
}

void CallerShare::taken(uint32_t callerId, uint32_t bytes) {
  release(callerId, bytes);
  if (answers_ == nullptr) return;
  // Its answers are counted from the moment they are given, so a command that asked for much is
  // seen here whether the gateway has taken anything yet or not. A caller with nothing left in the
  // ring has shown nothing about what it sends next.
  const bool light = held(callerId) != 0 && answers_->light(callerId);
  answeredLight_[callerId % kSlots].store(light, std::memory_order_relaxed);
}

uint32_t CallerShare::held(uint32_t callerId) const {
  return held_[callerId % kSlots].load(std::memory_order_relaxed);
}

void CallerShare::clear() {
  for (std::atomic<uint32_t>& held : held_) held.store(0, std::memory_order_relaxed);
  for (std::atomic<bool>& light : answeredLight_) light.store(false, std::memory_order_relaxed);
}
