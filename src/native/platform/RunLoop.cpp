#include "native/platform/RunLoop.h"

#include <juce_events/juce_events.h>

#include <thread>

namespace auralith::platform {

void LinuxRunLoop::runFor(std::chrono::milliseconds slice) {
    const auto end = std::chrono::steady_clock::now() + slice;
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages != nullptr && messages->isThisTheMessageThread()) {
        messages->runDispatchLoopUntil(static_cast<int>(slice.count()));
    }
    // JUCE's loop measures whole wall-clock milliseconds and returns at once after a quit
    // request; finishing the slice here keeps its length and keeps the caller from spinning.
    std::this_thread::sleep_until(end);
}

void pumpUntil(RunLoop& loop, const std::atomic<bool>& stop,
               const std::function<void(unsigned slices)>& afterSlice) {
    unsigned slices = 0;
    while (!stop.load()) {
        loop.runFor(kMainLoopSlice);
        ++slices;
        if (afterSlice) afterSlice(slices);
    }
}

}  // namespace auralith::platform
