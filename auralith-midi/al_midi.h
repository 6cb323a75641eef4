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

// An answer that comes after the command's call has returned, to the caller that the call named
// (al_midi_handle_osc_from): a command that waited its turn behind port changes, or whose MIDI
// system did not answer in time.
typedef void (*AlMidiLateReplyFn)(void* ctx, uint32_t caller, const uint8_t* data, uint32_t len);

// A new bridge whose ports are listed (on its worker; waited for at most 2 s) and none open,
// following hot-plug on two threads. appName (UTF-8, NUL-terminated; null: "Auralith") names the
// bridge's MIDI clients. All three callbacks must be set. Null only when a thread of the bridge
// cannot be started.
AlMidi* al_midi_create(void* ctx, AlEmitFn emit, AlMidiClockFn clock, AlMidiTransportFn transport,
                       const char* appName);
// Where answers that come later go (null: nowhere); set before the first command.
void al_midi_set_late_reply(AlMidi* midi, AlMidiLateReplyFn reply);
// Stops the threads, closes every port and frees the bridge; waits for a call into a MIDI system
// that does not answer. Null is ignored.
void al_midi_destroy(AlMidi* midi);
// Replies "/midi/ports.reply" (kind 1) from the lists the bridge knows. Null is ignored.
void al_midi_emit_ports(AlMidi* midi);
// Executes one "/midi/" command without waiting for the MIDI system: opening, closing and
// re-scanning ports, and what comes after them, run on the bridge's worker in the order sent.
void al_midi_handle_osc(AlMidi* midi, const uint8_t* data, uint32_t len);
// The same for a command of `caller`, whose later answers go to the late-reply callback.
void al_midi_handle_osc_from(AlMidi* midi, uint32_t caller, const uint8_t* data, uint32_t len);
// Re-scans the ports on the worker and broadcasts "/midi/ports" when the lists changed. Null is
// ignored.
void al_midi_refresh(AlMidi* midi);

}  // extern "C"
