#pragma once

#include <juce_core/juce_core.h>

// Stops a JUCE thread without ever killing it. juce::Thread::stopThread kills a thread that has
// not ended when its timeout runs out: the thread is cancelled and unwinds through whatever it was
// doing (audio code, a file read), which nothing there expects, and the process aborts. Here a
// thread that does not end in time is left running instead, and the caller decides what to do
// about the memory it may still use. True when the thread has ended (or never ran); timeoutMs -1
// waits as long as it takes.
bool stopThreadWithoutKilling(juce::Thread& thread, int timeoutMs);
