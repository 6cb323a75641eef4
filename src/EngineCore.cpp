/*
 * Brings the World up inside the storage block, replaces it and takes it down. The options are
 * first written into the block; the build then reads them back from there, so a later rebuild
 * finds them again. A cold swap is destroy_world followed by rebuild_world: the block stays bound,
 * and what clients queued is kept to be answered. The functions share g_world, the bound block's
 * metrics and control words and the memory_initialized flag without a lock, so no audio block may
 * run meanwhile.
 */
#include "EngineCore.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "AudioProcessor.h"
#include "BridgeLog.h"
#include "EngineHeap.h"
#include "InRingDrain.h"
#include "NodeTreeHook.h"
#include "NodeTreeMirror.h"
#include "NotifyClients.h"
#include "OpenConnections.h"
#include "Scheduler.h"
#include "StorageBlock.h"
#include "lanes/CallerEnds.h"
#include "lanes/Lanes.h"
#include "lanes/OutRing.h"
#include "synth/common/AlLog.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/BufferAllocCommands.h"
#include "synth/server/Group.h"
#include "synth/server/Notifications.h"
#include "synth/server/ScopeBuffers.h"
#include "synth/server/StatusCommands.h"
#include "synth/server/StorageBase.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "synth/server/WorldSettings.h"

World* g_world = nullptr;
uint8_t* g_external_segment = nullptr;
detail_server_shm::server_shared_memory_creator* g_external_shared_memory = nullptr;

namespace {

constexpr size_t kEngineHeapSize = size_t{64} * 1024 * 1024;
constexpr uint32_t kMaxClients = 64;
constexpr float kSafetyClipThreshold = 1.26f;
constexpr double kNtpUnitsPerSecond = 4294967296.0;
constexpr uint32_t kVersionMajor = 0;
constexpr uint32_t kVersionMinor = 71;
constexpr uint32_t kVersionPatch = 0;

// Where each option of al_init goes in WORLD_OPTIONS.
constexpr uint32_t kOptionOffsets[kAlInitOptionCount] = {
    kWorldOptNumBuffers,    kWorldOptMaxNodes,         kWorldOptMaxSynthDefs,      kWorldOptWireBufs,
    kWorldOptAudioBuses,    kWorldOptInputs,           kWorldOptOutputs,           kWorldOptControlBuses,
    kWorldOptBlockLength,   kWorldOptRealTimeMemoryKB, kWorldOptRandomGenerators,  kWorldOptLoadSynthDefs,
    kWorldOptVerbosity,     kWorldOptSharedMemoryNumber,
};
constexpr uint32_t kZeroOptionOffsets[] = {0x2C, 0x30, 0x40};

uint8_t* StorageInUse() { return g_external_segment ? g_external_segment : ring_buffer_storage; }

// `offset` counts bytes from the start of WORLD_OPTIONS, not words, and has to be a multiple of 4
// for the cast.
uint32_t& OptionWord(uint8_t* storage, uint32_t offset) {
  return *reinterpret_cast<uint32_t*>(storage + kWorldOptionsOffset + offset);
}

// Rates reach the words as whole numbers, rounded (rounding 0.5) or truncated (0); nonsense rates
// become 0 instead of an undefined conversion.
uint32_t WholeRate(double sampleRate, double rounding) {
  // The negated test also catches NaN, which fails every comparison. The rounding is added before
  // the upper test, so a rate that would only round up to 2^32 gives 0 too. As an example, 44099.6
  // becomes 44100 rounded and 44099 truncated.
  if (!(sampleRate >= 0.0) || sampleRate + rounding >= 4294967296.0) return 0;
  return static_cast<uint32_t>(sampleRate + rounding);
}
uint32_t RoundedRate(double sampleRate) { return WholeRate(sampleRate, 0.5); }
uint32_t TruncatedRate(double sampleRate) { return WholeRate(sampleRate, 0.0); }

// The settings that come straight from a WORLD_OPTIONS word.
struct OptionField {
  uint32_t offset;
  // A member pointer, so that one loop in SettingsFromOptions can fill a different field for each
  // table entry.
  uint32_t WorldSettings::*field;
};
constexpr OptionField kOptionFields[] = {
    {kWorldOptNumBuffers, &WorldSettings::mNumBuffers},
    {kWorldOptMaxNodes, &WorldSettings::mMaxNodes},
    {kWorldOptMaxSynthDefs, &WorldSettings::mMaxSynthDefs},
    {kWorldOptWireBufs, &WorldSettings::mMaxWireBufs},
    {kWorldOptAudioBuses, &WorldSettings::mNumAudioBuses},
    {kWorldOptInputs, &WorldSettings::mNumInputBuses},
    {kWorldOptOutputs, &WorldSettings::mNumOutputBuses},
    {kWorldOptControlBuses, &WorldSettings::mNumControlBuses},
    {kWorldOptBlockLength, &WorldSettings::mBlockLength},
    {kWorldOptRealTimeMemoryKB, &WorldSettings::mRealTimeMemoryKB},
    {kWorldOptRandomGenerators, &WorldSettings::mNumRandGens},
    {kWorldOptLoadSynthDefs, &WorldSettings::mLoadSynthDefs},
};

WorldSettings SettingsFromOptions(uint8_t* storage, double sampleRate) {
  WorldSettings s{};
  for (const OptionField& option : kOptionFields) s.*option.field = OptionWord(storage, option.offset);
  s.mVerbosity = static_cast<int32_t>(OptionWord(storage, kWorldOptVerbosity));
  const uint32_t preferredRate = OptionWord(storage, kWorldOptSampleRate);
  // The stored word wins over the argument. rebuild_world doesn't rewrite that word, so after a
  // swap this can still be the earlier rate; BuildWorld sets the current one once the World
  // exists.
  s.mPreferredSampleRate = preferredRate != 0 ? preferredRate : TruncatedRate(sampleRate);
  s.mMaxClients = kMaxClients;
  s.mSafetyClipThreshold = kSafetyClipThreshold;
  s.mRendezvous = true;
  s.mRealTime = false;
  if (g_external_shared_memory != nullptr) {
    s.mExternalShmem = g_external_shared_memory;
    s.mSharedMemoryId = 0;
  } else {
    s.mSharedMemoryId = OptionWord(storage, kWorldOptSharedMemoryNumber);
  }
  return s;
}

void ResetCounters(PerformanceMetrics* m) {
  for (uint32_t* word : {&m->processCount, &m->messagesProcessed, &m->messagesDropped, &m->schedulerDepth,
                         &m->schedulerPeakDepth, &m->schedulerDropped, &m->sequenceGaps, &m->lateCount,
                         &m->maxLateMs, &m->lastLateMs, &m->lastLateBlock}) {
    SharedWord_Store(*word, 0);
  }
}

void ResetNodeTreeMirror(uint8_t* storage) {
  const NodeTreeRegion region = NodeTree_Region(storage + kNodeTreeOffset, kNodeTreeSize);
  NodeTree_ResetRegion(region.header);
  NodeTree_InitIndices();
  al_log("[NodeTree] Initialized at offset %u, size %u bytes", kNodeTreeOffset, kNodeTreeSize);
}

void ResetAudioStreams(uint8_t* storage, double sampleRate) {
  uint8_t* region = storage + kAudioStreamOffset;
  std::memset(region, 0, kAudioStreamSize);
  auto* slot0 = reinterpret_cast<uint32_t*>(region);
  slot0[1] = TruncatedRate(sampleRate);
  slot0[2] = kAudioStreamChannels;
  slot0[3] = kAudioStreamSlotFrames;
  g_shm_audio_buffers = region;
}

void ResetScopeRegion(uint8_t* storage) {
  uint8_t* region = storage + kScopeOffset;
  // Clearing starts 16 bytes in, so the first 16 bytes keep their old content until the assignment
  // below replaces them, rather than passing through zero.
  std::memset(region + 16, 0, kScopeSize - 16);
  *reinterpret_cast<ScopeRegionHeader*>(region) = ScopeRegionHeader{kScopeSlotCount, 0, kScopeFramesPerSlot, 0, {}};
}

// Turns a null result and any exception into one outcome: a log line, kStatusWorldFailed and a
// null return. `control` must be bound by now, and BuildWorld must have cleared the status flags
// before this call, or the failure bit would be lost.
World* BringUpWorld(WorldSettings& settings) {
  const char* errorText = nullptr;
  try {
    if (World* world = EngineCore_New(&settings, &errorText)) return world;
    al_log("ERROR: engine bring-up failed: %s", errorText ? errorText : "unknown");
  } catch (const std::exception& e) {
    al_log("ERROR: engine bring-up threw exception: %s", e.what());
  } catch (...) {
    al_log("ERROR: engine bring-up threw unknown exception");
  }
  SharedWord_Or(control->statusFlags, kStatusWorldFailed);
  return nullptr;
}

void PublishWorldFigures(PerformanceMetrics* m, const World* world, const WorldSettings& settings, double sampleRate) {
  SharedWord_Store(m->versionMajor, kVersionMajor);
  SharedWord_Store(m->versionMinor, kVersionMinor);
  SharedWord_Store(m->versionPatch, kVersionPatch);
  SharedWord_Store(m->sampleRate, RoundedRate(sampleRate));
  SharedWord_Store(m->blockSize, static_cast<uint32_t>(world->mBlockLength));
  SharedWord_Store(m->numOutputs, settings.mNumOutputBuses);
  SharedWord_Store(m->numInputs, settings.mNumInputBuses);
}

// A World left from an earlier bring-up would otherwise be lost with all it holds.
void CleanUpWorld() {
  // Nulling the pointer makes a second call do nothing. That happens in a cold swap: destroy_world
  // frees the World, then rebuild_world comes here again through BindStorage.
  if (g_world == nullptr) return;
  World_Cleanup(g_world, false);
  g_world = nullptr;
}

}  // namespace

// `errorText` must not be null. The caller owns the World that is returned; when a check after
// World_New fails, `refuse` frees the World first, so the caller gets null and has nothing to
// clean up. The reasons set here are string literals and need no freeing.
World* EngineCore_New(WorldSettings* settings, const char** errorText) {
  *errorText = nullptr;
  synth_plugins_install();
  World* world = World_New(settings);
  if (world == nullptr) {
    *errorText = "World_New returned null";
    return nullptr;
  }
  World_SetSampleRate(world, settings->mPreferredSampleRate);
  const auto refuse = [&](const char* reason) -> World* {
    *errorText = reason;
    World_Cleanup(world, false);  // nothing else holds it
    return nullptr;
  };
  if (world->mAudioBusStamps == nullptr || world->mControlBusStamps == nullptr) {
    return refuse("bus-touched arrays not allocated");
  }
  if (!world->mRunning) World_Start(world);
  if (world->hw->mWireBufSpace == nullptr) return refuse("wire buffer allocation failed");
  return world;
}

namespace {

// Frees any World left from before, binds the storage block in use and points the core's reports
// at it.
uint8_t* BindStorage() {
  BridgeLog_InstallSink();
  // The old World goes before another block is bound, so it is freed while the block it was built
  // in is still in place.
  CleanUpWorld();
  uint8_t* storage = StorageInUse();
  if (storage != shared_memory) StorageBlock_Bind(storage);
  World_SetStorageBaseSource(get_shared_memory_base);
  // These hooks are global and outlive a World: destroy_world leaves them set, and only
  // teardown_memory clears them.
  gNodeMirrorHook = NodeTreeHook_OnNodeState;
  gNoticeToClients = notify_every_client;
  gBufferFreedSink = [](const char* message, int32_t size) {
    // The size is tested while still signed, since the cast would turn a negative one into a huge
    // length.
    if (size > 0) al_egress_rt_write(kEgressRouteBufferFreed, 0, message, static_cast<size_t>(size));
  };
  gNotifyClientGone = notify_client_gone;
  return storage;
}

// Builds a World in the bound storage block, with the regions that report on a World cleared.
void BuildWorld(uint8_t* storage, double sampleRate) {
  *drift_offset = 0;
  *global_offset = 0;
  SharedWord_Store(control->statusFlags, 0);
  ResetCounters(metrics);
  ResetNodeTreeMirror(storage);
  ResetAudioStreams(storage, sampleRate);
  ResetScopeRegion(storage);
  // Set before the World is built and left set when the build fails, because the block itself is
  // ready either way. A later rebuild_world then keeps the rings instead of starting over. The
  // release store pairs with the acquire loads of code that checks the flag before using the
  // metrics.
  memory_initialized.store(true, std::memory_order_release);

  WorldSettings settings = SettingsFromOptions(storage, sampleRate);
  // If a heap pool already exists, this call empties it, so nothing may still use memory from it.
  // BindStorage has freed any old World by now.
  auralith_heap_init(kEngineHeapSize);
  World* world = BringUpWorld(settings);
  if (world == nullptr) return;

  // Replaces the whole-number rate that EngineCore_New took from the settings with the caller's
  // exact one, which also differs after a swap to a device with another rate.
  World_SetSampleRate(world, sampleRate);
  std::memset(static_audio_bus, 0, sizeof static_audio_bus);
  // The length of one block in NTP units of 2^-32 seconds, with the fraction cut off: 64 frames at
  // 48000 Hz give 5726623. The factor on the next line goes the other way, from NTP units to
  // samples.
  g_osc_increment = static_cast<int64_t>(world->mBlockLength / sampleRate * kNtpUnitsPerSecond);
  g_osc_to_samples = sampleRate / kNtpUnitsPerSecond;
  PublishWorldFigures(metrics, world, settings, sampleRate);
  // Assigned only after the rates and figures are set; a failed bring-up returns earlier and
  // leaves it null.
  g_world = world;
  if (world->mTopGroup != nullptr) NodeTreeHook_Add(&world->mTopGroup->mNode);
}

}  // namespace

// Empties the rings, drains and scheduler between binding and building, which suits a fresh start.
// rebuild_world calls BuildWorld directly to keep what waits in them.
void init_memory(double sampleRate) {
  uint8_t* storage = BindStorage();
  al_lanes_reset_rings();
  al_lanes_reset_drains();
  InRingDrain_Reset();
  InRingDrain_ForgetPartlyTaken();
  g_scheduler.reset();
  BuildWorld(storage, sampleRate);
}

void al_init(const uint32_t* options, double sampleRate) {
  if (options == nullptr) return;
  uint8_t* storage = StorageInUse();
  // Reads kAlInitOptionCount words, so the caller's record must be at least that long. The words
  // go straight to the block that BindStorage will choose, as it may not be bound yet.
  for (int i = 0; i < kAlInitOptionCount; ++i) OptionWord(storage, kOptionOffsets[i]) = options[i];
  OptionWord(storage, kWorldOptSampleRate) = RoundedRate(sampleRate);
  for (uint32_t offset : kZeroOptionOffsets) OptionWord(storage, offset) = 0;
  init_memory(sampleRate);
}

// The clients are captured before the World is freed, and the heap is destroyed only after it,
// since the World's cleanup may still give memory back.
void destroy_world() {
  capture_notify_clients();
  CleanUpWorld();
  // A held notice of a freed buffer names memory of the heap that goes now; the answers held for
  // clients are theirs still, and go out from the next World's blocks.
  al_egress_rt_forget_held(kEgressRouteBufferFreed);
  auralith_heap_destroy();
  if (PerformanceMetrics* m = metrics) SharedWord_Store(m->schedulerDepth, 0);
  InRingDrain_Reset();
  g_in_seq_reset.store(true, std::memory_order_release);
}

void rebuild_world(double sampleRate) {
  // With no initialised block, as after teardown_memory, there are no rings to keep, so the full
  // start runs instead.
  if (!memory_initialized.load(std::memory_order_acquire)) {
    init_memory(sampleRate);
  } else {
    BuildWorld(BindStorage(), sampleRate);
  }
  restore_notify_clients();
  // What clients sent the World that went (commands still queued, timed packets waiting) is
  // answered "/fail" by the first block of this one instead of running on it, in a World that
  // knows none of their SynthDefs, nodes and buffers.
  al_ingress_flush_request(kDroppedWorldRebuilt);
  clear_scheduler(kDroppedWorldRebuilt);
}

// destroy_world has to come first, while the hooks are set and the block is bound, because it
// still writes to the metrics.
void teardown_memory() {
  destroy_world();
  g_scheduler.reset();
  forget_connections();
  al_caller_ends_reset();
  // destroy_world has just saved these clients for a following World; here none follows, so a
  // later start must not inherit them.
  g_savedNotifyClients.clear();
  // Cleared before the unbinding, so that code which tests the flag first, such as
  // EngineCore_FlushNotifications, no longer reaches for the block's words.
  memory_initialized.store(false, std::memory_order_release);
  gNodeMirrorHook = nullptr;
  gNoticeToClients = nullptr;
  gBufferFreedSink = nullptr;
  gNotifyClientGone = nullptr;
  StorageBlock_Unbind();
}
