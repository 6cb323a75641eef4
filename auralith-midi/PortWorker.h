// The MIDI bridge's own worker: whatever reads or changes the ports runs on "al-midi-ports", one
// job at a time and in the order asked, so that no thread that answers commands waits on the MIDI
// system, which may not answer at all (a JACK server that is stopped keeps every call into libjack
// waiting). A job may carry a deadline: one that has not run by then is dropped, and one still
// running is left to finish, and either is told so on "al-midi-overdue" at that moment, so that
// its caller hears within a bound whatever the MIDI system does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace auralith_midi {

class PortWorker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Job {
    std::function<void()> run;
    // Told once, on the overdue thread, when the deadline passes before `run` has returned:
    // `started` false when the job was dropped unrun, true when it runs on and will finish.
    std::function<void(bool started)> overdue;
    std::optional<Clock::time_point> deadline;  // none: it waits its turn however long that is
    // A re-scan waiting for its turn stands for a later one: it sees every change made until it
    // runs.
    bool rescan = false;
  };

  // Starts both threads; std::system_error when they cannot be started.
  PortWorker();
  // stop()
  ~PortWorker();
  PortWorker(const PortWorker&) = delete;
  PortWorker& operator=(const PortWorker&) = delete;

  // Queues `job` behind everything asked before it; false once stopped (it is dropped).
  bool post(Job job);
  // Runs `now` on the calling thread when nothing is queued or running, and nothing the worker
  // runs starts until it returns; otherwise queues `later`. Whether `now` ran. For what never
  // waits on the MIDI system (a send into a port's queue, a look at the lists), so that it keeps
  // its place among the jobs without waiting for the worker when there are none.
  bool runHereOrPost(const std::function<void()>& now, Job later);
  // Drops what is queued (untold) and waits for the job under way and both threads to end: as
  // long as that job waits on the MIDI system.
  void stop();
  // Waits until nothing is queued or running; false when `timeout` ran out first.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

 private:
  struct Running {
    std::function<void(bool)> overdue;
    std::optional<Clock::time_point> deadline;
    bool told = false;
  };

  void work();
  void oversee();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool busy_ = false;              // a job runs, on the worker or on a caller's thread
  std::optional<Running> running_;  // the worker's job, while it runs
  bool stop_ = false;
  std::thread worker_;
  std::thread overseer_;
};

}  // namespace auralith_midi
