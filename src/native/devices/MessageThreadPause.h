// Device work off the message thread, with the message thread held between two messages.
//
// JUCE's devices expect their manager to be changed on the message thread; the engine changes it
// on the device-task worker and the gateway. JUCE's JACK device, opened there, reads its ports on
// the opening thread while the notices of the connections it has just made are handled on the
// message thread, and the two threads then walk the JACK driver's listener list at once, which
// leaves it broken (the process aborts when the driver goes). While a pause is held the message
// thread handles no message; what arrives meanwhile is handled after.
#pragma once

#include <chrono>
#include <memory>

class MessageThreadPause {
public:
    // Waits at most `timeout` for the message thread to stop between two messages: one that is
    // busy for longer handles nothing meanwhile either, and the work goes on. Nothing to do on the
    // message thread itself, inside another pause, or while the main loop does not run (start-up,
    // shutdown).
    explicit MessageThreadPause(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    ~MessageThreadPause();
    MessageThreadPause(const MessageThreadPause&) = delete;
    MessageThreadPause& operator=(const MessageThreadPause&) = delete;

private:
    struct Hold;
    std::shared_ptr<Hold> hold;
    bool nested = false;
};
