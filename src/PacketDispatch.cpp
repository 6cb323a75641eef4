#include "PacketDispatch.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "OscIngress.h"
#include "Scheduler.h"
#include "lanes/OutRing.h"
#include "StorageBlock.h"
#include "SynthRoute.h"
#include "synth/common/AlLog.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/ReplyAddress.h"

std::atomic<OscIngress*> g_active_ingress{nullptr};

namespace {

constexpr uint32_t kNoBackendLogLimit = 16;

// Answers every message of a packet refused whole with `reason`; with a pace, a few at a time
// from where the block loop left off, the reason kept for the blocks that answer the rest.
void RefuseWhole(uint32_t callerId, const void* sent, size_t sentSize, const char* reason, PacketPace* pace) {
  AL_WalkPace* walk = nullptr;
  if (pace != nullptr) {
    pace->refused = true;
    std::snprintf(pace->reason, sizeof pace->reason, "%s", reason);
    walk = &pace->walk;
  }
  ReplyAddress reply;
  ring_reply(&reply, callerId);
  PacketDispatch_AnswerRefused(&reply, sent, sentSize, reason, walk);
}

// Answers "/fail" for a message no route takes, so that its sender hears why nothing ran: one cut
// short (a command sent by its number whose arguments are, an address without its end) as the World
// answers a message cut short; a whole one that names a command by its number or by its name
// without the '/', since those forms are read only inside a bundle. Other bytes (an empty address,
// four zero bytes, among them) name nothing to answer.
void RefuseUnrouted(const void* data, size_t size, uint32_t callerId) {
  if (callerId == 0 || data == nullptr || size > static_cast<size_t>(kMaxOscMessageSize)) return;
  const auto* message = static_cast<const char*>(data);
  char reason[128];
  if (!MessageCutShort(message, static_cast<int32_t>(size), reason, sizeof reason)) {
    if (!NamesRegisteredCommand(message, static_cast<int32_t>(size))) return;
    std::snprintf(reason, sizeof reason, "%s",
                  "a command sent by its number or by its name without '/' runs only inside a bundle");
  }
  ReplyAddress reply;
  ring_reply(&reply, callerId);
  SendPacketFailure(&reply, message, static_cast<int32_t>(size), reason);
}

}  // namespace

bool dispatch(const void* data, size_t size, uint32_t callerId, int64_t time, int64_t blockStart,
              PacketPace* pace) {
  const DrainCallCtx ctx{callerId, time, blockStart};
  const OscIngress* table = g_active_ingress.load(std::memory_order_acquire);
  if (table != nullptr) {
    AL_WalkPace* const outer = g_synth_route_pace;
    g_synth_route_pace = pace != nullptr ? &pace->walk : nullptr;
    const bool taken = table->ingest(static_cast<const uint8_t*>(data), size, &ctx);
    g_synth_route_pace = outer;
    if (taken) return true;
  }

  // A client that keeps sending something unroutable must not flood the log.
  static std::atomic<uint32_t> noBackendLog{0};
  if (noBackendLog.load(std::memory_order_relaxed) < kNoBackendLogLimit) {
    noBackendLog.fetch_add(1, std::memory_order_relaxed);
    const auto* text = static_cast<const char*>(data);
    const size_t textLength = text ? strnlen(text, size) : 0;
    al_log("ERROR: no backend for OSC %.*s — dropped", static_cast<int>(textLength), text ? text : "");
  }
  RefuseUnrouted(data, size, callerId);
  return false;
}

bool PacketDispatch_RefuseSchedule(const void* data, size_t size, uint32_t callerId) {
  // "/schedule" is the scheduler's, not a command of the World: one that does not run here would
  // go on to the World, find no such command there and be lost unanswered. One whose last
  // arguments are cut would even be scheduled, its blob read whole.
  constexpr char kSchedule[] = "/schedule";
  if (data == nullptr || size < sizeof kSchedule || size > static_cast<size_t>(INT32_MAX) ||
      std::memcmp(data, kSchedule, sizeof kSchedule) != 0) {
    return false;
  }
  const auto* message = static_cast<const char*>(data);
  char reason[128];
  if (!MessageCutShort(message, static_cast<int32_t>(size), reason, sizeof reason)) {
    const AlScheduleParse parsed = al_parse_schedule(data, size);
    if (parsed.refusal[0] == '\0') return false;
    static_assert(sizeof parsed.refusal <= sizeof reason);
    std::memcpy(reason, parsed.refusal, sizeof parsed.refusal);
  }
  al_log("WARNING: %s refused - %s", kSchedule, reason);
  if (callerId != 0) {
    ReplyAddress reply;
    ring_reply(&reply, callerId);
    SendPacketFailure(&reply, message, static_cast<int32_t>(size), reason);
  }
  return true;
}

const char* PacketDispatch_RunsOnlyAlone(const char* message, int32_t size) {
  if (message == nullptr || size < 4) return nullptr;
  if (size >= 10 && std::memcmp(message, "/schedule", 10) == 0) return kScheduleRunsOnlyAlone;
  const OscIngress* table = g_active_ingress.load(std::memory_order_acquire);
  const auto* bytes = reinterpret_cast<const uint8_t*>(message);
  if (table == nullptr || table->routeFor(bytes, static_cast<size_t>(size)) == nullptr) return nullptr;
  return "runs only as a packet of its own, not inside a bundle or a completion message: send it alone, or time it "
         "with /schedule";
}

void PacketDispatch_PublishSchedulerDepth() {
  PerformanceMetrics* m = metrics;
  if (m == nullptr) return;
  const auto depth = static_cast<uint32_t>(g_scheduler.liveCount);
  SharedWord_Store(m->schedulerDepth, depth);
  SharedWord_Raise(m->schedulerPeakDepth, depth);
}

void PacketDispatch_AnswerRefused(ReplyAddress* reply, const void* data, size_t size, const char* reason,
                                  AL_WalkPace* pace) {
  // The client waits for the answers of what "/schedule" carries, as it would for a timed bundle.
  if (const AlScheduleParse parsed = al_parse_schedule(data, size);
      parsed.ok && SendPacketFailure(reply, reinterpret_cast<const char*>(parsed.payload),
                                     static_cast<int32_t>(parsed.payloadSize), reason, pace)) {
    return;
  }
  SendPacketFailure(reply, static_cast<const char*>(data), static_cast<int32_t>(size), reason, pace);
}

void PacketDispatch_RefuseDropped(const void* data, size_t size, uint32_t callerId, const char* reason,
                                  AL_WalkPace* pace) {
  if (callerId == 0) return;
  ReplyAddress reply;
  ring_reply(&reply, callerId);
  PacketDispatch_AnswerRefused(&reply, data, size, reason, pace);
}

bool PacketDispatch_RefuseUnkeptAnswers(const void* payload, size_t size, uint32_t callerId, const void* sent,
                                        size_t sentSize, PacketPace* pace) {
  const auto* bytes = static_cast<const char*>(payload);
  if (bytes == nullptr || size == 0 || size > kMaxOscMessageSize) return false;
  const bool bundle = size >= 16 && std::memcmp(bytes, "#bundle", 8) == 0;
  // A message of a route of its own (a control command) answers from its own thread.
  const OscIngress* table = g_active_ingress.load(std::memory_order_acquire);
  if (!bundle && table != nullptr && table->routeFor(static_cast<const uint8_t*>(payload), size) != nullptr) {
    return false;
  }
  const AL_AnswerBound bound = PacketAnswerBound(bytes, static_cast<int32_t>(size));
  const uint64_t kept = al_egress_rt_kept_bytes(bound.answers, bound.bytes);
  const uint64_t most = al_egress_rt_most_kept();
  if (kept <= most) return false;
  // Run, it could only lose answers; run in parts, it would no longer be one event. A message runs
  // with its completion messages, which may answer as much as a bundle.
  const char* what = bundle ? "bundle" : "command";
  char reason[128];
  if (bound.completionsTooDeep) {
    // What completion messages deeper than the count follows may answer is not known: the depth,
    // not a number of bytes, is why it is refused.
    al_log("WARNING: %s with completion messages nested more than %d deep - refused", what, kMaxCompletionDepth);
    std::snprintf(reason, sizeof reason,
                  "%s with completion messages nested more than %d deep: completion messages may nest at most %d deep",
                  what, kMaxCompletionDepth, kMaxCompletionDepth);
  } else {
    al_log("WARNING: %s answering up to %llu bytes (max %llu) - refused", what, static_cast<unsigned long long>(kept),
           static_cast<unsigned long long>(most));
    std::snprintf(reason, sizeof reason, "%s answering up to %llu bytes: a %s may answer at most %llu", what,
                  static_cast<unsigned long long>(kept), what, static_cast<unsigned long long>(most));
  }
  RefuseWhole(callerId, sent, sentSize, reason, pace);
  return true;
}

void PacketDispatch_DropScheduled(const char* reason) {
  // The packet a block took out of the heap and left half answered is not in the heap: it is
  // marked where it stands, and the block loop answers the rest of it first. Tag 0 names no
  // family, so that no "/sched/flush" takes a packet whose sender is still to be answered.
  for (auto& slot : g_scheduler.slots) {
    if (!slot.active || slot.queued) continue;
    slot.tag = 0;
    if (slot.meta.dropReason == nullptr) slot.meta.dropReason = reason;
  }
  int16_t order[EngineScheduler::kCapacity];
  int count = 0;
  while (!g_scheduler.empty()) {
    order[count++] = g_scheduler.top().slot;
    g_scheduler.heapPop();
  }
  // Due at once, before anything a client can schedule, in the order they were due, out of every
  // family as well.
  for (int i = 0; i < count; ++i) {
    auto& slot = g_scheduler.slots[order[i]];
    slot.time = i;
    slot.tag = 0;
    if (slot.meta.dropReason == nullptr) slot.meta.dropReason = reason;
    slot.queued = 1;
  }
  g_scheduler.rebuildHeap();
  PacketDispatch_PublishSchedulerDepth();
}

bool scheduled_dispatch(const void* data, size_t size, uint32_t callerId, int64_t time, uint32_t tag,
                        const void* sent, size_t sentSize, PacketPace* pace) {
  PerformanceMetrics* m = metrics;
  // A refused packet is lost, so its sender is told, as a refused command is; a packet whose
  // answers find no room is answered on from where it stopped, with the same reason.
  const auto refuse = [&](const char* reason) {
    if (m != nullptr) SharedWord_Add(m->schedulerDropped, 1);
    RefuseWhole(callerId, sent, sentSize, reason, pace);
    return false;
  };
  char reason[96];
  if (size > kScheduledMessageMax) {
    al_log("WARNING: scheduled message too large (%u bytes, max %u) - dropped", static_cast<unsigned>(size),
           static_cast<unsigned>(kScheduledMessageMax));
    std::snprintf(reason, sizeof reason, "timed packet of %u bytes: the scheduler takes at most %u",
                  static_cast<unsigned>(size), static_cast<unsigned>(kScheduledMessageMax));
    return refuse(reason);
  }
  if (PacketDispatch_RefuseUnkeptAnswers(data, size, callerId, sent, sentSize, pace)) return false;
  const auto refuseFull = [&] {
    al_log("WARNING: scheduler full (%d events) - scheduled message dropped", g_scheduler.liveCount);
    return refuse(reason);
  };
  if (g_scheduler.heapCount >= EngineScheduler::kCapacity) {
    std::snprintf(reason, sizeof reason, "scheduler full: %d timed events wait, at most %d", g_scheduler.liveCount,
                  EngineScheduler::kCapacity);
    return refuseFull();
  }
  if (!g_scheduler.add(time, tag, EngineScheduler::EngineMeta{callerId}, data, size)) {
    ++g_scheduler.dropCount;
    std::snprintf(reason, sizeof reason, "scheduler full: no room for %u more bytes, at most %u wait",
                  static_cast<unsigned>(size), static_cast<unsigned>(EngineScheduler::kPoolBytes));
    return refuseFull();
  }
  PacketDispatch_PublishSchedulerDepth();
  return true;
}
