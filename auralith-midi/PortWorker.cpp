#include "auralith-midi/PortWorker.h"

#include <algorithm>
#include <vector>

#include "auralith-midi/MidiWatcher.h"

namespace auralith_midi {

PortWorker::PortWorker() {
  worker_ = std::thread([this] { work(); });
  try {
    overseer_ = std::thread([this] { oversee(); });
  } catch (...) {
    stop();
    throw;
  }
}

PortWorker::~PortWorker() { stop(); }

bool PortWorker::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    if (job.rescan && std::any_of(queue_.begin(), queue_.end(), [](const Job& j) { return j.rescan; })) return true;
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
  return true;
}

bool PortWorker::runHereOrPost(const std::function<void()>& now, Job later) {
  {
    std::unique_lock lock(mutex_);
    if (stop_) return false;
    if (busy_ || !queue_.empty()) {
      queue_.push_back(std::move(later));
      lock.unlock();
      changed_.notify_all();
      return false;
    }
    busy_ = true;
  }
  // Outside the lock: what it calls back (a reply) takes no lock of the bridge, and posting from
  // elsewhere meanwhile only queues.
  try {
    now();
  } catch (...) {
  }
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  changed_.notify_all();
  return true;
}

void PortWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (overseer_.joinable()) overseer_.join();
}

bool PortWorker::waitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !busy_ && queue_.empty(); });
}

void PortWorker::work() {
  watcher::nameThisThread("al-midi-ports");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || (!busy_ && !queue_.empty()); });
    if (stop_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    running_ = Running{job.overdue, job.deadline};
    lock.unlock();
    changed_.notify_all();  // the overseer now watches this job's deadline
    // A job that throws must not take the worker, and every job after it, with it.
    try {
      if (job.run) job.run();
    } catch (...) {
    }
    job = Job{};  // what it holds goes here, not under the lock
    lock.lock();
    busy_ = false;
    running_.reset();
    changed_.notify_all();
  }
}

void PortWorker::oversee() {
  watcher::nameThisThread("al-midi-overdue");
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    std::vector<std::function<void(bool)>> dropped;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->deadline && *it->deadline <= now) {
        dropped.push_back(std::move(it->overdue));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    std::function<void(bool)> runningLate;
    if (running_ && !running_->told && running_->deadline && *running_->deadline <= now) {
      running_->told = true;
      runningLate = running_->overdue;
    }
    if (!dropped.empty()) changed_.notify_all();  // the queue may be empty now
    if (!dropped.empty() || runningLate) {
      // Told without the lock: what they call back must not hold the jobs up.
      // In the order asked: the running job came before every queued one.
      lock.unlock();
      if (runningLate) runningLate(true);
      for (const auto& tell : dropped) {
        if (tell) tell(false);
      }
      lock.lock();
      continue;
    }
    std::optional<Clock::time_point> next;
    const auto consider = [&](const std::optional<Clock::time_point>& deadline) {
      if (deadline && (!next || *deadline < *next)) next = deadline;
    };
    for (const Job& job : queue_) consider(job.deadline);
    if (running_ && !running_->told) consider(running_->deadline);
    if (next) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace auralith_midi
