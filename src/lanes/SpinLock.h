// A spin lock for writers that hold it only for one record copy. It lives in process memory:
// a lock word in the shared segment could be taken (and never released) or cleared by a peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

struct AlSpinLock {
  std::atomic<uint32_t> word{0};
};

inline void AlSpinLock_Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

inline bool AlSpinLock_TryLock(AlSpinLock& lock) {
  uint32_t expected = 0;
  return lock.word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed);
}

inline void AlSpinLock_Lock(AlSpinLock& lock) {
  while (!AlSpinLock_TryLock(lock)) {
    // Wait on a plain load so the waiting cores do not keep stealing the cache line.
    while (lock.word.load(std::memory_order_relaxed) != 0) AlSpinLock_Pause();
  }
}

inline void AlSpinLock_Unlock(AlSpinLock& lock) { lock.word.store(0, std::memory_order_release); }

class AlSpinLockGuard {
 public:
  explicit AlSpinLockGuard(AlSpinLock& lock) : lock_(lock) { AlSpinLock_Lock(lock_); }
  ~AlSpinLockGuard() { AlSpinLock_Unlock(lock_); }
  AlSpinLockGuard(const AlSpinLockGuard&) = delete;
  AlSpinLockGuard& operator=(const AlSpinLockGuard&) = delete;

 private:
  AlSpinLock& lock_;
};
