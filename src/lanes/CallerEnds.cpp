/*
 * A bounded queue with many writers, serialised by a spin lock, and one taker that needs no lock
 * because the two running counts tell it which slots are filled.
 */
#include "lanes/CallerEnds.h"

#include <atomic>

#include "lanes/SpinLock.h"

namespace {

uint32_t g_ends[kCallerEndSlots];
// Counts of ends written and taken; their difference is what waits.
std::atomic<uint32_t> g_written{0};
std::atomic<uint32_t> g_taken{0};
AlSpinLock g_writers;

}  // namespace

bool al_caller_end_write(uint32_t callerId) {
  if (callerId == 0) return true;
  AlSpinLockGuard guard(g_writers);
  const uint32_t written = g_written.load(std::memory_order_relaxed);
  // Unsigned subtraction stays right when the counts wrap, and since 1024 divides 2^32 the slot
  // index carries on without a jump.
  if (written - g_taken.load(std::memory_order_acquire) >= kCallerEndSlots) return false;
  g_ends[written % kCallerEndSlots] = callerId;
  g_written.store(written + 1, std::memory_order_release);
  return true;
}

void al_caller_ends_take(void (*take)(uint32_t callerId)) {
  const uint32_t written = g_written.load(std::memory_order_acquire);
  uint32_t taken = g_taken.load(std::memory_order_relaxed);
  if (taken == written) return;
  for (; taken != written; ++taken) take(g_ends[taken % kCallerEndSlots]);
  // Stored only after the loop, so no writer can reuse a slot before it has been read.
  g_taken.store(taken, std::memory_order_release);
}

void al_caller_ends_reset() { g_taken.store(g_written.load(std::memory_order_acquire), std::memory_order_release); }
