#include "native/ThreadStop.h"

bool stopThreadWithoutKilling(juce::Thread& thread, int timeoutMs) {
    thread.signalThreadShouldExit();
    thread.notify();  // a thread waiting on its own event wakes to see the request
    return thread.waitForThreadToExit(timeoutMs);
}
