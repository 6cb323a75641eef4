/*
 * Brings the engine's World up, takes it down and rebuilds it, and checks what the storage block,
 * the node mirror and the notify clients hold afterwards. The fixture starts a test with a live
 * World, so tests of a first bring-up call teardown_memory before al_init. destroy_world drops
 * only the World: storage stays bound, logging goes on and the notify clients are saved for
 * rebuild_world, whereas teardown_memory also forgets those clients and unbinds the block.
 * Commands go in with Write, run on the next Tick, and their replies are read with DrainOut.
 */
#include "EngineCore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "BridgeEntryPoints.h"
#include "NodeTreeMirror.h"
#include "NotifyClients.h"
#include "OpenConnections.h"
#include "lanes/CallerEnds.h"
#include "SharedMemorySegment.h"
#include "synth/server/Group.h"
#include "synth/server/Notifications.h"
#include "synth/server/ScopeBuffers.h"
#include "synth/server/StorageBase.h"
#include "synth/server/WorldInternals.h"
#include "tests/BridgeWorld.h"

namespace bridge_test {
namespace {

// Takes the storage base as an argument so that the static array and a host's segment can be read
// alike. The word is copied out with memcpy, which needs no alignment of the byte pointer.
uint32_t OptionAt(const uint8_t* storage, uint32_t offset) {
  uint32_t word;
  std::memcpy(&word, storage + kWorldOptionsOffset + offset, 4);
  return word;
}

// Looks at the static array and not at the bound base, so it shows the World's nodes only while no
// external segment is in use.
NodeTreeRegion Mirror() { return NodeTree_Region(ring_buffer_storage + kNodeTreeOffset, kNodeTreeSize); }

// Null means the id is not mirrored, which is how the tests check that a node has gone. The
// pointer leads into live storage, so fields read through it change with the next mirror update.
const NodeEntry* MirrorEntry(int32_t id) {
  const NodeTreeRegion region = Mirror();
  const int index = NodeTree_FindIndex(id, region.entries);
  return index < 0 ? nullptr : &region.entries[index];
}

using EngineCoreTest = BridgeWorld;

TEST_F(EngineCoreTest, InitWritesTheOptionsAndBuildsTheWorldFromThem) {
  teardown_memory();
  ring_buffer_storage[kWorldOptionsOffset + 0x2C] = 0x7F;  // stale words the options clear
  ring_buffer_storage[kWorldOptionsOffset + 0x40] = 0x7F;
  std::vector<uint32_t> options = DefaultOptions();
  options[kAlOptVerbosity] = 3;
  al_init(options.data(), 44100.6);
  ASSERT_NE(g_world, nullptr);

  // The option at index i lands at offsets[i]. The offsets leave gaps at 0x2C, 0x30, 0x38 and
  // 0x40: 0x38 takes the rounded sample rate and the other three must be zero, even over stale
  // bytes.
  const uint32_t offsets[] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x34, 0x3C, 0x44};
  for (int i = 0; i < kAlInitOptionCount; ++i) EXPECT_EQ(OptionAt(ring_buffer_storage, offsets[i]), options[i]) << i;
  // The option word is rounded to the nearest whole rate, 44100.6 to 44101, while the World keeps
  // the fraction. The audio stream header truncates instead, as the test of the fresh block shows.
  EXPECT_EQ(OptionAt(ring_buffer_storage, 0x38), 44101u);
  for (uint32_t zero : {0x2Cu, 0x30u, 0x40u}) EXPECT_EQ(OptionAt(ring_buffer_storage, zero), 0u) << zero;

  EXPECT_EQ(g_world->mBlockLength, kBlock);
  EXPECT_EQ(g_world->mNumOutputBuses, kOutputs);
  EXPECT_EQ(g_world->mNumInputBuses, kInputs);
  EXPECT_EQ(g_world->mNumAudioBuses, 32u);
  EXPECT_EQ(g_world->mNumBuffers, 16u);
  EXPECT_EQ(g_world->mVerbosity, 3);
  EXPECT_EQ(g_world->mSampleRate, 44100.6);
  // The length of one block in units of 2^-32 second, cut to an integer: 64 / 44100.6 s gives
  // 6232974. It must come from the unrounded rate, since 44101 would give a smaller step and let
  // time drift.
  EXPECT_EQ(g_osc_increment, static_cast<int64_t>(64 / 44100.6 * 4294967296.0));

  const PerformanceMetrics& m = *metrics;
  EXPECT_EQ(m.versionMajor, 0u);
  EXPECT_EQ(m.versionMinor, 71u);
  EXPECT_EQ(m.versionPatch, 0u);
  EXPECT_EQ(m.sampleRate, 44101u);
  EXPECT_EQ(m.blockSize, 64u);
  EXPECT_EQ(m.numOutputs, kOutputs);
  EXPECT_EQ(m.numInputs, kInputs);
  EXPECT_STREQ(get_auralith_version_string(), "Auralith 0.71.0 (alsynth 3.14.1)");
}

// The World pointer must be the same one as before: a null option array returns before anything is
// torn down or built.
TEST_F(EngineCoreTest, NullOptionsChangeNothing) {
  World* world = g_world;
  al_init(nullptr, 48000);
  EXPECT_EQ(g_world, world);
}

TEST_F(EngineCoreTest, FailedBringUpIsLoggedFlaggedAndLeavesNoWorld) {
  struct Case {
    int option;
    uint32_t value;
    const char* line;
  };
  // Each zeroed option stops the bring-up at a different point, told apart by its own log line.
  const Case cases[] = {
      {kAlOptRealTimeMemoryKB, 0, "ERROR: engine bring-up failed: World_New returned null"},
      {kAlOptControlBuses, 0, "ERROR: engine bring-up failed: bus-touched arrays not allocated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The fixture's World, or what the previous case left, has to go first so that al_init starts
    // from an unbound block.
    teardown_memory();
    std::vector<uint32_t> options = DefaultOptions();
    options[c.option] = c.value;
    al_init(options.data(), kSampleRate);
    EXPECT_EQ(g_world, nullptr);
    EXPECT_EQ(get_status_flags() & kStatusWorldFailed, kStatusWorldFailed);
    EXPECT_EQ(CountStartingWith(LogLines(), c.line), 1u);
    // The audio callback may go on being called after a failed bring-up: a tick without a World
    // still succeeds, but it is not counted as a processed block.
    EXPECT_TRUE(Tick());
    EXPECT_EQ(get_process_count(), 0u);
  }
}

TEST_F(EngineCoreTest, SecondInitResetsRingsCountersAndMirrorButKeepsOtherWords) {
  Write(Probe(1));
  ASSERT_TRUE(Tick());
  // Left unread on purpose: the reset has to discard it, so after the next tick only the first
  // probe has run.
  Write(Probe(2));
  // Two metrics words with different fates: sequenceGaps belongs to the rings and is zeroed, while
  // linkPeers must come through the reset with its 5.
  metrics->linkPeers = 5;
  metrics->sequenceGaps = 9;
  control->statusFlags = kStatusOutDropped;
  Group* group = nullptr;
  ASSERT_EQ(Group_New(g_world, 100, &group), 0);
  ASSERT_TRUE(Group_AddHead(g_world->mTopGroup, &group->mNode));
  Node_StateMsg(&group->mNode, kNode_Go);
  // The root group counts as a node, so one added group makes two, and the reset brings the count
  // back to one.
  ASSERT_EQ(Mirror().header->nodeCount, 2u);

  init_memory(kSampleRate);
  ASSERT_NE(g_world, nullptr);
  EXPECT_EQ(get_shared_memory_base(), ring_buffer_storage);
  EXPECT_EQ(control->inHead, 0u);
  EXPECT_EQ(control->inTail, 0u);
  EXPECT_EQ(control->statusFlags, 0u);
  EXPECT_EQ(metrics->processCount, 0u);
  EXPECT_EQ(metrics->messagesProcessed, 0u);
  EXPECT_EQ(metrics->sequenceGaps, 0u);
  EXPECT_EQ(metrics->linkPeers, 5u);
  EXPECT_EQ(Mirror().header->nodeCount, 1u);
  EXPECT_NE(MirrorEntry(0), nullptr);
  EXPECT_EQ(MirrorEntry(100), nullptr);
  EXPECT_EQ(CountStartingWith(LogLines(), "[NodeTree] Initialized at offset 983296, size 73744 bytes"), 1u);
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(gProbeRuns.size() == 1u);  // the record queued before the reset is gone
}

TEST_F(EngineCoreTest, FreshBlockPreparesTheAudioStreamAndScopeRegions) {
  teardown_memory();
  // Fills both regions with a nonzero pattern, so that the zeros found later must have been
  // written by al_init and were not there by chance.
  std::memset(ring_buffer_storage + kScopeOffset, 0xAB, kScopeSize);
  std::memset(ring_buffer_storage + kAudioStreamOffset, 0xAB, kAudioStreamSize);
  const std::vector<uint32_t> options = DefaultOptions();
  al_init(options.data(), 44100.9);

  const auto words = [](uint32_t offset, uint32_t size) {
    const auto* first = reinterpret_cast<const uint32_t*>(ring_buffer_storage + offset);
    return std::vector<uint32_t>(first, first + size / 4);
  };
  const std::vector<uint32_t> stream = words(kAudioStreamOffset, kAudioStreamSize);
  // The second word is the rate with its fraction cut off, 44100.9 to 44100.
  EXPECT_THAT(std::vector<uint32_t>(stream.begin(), stream.begin() + 4), testing::ElementsAre(0u, 44100u, 2u, 48000u));
  EXPECT_EQ(std::count(stream.begin() + 4, stream.end(), 0u), static_cast<long>(stream.size() - 4));
  EXPECT_EQ(g_shm_audio_buffers, ring_buffer_storage + kAudioStreamOffset);

  const std::vector<uint32_t> scope = words(kScopeOffset, kScopeSize);
  EXPECT_THAT(std::vector<uint32_t>(scope.begin(), scope.begin() + 4), testing::ElementsAre(32u, 0u, 0x4000u, 0u));
  EXPECT_EQ(std::count(scope.begin() + 4, scope.end(), 0u), static_cast<long>(scope.size() - 4));

  ScopeBufferHnd hnd{};
  ASSERT_TRUE(getScopeBuffer(g_world, 3, 1, 0, hnd));
  // Scope buffers lie in the storage block at a fixed stride, so index 3 starts 3 * 0x20020 =
  // 0x60060 bytes after the first, at offset 0x2D9290. A change of the layout has to change these
  // numbers too.
  EXPECT_EQ(hnd.internalData, ring_buffer_storage + 0x279230 + 3 * 0x20020);
  releaseScopeBuffer(g_world, hnd);
}

TEST_F(EngineCoreTest, MirrorFollowsCreationMoveAndRemoval) {
  Group* a = nullptr;
  Group* b = nullptr;
  ASSERT_EQ(Group_New(g_world, 100, &a), 0);
  ASSERT_TRUE(Group_AddTail(g_world->mTopGroup, &a->mNode));
  // Linking the group and announcing it are separate steps; the mirror is read only after the
  // state message has followed the link.
  Node_StateMsg(&a->mNode, kNode_Go);
  ASSERT_EQ(Group_New(g_world, 200, &b), 0);
  ASSERT_TRUE(Group_AddTail(g_world->mTopGroup, &b->mNode));
  Node_StateMsg(&b->mNode, kNode_Go);
  const uint32_t versionAfterAdds = Mirror().header->version;
  ASSERT_EQ(Mirror().header->nodeCount, 3u);
  EXPECT_EQ(MirrorEntry(0)->headId, 100);
  EXPECT_EQ(MirrorEntry(100)->nextId, 200);
  EXPECT_EQ(MirrorEntry(200)->parentId, 0);
  EXPECT_STREQ(MirrorEntry(200)->defName, "group");

  // The node is taken out of its old place before it is linked into the new one, as a node sits in
  // one list at a time. The order goes from 100, 200 to 200, 100, so the head and both neighbours'
  // links must change.
  Node_Remove(&b->mNode);
  ASSERT_TRUE(Node_AddBefore(&b->mNode, &a->mNode));
  Node_StateMsg(&b->mNode, kNode_Move);
  EXPECT_EQ(MirrorEntry(0)->headId, 200);
  EXPECT_EQ(MirrorEntry(200)->nextId, 100);
  EXPECT_EQ(MirrorEntry(100)->prevId, 200);
  EXPECT_EQ(MirrorEntry(100)->nextId, -1);
  EXPECT_GT(Mirror().header->version, versionAfterAdds);

  Node_Delete(&b->mNode);
  EXPECT_EQ(Mirror().header->nodeCount, 2u);
  EXPECT_EQ(MirrorEntry(200), nullptr);
  EXPECT_EQ(MirrorEntry(0)->headId, 100);
  // The version comes to rest on an even number, as a sequence lock's does between writes.
  EXPECT_EQ(Mirror().header->version % 2, 0u);
}

TEST_F(EngineCoreTest, NotifyClientsKeepTheirIdsAcrossARebuild) {
  // As "/notify" registers a client: caller 7 gets client id 3.
  ReplyAddress client;
  ring_reply(&client, 7);
  WorldInternals* hw = g_world->hw;
  hw->mClients.insert(client);
  hw->mClientIds.insert({client, 3});
  // A client's registration lives in three places: the client set, the map to its id and the list
  // of free ids. An id left in the free list could be handed out twice.
  hw->mAvailableClientIds.remove(3);

  destroy_world();
  destroy_world();  // a second destroy without a World keeps what the first saved
  // The result is the length of the text, 13 characters, which shows that the log still has its
  // storage. After teardown_memory the same call gives 0.
  EXPECT_EQ(al_log("still logging"), 13);
  rebuild_world(kSampleRate);
  ASSERT_NE(g_world, nullptr);
  hw = g_world->hw;
  ASSERT_EQ(hw->mClients.size(), 1u);
  EXPECT_EQ(ring_reply_caller(*hw->mClients.begin()), 7u);
  ASSERT_EQ(hw->mClientIds.size(), 1u);
  EXPECT_EQ(hw->mClientIds.find(*hw->mClients.begin())->second, 3);
  EXPECT_EQ(std::count(hw->mAvailableClientIds.begin(), hw->mAvailableClientIds.end(), 3), 0);
  // One id of the 64 is in use, so 63 are free: the rebuild must take the restored id out of the
  // new World's list.
  EXPECT_EQ(hw->mAvailableClientIds.size(), 63u);
  EXPECT_TRUE(g_savedNotifyClients.empty());

  // Its notifications reach it through the OUT ring: the gateway is told it is the one client,
  // then given the notice.
  DrainOut();
  Node_SendTrigger(&g_world->mTopGroup->mNode, 5, 1.0f);
  ASSERT_TRUE(Tick());
  const std::vector<DrainedRecord> out = DrainOut();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].route, kEgressRouteWorldSubscribers);
  // The payload is the list of caller numbers as 32-bit words, here just 7 in little-endian bytes.
  EXPECT_EQ(out[0].payload, std::vector<uint8_t>({7, 0, 0, 0}));
  EXPECT_EQ(out[1].route, kEgressRouteWorldNotice);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[1].payload.data())), "/tr");
}

// A rebuilt World runs none of what clients sent the World that went: its first block answers each
// "/fail" with the reason, be it timed, queued while the old World ran, or sent while there was
// none. What is sent to the new World runs.
TEST_F(EngineCoreTest, ARebuiltWorldAnswersWhatWaitedForTheOneThatWentAndRunsWhatCameAfter) {
  // Due far ahead, so the tick moves it from the ring into the scheduler, where it is still
  // waiting when the World goes. Callers 5 to 8 mark the four stages at which a command can be
  // sent.
  Write(ProbeBundle(static_cast<uint64_t>(NtpAt(1000)), 1), 5);
  ASSERT_TRUE(Tick());
  ASSERT_EQ(g_scheduler.liveCount, 1);
  Write(Probe(2), 6);
  destroy_world();
  Write(Probe(3), 7);
  rebuild_world(kSampleRate);
  ASSERT_NE(g_world, nullptr);
  Write(Probe(4), 8);
  DrainOut();
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 1u);
  EXPECT_EQ(gProbeRuns[0].tag, 4);
  EXPECT_EQ(g_scheduler.liveCount, 0);
  // The answers come in a fixed order: first the scheduled bundle, then the ring's records as they
  // were written. Caller 8 gets none, as its probe ran.
  EXPECT_EQ(Failures(DrainOut()), (std::vector<std::string>{"5 0 /al_probe the World was rebuilt",
                                                            "6 0 /al_probe the World was rebuilt",
                                                            "7 0 /al_probe the World was rebuilt"}));
}

// A client whose connection ended is never registered again: not by a "/notify 1" that runs after
// the end (a timed bundle, a command still queued), nor by a rebuild that gives the saved clients
// back.
TEST_F(EngineCoreTest, AClientWhoseConnectionEndedIsNeverRegisteredAgain) {
  const auto registered = [](uint32_t caller) {
    ReplyAddress address;
    ring_reply(&address, caller);
    return g_world->hw->mClients.count(address) == 1;
  };
  const osc_test::Bytes notifyOn = osc_test::message("/notify", {1});
  // As a stream transport tells of its connections before their first commands.
  connection_opened(7);
  connection_opened(8);
  Write(notifyOn, 7);
  // Still waiting in the scheduler when caller 7 ends; the three later ticks carry the clock past
  // its time.
  Write(osc_test::bundle(static_cast<uint64_t>(NtpAt(2)), {notifyOn}), 7);
  Write(notifyOn, 8);
  ASSERT_TRUE(Tick());
  ASSERT_TRUE(registered(7));
  // As the engine tells of the end of a connection: at once, and to the audio thread on the queue of
  // ends, which it takes before its next command.
  ASSERT_TRUE(caller_ended(7));
  ASSERT_TRUE(al_caller_end_write(7));
  Write(notifyOn, 7);
  ASSERT_TRUE(Tick());
  EXPECT_FALSE(registered(7));
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(Tick());
  EXPECT_FALSE(registered(7)) << "the timed bundle and the later command ran";
  EXPECT_EQ(g_world->hw->mClients.size(), 1u);

  destroy_world();  // saves client 8
  ASSERT_TRUE(caller_ended(8));
  ASSERT_TRUE(al_caller_end_write(8));  // waits for the next World
  // Puts the ended caller into the saved list by hand, so the restore itself has to refuse it.
  // Client 8 was saved properly but ended while no World was there, and both of their ids must
  // stay free.
  g_savedNotifyClients.push_back({7, 3});
  rebuild_world(kSampleRate);
  EXPECT_TRUE(g_world->hw->mClients.empty());
  EXPECT_EQ(g_world->hw->mAvailableClientIds.size(), 64u);
}

TEST_F(EngineCoreTest, RestoreSkipsClientsAlreadyRegistered) {
  g_savedNotifyClients = {{7, 3}, {8, 4}};
  ReplyAddress seven;
  ring_reply(&seven, 7);
  g_world->hw->mClients.insert(seven);
  g_world->hw->mClientIds.insert({seven, 9});
  restore_notify_clients();
  EXPECT_EQ(g_world->hw->mClients.size(), 2u);
  ASSERT_EQ(g_world->hw->mClientIds.count(seven), 1u);
  // The registration made since wins: caller 7 keeps id 9 and its saved id 3 is passed over, while
  // caller 8 is added and its id 4 leaves the free list.
  EXPECT_EQ(g_world->hw->mClientIds.find(seven)->second, 9);
  EXPECT_EQ(std::count(g_world->hw->mAvailableClientIds.begin(), g_world->hw->mAvailableClientIds.end(), 4), 0);
}

TEST_F(EngineCoreTest, TeardownForgetsClientsAndUnbinds) {
  ReplyAddress client;
  ring_reply(&client, 7);
  g_world->hw->mClients.insert(client);
  teardown_memory();
  EXPECT_TRUE(g_savedNotifyClients.empty());
  EXPECT_FALSE(memory_initialized.load());
  EXPECT_EQ(get_shared_memory_base(), nullptr);
  EXPECT_EQ(get_process_count(), 0u);
  EXPECT_EQ(get_status_flags(), 0u);
  EXPECT_EQ(al_log("gone"), 0);
}

TEST_F(EngineCoreTest, SegmentOfTheEngineHostIsUsedWhenGiven) {
  teardown_memory();
  // Derived from the process id so that test processes running side by side seldom share a
  // segment: pid 123456 gives 40000 + 3456 = 43456.
  const int port = 40000 + static_cast<int>(getpid() % 20000);
  auto segment = std::make_unique<detail_server_shm::server_shared_memory_creator>(port, 0);
  // Both pointers must be set before al_init, which chooses the storage to bind. The segment stays
  // owned by this test, and the World only refers to it.
  g_external_segment = segment->storage_block();
  g_external_shared_memory = segment.get();
  std::vector<uint32_t> options = DefaultOptions();
  options[kAlOptSharedMemoryNumber] = static_cast<uint32_t>(port);
  al_init(options.data(), kSampleRate);

  ASSERT_NE(g_world, nullptr);
  EXPECT_EQ(get_shared_memory_base(), segment->storage_block());
  EXPECT_EQ(g_world->hw->mShmemCreator, segment.get());
  EXPECT_EQ(OptionAt(segment->storage_block(), 0x44), static_cast<uint32_t>(port));
  EXPECT_EQ(OptionAt(ring_buffer_storage, 0x44), 0u);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(reinterpret_cast<PerformanceMetrics*>(segment->storage_block() + kMetricsOffset)->processCount, 1u);

  // Teardown comes while the segment still exists, since the World is bound to it. The pointers
  // are cleared afterwards so that the next test falls back to the static array.
  teardown_memory();
  g_external_segment = nullptr;
  g_external_shared_memory = nullptr;
}

TEST_F(EngineCoreTest, BusEntryPointsReflectTheWorld) {
  EXPECT_EQ(get_audio_bus_pool(), g_world->mAudioBuses);
  EXPECT_EQ(get_audio_bus_count(), 32u);
  EXPECT_EQ(get_audio_first_private_bus_idx(), 4);
  EXPECT_EQ(get_audio_num_output_buses(), kOutputs);
  EXPECT_EQ(get_audio_num_input_buses(), kInputs);
  EXPECT_EQ(get_audio_output_bus(), static_audio_bus);
  // Buses lie one after another, a block of samples each, with the outputs first, then the inputs,
  // then the private buses.
  EXPECT_EQ(get_audio_input_bus(), g_world->mAudioBuses + kOutputs * kBlock);
  EXPECT_EQ(get_audio_buffer_samples(), kBlock);

  touch_audio_bus(10);
  touch_audio_bus_for_next_block(11);
  touch_audio_bus(32);  // out of range: ignored
  EXPECT_EQ(g_world->mAudioBusStamps[10], g_world->mBlockCounter);
  EXPECT_EQ(g_world->mAudioBusStamps[11], g_world->mBlockCounter + 1);

  destroy_world();
  EXPECT_EQ(get_audio_bus_pool(), nullptr);
  EXPECT_EQ(get_audio_bus_count(), 0u);
  // Without a World the first private index is the largest int32, so no real bus index reaches it.
  EXPECT_EQ(get_audio_first_private_bus_idx(), 2147483647);
  EXPECT_EQ(get_audio_buffer_samples(), 128);
  // Has no expectation of its own: it passes by returning, as there are no stamps to write to
  // without a World.
  touch_audio_bus(0);
}

TEST_F(EngineCoreTest, TimeOffsetIsKeptAndLogged) {
  set_time_offset(1.25);
  EXPECT_EQ(get_time_offset(), 1.25);
  EXPECT_EQ(CountStartingWith(LogLines(), "time offset set to 1.250000"), 1u);
}

}  // namespace
}  // namespace bridge_test
