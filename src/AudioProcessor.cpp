#include "AudioProcessor.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "EngineBlock.h"
#include "EngineCore.h"
#include "InRingDrain.h"
#include "PacketDispatch.h"
#include "Scheduler.h"
#include "StorageBlock.h"
#include "SynthRoute.h"
#include "lanes/OutNotices.h"
#include "lanes/OutRing.h"
#include "synth/server/NativeStats.h"
#include "synth/server/World.h"

int64_t g_osc_increment = 0;
double g_osc_to_samples = 0.0;
thread_local bool t_on_audio_thread = false;
std::atomic<AlBlockClockFn> g_block_clock_hook{nullptr};
alignas(64) float static_audio_bus[kStaticAudioBusSamples];

namespace {

constexpr uint32_t kNativeStatsPeriod = 64;
constexpr uint32_t kDefaultUsagePeriod = 16;
constexpr int kDefaultBlockSize = 128;

std::atomic<bool> g_scheduler_clear_request{false};
std::atomic<const char*> g_scheduler_clear_reason{kDroppedWorldRebuilt};
std::atomic<uint32_t> local_in_peak{0};
std::atomic<uint32_t> local_out_peak{0};
std::atomic<uint32_t> local_nrt_peak{0};

// Clears the audio-thread mark on every way out of a block.
struct AudioThreadMark {
  AudioThreadMark() { t_on_audio_thread = true; }
  ~AudioThreadMark() { t_on_audio_thread = false; }
};

// Pending bytes of a ring; cursors a peer has damaged still give a value inside the ring.
uint32_t Usage(uint32_t& headWord, uint32_t& tailWord, uint32_t size) {
  const uint32_t head = SharedWord_Load(headWord) % size;
  const uint32_t tail = SharedWord_Load(tailWord) % size;
  return (head + size - tail) % size;
}

uint32_t RaisePeak(std::atomic<uint32_t>& peak, uint32_t usage) {
  uint32_t seen = peak.load(std::memory_order_relaxed);
  while (usage > seen && !peak.compare_exchange_weak(seen, usage, std::memory_order_relaxed)) {
  }
  return std::max(seen, usage);
}

// About 30 publications a second, worked out once per process from the first known rate.
uint32_t UsagePeriod(const PerformanceMetrics* m) {
  static uint32_t s_flush_period = 0;
  if (s_flush_period != 0) return s_flush_period;
  const uint32_t rate = m->sampleRate;
  const uint32_t block = m->blockSize;
  if (rate == 0 || block == 0) return kDefaultUsagePeriod;
  s_flush_period = std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{rate} + 15ull * block) / (30ull * block)));
  return s_flush_period;
}

void PublishRingUsage(PerformanceMetrics* m, ControlBlock* c, uint32_t processCount) {
  const uint32_t in = Usage(c->inHead, c->inTail, kInRingSize);
  const uint32_t out = Usage(c->outHead, c->outTail, kOutRingSize);
  const uint32_t nrt = Usage(c->nrtHead, c->nrtTail, kNrtLaneSize);
  const uint32_t inPeak = RaisePeak(local_in_peak, in);
  const uint32_t outPeak = RaisePeak(local_out_peak, out);
  const uint32_t nrtPeak = RaisePeak(local_nrt_peak, nrt);
  if (processCount % UsagePeriod(m) != 0) return;
  SharedWord_Store(m->inUsage, in);
  SharedWord_Store(m->outUsage, out);
  SharedWord_Store(m->nrtUsage, nrt);
  SharedWord_Store(m->inPeak, inPeak);
  SharedWord_Store(m->outPeak, outPeak);
  SharedWord_Store(m->nrtPeak, nrtPeak);
}

// The scheduled event a block took out of the scheduler and left half answered, refused whole
// (dropped by a clear, too large), for want of room for its answers; it goes on before any other.
// Its slot stays held until it is done.
struct EventInFlight {
  bool active;
  int16_t slot;
  int64_t seq;
  PacketPace pace;
};
EventInFlight g_event_in_flight{};

// A timed packet keeps its time while its answers can be kept, written or held behind others;
// only when the held answers fill their storage does the rest wait, to run late, in order.
bool AnswersKept(void*) { return al_egress_rt_answer_kept(kLargestAnswer); }

// Set while an event that is due waits for room for its answers: the IN ring is not taken then,
// so that the commands sent after it, which would fill that room again, do not keep it waiting.
bool g_due_event_waits = false;

// Whether the event may be taken now. A bundle runs whole, so an event is taken only once all that
// it may answer can be kept (a bundle or a command whose answers never could was refused when it
// was scheduled). One answered only "/fail" for each of its messages, paced (dropped by a clear,
// or too large to run), is taken while a large answer can be kept.
bool RoomToTake(int16_t slot) {
  const auto& event = g_scheduler.slots[slot];
  if (event.meta.dropReason == nullptr) {
    const AL_AnswerBound bound =
        PacketAnswerBound(reinterpret_cast<const char*>(g_scheduler.payload(slot)), static_cast<int32_t>(event.size));
    if (al_egress_rt_kept_bytes(bound.answers, bound.bytes) <= al_egress_rt_most_kept()) {
      return al_egress_rt_answers_kept(bound.answers, bound.bytes);
    }
  }
  return AnswersKept(nullptr);
}

// Runs one event, or answers it as dropped when a clear dropped it; true once all of it is done.
bool RunEvent(int16_t slot, int64_t blockStart, PacketPace* pace) {
  const auto& event = g_scheduler.slots[slot];
  if (event.meta.dropReason != nullptr) {
    PacketDispatch_RefuseDropped(g_scheduler.payload(slot), event.size, event.meta.callerId, event.meta.dropReason,
                                 &pace->walk);
  } else {
    dispatch(g_scheduler.payload(slot), event.size, event.meta.callerId, event.time, blockStart, pace);
  }
  return !pace->walk.stopped;
}

// Every event due by the end of the block, earliest first, as far as the room for their answers
// allows (the event left half answered first); each runs with its own time so that the default
// route can place it at its sample offset. With `droppedOnly`, only the events a clear dropped, which
// are due before all others. Returns whether none of the events it was to take is left.
bool RunDueEvents(int64_t blockStart, int64_t blockEnd, bool droppedOnly) {
  EventInFlight& inFlight = g_event_in_flight;
  if (inFlight.active) {
    const auto& event = g_scheduler.slots[inFlight.slot];
    // A "/sched/flush" may have taken it meanwhile.
    if (!event.active || event.seq != inFlight.seq) {
      inFlight.active = false;
    } else if (!droppedOnly || event.meta.dropReason != nullptr) {
      if (!RunEvent(inFlight.slot, blockStart, &inFlight.pace)) return false;
      g_scheduler.freeSlot(inFlight.slot);
      inFlight.active = false;
    }
  }
  while (!g_scheduler.empty()) {
    const int16_t slot = g_scheduler.top().slot;
    const auto& event = g_scheduler.slots[slot];
    if (droppedOnly ? event.meta.dropReason == nullptr
                    : static_cast<uint64_t>(event.time) > static_cast<uint64_t>(blockEnd)) {
      break;
    }
    if (!RoomToTake(slot)) return false;
    g_scheduler.heapPop();
    PacketPace pace{};
    pace.walk.mayTake = AnswersKept;
    if (!RunEvent(slot, blockStart, &pace)) {
      inFlight = EventInFlight{true, slot, event.seq, pace};
      return false;
    }
    g_scheduler.freeSlot(slot);
  }
  return true;
}

size_t OutputSamples(const World* world) {
  const size_t samples = size_t{EngineBlock_OutputBuses(world)} * static_cast<size_t>(std::max(world->mBlockLength, 0));
  return std::min(samples, kStaticAudioBusSamples);
}

}  // namespace

bool process_audio(int, int numInputChannels, double blockNtpSeconds) {
  AudioThreadMark mark;
  World* world = g_world;
  if (!memory_initialized.load(std::memory_order_acquire) || world == nullptr) return true;
  PerformanceMetrics* m = metrics;
  ControlBlock* c = control;
  uint8_t* storage = shared_memory;
  if (m == nullptr || c == nullptr || storage == nullptr) return false;

  // Answers that waited for room go out before any later one is given; notices take what room
  // the answers leave.
  al_egress_rt_release_held();
  al_egress_rt_release_notices();
  if (g_scheduler_clear_request.exchange(false, std::memory_order_acq_rel)) {
    PacketDispatch_DropScheduled(g_scheduler_clear_reason.load(std::memory_order_acquire));
  }
  const uint32_t processCount = SharedWord_Add(m->processCount, 1) + 1;
  if (processCount % kNativeStatsPeriod == 0) World_UpdateNativeStats(world);
  PublishRingUsage(m, c, processCount);

  // What a clear dropped, and an event that is due, come before the commands sent after them.
  if (RunDueEvents(0, 0, true) && !g_due_event_waits) InRingDrain_Run(m, c, storage);

  EngineCore_BeginBlock(world);
  const size_t outputs = OutputSamples(world);
  std::fill_n(static_audio_bus, outputs, 0.0f);

  const auto blockStart = static_cast<int64_t>(EngineScheduler::ntpFromSeconds(blockNtpSeconds));
  const int64_t blockEnd = blockStart + g_osc_increment;
  if (const AlBlockClockFn clock = g_block_clock_hook.load(std::memory_order_acquire)) clock(blockNtpSeconds);
  g_due_event_waits = !RunDueEvents(blockStart, blockEnd, false);
  PacketDispatch_PublishSchedulerDepth();

  EngineCore_RunBlock(world, static_cast<uint32_t>(std::max(numInputChannels, 0)));
  EngineCore_FlushNotifications(world);

  if (world->mAudioBuses != nullptr) std::copy_n(world->mAudioBuses, outputs, static_audio_bus);
  return true;
}

bool al_tick(int ignored, int numInputChannels, double blockNtpSeconds) {
  return process_audio(ignored, numInputChannels, blockNtpSeconds);
}

float* al_audio_out() { return memory_initialized.load(std::memory_order_acquire) ? static_audio_bus : nullptr; }

float* al_audio_in() {
  World* world = g_world;
  if (world == nullptr || world->mAudioBuses == nullptr || !memory_initialized.load(std::memory_order_acquire)) {
    return nullptr;
  }
  // The engine fills every hardware input; buses that cannot hold them all take none.
  if (EngineBlock_InputBuses(world) < world->mNumInputBuses) return nullptr;
  return world->mAudioBuses + size_t{world->mNumOutputBuses} * static_cast<size_t>(world->mBlockLength);
}

int al_block_size() {
  World* world = g_world;
  return world ? world->mBlockLength : kDefaultBlockSize;
}

void al_ingress_flush_request(const char* reason) {
  ControlBlock* c = control;
  if (c == nullptr || !memory_initialized.load(std::memory_order_acquire)) return;
  const auto sequence = static_cast<int32_t>(SharedWord_Load(c->inSequence));
  g_in_flush_reason.store(reason, std::memory_order_relaxed);
  g_in_flush_below.store(sequence, std::memory_order_release);
}

void clear_scheduler(const char* reason) {
  g_scheduler_clear_reason.store(reason, std::memory_order_release);
  g_in_seq_reset.store(true, std::memory_order_release);
  local_in_peak.store(0, std::memory_order_relaxed);
  local_out_peak.store(0, std::memory_order_relaxed);
  local_nrt_peak.store(0, std::memory_order_relaxed);
  InRingDrain_ResetLogLimits();
  late_count.store(0, std::memory_order_relaxed);
  if (PerformanceMetrics* m = metrics) SharedWord_Store(m->schedulerDepth, 0);
  g_scheduler_clear_request.store(true, std::memory_order_release);
}
