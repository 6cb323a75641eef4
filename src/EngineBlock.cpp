#include "EngineBlock.h"

#include <algorithm>
#include <cstring>

#include "synth/server/Notifications.h"
#include "synth/server/World.h"

uint32_t EngineBlock_OutputBuses(const World* world) {
  return std::min(world->mNumOutputBuses, world->mNumAudioBuses);
}

uint32_t EngineBlock_InputBuses(const World* world) {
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
  Notifications_Flush(world);
}
