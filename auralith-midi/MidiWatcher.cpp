/*
 * Turns hot-plug notifications into debounced calls of a re-scan callback, using two threads.
 * notifyLoop keeps a watch on the backend, and the watch's callback only counts an event into the
 * shared EventChannel. Coalescer::run takes events from that channel on the second thread, waits
 * for the burst to go quiet, then calls onChange_ twice. The notification thread owns the
 * Coalescer, so the end of notifyLoop also stops and joins the debounce thread.
 */
#include "auralith-midi/MidiWatcher.h"

#include <pthread.h>

#include <system_error>

#include "auralith-midi/MidiIo.h"

namespace auralith_midi::watcher {

// Linux refuses a thread name longer than 16 bytes with its terminator, so longer names are cut to
// 15; the zeroed array supplies the NUL.
void nameThisThread(const char* name) {
  char shortName[16] = {};
  for (size_t i = 0; i < 15 && name[i] != '\0'; ++i) shortName[i] = name[i];
  pthread_setname_np(pthread_self(), shortName);
}

void EventChannel::send() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  cv_.notify_all();
}

// Events still counted are handed out before Closed, and a pending event wins over a deadline
// already past, because the predicate is checked first.
EventChannel::Received EventChannel::receive(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return pending_ > 0 || closed_; };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return Received::Timeout;
  } else {
    cv_.wait(lock, ready);
  }
  if (pending_ > 0) {
    --pending_;
    return Received::Event;
  }
  return Received::Closed;
}

// Leaves pending_ alone, so an event that arrives during the pause starts a new burst at the next
// receive.
void EventChannel::pauseUntil(Clock::time_point deadline, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return stop.load(); });
}

void EventChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

Coalescer::Coalescer(std::function<void()> onChange, Timing timing)
    : onChange_(std::move(onChange)), timing_(timing) {
  thread_ = std::thread([this] { run(); });
}

Coalescer::~Coalescer() {
  // The flag must be set before the send: the thread it wakes, in receive or in pauseUntil, reads
  // the flag next.
  stop_.store(true);
  channel_->send();
  if (thread_.joinable()) thread_.join();
  channel_->close();
}

// With the default timing, events at 0 and 150 ms give a first call at about 350 ms and, if that
// returns at once, a second at about 800 ms.
void Coalescer::run() {
  nameThisThread("al-midi-hotswap");
  using Received = EventChannel::Received;
  for (;;) {
    if (channel_->receive() == Received::Closed) return;
    // The quiet window starts again with every event of the burst.
    for (;;) {
      if (stop_.load()) return;
      const Received r = channel_->receive(Clock::now() + timing_.quietWindow);
      if (r == Received::Closed) return;
      if (r == Received::Timeout) break;
    }
    if (stop_.load()) return;
    onChange_();
    channel_->pauseUntil(Clock::now() + timing_.secondScan, stop_);
    if (stop_.load()) return;
    onChange_();
  }
}

namespace {

constexpr std::chrono::seconds kWatchRetry{1};

void notifyLoop(std::shared_ptr<device::Backend> backend, std::unique_ptr<Coalescer> coalescer,
                std::shared_ptr<std::atomic<bool>> stop) {
  nameThisThread("al-midi-watch");
  const Timing timing = coalescer->timing();
  std::shared_ptr<EventChannel> channel = coalescer->channel();
  const auto makeWatch = [&] {
    return backend->createWatch(device::kWatcherClientName, [channel] { channel->send(); });
  };
  // Waits end early when the bridge stops.
  const auto pause = [&](Clock::duration length) {
    const auto until = Clock::now() + length;
    while (!stop->load() && Clock::now() < until) {
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20),
                                                            until - Clock::now()));
    }
  };
  std::unique_ptr<device::Watch> watch = backend ? makeWatch() : nullptr;
  if (watch) {
    while (!stop->load()) {
      if (!watch->alive()) {
        // The MIDI system went away (a JACK server that stopped): its watch hears nothing more.
        // A new one is made once a system runs again, and that system's ports are scanned.
        watch.reset();
        while (!stop->load() && !(watch = makeWatch())) pause(kWatchRetry);
        if (!watch) break;
        channel->send();
        continue;
      }
      // Without the pause, a runFor that returns false at once would make this loop spin.
      if (!watch->runFor(timing.watchSlice)) pause(timing.watchSlice);
    }
  }
  watch.reset();
  // Joins the debounce thread, so this waits for an onChange_ call under way.
  coalescer.reset();
}

}  // namespace

std::optional<std::thread> startPlatformWatcher(std::shared_ptr<device::Backend> backend,
                                                std::unique_ptr<Coalescer> coalescer,
                                                std::shared_ptr<std::atomic<bool>> stop) {
  // The thread takes the Coalescer only once it runs, so a thread that cannot be started
  // leaves it here to be dropped.
  auto handoff = std::make_shared<std::unique_ptr<Coalescer>>(std::move(coalescer));
  try {
    return std::thread([backend, handoff, stop] {
      notifyLoop(backend, std::move(*handoff), stop);
    });
  } catch (const std::system_error&) {
    handoff->reset();
    return std::nullopt;
  }
}

}  // namespace auralith_midi::watcher
