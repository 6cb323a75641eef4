// Small exported entry points through which the engine host and embedding code read the bridge's
// counters and the World's buses, and hand packets to the real-time table or the scheduler.
// (get_shared_memory_base and get_buffer_layout live with the storage block, get_scheduler with
// the scheduler.)
#pragma once

#include <cstddef>
#include <cstdint>

// Counters of the bound storage block; 0 while unbound.
uint32_t get_process_count();
uint32_t get_messages_processed();
uint32_t get_messages_dropped();
uint32_t get_status_flags();

// The World's audio buses; null or 0 without a World (or, for the pointers, without memory).
float* get_audio_bus_pool();
uint32_t get_audio_bus_count();
// Inputs + outputs: the first bus no device writes; 2147483647 without a World.
int32_t get_audio_first_private_bus_idx();
uint32_t get_audio_num_output_buses();
uint32_t get_audio_num_input_buses();
float* get_audio_output_bus();
float* get_audio_input_bus();
int get_audio_buffer_samples();

// Marks an audio bus as written in the current block, or in the next one; ignored for a bus out
// of range or a World without stamps.
void touch_audio_bus(uint32_t bus);
void touch_audio_bus_for_next_block(uint32_t bus);

// A time offset kept for embedding code; nothing in the server reads it.
void set_time_offset(double seconds);
double get_time_offset();

// "Auralith 0.71.0 (alsynth 3.14.1)".
const char* get_auralith_version_string();
