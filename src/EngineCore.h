// Bringing the World up inside the storage block and taking it down again. The engine host calls
// al_init once at start-up, destroy_world and rebuild_world around a cold device swap, and
// teardown_memory at shutdown, always while the audio thread runs no blocks.
#pragma once

#include <cstdint>

struct World;
struct WorldSettings;

namespace detail_server_shm {
class server_shared_memory_creator;
}

// The World of the bridge; null when there is none.
extern World* g_world;

// Set by the engine host before al_init when it created a shared-memory segment: the storage
// block inside it and the segment object. Null: the in-process storage block is used.
extern uint8_t* g_external_segment;
extern detail_server_shm::server_shared_memory_creator* g_external_shared_memory;

// The 14 words of al_init's options record, in order.
enum AlInitOption : int {
  kAlOptBuffers,
  kAlOptMaxNodes,
  kAlOptMaxSynthDefs,
  kAlOptWireBuffers,
  kAlOptAudioBusChannels,
  kAlOptInputs,
  kAlOptOutputs,
  kAlOptControlBuses,
  kAlOptBlockLength,
  kAlOptRealTimeMemoryKB,
  kAlOptRandomGenerators,
  kAlOptLoadSynthDefs,
  kAlOptVerbosity,
  kAlOptSharedMemoryNumber,
  kAlInitOptionCount
};

// Writes the options into the WORLD_OPTIONS region of the storage block to be used, then
// init_memory. Null options: nothing happens.
void al_init(const uint32_t* options, double sampleRate);

// Binds the storage block (the segment's, else the in-process one), resets its rings, counters,
// node-tree mirror, audio-stream and scope regions, empties the scheduler, and builds the World
// from WORLD_OPTIONS. A failed bring-up is logged and flagged in status bit 2, leaving no World.
void init_memory(double sampleRate);

// Saves the notification clients and frees the World and the engine heap. The storage block stays
// bound, so logging and the rings keep working; the scheduler keeps what waits in it until the next
// World answers it.
void destroy_world();

// Builds a new World as init_memory does, but keeps the rings and lanes as they are: they hold what
// clients sent and are still to be answered, and what goes to them. Gives the saved notification
// clients back to the new World, and has its first block answer "/fail" ("the World was rebuilt")
// for every packet queued or timed for the World that went, instead of running it.
void rebuild_world(double sampleRate);

// destroy_world, empties the scheduler, forgets the saved clients and the ended connections, and
// unbinds the storage block.
void teardown_memory();

// Creates and starts a World for the bridge; null with a reason in *errorText when it cannot.
World* EngineCore_New(WorldSettings* settings, const char** errorText);
