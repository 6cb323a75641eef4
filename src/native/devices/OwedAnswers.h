// Answers owed to clients, each given once: by the work that reads what the client asked for, when
// it ends in time, or else, once the time is up, by a fallback run on a thread of the keeper's own.
// Reading the devices asks their drivers, which may keep the reader for as long as they do not
// answer (a JACK server that is stopped: libjack gives up after seconds); the client waiting for
// the answer is not kept as long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class OwedAnswers {
public:
    // One answer owed: whoever takes it gives it.
    class Owed {
    public:
        // True for the first caller only: the work that has the answer, or the keeper once the
        // time is up.
        bool take() { return !given_.exchange(true); }
        bool given() const { return given_.load(); }

    private:
        std::atomic<bool> given_{false};
    };

    OwedAnswers() = default;
    ~OwedAnswers();
    OwedAnswers(const OwedAnswers&) = delete;
    OwedAnswers& operator=(const OwedAnswers&) = delete;

    // An answer owed from now on: unless it is taken first, `fallback` gives it on the keeper's
    // thread once `within` has passed. Once stopped (or without a thread to run it on) the fallback
    // gives it at once, on the calling thread. Fallbacks must not wait: each holds up the ones due
    // after it.
    std::shared_ptr<Owed> owe(std::chrono::milliseconds within, std::function<void()> fallback);
    // Every answer still owed is given by its fallback at once, and the keeper's thread ends; answers
    // owed later are given at once.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point due;
        std::shared_ptr<Owed> owed;
        std::function<void()> fallback;
    };
    void keep();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    bool stopped_ = false;
    std::thread keeper_;
};
