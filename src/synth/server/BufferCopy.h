#pragma once

// Copying a World buffer out for a reader outside the audio thread, such as a scope view that
// draws what ScopeOut wrote. ScopeOut fills a buffer once and then waits until the reader has
// taken it: the copy is what lets it write again.

#include <cstdint>

#include "synth/server/SndBuf.h"

struct World;

// The result for a buffer number that is not one of the World's buffers.
constexpr int32_t kCopySndBufNoSuchBuffer = 8;

// Copies World buffer `bufnum` (its record and samples) into `dest` and marks the buffer as read,
// which brings its two update counters level. With `onlyIfChanged` set, a buffer that has not
// changed since the last copy is left alone and `*didChange` (when given) is false.
//
// `dest` owns its sample block: the copy reuses it when the sample count is the same and
// otherwise replaces it with one from the engine heap (give it back with `zfree`). `dest` never
// names the buffer's open sound file. Returns 0, or kCopySndBufNoSuchBuffer (with `dest` and the
// counters untouched); a copy the heap has no room for leaves `dest` without samples.
//
// Call it on the thread that runs the buffer commands' non-real-time stages, where replaced sample
// memory is given back, so that the block being copied cannot be freed under the copy. The audio
// thread may write the buffer meanwhile: a block written during the copy raises the counter again,
// and the next copy takes it.
int32_t World_CopySndBuf(World* world, uint32_t bufnum, SndBuf* dest, bool onlyIfChanged, bool* didChange);
