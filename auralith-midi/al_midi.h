// The MIDI bridge: joins the machine's MIDI sources and destinations to the "/midi/" OSC
// namespace. Plain entry points over an opaque handle; it reports back only through the three
// callbacks given at creation, whose strings are byte strings with a length (not
// NUL-terminated), valid only during the call.
#pragma once

#include <cstdint>

#include "osc-codec/al_emit.h"

extern "C" {

typedef struct AlMidi AlMidi;

// One received MIDI timing clock byte (0xF8). port: the port's unique OSC-safe name;
// displayName: the endpoint's display name ("" when it has none); timestamp: host microseconds.
typedef void (*AlMidiClockFn)(void* ctx, const uint8_t* port, uint32_t portLen,
                              const uint8_t* displayName, uint32_t displayLen, uint64_t timestamp);
// One received transport event: type 0 start (value 0), 1 continue (-1), 2 stop (-1), 3 song
// position (value in quarter-note beats).
typedef void (*AlMidiTransportFn)(void* ctx, const uint8_t* port, uint32_t portLen,
                                  const uint8_t* displayName, uint32_t displayLen, int32_t type,
                                  double value);

// A new bridge with every port listed and none open, following hot-plug on two threads. appName
// (UTF-8, NUL-terminated; null: "Auralith") names the bridge's MIDI clients. All three callbacks
// must be set. Null only when the hot-plug debounce thread cannot be started.
AlMidi* al_midi_create(void* ctx, AlEmitFn emit, AlMidiClockFn clock, AlMidiTransportFn transport,
                       const char* appName);
// Stops both threads, closes every port and frees the bridge. Null is ignored.
void al_midi_destroy(AlMidi* midi);
// Replies "/midi/ports.reply" (kind 1). Null is ignored.
void al_midi_emit_ports(AlMidi* midi);
// Executes one "/midi/" command; nothing is ever answered with an error.
void al_midi_handle_osc(AlMidi* midi, const uint8_t* data, uint32_t len);
// Re-scans the ports and broadcasts "/midi/ports" when the lists changed. Null is ignored.
void al_midi_refresh(AlMidi* midi);

}  // extern "C"
