// The World's side of one block as the bridge drives it: prepare the buses, run the node tree,
// then send the notifications the block produced. Audio thread only.
#pragma once

#include <cstdint>

struct World;

// Clears the hardware output buses and advances the block counter.
void EngineCore_BeginBlock(World* world);

// Zeroes the sample offsets, marks the first min(numInputChannels, inputs) input buses as
// written in this block, and runs the node tree once.
void EngineCore_RunBlock(World* world, uint32_t numInputChannels);

// Performs the queued triggers, then unit replies, then node events.
void EngineCore_FlushNotifications(World* world);
