// The two ways a packet leaves the IN drain and the block loop: handed to the real-time route
// table now, or put into the scheduler for a later time. Audio thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "synth/server/CommandDispatch.h"

struct OscIngress;
struct ReplyAddress;

// A packet refused whole, answered over several blocks, a few messages a block, as the room for
// the answers allows: how far the walk of its messages got and why it was refused, so that the
// rest of it is answered with the same reason. A packet that runs is never taken in parts.
struct PacketPace {
  AL_WalkPace walk;
  bool refused = false;
  char reason[128] = {};
};

// The real-time route table in use; published by the engine host with a compare-and-swap, null
// until then.
extern std::atomic<OscIngress*> g_active_ingress;

// Hands one packet to `g_active_ingress` with the context {callerId, time, blockStart}. A packet
// that no route takes (or that finds no table) is dropped; the first 16 such packets of the
// process are logged, and one cut short (MessageCutShort: a command sent by its number, an address
// without its end) is answered "/fail" with what can be read of its name and what it lacks. Returns
// whether a route took it. The synthesis route runs a bundle whole; a pace only paces the answers
// of one refused for its size (PerformOSCBundle).
bool dispatch(const void* data, size_t size, uint32_t callerId, int64_t time, int64_t blockStart,
              PacketPace* pace = nullptr);

// Queues one packet in the scheduler for NTP time `time` with the family tag. Too large a packet
// or a full scheduler is logged, counted in `schedulerDropped` and answered "/fail" to the
// caller through the OUT ring as PacketDispatch_AnswerRefused answers `sent`, the packet as the
// caller sent it (the bundle itself, or the "/schedule" message that carried the packet); so is a
// bundle whose answers could never all be kept (PacketDispatch_RefuseUnkeptAnswers); success
// publishes the event count in `schedulerDepth` and raises `schedulerPeakDepth`. With a pace, a
// refusal is marked in it and answered as far as the pace lets it.
bool scheduled_dispatch(const void* data, size_t size, uint32_t callerId, int64_t time, uint32_t tag,
                        const void* sent, size_t sentSize, PacketPace* pace = nullptr);

// Refuses a packet whose answers could never all be kept for sending: what it may answer
// (PacketAnswerBound: a bundle's messages, or one message, each with its completion messages) is
// more than the held answers take (al_egress_rt_most_kept), so that it could run whole only by
// losing answers. Before any of it runs, each message of `sent` (the packet, or the "/schedule"
// message that carries it) is answered "/fail" with the reason ("bundle answering up to N bytes: a
// bundle may answer at most M", "command answering ..." for one message; "bundle with completion
// messages nested more than 4 deep: ..." when completion messages nest deeper than the count
// follows them), as a bundle too large is, as far as the pace lets it (marked refused in it), and
// the refusal is logged. Returns whether `payload` was refused; a packet larger than a message may
// be (refused for its size when it would run) is not, nor a message of a route of its own (a
// control command).
bool PacketDispatch_RefuseUnkeptAnswers(const void* payload, size_t size, uint32_t callerId, const void* sent,
                                        size_t sentSize, PacketPace* pace = nullptr);

// Refuses a "/schedule" message that runs nothing: one cut short (MessageCutShort: its time or its
// blob with fewer bytes than its type tags announce, an argument after the blob cut, bytes that end
// inside a word), one in a form it does not take or whose blob holds no packet that may run at a
// time (al_parse_schedule's refusal). It schedules nothing and runs nothing, the refusal is logged
// and its sender is answered "/fail" "/schedule" with the reason, as every command cut short is.
// Returns whether it was refused.
bool PacketDispatch_RefuseSchedule(const void* data, size_t size, uint32_t callerId);

// Why a message the World finds inside a bundle or as a completion message, where it names none of
// its commands, is not run: it is a command the drain ("/schedule") or a route of its own (a
// control command, "/sched/flush") takes only as a packet of its own. Null for any other message.
// The core's ServerHooks_ForeignCommand; audio thread.
const char* PacketDispatch_RunsOnlyAlone(const char* message, int32_t size);

// Publishes the scheduler's event count in `schedulerDepth` and raises `schedulerPeakDepth`.
void PacketDispatch_PublishSchedulerDepth();

// Answers "/fail" with `reason` through `reply` for a packet refused or dropped before it ran:
// each message of it, as SendPacketFailure does; for a "/schedule" message, each message of the
// packet it carries (the "/schedule" itself when that names none). With a pace, as far as it lets.
void PacketDispatch_AnswerRefused(ReplyAddress* reply, const void* data, size_t size, const char* reason,
                                  AL_WalkPace* pace = nullptr);

// Answers "/fail" with `reason` to the sender of a packet that is dropped before it ran, as
// PacketDispatch_AnswerRefused does; a packet without a sender (caller 0) is dropped unanswered.
void PacketDispatch_RefuseDropped(const void* data, size_t size, uint32_t callerId, const char* reason,
                                  AL_WalkPace* pace = nullptr);

// Empties the scheduler of what it holds now: no packet waiting in it runs. Each is marked
// dropped with `reason` (unless an earlier clear marked it), made due at once in the order the
// packets were due, and kept out of every family, so that the block loop answers each as dropped,
// the MIDI clock's own ticks (caller 0) without a word, as the room for the answers allows. A
// packet a block left half answered is marked too: the rest of it is answered.
void PacketDispatch_DropScheduled(const char* reason);
