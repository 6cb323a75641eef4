#include "native/platform/RunLoop.h"

#include <juce_events/juce_events.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

namespace juce {
// The message loop's own step on Linux: runs what is pending (here: without waiting when nothing
// is). JUCE's public runDispatchLoopUntil only offers it followed by 1 ms sleeps, which wakes an
// idle main thread a thousand times a second; the loop below sleeps in a poll of its own instead,
// so that it handles messages only once it holds the message gate.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace auralith::platform {

namespace {

// How often a loop with a message waiting looks again for the gate that device work holds.
constexpr std::chrono::milliseconds kGateLookEvery{5};

std::atomic<std::recursive_mutex*> messageGate{nullptr};

struct MessageHolds {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool handling = false;  // the message thread handles messages
};

MessageHolds& holds() {
    static MessageHolds h;
    return h;
}

// Sleeps in a poll of the message loop's descriptors (its queue and whatever else it watches)
// until one is ready or `end` comes, handling nothing: whether one is ready.
bool waitForMessages(std::chrono::steady_clock::time_point end) {
    std::vector<pollfd> watched;
    for (int fd : juce::LinuxEventLoopInternal::getRegisteredFds()) watched.push_back({fd, POLLIN, 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    return ::poll(watched.data(), static_cast<nfds_t>(watched.size()), timeoutMs) > 0;
}

// Handles the messages waiting, under the gate: false when the gate is held or messages are held.
bool handleMessagesUnderGate() {
    std::unique_lock<std::recursive_mutex> gate;
    if (std::recursive_mutex* deviceGate = messageGate.load()) {
        gate = std::unique_lock<std::recursive_mutex>(*deviceGate, std::try_to_lock);
        if (!gate.owns_lock()) return false;
    }
    MessageHolds& h = holds();
    {
        const std::lock_guard<std::mutex> lock(h.mutex);
        if (h.held > 0) return false;
        h.handling = true;
    }
    juce::dispatchNextMessageOnSystemQueue(true);
    {
        const std::lock_guard<std::mutex> lock(h.mutex);
        h.handling = false;
    }
    h.changed.notify_all();
    return true;
}

}  // namespace

void LinuxRunLoop::runFor(std::chrono::milliseconds slice) {
    const auto end = std::chrono::steady_clock::now() + slice;
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || !messages->isThisTheMessageThread()) {
        // Without a message loop on this thread there is nothing to deliver; the slice still lasts
        // its length so that the caller does not spin.
        std::this_thread::sleep_until(end);
        return;
    }
    while (std::chrono::steady_clock::now() < end) {
        if (!waitForMessages(end)) continue;
        if (handleMessagesUnderGate()) continue;
        std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + kGateLookEvery));
    }
}

void setMessageGate(std::recursive_mutex* gate) { messageGate.store(gate); }

void clearMessageGate(std::recursive_mutex* gate) {
    std::recursive_mutex* expected = gate;
    messageGate.compare_exchange_strong(expected, nullptr);
}

bool holdMessages(std::chrono::milliseconds timeout) {
    MessageHolds& h = holds();
    std::unique_lock<std::mutex> lock(h.mutex);
    ++h.held;
    return h.changed.wait_for(lock, timeout, [&] { return !h.handling; });
}

void releaseMessages() {
    MessageHolds& h = holds();
    const std::lock_guard<std::mutex> lock(h.mutex);
    --h.held;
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
