#pragma once

#include <chrono>
#include <functional>

// Runs `work` on a thread of its own and waits at most `limit` for it. False when it has not
// finished by then: it is left to finish by itself, and what it uses must outlive it (the process
// ends without its clean-up). Work that waits on another program (a JACK server that is stopped)
// cannot be cancelled, only left.
bool runWithin(std::chrono::milliseconds limit, std::function<void()> work);
