/*
 * Keeps the message thread held from construction to destruction; `held` records whether this
 * pause took the hold, so one made on the message thread releases nothing.
 */
#include "native/devices/MessageThreadPause.h"

#include <juce_events/juce_events.h>

#include "native/platform/RunLoop.h"

MessageThreadPause::MessageThreadPause(std::chrono::milliseconds timeout) {
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages != nullptr && messages->isThisTheMessageThread()) return;
    held = true;
    auralith::platform::holdMessages(timeout);
}

MessageThreadPause::~MessageThreadPause() {
    if (held) auralith::platform::releaseMessages();
}
