/*
 * Bounds the wait for a job by running it on a detached thread that reports through a shared flag.
 */
#include "native/RunWithin.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

bool runWithin(std::chrono::milliseconds limit, std::function<void()> work) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };
    // Shared ownership keeps the mutex and flag alive for the thread after a timed-out caller has
    // returned.
    auto outcome = std::make_shared<Outcome>();
    try {
        std::thread([outcome, work = std::move(work)] {
            work();
            const std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->done = true;
            outcome->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;  // no thread to run it on: not run, and so not finished
    }
    std::unique_lock<std::mutex> lock(outcome->mutex);
    // The predicate catches work that finished before the wait began.
    return outcome->finished.wait_for(lock, limit, [&] { return outcome->done; });
}
