// Access to 32-bit words of memory that another thread or another process reads or writes at the
// same time: ring heads and tails, sequence counters, status flags and performance counters.
//
// Every such access goes through std::atomic_ref so that the compiler can neither tear nor reorder
// it. A head is published with release after the record it covers is complete, and read with
// acquire before the record is read, so a reader never sees a half-written record.
#pragma once

#include <atomic>
#include <cstdint>

inline uint32_t SharedWord_Load(uint32_t& word) {
  return std::atomic_ref<uint32_t>(word).load(std::memory_order_acquire);
}

inline void SharedWord_Store(uint32_t& word, uint32_t value) {
  std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}

// Returns the value before the addition (counters wrap modulo 2^32).
inline uint32_t SharedWord_Add(uint32_t& word, uint32_t amount) {
  return std::atomic_ref<uint32_t>(word).fetch_add(amount, std::memory_order_acq_rel);
}

inline void SharedWord_Or(uint32_t& word, uint32_t bits) {
  std::atomic_ref<uint32_t>(word).fetch_or(bits, std::memory_order_acq_rel);
}

// Raises a maximum kept in shared memory; concurrent raisers never lower it.
inline void SharedWord_Raise(uint32_t& word, uint32_t candidate) {
  std::atomic_ref<uint32_t> ref(word);
  uint32_t seen = ref.load(std::memory_order_relaxed);
  while (candidate > seen && !ref.compare_exchange_weak(seen, candidate, std::memory_order_acq_rel,
                                                         std::memory_order_relaxed)) {
  }
}
