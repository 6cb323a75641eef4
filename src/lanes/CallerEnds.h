// The ends of callers (a stream connection that closed, a Unix datagram client found gone) on their
// way from the threads that learn of them to the audio thread, where each caller leaves the World's
// notification clients. They travel apart from the IN ring: an end is no command, and however many
// clients come and go, their ends take none of the room that the clients' commands need, and wait
// behind none of them.
#pragma once

#include <cstdint>

// Ends that may wait at once.
inline constexpr uint32_t kCallerEndSlots = 1024;

// Queues the end of `callerId` (not 0). False when the queue is full: the audio thread takes none
// (no World runs). Any thread but the audio thread; writers wait only for each other's few stores.
bool al_caller_end_write(uint32_t callerId);

// Takes every end that waits, oldest first, handing each to `take`. The audio thread, before it
// takes a command: an end queued before a command was is taken before that command runs.
void al_caller_ends_take(void (*take)(uint32_t callerId));

// Forgets the ends that wait (the bridge is torn down). No writer and no taker may run.
void al_caller_ends_reset();
