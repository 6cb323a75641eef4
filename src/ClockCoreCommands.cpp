/*
 * Turns one OSC packet into one clock operation and at most one reply. The prefix test, the split
 * into timeline segment and command, and the lookup of the command all work on the raw bytes, so a
 * packet is decoded only once its command is known. Its numeric arguments are then checked, and a
 * chain of branches calls the clock and builds the answer in a fixed buffer on the stack. Callers
 * speak NTP microseconds while the timeline calls count Link microseconds, so the time branches
 * convert on the way in and out. Nothing is kept here between calls.
 */
#include "ClockCoreCommands.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <osc/OscOutboundPacketStream.h>

#include "ControlArgs.h"
#include "osc-codec/osc_number.h"

namespace {

using auralith_osc::osc::Long;

constexpr std::string_view kPrefix = "/clock/";
// Counts the terminator, so a segment holds at most 63 bytes, the limit splitAddress applies.
constexpr size_t kSegmentCapacity = 64;
// Room for the longest reply address: "/clock/", a segment of 63 bytes, "/" and the longest reply
// name, so that a reply always goes to the whole address its caller expects.
constexpr size_t kReplyAddressCapacity = kPrefix.size() + kSegmentCapacity + sizeof "/rpc/beat_phase_at_time.reply";

// The timeline segment of an address and the command after it.
struct Route {
    // Copied rather than viewed, because the clock's lookups and snprintf need a terminated
    // string. The command below is a view into the packet's bytes and must not outlive them.
    char segment[kSegmentCapacity] = {};  // empty without a segment
    std::string_view command;
};

// The address must begin with kPrefix, which isClockMessage has checked. "/clock/midi:A/tempo/set"
// gives segment "midi:A" and command "tempo/set". In "/clock/tempo/set" the first part is no
// timeline name, so the segment stays empty and the command is "tempo/set". A bare "midi:" or an
// overlong port is not split off either, so the whole rest becomes the command and the table
// lookup then fails.
Route splitAddress(std::string_view address) {
    Route r;
    const std::string_view rest = address.substr(kPrefix.size());
    r.command = rest;
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return r;
    const std::string_view seg = rest.substr(0, slash);
    const bool plain = seg == "link" || seg == "midi";
    const bool port = seg.size() >= 6 && seg.size() <= 63 && seg.substr(0, 5) == "midi:";
    if (!plain && !port) return r;
    std::memcpy(r.segment, seg.data(), seg.size());
    r.segment[seg.size()] = '\0';
    r.command = rest.substr(slash + 1);
    return r;
}

// fmod keeps the sign of the beat, so a beat before the origin is lifted into the range from 0 up
// to the quantum: beat -1 with quantum 4 gives 3, not -1. A quantum that is not positive has no
// phase and gives 0.
double phaseOf(double beat, double quantum) {
    if (!(quantum > 0.0)) return 0.0;
    const double r = std::fmod(beat, quantum);
    return r < 0.0 ? r + quantum : r;
}

// Builds one reply in a buffer of `Capacity` bytes; one that does not fit is not sent.
template <size_t Capacity>
class Reply {
public:
    // The stream writes into buffer_ and throws when the space runs out, here or in a later <<. A
    // Reply must therefore be built and filled inside a try block.
    Reply(const char* address) : out_(buffer_, Capacity) { out_ << osc::BeginMessage(address); }
    osc::OutboundPacketStream& args() { return out_; }
    // The request id goes last, after the reply's own arguments, so it may be added only once they
    // are complete. The bytes handed to the callback live in this object; a callback that needs
    // them later must copy them.
    void send(const std::optional<int32_t>& requestId, const ClockReplyFn& reply) {
        if (!reply) return;
        if (requestId) out_ << static_cast<osc::int32>(*requestId);
        out_ << osc::EndMessage;
        reply(reinterpret_cast<const uint8_t*>(out_.Data()), static_cast<uint32_t>(out_.Size()));
    }

private:
    char buffer_[Capacity];
    osc::OutboundPacketStream out_;
};

// Argument `index` as a number with a finite value. A tempo, beat or quantum that is NaN or
// infinite means nothing: a tempo would fall to the floor or ceiling of its range, a phase or
// time would come back as garbage. Such an argument is as unusable as a missing one.
std::optional<double> finiteAt(const ControlMessage& message, size_t index) {
    if (index >= message.args.size()) return std::nullopt;
    const auto value = auralith_osc::osc::number_value(message.args[index]);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<int64_t> int64At(const ControlMessage& message, size_t index) {
    if (index >= message.args.size()) return std::nullopt;
    return auralith_osc::osc::number_as_int64(message.args[index]);
}

// How many leading arguments of each command that takes any are numbers.
size_t numberArguments(std::string_view cmd) {
    // These counts must match the indexes the branches of handleClockCoreOsc read:
    // "rpc/beat_at_time" reads a time at 0 and a quantum at 1, hence 2.
    if (cmd == "rpc/beat_at_time" || cmd == "rpc/phase_at_time" || cmd == "rpc/beat_phase_at_time" ||
        cmd == "rpc/time_at_beat") {
        return 2;
    }
    if (cmd == "tempo/set" || cmd == "transport/set" || cmd == "start_stop_sync/set" || cmd == "rpc/beat_phase_now") {
        return 1;
    }
    return 0;
}

// The size test comes first so that the comparison of 7 bytes stays inside the packet.
bool isClockMessage(const uint8_t* data, uint32_t size) {
    return data != nullptr && size >= 8 && std::memcmp(data, kPrefix.data(), kPrefix.size()) == 0;
}

}  // namespace

// The tempo is narrowed to a float here, whereas "tempo/get" answers with a double.
void appendTimelineRows(osc::OutboundPacketStream& out, const std::vector<TimelineInfo>& rows) {
    for (const TimelineInfo& row : rows) {
        out << row.name.c_str() << row.displayName.c_str() << static_cast<float>(row.bpm)
            << static_cast<osc::int32>(row.live ? 1 : 0) << static_cast<osc::int32>(row.stale ? 1 : 0)
            << static_cast<osc::int32>(row.primary ? 1 : 0);
    }
}

std::span<const std::string_view> clockCoreCommands() {
    // Static, because the returned span points into it. A new command needs both an entry here and
    // a branch in handleClockCoreOsc: without the entry it is not taken, and without the branch it
    // is taken but gets no answer.
    static constexpr std::string_view kCommands[] = {
        "tempo/set", "tempo/get", "transport/set", "transport/get", "transport/time/get",
        "rpc/beat_at_time", "rpc/phase_at_time", "rpc/time_at_beat", "rpc/beat_phase_at_time",
        "rpc/beat_phase_now", "timelines/get", "start_stop_sync/set", "start_stop_sync/get",
        "enabled/get", "time/now/get", "peers/count/get", "capabilities/get"};
    return kCommands;
}

// False is returned only up to the table lookup. After that the result is true whatever happens,
// so a caller cannot tell from it whether a reply was sent. The set commands stay silent on
// success.
bool handleClockCoreOsc(ClockOperations& clock, const uint8_t* data, uint32_t size,
                        const ClockReplyFn& reply) {
    if (!isClockMessage(data, size)) return false;
    const char* rawAddress = reinterpret_cast<const char*>(data);
    // The search is bounded by the packet, so an unterminated address is noticed without reading
    // past its end.
    const size_t addressLength = strnlen(rawAddress, size);
    if (addressLength >= size) return false;  // no terminator inside the packet
    const Route route = splitAddress(std::string_view(rawAddress, addressLength));
    const std::string_view cmd = route.command;

    bool known = false;
    for (std::string_view c : clockCoreCommands()) known = known || c == cmd;
    if (!known) return false;

    const std::optional<ControlMessage> message = decodeControlMessage(data, size);
    if (!message) return true;
    try {
        const std::optional<int32_t> requestId = lastArgumentInt32(*message);
        const char* segment = route.segment;
        const bool hasSegment = segment[0] != '\0';
        // No segment means slot 0, the Link timeline. This lookup does not claim a slot, so a
        // query leaves the set of MIDI timelines alone; the two set commands claim one themselves.
        const int timeline = hasSegment ? clock.resolveTimeline(segment) : 0;
        // Checked before the branches, so a refused message has changed no tempo or transport.
        if (const auto refusal = auralith_osc::osc::refuse_non_numbers(message->args, 0, numberArguments(cmd))) {
            if (reply) {
                const std::vector<uint8_t> fail = auralith_osc::osc::encode_refusal(message->address, *refusal, requestId);
                reply(fail.data(), static_cast<uint32_t>(fail.size()));
            }
            return true;
        }

        // "/clock/<segment>/<name>" or "/clock/<name>".
        auto timelineAddress = [&](char (&out)[kReplyAddressCapacity], const char* name) {
            // The reply repeats the segment as the caller wrote it, not the slot it resolved to:
            // "/clock/midi:A/tempo/get" is answered at "/clock/midi:A/tempo.reply".
            if (hasSegment)
                std::snprintf(out, sizeof out, "/clock/%s/%s", segment, name);
            else
                std::snprintf(out, sizeof out, "/clock/%s", name);
            return out;
        };
        char address[kReplyAddressCapacity];

        if (cmd == "tempo/set") {
            const auto bpm = finiteAt(*message, 0);
            if (!bpm) return true;
            if (timeline == 0) {
                clock.setBpm(*bpm);
            } else {
                // A slot is claimed only after the tempo has proved usable, so a bad message takes
                // none. A result below 1 means no slot, and the change is dropped.
                const int slot = clock.resolveOrClaimTimeline(segment);
                if (slot >= 1) clock.setMidiTimelineTempo(slot, *bpm);
            }
        } else if (cmd == "tempo/get") {
            Reply<128> r(timelineAddress(address, "tempo.reply"));
            r.args() << clock.timelineBpm(timeline);
            r.send(requestId, reply);
        } else if (cmd == "transport/set") {
            const auto playing = int64At(*message, 0);
            if (!playing) return true;
            if (timeline == 0) {
                clock.setIsPlaying(*playing != 0, clock.wallNow());
            } else {
                const int slot = clock.resolveOrClaimTimeline(segment);
                if (slot >= 1) clock.setMidiTimelineTransport(slot, *playing != 0 ? 0 : 2, 0.0);
            }
        } else if (cmd == "transport/get") {
            Reply<128> r(timelineAddress(address, "transport.reply"));
            r.args() << static_cast<osc::int32>(clock.timelineIsPlaying(timeline) ? 1 : 0)
                     << static_cast<osc::int32>(clock.timelineIsAnchored(timeline) ? 1 : 0);
            r.send(requestId, reply);
        } else if (cmd == "transport/time/get") {
            const int64_t t = clock.timelineTimeForIsPlayingMicros(timeline);
            Reply<128> r(timelineAddress(address, "transport/time.reply"));
            // A time of 0 is passed through unconverted, since conversion would make it look like
            // a real moment.
            r.args() << static_cast<osc::int64>(t != 0 ? clock.linkMicrosToNtpMicros(t) : 0);
            r.send(requestId, reply);
        } else if (cmd == "rpc/beat_at_time" || cmd == "rpc/phase_at_time" ||
                   cmd == "rpc/beat_phase_at_time") {
            const auto time = int64At(*message, 0);
            if (!time) return true;
            const auto quantum = finiteAt(*message, 1);
            if (!quantum) return true;
            const int64_t link = clock.ntpMicrosToLinkMicros(*time);
            const double beat = clock.timelineBeatAtLinkTime(timeline, link, *quantum);
            if (cmd == "rpc/beat_at_time") {
                Reply<128> r(timelineAddress(address, "rpc/beat_at_time.reply"));
                r.args() << beat;
                r.send(requestId, reply);
            } else if (cmd == "rpc/phase_at_time") {
                Reply<128> r(timelineAddress(address, "rpc/phase_at_time.reply"));
                r.args() << clock.timelinePhaseAtLinkTime(timeline, link, *quantum);
                r.send(requestId, reply);
            } else {
                Reply<160> r(timelineAddress(address, "rpc/beat_phase_at_time.reply"));
                // The phase is derived from the beat already read instead of asking the clock
                // again, so the two agree even if the tempo changes meanwhile. Beat 9.5 with
                // quantum 4 gives phase 1.5.
                r.args() << beat << phaseOf(beat, *quantum);
                r.send(requestId, reply);
            }
        } else if (cmd == "rpc/time_at_beat") {
            // An 'h' beat counts millionths of a beat; every other number is the beat itself.
            double beat;
            // Tested before finiteAt, which reads an argument as a plain number: an 'h' of 2500000
            // means beat 2.5.
            if (const auto* h = message->args.empty() ? nullptr : message->args[0].get<Long>()) {
                beat = static_cast<double>(h->value) / 1'000'000.0;
            } else if (const auto b = finiteAt(*message, 0)) {
                beat = *b;
            } else {
                return true;
            }
            const auto quantum = finiteAt(*message, 1);
            if (!quantum) return true;
            Reply<128> r(timelineAddress(address, "rpc/time_at_beat.reply"));
            r.args() << static_cast<osc::int64>(
                clock.linkMicrosToNtpMicros(clock.timelineTimeAtBeatLinkMicros(timeline, beat, *quantum)));
            r.send(requestId, reply);
        } else if (cmd == "rpc/beat_phase_now") {
            const auto quantum = finiteAt(*message, 0);
            if (!quantum) return true;
            // Read once, so that the time sent back is the one the beat was computed for.
            const int64_t now = clock.ntpNowMicros();
            const double beat =
                clock.timelineBeatAtLinkTime(timeline, clock.ntpMicrosToLinkMicros(now), *quantum);
            // With a 63-byte segment the address takes 96 bytes, the type tags 8, and the three
            // values and request id 28. That makes 132, more than the 128 used for shorter
            // replies.
            Reply<160> r(timelineAddress(address, "rpc/beat_phase_now.reply"));
            r.args() << static_cast<osc::int64>(now) << beat << phaseOf(beat, *quantum);
            r.send(requestId, reply);
        } else if (cmd == "timelines/get") {
            // This and the commands below concern the whole clock, so a segment in the address is
            // ignored and the reply goes to the address without one.
            Reply<2048> r("/clock/timelines.reply");
            appendTimelineRows(r.args(), clock.listTimelines());
            r.send(requestId, reply);
        } else if (cmd == "start_stop_sync/set") {
            const auto on = int64At(*message, 0);
            if (on) clock.setStartStopSyncEnabled(*on != 0);
        } else if (cmd == "start_stop_sync/get") {
            Reply<64> r("/clock/start_stop_sync.reply");
            r.args() << static_cast<osc::int32>(clock.isStartStopSyncEnabled() ? 1 : 0);
            r.send(requestId, reply);
        } else if (cmd == "enabled/get") {
            Reply<64> r("/clock/enabled.reply");
            r.args() << static_cast<osc::int32>(clock.isLinkEnabled() ? 1 : 0);
            r.send(requestId, reply);
        } else if (cmd == "time/now/get") {
            Reply<64> r("/clock/time/now.reply");
            r.args() << static_cast<osc::int64>(clock.ntpNowMicros());
            r.send(requestId, reply);
        } else if (cmd == "peers/count/get") {
            Reply<64> r("/clock/peers/count.reply");
            r.args() << static_cast<osc::int32>(clock.numPeers());
            r.send(requestId, reply);
        } else if (cmd == "capabilities/get") {
            // Pairs of a name and a 0 or 1, so a reader can look a capability up by name.
            Reply<192> r("/clock/capabilities.reply");
            r.args() << "link" << static_cast<osc::int32>(1) << "link_audio"
                     << static_cast<osc::int32>(clock.linkAudioAvailable() ? 1 : 0) << "midi"
                     << static_cast<osc::int32>(1);
            r.send(requestId, reply);
        }
    } catch (const std::exception&) {
        // A reply that does not fit: handled, nothing sent.
    }
    return true;
}

// Sends nothing when the packet cannot be decoded or its address is too long for the reply buffer.
void replyClockUnsupported(const uint8_t* data, uint32_t size, const ClockReplyFn& reply) {
    if (!reply) return;
    const std::optional<ControlMessage> message = decodeControlMessage(data, size);
    if (!message) return;
    try {
        Reply<192> r("/clock/unsupported");
        r.args() << message->address.c_str();
        r.send(lastArgumentInt32(*message), reply);
    } catch (const std::exception&) {
    }
}
