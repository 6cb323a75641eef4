/*
 * Turns packets into World commands and their replies into OUT-ring records. The route builds a
 * reply address that carries the caller id, sets the World's sample offsets from the time tag,
 * then performs the bytes as a bundle or a single message. Replies come back through the function
 * stored in that address, which recovers the caller id to pick the egress route. The offsets are
 * World state, so they must be set before the command runs.
 */
#include "SynthRoute.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "AudioProcessor.h"
#include "EngineCore.h"
#include "OscIngress.h"
#include "StorageBlock.h"
#include "lanes/OutRing.h"
#include "synth/common/AlLog.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"

std::atomic<int32_t> late_count{0};
AL_WalkPace* g_synth_route_pace = nullptr;

namespace {

constexpr int32_t kRingReplyProtocol = 2;
constexpr uint32_t kReplyRoute = 0;
constexpr uint32_t kNotifyRoute = 2;
constexpr double kNtpUnit = 1.0 / 4294967296.0;  // seconds per NTP 32.32 unit
constexpr int64_t kNtpSecond = int64_t{1} << 32;
constexpr uint32_t kLateMsCap = 10000;

// 16 bytes is the smallest OSC bundle: an 8-byte tag and an 8-byte time tag.
bool IsBundle(const uint8_t* data, size_t size) { return size >= 16 && std::memcmp(data, "#bundle", 7) == 0; }

void CountLateness(World* world, int64_t diff, int64_t blockStart) {
  PerformanceMetrics* m = metrics;
  if (m == nullptr) return;
  const double ms = static_cast<double>(diff) * kNtpUnit * 1000.0;
  // At 48000 Hz a 64-sample block lasts 1.33 ms, so a command 1.2 ms late is not counted and one
  // 1.5 ms late is.
  if (!(ms < -(world->mBlockLength * 1000.0 / world->mSampleRate))) return;

  // The cap is tested before the cast, so a huge lateness cannot overflow the conversion; 2.9 ms
  // is stored as 2.
  const uint32_t lateMs = ms < -double(kLateMsCap) ? kLateMsCap : static_cast<uint32_t>(std::trunc(-ms));
  const int32_t count = late_count.fetch_add(1, std::memory_order_relaxed) + 1;
  SharedWord_Add(m->lateCount, 1);
  SharedWord_Raise(m->maxLateMs, lateMs);
  SharedWord_Store(m->lastLateMs, lateMs);
  SharedWord_Store(m->lastLateBlock, SharedWord_Load(m->processCount));

  static int64_t last_late_log_osc = 0;
  // The second is measured in block time, and each logged line restarts it, including the first
  // and every hundredth.
  if (count == 1 || count % 100 == 0 || blockStart - last_late_log_osc >= kNtpSecond) {
    last_late_log_osc = blockStart;
    al_log("LATE: %.1fms (count=%d)", -ms, count);
  }
}

}  // namespace

void ring_reply(ReplyAddress* addr, uint32_t callerId) {
  if (addr == nullptr) return;
  std::memset(addr, 0, sizeof *addr);
  addr->mProtocol = kRingReplyProtocol;
  addr->mReplyFunc = osc_reply_to_ring_buffer;
  // The id is stored in the pointer value itself, so there is nothing to allocate or free, and it
  // must never be dereferenced.
  addr->mReplyData = reinterpret_cast<void*>(static_cast<uintptr_t>(callerId));
}

uint32_t ring_reply_caller(const ReplyAddress& addr) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr.mReplyData));
}

void osc_reply_to_ring_buffer(ReplyAddress* addr, char* msg, int size) {
  if (msg == nullptr || size <= 0) return;
  const uint32_t callerId = addr ? ring_reply_caller(*addr) : 0;
  al_egress_rt_write(callerId != 0 ? kReplyRoute : kNotifyRoute, callerId, msg, static_cast<size_t>(size));
}

void synth_apply_offset(long long timeTag, long long blockStart) {
  World* world = g_world;
  if (world == nullptr) return;
  // Unsigned NTP times; a time before the block is late by the distance back, however far.
  const uint64_t time = static_cast<uint64_t>(timeTag), start = static_cast<uint64_t>(blockStart);
  constexpr uint64_t kMaxDistance = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping, and the
  // clamp makes it fit a signed 64-bit value before the sign is applied.
  const int64_t diff = time >= start ? static_cast<int64_t>(std::min(time - start, kMaxDistance))
                                     : -static_cast<int64_t>(std::min(start - time, kMaxDistance));
  // A command due 10.25 samples into the block gives x = 10.75: sample offset 10, sub-sample
  // offset 0.75. One 3 samples late gives -2.5, hence offset 0 and sub-sample 0.5.
  const auto x = static_cast<float>(static_cast<double>(static_cast<float>(diff)) * g_osc_to_samples + 0.5);
  const float whole = std::floor(x);
  world->mSubsampleOffset = x - whole;
  const int32_t last = world->mBlockLength - 1;
  // Compared as floats: a time far off in either direction must not overflow the conversion.
  world->mSampleOffset = whole < 0.0f ? 0 : whole > static_cast<float>(last) ? last : static_cast<int32_t>(whole);
  CountLateness(world, diff, blockStart);
}

bool al_synth_default_route(void*, const void* ctx, const uint8_t* data, size_t size) {
  World* world = g_world;
  if (world == nullptr) return true;
  const auto* call = static_cast<const DrainCallCtx*>(ctx);
  ReplyAddress reply;
  ring_reply(&reply, call ? call->callerId : 0);
  // Tags 0 and 1 name no time (1 is OSC's "immediately"), so they leave the offsets alone and
  // never count as late. The unsigned cast keeps tags with the top bit set from looking negative.
  if (call != nullptr && static_cast<uint64_t>(call->timeTag) >= 2) synth_apply_offset(call->timeTag, call->blockStart);

  // The command layer takes mutable bytes but only reads them.
  char* bytes = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
  if (IsBundle(data, size)) {
    OSC_Packet packet{bytes, static_cast<int32_t>(size), true, reply};
    PerformOSCBundle(world, &packet, g_synth_route_pace);
  } else {
    PerformOSCMessage(world, static_cast<int32_t>(size), bytes, &reply);
  }
  return true;
}
