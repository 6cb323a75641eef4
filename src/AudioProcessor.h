// Per-block processing: the bridge's work for one control block on the audio thread. It drains
// the IN ring, runs the scheduled events that fall inside the block at their sample offsets,
// runs the World once, flushes its notifications and copies the output buses out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// NTP length of one block (32.32) and samples per NTP unit; set when the World is created.
extern int64_t g_osc_increment;
extern double g_osc_to_samples;

// True while the current thread is inside process_audio; the log path reads it.
extern thread_local bool t_on_audio_thread;

// The World's hardware output buses of the latest block, channel after channel.
inline constexpr size_t kStaticAudioBusSamples = 131072;
extern float static_audio_bus[kStaticAudioBusSamples];

// Called once per block with the block's NTP time in seconds, after the IN drain and before the
// block's scheduled events run. The clock lives above the bridge, so it installs its MIDI clock
// tick generation here while an AuralithClock is active (and clears it when it is not); the ticks
// it schedules through al_defer_schedule can run in the same block. Null: nothing is called.
using AlBlockClockFn = void (*)(double blockNtpSeconds);
extern std::atomic<AlBlockClockFn> g_block_clock_hook;

// One block. numInputChannels hardware input buses were filled by the engine; blockNtpSeconds is
// the NTP time of the block's first sample. True when the block ran or there is nothing to run
// yet (no memory or no World); false when the counters are not bound.
bool process_audio(int ignored, int numInputChannels, double blockNtpSeconds);
bool al_tick(int ignored, int numInputChannels, double blockNtpSeconds);

// `static_audio_bus`, null before the storage block is initialised.
float* al_audio_out();
// The World's hardware input buses for the engine to fill before al_tick; null without World or
// memory.
float* al_audio_in();
// The World's block length, 128 without a World.
int al_block_size();

// What "/fail" says to the sender of a command that a flush or a clear dropped before it ran.
inline constexpr char kDroppedWorldRebuilt[] = "the World was rebuilt";
inline constexpr char kDroppedAfterWakeGap[] = "the audio stopped for over 2 seconds";

// Any thread: the next block drops the IN records queued up to now. Those meant for the World
// are answered "/fail" with `reason` (a static text); control commands and the end of a
// connection are taken as usual, the World having no part in them.
void al_ingress_flush_request(const char* reason);

// Any thread: empties the scheduler at the next block, answering "/fail" with `reason` (a static
// text) for each packet a client had waiting; lets the limited warnings be logged again and
// restarts the ring-usage peaks.
void clear_scheduler(const char* reason);
