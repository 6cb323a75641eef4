#include "native/platform/RunLoop.h"

#include <juce_events/juce_events.h>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace juce {
// The message loop's own step on Linux: runs what is pending, or, when asked not to return empty
// handed, sleeps in the loop's poll until a message or a watched descriptor is ready. JUCE's public
// runDispatchLoopUntil only offers the non-blocking form followed by 1 ms sleeps, which wakes an
// idle main thread a thousand times a second.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace auralith::platform {

LinuxRunLoop::LinuxRunLoop() : sliceTimer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

LinuxRunLoop::~LinuxRunLoop() {
    if (registered) juce::LinuxEventLoop::unregisterFdCallback(sliceTimer);
    if (sliceTimer >= 0) ::close(sliceTimer);
}

void LinuxRunLoop::runFor(std::chrono::milliseconds slice) {
    const auto end = std::chrono::steady_clock::now() + slice;
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages != nullptr && messages->isThisTheMessageThread() && sliceTimer >= 0) {
        if (!registered) {
            // The callback only drains the expiry count; its running is what ends the wait.
            juce::LinuxEventLoop::registerFdCallback(sliceTimer, [](int fd) {
                uint64_t expiries = 0;
                [[maybe_unused]] const ssize_t got = ::read(fd, &expiries, sizeof expiries);
            });
            registered = true;
        }
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
        itimerspec due{};
        due.it_value.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
        due.it_value.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
        if (nanos <= 0) due.it_value.tv_nsec = 1;
        ::timerfd_settime(sliceTimer, 0, &due, nullptr);
        while (std::chrono::steady_clock::now() < end) juce::dispatchNextMessageOnSystemQueue(false);
        return;
    }
    // Without a message loop on this thread there is nothing to deliver; the slice still lasts its
    // length so that the caller does not spin.
    std::this_thread::sleep_until(end);
}

namespace {
std::atomic<int> pumpsRunning{0};
std::atomic<const std::atomic<bool>*> pumpStop{nullptr};  // the stop flag of the pump that runs
}

void pumpUntil(RunLoop& loop, const std::atomic<bool>& stop,
               const std::function<void(unsigned slices)>& afterSlice) {
    ++pumpsRunning;
    const std::atomic<bool>* outer = pumpStop.exchange(&stop);
    unsigned slices = 0;
    while (!stop.load()) {
        loop.runFor(kMainLoopSlice);
        ++slices;
        if (afterSlice) afterSlice(slices);
    }
    pumpStop.store(outer);
    --pumpsRunning;
}

bool mainLoopRunning() { return pumpsRunning.load() > 0; }

bool mainLoopStopRequested() {
    const std::atomic<bool>* stop = pumpStop.load();
    return stop != nullptr && stop->load();
}

}  // namespace auralith::platform
