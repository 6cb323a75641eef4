#pragma once

// Where the core finds the shared storage block. The block belongs to the bridge, which the core
// must not call, so the bridge hands the core a function that returns the block's base (null
// while no block is bound) and the core asks it whenever it writes a region for the peer.

#include <cstdint>

using AlStorageBaseSource = uint8_t* (*)();

// Installs the source; null makes every later query answer null.
void World_SetStorageBaseSource(AlStorageBaseSource source);

// The bound storage block, or null when there is none (or no source was installed).
uint8_t* World_StorageBase();

// Start of the audio stream region of the bound block, for the audio stream writer unit; set by
// the bridge when it sets the block up, null before.
extern uint8_t* g_shm_audio_buffers;
