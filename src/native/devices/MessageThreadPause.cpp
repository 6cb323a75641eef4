#include "native/devices/MessageThreadPause.h"

#include <juce_events/juce_events.h>

#include "native/platform/RunLoop.h"

#include <condition_variable>
#include <mutex>

namespace {
thread_local int pausesHeld = 0;
constexpr std::chrono::milliseconds kStopLookEvery{50};
}  // namespace

struct MessageThreadPause::Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

MessageThreadPause::MessageThreadPause(std::chrono::milliseconds timeout) {
    nested = pausesHeld++ > 0;
    if (nested) return;
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || messages->isThisTheMessageThread() || !auralith::platform::mainLoopRunning()) return;
    auto state = std::make_shared<Hold>();
    // The message that holds the thread; once the pause has ended it passes straight through. A
    // stop request lets the main thread go on to stop the server: the device work may be waiting
    // for a device that does not answer (a stopped JACK server), and the stop deals with it.
    const bool posted = juce::MessageManager::callAsync([state] {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->held = true;
        state->changed.notify_all();
        while (!state->changed.wait_for(lock, kStopLookEvery, [&] { return state->released; })) {
            if (auralith::platform::mainLoopStopRequested()) return;
        }
    });
    if (!posted) return;
    hold = state;
    std::unique_lock<std::mutex> lock(hold->mutex);
    hold->changed.wait_for(lock, timeout, [&] { return hold->held; });
}

MessageThreadPause::~MessageThreadPause() {
    --pausesHeld;
    if (!hold) return;
    {
        const std::lock_guard<std::mutex> lock(hold->mutex);
        hold->released = true;
    }
    hold->changed.notify_all();
}
