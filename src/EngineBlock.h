// The World's side of one block as the bridge drives it: prepare the buses, run the node tree,
// then send the notifications the block produced. Audio thread only.
#pragma once

#include <cstdint>

struct World;

// Hardware output and input channels that the World's audio buses really hold. The counts come
// from the command line independently of the bus count, so they are cut to what was allocated
// rather than trusted.
uint32_t EngineBlock_OutputBuses(const World* world);
uint32_t EngineBlock_InputBuses(const World* world);

// Clears the hardware output buses and advances the block counter.
void EngineCore_BeginBlock(World* world);

// Zeroes the sample offsets, marks the first min(numInputChannels, inputs) input buses as
// written in this block, and runs the node tree once.
void EngineCore_RunBlock(World* world, uint32_t numInputChannels);

// Performs the queued triggers, then unit replies, then node events. Notifications the queues had
// no room for (past the overflow storage) are counted in the metrics' dropped messages, one for
// each client they would have reached, and kept for EngineCore_NotificationsLostTake.
void EngineCore_FlushNotifications(World* world);

// Notifications lost (see EngineCore_FlushNotifications) since the last call, for the gateway to
// log. Any thread.
uint64_t EngineCore_NotificationsLostTake();
