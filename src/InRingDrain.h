// The audio thread's share of the IN ring: at most 32 command records per block, each dispatched
// now or queued in the scheduler, with the discard of records queued before a flush request (their
// senders are answered) and the accounting of sequence gaps and corruption.
#pragma once

#include <atomic>
#include <cstdint>

struct ControlBlock;
struct PerformanceMetrics;

inline constexpr int kInRecordsPerBlock = 32;

// Sequence number of the last IN record drained, -1 for none.
extern int32_t g_in_drain;
// -1, or the sequence number below which queued records are to be discarded; any thread writes
// it (al_ingress_flush_request), the audio thread takes it by exchange. The reason is written
// first and taken with it: what the senders of the discarded commands are told.
extern std::atomic<int64_t> g_in_flush_below;
extern std::atomic<const char*> g_in_flush_reason;
extern bool g_in_discard_active;
extern int32_t g_in_discard_below;
extern const char* g_in_discard_reason;
// Raised by clear_scheduler and destroy_world: the next block forgets `g_in_drain`.
extern std::atomic<bool> g_in_seq_reset;

// Drains the IN ring of the bound storage block for one block. Audio thread only. A record is taken
// only while the OUT ring has room for what a command commonly answers (al_egress_rt_reply_fits
// with kCommandAnswerRoom) and no answer waits; the rest waits in the ring for a later block. The
// room is looked at only between packets: a bundle once taken runs whole, its answers beyond the
// ring held in order, and one that could answer more than can be held is refused whole
// (PacketDispatch_RefuseUnkeptAnswers). A packet answered "/fail" message by message (refused by
// the scheduler or for its answers, dropped by a flush, too large) is answered on the same terms:
// one whose answers outrun the room stays at the tail, and the next block goes on answering it
// from where it stopped.
void InRingDrain_Run(PerformanceMetrics* m, ControlBlock* c, uint8_t* storage);

// Takes every record the IN ring holds off it, oldest first, and hands each to `take` (its bytes,
// size and caller): what waits for a World that goes, while no audio thread drains the ring. Stops
// at a damaged record, which the next drain reports. `answered` is 0 but for the packet at the tail
// that the last World left half answered: how many of its messages that World answered "/fail",
// counted as a paced walk counts them (AL_WalkPace::taken, PacketDispatch_AnswerRefused), so that
// the taker answers only the rest.
using InRingHandOverFn = void (*)(void* user, const uint8_t* data, uint32_t size, uint32_t callerId,
                                  int32_t answered);
void InRingDrain_HandOver(ControlBlock* c, uint8_t* storage, InRingHandOverFn take, void* user);

// Forgets the last sequence number, any pending flush request and the discard in progress. A
// packet left half answered is kept: the records stay in the ring, and the rest of it is answered.
void InRingDrain_Reset();

// Forgets the packet left half answered (the IN ring was emptied).
void InRingDrain_ForgetPartlyTaken();

// Lets the gap and corruption warnings be logged again (5 lines each until the next reset).
void InRingDrain_ResetLogLimits();
