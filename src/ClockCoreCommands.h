#pragma once

// The core "/clock/" commands: tempo and transport of the Link timeline or of one MIDI clock
// timeline (named by an optional segment: "/clock/link/...", "/clock/midi/...",
// "/clock/midi:PORT/..."), conversions between NTP time and beats, the timeline list and what the
// clock can do. Every reply is handed, as one encoded OSC message, to the caller's function.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ClockOperations.h"

namespace osc {
class OutboundPacketStream;
}

using ClockReplyFn = std::function<void(const uint8_t* data, uint32_t size)>;

// The core commands as they follow "/clock/" or a timeline segment ("tempo/set"); only these are
// taken by handleClockCoreOsc.
std::span<const std::string_view> clockCoreCommands();

// True when the message was taken as a core command (also when its arguments were unusable or no
// reply could be built); false when it is shorter than 8 bytes, is not "/clock/..." or names a
// command this table does not have.
bool handleClockCoreOsc(ClockOperations& clock, const uint8_t* data, uint32_t size,
                        const ClockReplyFn& reply);

// "/clock/unsupported" with the message's address, and its request id when it has one.
void replyClockUnsupported(const uint8_t* data, uint32_t size, const ClockReplyFn& reply);

// Six arguments per row: s name, s display name, f bpm, i live, i stale, i primary.
void appendTimelineRows(osc::OutboundPacketStream& out, const std::vector<TimelineInfo>& rows);
