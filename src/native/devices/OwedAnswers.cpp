/*
 * Races the work behind each answer against a deadline, with `take()` on the shared Owed deciding
 * which side gives it. `owe()` queues an entry and starts the thread on first use, `keep()` sleeps
 * until the earliest deadline and runs what has fallen due, and `stop()` runs what is left. The
 * queue and the stop flag are guarded by `mutex_`; fallbacks run outside it, so one may itself
 * call `owe()`.
 */
#include "native/devices/OwedAnswers.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "workers/ThreadName.h"

OwedAnswers::~OwedAnswers() { stop(); }

std::shared_ptr<OwedAnswers::Owed> OwedAnswers::owe(std::chrono::milliseconds within,
                                                    std::function<void()> fallback) {
    auto owed = std::make_shared<Owed>();
    bool kept = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            try {
                if (!keeper_.joinable()) keeper_ = std::thread([this] { keep(); });
                entries_.push_back(Entry{Clock::now() + within, owed, std::move(fallback)});
                kept = true;
            } catch (const std::system_error&) {
                // No thread to give it later: given now.
            }
        }
    }
    if (kept) {
        changed_.notify_all();
    } else if (owed->take()) {
        // Still intact here: it is moved into an entry only after the thread has started, so a
        // failed start leaves it whole.
        fallback();
    }
    return owed;
}

void OwedAnswers::stop() {
    std::vector<Entry> left;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        left.swap(entries_);
    }
    changed_.notify_all();
    // A batch the keeper has already taken out is finished before the leftovers are given.
    if (keeper_.joinable()) keeper_.join();
    for (Entry& e : left) {
        if (e.owed->take()) e.fallback();
    }
}

void OwedAnswers::keep() {
    ThreadName_SetCurrent("al-owed-answers");
    std::unique_lock<std::mutex> lock(mutex_);
    // `take()` wakes nobody: an entry already answered keeps its fallback until the keeper next
    // wakes.
    while (!stopped_) {
        // The answers the work gave are owed no more.
        std::erase_if(entries_, [](const Entry& e) { return e.owed->given(); });
        if (entries_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const Clock::time_point next =
            std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.due < b.due;
            })->due;
        const Clock::time_point now = Clock::now();
        if (now < next) {
            // A new entry or the stop ends this wait early and the deadline is worked out again:
            // sleeping towards 400 ms, the keeper turns to one due at 250.
            changed_.wait_until(lock, next);
            continue;
        }
        const auto firstLater = std::stable_partition(entries_.begin(), entries_.end(),
                                                      [now](const Entry& e) { return e.due <= now; });
        std::vector<Entry> due(std::make_move_iterator(entries_.begin()), std::make_move_iterator(firstLater));
        entries_.erase(entries_.begin(), firstLater);
        // A keeper held up (by a fallback, or a busy machine) gives them in the order they fell due.
        std::stable_sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) { return a.due < b.due; });
        lock.unlock();
        for (Entry& e : due) {
            if (e.owed->take()) e.fallback();
        }
        lock.lock();
    }
}
