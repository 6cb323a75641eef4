// The OUT ring: replies and notifications from the audio thread to the NRT gateway.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lanes/EgressRing.h"
#include "lanes/SpinLock.h"

extern AlDrainState g_rt_drain_state;

// The OUT ring has a single writer. Log lines written from threads other than the audio thread
// (while the gateway does not drain the NRT egress lane) take this lock, so that two such threads
// never write at the same time. The audio thread never takes it: the engine host keeps those log
// phases apart from a running audio thread.
extern AlSpinLock g_out_log_lock;

// The room the audio thread leaves for what one command answers before it takes the command: one
// reply packet, as every reply builder makes them. A command that answers more (a reply of many
// values, a completion message's answers) has the rest held until the ring has room.
inline constexpr size_t kCommandAnswerRoom = 8192;
// The largest answer a command gives: a reply packet of the size "/g_queryTree" builds.
inline constexpr size_t kLargestAnswer = 65536;

// The audio thread's answer: one egress record on the OUT ring, raising `outPeak`. An answer the
// ring has no room for (or that would take the part kept for light callers, for a caller holding
// more than its share) is held in `g_out_held` and written before any later answer, which waits
// behind it (al_egress_rt_release_held). Written or held, it counts in its caller's share
// (g_out_shares) until the gateway's drain takes it. An answer is lost only when it can never fit the ring,
// when a cursor is damaged, or when the held answers fill their storage: it is then counted in
// `messagesDropped` (and for the log, al_egress_rt_lost_take), sets status bit 0 and leaves a gap
// in the sequence numbers; false. False as well when the storage block is not initialised.
bool al_egress_rt_write(uint32_t route, uint32_t callerId, const void* data, size_t len);

// Whether a reply of `len` bytes would now be written for any caller: no answer is held and the
// ring has room for its record outside the part kept for light callers. The audio thread takes a
// command only while this holds for kCommandAnswerRoom; a writer that holds replies back (the
// "/synced" waiting for loads) sends them only while it holds, and keeps the rest for the next
// block. Notices to subscribers always leave this room (and the light callers' part) free
// (OutNotices.h), so only answers decide it. True when the storage block is not initialised or a
// cursor is outside the ring: the write itself then refuses and reports.
bool al_egress_rt_reply_fits(size_t len);

// Whether an answer of `len` bytes given now would be kept: written, or held behind the others.
// A timed packet refused whole is answered while this holds for kLargestAnswer, so that it keeps
// its place when answers wait.
bool al_egress_rt_answer_kept(size_t len);

// Whether `answers` answers of `bytes` in all (each a whole number of words, none larger than
// kLargestAnswer), given now one after the other in one block, would all be kept: the held answers
// have room for all of them, whatever the ring takes. A bundle runs whole only once this holds for
// what it may answer.
bool al_egress_rt_answers_kept(uint64_t answers, uint64_t bytes);

// What such answers take as the held answers keep them (each with 12 bytes of its own), and the
// most that can ever be kept at once: all that the held answers' storage takes when empty. A
// bundle that may answer more than that is refused whole.
uint64_t al_egress_rt_kept_bytes(uint64_t answers, uint64_t bytes);
uint64_t al_egress_rt_most_kept();

// Writes the held answers to the ring, oldest first, as far as it has room; true when none is held
// any more. Audio thread, at the start of each block.
bool al_egress_rt_release_held();

// Forgets the held answers on `route` (answers that name memory about to go), with their callers'
// share of the ring. While no audio thread runs.
void al_egress_rt_forget_held(uint32_t route);

// Answers lost (see al_egress_rt_write) since the last call, for the gateway to log. Any thread.
uint64_t al_egress_rt_lost_take();

enum class AlOutWriter { AudioThread, OtherThread };

// A log line ("/auralith/debug" message) on the OUT ring, route 2, caller 0, while it leaves half
// the ring free for replies (`egress_log_line_fits`). A line refused is counted as a lost log line
// and sets status bit 0 (no `messagesDropped`, no `outPeak`). OtherThread writers are serialised
// by `g_out_log_lock`.
bool al_egress_rt_log_write(const void* data, size_t len, AlOutWriter writer);

// Drains the OUT ring, counting into `outMessages`, `outBytes`, `corruptEvents` and
// `sequenceGaps`. 0 when fn is null or the storage block is not initialised. NRT gateway only.
uint32_t al_egress_rt_drain(AlEgressRecordFn fn, void* user, uint32_t maxRecords = 0);
