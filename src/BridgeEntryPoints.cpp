/*
 * Gives callers plain functions over the engine's global state: counters, bus layout, audio
 * buffers, bus stamps and a time offset. Those that read the World, the metrics or the control
 * block look the pointer up on each call and return a fallback while it is null.
 */
#include "BridgeEntryPoints.h"

#include <limits>

#include "AudioProcessor.h"
#include "EngineCore.h"
#include "StorageBlock.h"
#include "synth/common/AlLog.h"
#include "synth/server/World.h"

namespace {

double g_time_zero_osc = 0.0;

// Taking the field as a member pointer lets the counters share one null check. A result of 0 may
// mean a zero count or unbound metrics.
uint32_t MetricOrZero(uint32_t PerformanceMetrics::*field) {
  PerformanceMetrics* m = metrics;
  return m ? SharedWord_Load(m->*field) : 0;
}

void StampAudioBus(uint32_t bus, int32_t blocksAhead) {
  World* world = g_world;
  if (world == nullptr || world->mAudioBusStamps == nullptr || bus >= world->mNumAudioBuses) return;
  // Stamps are relative to the World's block counter: at block 100, touch_audio_bus writes 100 and
  // touch_audio_bus_for_next_block 101. A bus number out of range is ignored.
  world->mAudioBusStamps[bus] = world->mBlockCounter + blocksAhead;
}

}  // namespace

uint32_t get_process_count() { return MetricOrZero(&PerformanceMetrics::processCount); }
uint32_t get_messages_processed() { return MetricOrZero(&PerformanceMetrics::messagesProcessed); }
uint32_t get_messages_dropped() { return MetricOrZero(&PerformanceMetrics::messagesDropped); }

uint32_t get_status_flags() {
  ControlBlock* c = control;
  return c ? SharedWord_Load(c->statusFlags) : 0;
}

float* get_audio_bus_pool() {
  World* world = g_world;
  if (world == nullptr || !memory_initialized.load(std::memory_order_acquire)) return nullptr;
  return world->mAudioBuses;
}

uint32_t get_audio_bus_count() { return g_world ? g_world->mNumAudioBuses : 0; }

int32_t get_audio_first_private_bus_idx() {
  World* world = g_world;
  // Without a World, the largest int32 keeps every lower index from counting as private.
  if (world == nullptr) return std::numeric_limits<int32_t>::max();
  // Private buses follow the hardware ones: 2 outputs and 8 inputs give 10.
  return static_cast<int32_t>(world->mNumInputBuses + world->mNumOutputBuses);
}

uint32_t get_audio_num_output_buses() { return g_world ? g_world->mNumOutputBuses : 0; }
uint32_t get_audio_num_input_buses() { return g_world ? g_world->mNumInputBuses : 0; }
float* get_audio_output_bus() { return al_audio_out(); }
float* get_audio_input_bus() { return al_audio_in(); }
int get_audio_buffer_samples() { return al_block_size(); }

void touch_audio_bus(uint32_t bus) { StampAudioBus(bus, 0); }
void touch_audio_bus_for_next_block(uint32_t bus) { StampAudioBus(bus, 1); }

void set_time_offset(double seconds) {
  g_time_zero_osc = seconds;
  al_log("time offset set to %.6f", seconds);
}

double get_time_offset() { return g_time_zero_osc; }

const char* get_auralith_version_string() {
  // A string literal, so the returned pointer stays valid and must not be freed.
  static const char* const kVersion = "Auralith 0.71.0 (alsynth 3.14.1)";
  return kVersion;
}
