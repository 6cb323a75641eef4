#pragma once

// Services that the engine host lends to the server commands. The core does not link the host:
// the host installs each service as a function at start-up and removes it at shutdown, and while
// none is installed the service is not available. Installing and calling may happen on different
// threads.

#include <cstdint>

struct ReplyAddress;

// Called on the audio thread by "/quit", after its "/done" has been sent, to end the server's
// work. It must not block: setting the flag that the host's main loop watches is enough.
using ServerQuitHook = void (*)(void* context);

// Installs the quit hook and its context; a null hook removes it.
void ServerHooks_SetQuit(ServerQuitHook hook, void* context);

// Calls the quit hook; false when none is installed.
bool ServerHooks_Quit();

// The tempo clock's state as "/auralithclock_get" reports it.
struct AuralithClockReading {
    double bpm;
    double beatOriginNtp;   // NTP seconds at which the beat count is 0
    double isPlayingAtNtp;  // NTP seconds of the last transport change
    int32_t isPlaying;
    uint32_t flags;
};

enum class ClockReadStatus {
    Read,          // the reading is filled
    NotPublished,  // no engine has published its clock yet
    NoState,       // the clock has no state record
};

// Copies the published clock's state; installed by the host, which owns the clock.
using AuralithClockReader = ClockReadStatus (*)(AuralithClockReading* out);

// Installs the clock reader; null removes it.
void ServerHooks_SetClockReader(AuralithClockReader reader);

// Reads the clock through the installed reader; NotPublished when there is none.
ClockReadStatus ServerHooks_ReadClock(AuralithClockReading* out);

// Called on the audio thread by "/sync" with its reply address and id. Work that the host took
// over from earlier commands (a sound file read on the loader thread) may still be running; the
// hook then takes the answer over and returns true: it keeps the reply address and the id and
// sends "/synced" (SendSynced), on the audio thread, once that work has answered, or, when it can
// keep no more, answers "/fail" "/sync" with the reason and the id at once. It never sends
// "/synced" early. False: the caller sends "/synced" now.
using ServerSyncHook = bool (*)(void* context, ReplyAddress* reply, int32_t syncId);

// Installs the sync hook and its context; a null hook removes it.
void ServerHooks_SetSync(ServerSyncHook hook, void* context);

// Offers the answer of "/sync" to the sync hook; false (send "/synced" now) when none is installed.
bool ServerHooks_HoldSyncReply(ReplyAddress* reply, int32_t syncId);

// Why a message that names none of the core's commands is not run where the core found it (inside
// a bundle, as a completion message), when it is a command of the server that runs only as a packet
// of its own (a control command, "/schedule"): its sender is answered "/fail" with it. Null for any
// other message, which names no command at all. Called on the audio thread; it must not block.
using ServerForeignCommandHook = const char* (*)(const char* message, int32_t size);

// Installs the hook; null removes it.
void ServerHooks_SetForeignCommand(ServerForeignCommandHook hook);

// The installed hook's reason for the message, or null (also when none is installed).
const char* ServerHooks_ForeignCommand(const char* message, int32_t size);
