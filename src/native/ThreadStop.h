#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>

// Stops a JUCE thread without ever killing it. juce::Thread::stopThread kills a thread that has
// not ended when its timeout runs out: the thread is cancelled and unwinds through whatever it was
// doing (audio code, a file read), which nothing there expects, and the process aborts. Here a
// thread that does not end in time is left running instead, and the caller decides what to do
// about the memory it may still use. True when the thread has ended (or never ran); timeoutMs -1
// waits as long as it takes.
bool stopThreadWithoutKilling(juce::Thread& thread, int timeoutMs);

// Runs `work` on a thread of its own and waits at most `limit` for it. False when it has not
// finished by then: it is left to finish by itself, and what it uses must outlive it (the process
// ends without its clean-up). Work that waits on another program (a JACK server that is stopped)
// cannot be cancelled, only left.
bool runWithin(std::chrono::milliseconds limit, std::function<void()> work);
