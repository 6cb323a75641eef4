#pragma once

// A counter that one thread bumps once per audio block and others sleep on until it moves. The
// sleep is a bare futex wait: std::atomic::wait spins and yields before it sleeps, and at several
// hundred rings a second those rounds cost an idle server more than the work each ring wakes.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the counter itself");

// Adds one and wakes every sleeper. Never blocks: safe on the audio thread.
inline void Doorbell_Ring(std::atomic<uint32_t>& counter) {
  counter.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&counter), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while the counter still reads `seen`, at most `timeoutNs` when that is positive. May
// return early (a signal, a spurious wake): callers read the counter again.
inline void Doorbell_Wait(const std::atomic<uint32_t>& counter, uint32_t seen, int64_t timeoutNs = 0) {
  if (counter.load(std::memory_order_acquire) != seen) return;
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
  limit.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
  syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&counter), FUTEX_WAIT_PRIVATE, seen,
          timeoutNs > 0 ? &limit : nullptr, nullptr, 0);
}
