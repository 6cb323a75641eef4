// The synthesis side's log lines leave the process as "/auralith/debug" messages: the bridge
// installs itself as the sink of `al_log` and puts each line on a ring that the NRT gateway
// drains, so that a line written on the audio thread never waits for a console.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "synth/common/AlLogLine.h"

namespace auralith {

// Text beyond this many bytes is cut from a log line.
inline constexpr size_t kDebugTextMax = kAlLogLineMax;
// The largest "/auralith/debug" message: address (16), type tags (4), the text with its
// terminator padded to 4.
inline constexpr size_t kDebugOscCapacity = 16 + 4 + kDebugTextMax + 4;

// Builds "/auralith/debug" ",s" with the first min(len, 960) bytes of text as its string.
// Returns the message length, or 0 when `capacity` cannot hold it.
size_t buildDebugOsc(const char* text, size_t len, uint8_t* out, size_t capacity);

}  // namespace auralith

// True while the NRT gateway drains the NRT egress lane; set and cleared by the engine host.
// Until then (and after it stops) log lines go straight to the OUT ring.
extern std::atomic<bool> g_nrt_egress_drained;

// Makes the bridge the sink of `al_log`. It already is from the start of the process wherever
// this file is linked; the lifecycle calls it so that it always is.
void BridgeLog_InstallSink();

// Emits one log line on the rings: the OUT ring on the audio thread and while the gateway does
// not drain the NRT lane, else the NRT lane. Counts `debugMessages` and `debugBytes` whether or
// not the line fitted; a line the ring or lane has no room for is counted among the lost log
// lines (`egress_count_lost_log_lines`). False (and nothing emitted) before the storage block is
// initialised. Any thread.
bool emit_debug_osc(const char* text, size_t len);
