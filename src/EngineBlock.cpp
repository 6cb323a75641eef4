#include "EngineBlock.h"

#include <algorithm>
#include <cstring>

#include "synth/server/Notifications.h"
#include "synth/server/World.h"

void EngineCore_BeginBlock(World* world) {
  if (world == nullptr) return;
  if (world->mAudioBuses != nullptr) {
    const size_t samples = size_t{world->mNumOutputBuses} * static_cast<size_t>(world->mBlockLength);
    std::memset(world->mAudioBuses, 0, samples * sizeof(float));
  }
  ++world->mBlockCounter;
}

void EngineCore_RunBlock(World* world, uint32_t numInputChannels) {
  if (world == nullptr) return;
  world->mSampleOffset = 0;
  world->mSubsampleOffset = 0.0f;
  if (numInputChannels != 0 && world->mNumInputBuses != 0 && world->mAudioBusStamps != nullptr) {
    const uint32_t touched = std::min(numInputChannels, world->mNumInputBuses);
    std::fill_n(world->mAudioBusStamps + world->mNumOutputBuses, touched, world->mBlockCounter);
  }
  World_Run(world);
}

void EngineCore_FlushNotifications(World* world) {
  if (world == nullptr || world->hw == nullptr) return;
  Notifications_Flush(world);
}
