#include "InRingDrain.h"

#include <cstring>

#include "AudioProcessor.h"
#include "NotifyClients.h"
#include "OscIngress.h"
#include "PacketDispatch.h"
#include "Scheduler.h"
#include "SharedWord.h"
#include "StorageLayout.h"
#include "SynthRoute.h"
#include "lanes/CallerEnds.h"
#include "lanes/CallerShare.h"
#include "lanes/OutRing.h"
#include "lanes/RingRecords.h"
#include "synth/common/AlLog.h"
#include "synth/server/ReplyAddress.h"

int32_t g_in_drain = -1;
std::atomic<int64_t> g_in_flush_below{-1};
std::atomic<const char*> g_in_flush_reason{kDroppedWorldRebuilt};
bool g_in_discard_active = false;
int32_t g_in_discard_below = 0;
const char* g_in_discard_reason = kDroppedWorldRebuilt;
std::atomic<bool> g_in_seq_reset{false};

namespace {

constexpr uint32_t kWarningLogLimit = 5;

std::atomic<uint32_t> gap_log_count{0};
std::atomic<uint32_t> corruption_count{0};

uint64_t ReadU64BE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The packet at the tail refused whole whose answers a block began and left, for want of room for
// them: the next block goes on answering it, before anything behind it.
struct PartlyTaken {
  bool active;
  uint32_t tail;
  uint32_t sequence;
  PacketPace pace;
};
PartlyTaken partly_taken{};

// A packet is taken while the OUT ring has room for what a command commonly answers, and nothing
// waits to be written before its answers: the held answers' storage is then empty and takes all
// that a bundle not refused for its answers may answer, so that the bundle runs whole, in this
// block. The same room paces the "/fail" answers of a packet refused whole.
bool RoomForAnswers(void*) { return al_egress_rt_reply_fits(kCommandAnswerRoom); }

// Time-tagged bundles and "/schedule" messages wait in the scheduler (a "/schedule" that would run
// nothing is refused); everything else runs now. A packet refused in an earlier block is answered on
// with the same reason.
void Route(const uint8_t* payload, uint32_t size, uint32_t callerId, PacketPace* pace) {
  if (pace->refused) {
    ReplyAddress reply;
    ring_reply(&reply, callerId);
    PacketDispatch_AnswerRefused(&reply, payload, size, pace->reason, &pace->walk);
    return;
  }
  if (size >= 16 && std::memcmp(payload, "#bundle", 7) == 0) {
    const uint64_t timeTag = ReadU64BE(payload + 8);
    if (timeTag >= 2) {
      scheduled_dispatch(payload, size, callerId, static_cast<int64_t>(timeTag), EngineScheduler::kSynthTag, payload,
                         size, pace);
      return;
    }
  } else if (PacketDispatch_RefuseSchedule(payload, size, callerId)) {
    return;
  } else if (const AlScheduleParse parsed = al_parse_schedule(payload, size); parsed.ok) {
    scheduled_dispatch(parsed.payload, parsed.payloadSize, callerId, static_cast<int64_t>(parsed.time),
                       EngineScheduler::kDefaultTag, payload, size, pace);
    return;
  }
  if (PacketDispatch_RefuseUnkeptAnswers(payload, size, callerId, payload, size, pace)) return;
  dispatch(payload, size, callerId, 0, 0, pace);
}

// Records queued before a flush request do not reach the World; the first newer one ends the
// discard.
bool Discarded(uint32_t sequence) {
  if (!g_in_discard_active) return false;
  if (static_cast<int32_t>(sequence - static_cast<uint32_t>(g_in_discard_below)) < 0) return true;
  g_in_discard_active = false;
  return false;
}

// A discarded record: a packet for the World is answered "/fail" and dropped, so that its sender
// does not wait for an answer that will not come. What a route of its own takes (a control
// command, "/sched/flush") has nothing to do with the World and is taken as usual.
void Discard(const uint8_t* payload, uint32_t size, uint32_t callerId, PacketPace* pace) {
  const OscIngress* table = g_active_ingress.load(std::memory_order_acquire);
  if (table != nullptr && table->routeFor(payload, size) != nullptr) {
    dispatch(payload, size, callerId, 0, 0);
    return;
  }
  PacketDispatch_RefuseDropped(payload, size, callerId, g_in_discard_reason, &pace->walk);
}

struct Corruption {
  const char* reason;
  bool badLength;
};

// How the drain reacts to each damaged state; a bad head leaves the tail, the rest drop
// everything pending.
Corruption Classify(RingPeek peek, uint32_t head, uint32_t* tail) {
  switch (peek) {
    case RingPeek::BadHead: return {"bad cursor", false};
    case RingPeek::BadTail: *tail = head; return {"bad cursor", false};
    case RingPeek::BadMagic: *tail = head; return {"bad magic", false};
    default: *tail = head; return {"bad length", true};
  }
}

void LimitedWarning(std::atomic<uint32_t>& count, auto&& log) {
  if (count.load(std::memory_order_relaxed) >= kWarningLogLimit) return;
  count.fetch_add(1, std::memory_order_relaxed);
  log();
}

}  // namespace

void InRingDrain_Reset() {
  g_in_drain = -1;
  g_in_flush_below.store(-1, std::memory_order_relaxed);
  g_in_discard_active = false;
}

void InRingDrain_ForgetPartlyTaken() { partly_taken.active = false; }

void InRingDrain_ResetLogLimits() {
  gap_log_count.store(0, std::memory_order_relaxed);
  corruption_count.store(0, std::memory_order_relaxed);
}

void InRingDrain_HandOver(ControlBlock* c, uint8_t* storage, InRingHandOverFn take, void* user) {
  const uint8_t* ring = storage + kInRingOffset;
  // What the last World left half answered is answered on by the taker: every message once.
  PartlyTaken left = partly_taken;
  partly_taken.active = false;
  for (;;) {
    const uint32_t head = SharedWord_Load(c->inHead);
    uint32_t tail = SharedWord_Load(c->inTail);
    RingRecordView record{};
    const RingPeek peek = Ring_Peek(ring, kInRingSize, head, &tail, &record);
    if (peek == RingPeek::Empty) {
      SharedWord_Store(c->inTail, tail);  // a wrap marker may have moved it
      return;
    }
    // A damaged ring is left to the next World's drain, which counts and reports it.
    if (peek != RingPeek::Record) return;
    const uint32_t size = record.length - kRingHeaderSize;
    int32_t answered = 0;
    if (left.active && left.tail == tail && left.sequence == record.sequence) answered = left.pace.walk.taken;
    left.active = false;  // only the record at the tail can be the one left
    if (size > 0) take(user, ring + tail + kRingHeaderSize, size, record.callerId, answered);
    // Not run by a World: the caller's bytes are simply released.
    g_in_shares.release(record.callerId, static_cast<uint32_t>(align4(record.length)));
    SharedWord_Store(c->inTail, static_cast<uint32_t>((tail + align4(record.length)) % kInRingSize));
  }
}

void InRingDrain_Run(PerformanceMetrics* m, ControlBlock* c, uint8_t* storage) {
  const int64_t flushBelow = g_in_flush_below.exchange(-1, std::memory_order_acq_rel);
  if (flushBelow >= 0) {
    g_in_discard_active = true;
    g_in_discard_below = static_cast<int32_t>(flushBelow);
    g_in_discard_reason = g_in_flush_reason.load(std::memory_order_relaxed);
  }
  if (g_in_seq_reset.exchange(false, std::memory_order_acq_rel)) g_in_drain = -1;
  // Summed from this drain's own findings: the OUT drain adds to the same counter meanwhile.
  uint32_t gapsAdded = 0;

  const uint8_t* ring = storage + kInRingOffset;
  // A caller that left before a command came must not hold a notification place the command asks
  // for: its end is taken first.
  al_caller_ends_take(forget_notify_client);
  bool corrupt = false;
  Corruption corruption{};
  uint32_t head = 0;
  uint32_t tail = 0;
  for (int taken = 0; taken < kInRecordsPerBlock; ++taken) {
    // Without room for what a command answers, the rest waits in the ring (and, once that is
    // full, its senders with it).
    if (!RoomForAnswers(nullptr)) break;
    head = SharedWord_Load(c->inHead);
    tail = SharedWord_Load(c->inTail);
    RingRecordView record{};
    const RingPeek peek = Ring_Peek(ring, kInRingSize, head, &tail, &record);
    if (peek == RingPeek::Empty) {
      SharedWord_Store(c->inTail, tail);  // a wrap marker may have moved it
      break;
    }
    if (peek != RingPeek::Record) {
      corruption = Classify(peek, head, &tail);
      corrupt = true;
      partly_taken.active = false;
      g_in_shares.clear();  // what was dropped can't be told apart by caller
      SharedWord_Add(m->messagesDropped, 1);
      if (peek != RingPeek::BadHead) SharedWord_Store(c->inTail, tail);
      break;
    }

    if (!partly_taken.active || partly_taken.tail != tail || partly_taken.sequence != record.sequence) {
      partly_taken = PartlyTaken{false, tail, record.sequence, PacketPace{}};
      partly_taken.pace.walk.mayTake = RoomForAnswers;
    }
    const uint32_t size = record.length - kRingHeaderSize;
    al_caller_ends_take(forget_notify_client);
    if (size > 0) {
      const uint8_t* payload = ring + tail + kRingHeaderSize;
      if (Discarded(record.sequence)) {
        Discard(payload, size, record.callerId, &partly_taken.pace);
      } else {
        Route(payload, size, record.callerId, &partly_taken.pace);
      }
    }
    partly_taken.active = partly_taken.pace.walk.stopped;
    if (partly_taken.active) break;

    SharedWord_Add(m->messagesProcessed, 1);
    // Its room is its sender's again; whether the sender may hold more than its light share is
    // judged by the answers it holds now that the record has run.
    g_in_shares.taken(record.callerId, static_cast<uint32_t>(align4(record.length)));
    SharedWord_Store(c->inTail, static_cast<uint32_t>((tail + align4(record.length)) % kInRingSize));
    gapsAdded += Ring_CountGap(&g_in_drain, record.sequence, &m->sequenceGaps);
  }

  if (gapsAdded != 0) {
    LimitedWarning(gap_log_count, [&] {
      al_log("WARNING: IN sequence gap: %u message(s) missing (total %u)", gapsAdded,
             SharedWord_Load(m->sequenceGaps));
    });
  }
  if (corrupt) {
    LimitedWarning(corruption_count, [&] {
      al_log("ERROR: IN ring corrupt (%s): head=%d tail=%d - pending region dropped", corruption.reason,
             static_cast<int>(head), static_cast<int>(tail));
    });
    if (corruption.badLength) SharedWord_Or(c->statusFlags, kStatusInCorrupt);
  }
}
