/*
 * Carries one audio block through a World in three steps: clear the outputs and advance the block
 * counter, stamp the inputs and run the tree, then send what the block produced. The order
 * matters, because the input stamps take the counter value that the first step has just set.
 * Losses gather in an atomic that another thread can empty.
 */
#include "EngineBlock.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "StorageBlock.h"
#include "synth/server/Notifications.h"
#include "synth/server/World.h"

namespace {

std::atomic<uint64_t> g_notifications_lost{0};

}  // namespace

uint32_t EngineBlock_OutputBuses(const World* world) {
  return std::min(world->mNumOutputBuses, world->mNumAudioBuses);
}

uint32_t EngineBlock_InputBuses(const World* world) {
  // Inputs get only what the outputs leave: with 10 audio buses, 8 outputs and 4 inputs asked for,
  // 2 remain. The subtraction can't wrap, as the output count is already held at mNumAudioBuses.
  return std::min(world->mNumInputBuses, world->mNumAudioBuses - EngineBlock_OutputBuses(world));
}

void EngineCore_BeginBlock(World* world) {
  if (world == nullptr) return;
  if (world->mAudioBuses != nullptr && world->mBlockLength > 0) {
    const size_t samples = size_t{EngineBlock_OutputBuses(world)} * static_cast<size_t>(world->mBlockLength);
    std::memset(world->mAudioBuses, 0, samples * sizeof(float));
  }
  ++world->mBlockCounter;
}

void EngineCore_RunBlock(World* world, uint32_t numInputChannels) {
  if (world == nullptr) return;
  world->mSampleOffset = 0;
  world->mSubsampleOffset = 0.0f;
  if (numInputChannels != 0 && world->mNumInputBuses != 0 && world->mAudioBusStamps != nullptr) {
    const uint32_t touched = std::min(numInputChannels, EngineBlock_InputBuses(world));
    std::fill_n(world->mAudioBusStamps + EngineBlock_OutputBuses(world), touched, world->mBlockCounter);
  }
  World_Run(world);
}

void EngineCore_FlushNotifications(World* world) {
  if (world == nullptr || world->hw == nullptr) return;
  const uint64_t lost = Notifications_Flush(world);
  if (lost == 0) return;
  g_notifications_lost.fetch_add(lost, std::memory_order_relaxed);
  if (!memory_initialized.load(std::memory_order_acquire) || metrics == nullptr || control == nullptr) return;
  // The metrics word has 32 bits, so a larger loss is capped instead of being cut by the cast.
  SharedWord_Add(metrics->messagesDropped, static_cast<uint32_t>(std::min<uint64_t>(lost, UINT32_MAX)));
  SharedWord_Or(control->statusFlags, kStatusOutDropped);
}

uint64_t EngineCore_NotificationsLostTake() { return g_notifications_lost.exchange(0, std::memory_order_relaxed); }
