/*
 * Defines the single atomic frame counter, zero until first written.
 */
#include "synth/server/EngineFrames.h"

std::atomic<uint64_t> g_engine_frames{0};
