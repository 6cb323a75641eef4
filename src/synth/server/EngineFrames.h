#pragma once

// The engine frame counter: the engine frame of the first sample of the block being computed.
// The clock writes it on the audio thread before each block; units that place their output on the
// engine's time line (the scope writer) read it. It lives in the core so that those units can
// read it without reaching up into the host.

#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> g_engine_frames;
