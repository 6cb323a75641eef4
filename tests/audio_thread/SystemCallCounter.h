// Counts, on one watched thread, the calls that a real-time thread must not make: allocations and
// frees from the system allocator, and calls that can block on a lock (mutex, read-write lock,
// condition variable, semaphore, thread join). The test program links this file so that its
// counting versions of those functions stand in front of the C library's for the whole process.
//
// Allocations are seen through the sanitizer allocator's hooks in an AddressSanitizer build, and
// by standing in for malloc and its relatives otherwise. Calls made on other threads, and calls
// made while no thread is watched, only pass through.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

namespace audio_thread_test {

struct SystemCalls {
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t blockingLocks = 0;
    bool none() const { return allocations == 0 && frees == 0 && blockingLocks == 0; }
};

// Starts counting the calls made on `thread` from zero (and forgets the call sites kept so far).
void SystemCallCounter_Watch(pthread_t thread);
// Stops counting; what was counted stays readable.
void SystemCallCounter_Stop();
SystemCalls SystemCallCounter_Read();

// The first few counted calls, each as its kind and the functions it was called from, innermost
// first, for the message of a failing test.
std::vector<std::string> SystemCallCounter_Sites();

}  // namespace audio_thread_test
