// Hot-plug: a notification thread that turns every notification of the MIDI system into an
// event, and a debounce thread ("al-midi-hotswap") that turns a burst of events into one
// re-scan after a quiet window, and a second re-scan a little later.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "auralith-midi/MidiBackend.h"

namespace auralith_midi::watcher {

using Clock = std::chrono::steady_clock;

// An unbounded queue of empty events with any number of senders and one receiver.
class EventChannel {
 public:
  enum class Received { Event, Timeout, Closed };
  void send();
  // The next event; waits without limit, or until `deadline` when given.
  Received receive(std::optional<Clock::time_point> deadline = std::nullopt);
  // Waits until `deadline`, or until `stop` is seen set at a wake-up (every send wakes it).
  void pauseUntil(Clock::time_point deadline, const std::atomic<bool>& stop);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t pending_ = 0;
  bool closed_ = false;
};

struct Timing {
  std::chrono::milliseconds quietWindow{200};  // since the last event of a burst
  std::chrono::milliseconds secondScan{450};   // from the first re-scan to the second
  std::chrono::milliseconds watchSlice{250};   // one run of the notification client
};

// The debounce thread and the sending end of its channel.
class Coalescer {
 public:
  // Starts "al-midi-hotswap"; throws std::system_error when it cannot be started.
  Coalescer(std::function<void()> onChange, Timing timing);
  // The stop sequence: set the flag, wake the thread, wait for it, close the channel.
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  std::shared_ptr<EventChannel> channel() const { return channel_; }
  const Timing& timing() const { return timing_; }

 private:
  void run();

  std::function<void()> onChange_;
  Timing timing_;
  std::shared_ptr<EventChannel> channel_ = std::make_shared<EventChannel>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts the notification thread, which owns the Coalescer and drops it (stopping the debounce
// thread) when `stop` is set or the notification client cannot be made. A notification client
// whose system goes away is replaced once the system runs again. Nothing when the thread cannot
// be started (the Coalescer is then dropped here).
std::optional<std::thread> startPlatformWatcher(std::shared_ptr<device::Backend> backend,
                                                std::unique_ptr<Coalescer> coalescer,
                                                std::shared_ptr<std::atomic<bool>> stop);

// Names the calling thread (at most 15 bytes are kept).
void nameThisThread(const char* name);

}  // namespace auralith_midi::watcher
