#include "PacketDispatch.h"

#include <cstdio>
#include <cstring>

#include "OscIngress.h"
#include "Scheduler.h"
#include "StorageBlock.h"
#include "SynthRoute.h"
#include "synth/common/AlLog.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/ReplyAddress.h"

std::atomic<OscIngress*> g_active_ingress{nullptr};

namespace {

constexpr uint32_t kNoBackendLogLimit = 16;

}  // namespace

bool dispatch(const void* data, size_t size, uint32_t callerId, int64_t time, int64_t blockStart) {
  const DrainCallCtx ctx{callerId, time, blockStart};
  const OscIngress* table = g_active_ingress.load(std::memory_order_acquire);
  if (table != nullptr && table->ingest(static_cast<const uint8_t*>(data), size, &ctx)) return true;

  // A client that keeps sending something unroutable must not flood the log.
  static std::atomic<uint32_t> noBackendLog{0};
  if (noBackendLog.load(std::memory_order_relaxed) < kNoBackendLogLimit) {
    noBackendLog.fetch_add(1, std::memory_order_relaxed);
    const auto* text = static_cast<const char*>(data);
    const size_t textLength = text ? strnlen(text, size) : 0;
    al_log("ERROR: no backend for OSC %.*s — dropped", static_cast<int>(textLength), text ? text : "");
  }
  return false;
}

void PacketDispatch_PublishSchedulerDepth() {
  PerformanceMetrics* m = metrics;
  if (m == nullptr) return;
  const auto depth = static_cast<uint32_t>(g_scheduler.liveCount);
  SharedWord_Store(m->schedulerDepth, depth);
  SharedWord_Raise(m->schedulerPeakDepth, depth);
}

void PacketDispatch_AnswerRefused(ReplyAddress* reply, const void* data, size_t size, const char* reason) {
  // The client waits for the answers of what "/schedule" carries, as it would for a timed bundle.
  if (const AlScheduleParse parsed = al_parse_schedule(data, size);
      parsed.ok && SendPacketFailure(reply, reinterpret_cast<const char*>(parsed.payload),
                                     static_cast<int32_t>(parsed.payloadSize), reason)) {
    return;
  }
  SendPacketFailure(reply, static_cast<const char*>(data), static_cast<int32_t>(size), reason);
}

void PacketDispatch_RefuseDropped(const void* data, size_t size, uint32_t callerId, const char* reason) {
  if (callerId == 0) return;
  ReplyAddress reply;
  ring_reply(&reply, callerId);
  PacketDispatch_AnswerRefused(&reply, data, size, reason);
}

void PacketDispatch_DropScheduled(const char* reason) {
  while (!g_scheduler.empty()) {
    const int16_t slot = g_scheduler.top().slot;
    const auto& event = g_scheduler.slots[slot];
    g_scheduler.heapPop();
    PacketDispatch_RefuseDropped(g_scheduler.payload(slot), event.size, event.meta.callerId, reason);
    g_scheduler.freeSlot(slot);
  }
  g_scheduler.reset();
  PacketDispatch_PublishSchedulerDepth();
}

bool scheduled_dispatch(const void* data, size_t size, uint32_t callerId, int64_t time, uint32_t tag,
                        const void* sent, size_t sentSize) {
  PerformanceMetrics* m = metrics;
  // A refused packet is lost, so its sender is told, as a refused command is.
  const auto refuse = [&](const char* reason) {
    if (m != nullptr) SharedWord_Add(m->schedulerDropped, 1);
    ReplyAddress reply;
    ring_reply(&reply, callerId);
    PacketDispatch_AnswerRefused(&reply, sent, sentSize, reason);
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
