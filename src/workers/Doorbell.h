#pragma once

// A counter that one thread bumps once per audio block and others sleep on until it moves. The
// sleep is a bare futex wait: std::atomic::wait spins and yields before it sleeps, and at several
// hundred rings a second those rounds cost an idle server more than the work each ring wakes. A
// ring asks the kernel to wake sleepers only when there are any: most rings of an idle server
// (the callback counter's, every block) have none, and the system call was a good part of what a
// block costs it.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

struct Doorbell {
  std::atomic<uint32_t> count{0};
  // Threads inside Doorbell_Wait. Written by the waiters only; a ring reads it.
  mutable std::atomic<uint32_t> sleepers{0};

  Doorbell() = default;
  explicit Doorbell(uint32_t start) : count(start) {}
  uint32_t load(std::memory_order order = std::memory_order_seq_cst) const { return count.load(order); }
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the counter itself");

// Adds one and wakes every sleeper. Never blocks: safe on the audio thread.
//
// No wake is lost: a sleeper counts itself in before it reads the counter, and a ring adds before
// it reads the sleepers (both in one total order), so either the ring sees the sleeper and wakes
// it, or the sleeper sees the new count (before its wait, or in the kernel's check of the futex
// word) and does not sleep.
inline void Doorbell_Ring(Doorbell& bell) {
  bell.count.fetch_add(1, std::memory_order_seq_cst);
  if (bell.sleepers.load(std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell.count), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while the counter still reads `seen`, at most `timeoutNs` when that is positive. May
// return early (a signal, a spurious wake): callers read the counter again.
inline void Doorbell_Wait(const Doorbell& bell, uint32_t seen, int64_t timeoutNs = 0) {
  if (bell.count.load(std::memory_order_acquire) != seen) return;
  bell.sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (bell.count.load(std::memory_order_seq_cst) == seen) {
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&bell.count), FUTEX_WAIT_PRIVATE, seen,
            timeoutNs > 0 ? &limit : nullptr, nullptr, 0);
  }
  bell.sleepers.fetch_sub(1, std::memory_order_release);
}
