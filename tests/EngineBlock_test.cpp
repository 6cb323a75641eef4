#include "EngineBlock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "NotifyClients.h"
#include "SynthRoute.h"
#include "lanes/OutNotices.h"
#include "lanes/OutRing.h"
#include "synth/server/Notifications.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "tests/lanes/BoundStorage.h"

namespace {

// A World with only its audio buses, held in vectors so that a write past their end is caught.
// It has no root group, so each block logs that (to nowhere: no storage block is bound here).
struct BusWorld {
  BusWorld(uint32_t buses, uint32_t outputs, uint32_t inputs, int32_t block)
      : samples(size_t{buses} * static_cast<size_t>(block), 1.0f), stamps(buses, -1) {
    world.mBlockLength = block;
    world.mNumAudioBuses = buses;
    world.mNumOutputBuses = outputs;
    world.mNumInputBuses = inputs;
    world.mAudioBuses = samples.data();
    world.mAudioBusStamps = stamps.data();
    world.mSampleOffset = 17;
    world.mSubsampleOffset = 0.5f;
  }
  std::vector<float> samples;
  std::vector<int32_t> stamps;
  World world{};
};

TEST(EngineBlockTest, OutputsAreClearedAndInputsStampedWithinTheBuses) {
  struct Case {
    uint32_t buses, outputs, inputs, inputsGiven;
    uint32_t clearedOutputs, stampedInputs;
  };
  const Case cases[] = {
      {8, 2, 2, 2, 2, 2},  // ordinary
      {8, 2, 4, 1, 2, 1},  // the engine filled fewer inputs than the World has
      {8, 2, 2, 6, 2, 2},  // and more
      {8, 2, 2, 0, 2, 0},
      {3, 2, 4, 4, 2, 1},  // fewer buses than hardware channels
      {1, 2, 4, 4, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.buses << " buses, " << c.outputs << " out, " << c.inputs << " in");
    BusWorld w(c.buses, c.outputs, c.inputs, 4);
    EngineCore_BeginBlock(&w.world);
    EngineCore_RunBlock(&w.world, c.inputsGiven);
    EXPECT_EQ(w.world.mBlockCounter, 1);
    EXPECT_EQ(w.world.mSampleOffset, 0);
    EXPECT_EQ(w.world.mSubsampleOffset, 0.0f);
    for (uint32_t bus = 0; bus < c.buses; ++bus) {
      EXPECT_EQ(w.samples[bus * 4], bus < c.clearedOutputs ? 0.0f : 1.0f) << bus;
      const bool stamped = bus >= c.clearedOutputs && bus < c.clearedOutputs + c.stampedInputs;
      EXPECT_EQ(w.stamps[bus], stamped ? 1 : -1) << bus;
    }
  }
}

using EngineBlockNotifications = BoundStorage;

// The flush's last resort: records that found a queue and its overflow full are counted with the
// dropped messages, once for each client they would have reached, set the status bit, and wait
// for the gateway to name them on the log.
TEST_F(EngineBlockNotifications, WhatTheQueuesRefusedIsCountedForEveryClientAndKeptForTheLog) {
  auto hw = std::make_unique<WorldInternals>();
  World world{};
  world.hw = hw.get();
  std::vector<TriggerMsg> overflow(4);
  hw->mTriggerMsgs.SetOverflow(overflow.data(), 4);
  hw->mClients.reserve(2);
  for (int32_t port : {1, 2}) {
    ReplyAddress client{};
    client.mReplyFunc = null_reply_func;
    client.mPort = port;
    ASSERT_TRUE(hw->mClients.insert(client));
  }
  EngineCore_NotificationsLostTake();
  for (int32_t i = 0; i < NotificationFifo<TriggerMsg>::kSize - 1 + 4 + 3; ++i)
    hw->mTriggerMsgs.Write(TriggerMsg{&world, 1, i, 0.f});

  EngineCore_FlushNotifications(&world);
  EXPECT_EQ(metrics->messagesDropped, 6u) << "three triggers for each of two clients";
  EXPECT_NE(control->statusFlags & kStatusOutDropped, 0u);
  EXPECT_EQ(EngineCore_NotificationsLostTake(), 6u);
  EXPECT_EQ(EngineCore_NotificationsLostTake(), 0u) << "taken once";
  EngineCore_FlushNotifications(&world);
  EXPECT_EQ(metrics->messagesDropped, 6u) << "counted once";
}

// Each notice of a block is kept once, whatever the number of clients, so that 20 clients hear all
// of the thousands one command makes: the gateway sends each client its copy.
TEST_F(EngineBlockNotifications, EachNoticeGoesOutOnceForAllTheClientsOfTheBridge) {
  constexpr int32_t kClients = 20;
  constexpr int32_t kTriggers = 4000;
  auto hw = std::make_unique<WorldInternals>();
  World world{};
  world.hw = hw.get();
  std::vector<TriggerMsg> overflow(kTriggers);
  hw->mTriggerMsgs.SetOverflow(overflow.data(), kTriggers);
  hw->mClients.reserve(kClients);
  for (int32_t caller = 1; caller <= kClients; ++caller) {
    ReplyAddress client{};
    ring_reply(&client, static_cast<uint32_t>(caller));
    ASSERT_TRUE(hw->mClients.insert(client));
  }
  for (int32_t i = 0; i < kTriggers; ++i) hw->mTriggerMsgs.Write(TriggerMsg{&world, 1000, i, 0.f});
  gNoticeToClients = notify_every_client;
  EngineCore_FlushNotifications(&world);
  gNoticeToClients = nullptr;

  std::vector<DrainedRecord> got;
  for (int pass = 0; pass < 100; ++pass) {
    al_egress_rt_release_notices();
    al_egress_rt_drain(CollectRecord, &got);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].route, kEgressRouteWorldSubscribers);
  EXPECT_EQ(got[0].payload.size(), kClients * sizeof(uint32_t));
  EXPECT_EQ(got.size(), 1u + kTriggers);
  EXPECT_EQ(metrics->messagesDropped, 0u);
  EXPECT_EQ(al_egress_rt_notices_lost_take(), 0u);
}

}  // namespace
