// Test fixture: the bridge brought up as the engine host does it (al_init on the in-process
// storage block), with a real-time route table whose default route is the synthesis route, and a
// probe command that records where in the block each message ran.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "AudioProcessor.h"
#include "BridgeLog.h"
#include "EngineCore.h"
#include "OscIngress.h"
#include "PacketDispatch.h"
#include "Scheduler.h"
#include "StorageBlock.h"
#include "SynthRoute.h"
#include "lanes/IngressRing.h"
#include "lanes/OutRing.h"
#include "synth/common/MsgIter.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/World.h"
#include "tests/lanes/BoundStorage.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace bridge_test {

inline constexpr double kSampleRate = 48000.0;
inline constexpr int kBlock = 64;
inline constexpr uint32_t kOutputs = 2;
inline constexpr uint32_t kInputs = 2;
inline constexpr double kStartSeconds = 3900000000.0;  // an NTP time of the 2020s

// What the probe command saw: its argument, the block it ran in (0 for the first) and its place.
struct ProbeRun {
  int32_t tag;
  uint32_t block;
  int32_t sampleOffset;
  float subsampleOffset;
};

inline std::vector<ProbeRun> gProbeRuns;

// "/al_probe" i tag [f value]: records the run, writes value (when given) into output bus 0 at the
// sample offset, and answers "/probed" tag.
inline int32_t ProbeCommand(World* world, int32_t size, char* args, ReplyAddress* reply) {
  al_msg_iter it(size, args);
  const int32_t tag = it.geti();
  gProbeRuns.push_back({tag, metrics->processCount - 1, world->mSampleOffset, world->mSubsampleOffset});
  if (it.remain() > 0) world->mAudioBuses[world->mSampleOffset] = it.getf();
  const osc_test::Bytes answer = osc_test::message("/probed", {tag});
  SendReply(reply, const_cast<char*>(answer.data()), static_cast<int>(answer.size()));
  return 0;
}

inline bool SchedFlushRoute(void*, const void*, const uint8_t* data, size_t len) {
  al_sched_flush(data, len);
  return true;
}

inline std::vector<uint32_t> DefaultOptions() {
  return {16, 256, 64, 64, 32, kInputs, kOutputs, 256, kBlock, 2048, 8, 1, 0, 0};
}

// NTP time of a point `samples` samples after block `block` starts.
inline int64_t NtpAt(int block, double samples = 0.0) {
  return static_cast<int64_t>(EngineScheduler::ntpFromSeconds(kStartSeconds + block * kBlock / kSampleRate)) +
         static_cast<int64_t>(samples * 4294967296.0 / kSampleRate);
}

inline osc_test::Bytes Probe(int32_t tag) { return osc_test::message("/al_probe", {tag}); }

inline osc_test::Bytes ProbeBundle(uint64_t timeTag, int32_t tag) { return osc_test::bundle(timeTag, {Probe(tag)}); }

// Text of a "/auralith/debug" payload, or "" for any other packet.
inline std::string DebugText(const std::vector<uint8_t>& payload) {
  constexpr size_t kHead = 20;
  if (payload.size() < kHead || std::memcmp(payload.data(), "/auralith/debug", 16) != 0) return "";
  const char* text = reinterpret_cast<const char*>(payload.data() + kHead);
  return std::string(text, strnlen(text, payload.size() - kHead));
}

// The "/fail" replies among drained OUT records, each as its caller, route and arguments (an int32
// as "i:" and its value, so that a number is told from a text).
inline std::vector<std::string> Failures(const std::vector<DrainedRecord>& records) {
  std::vector<std::string> failures;
  for (const DrainedRecord& r : records) {
    const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
    if (!read.ok() || !read.message() || read.message()->address != "/fail") continue;
    std::string text = std::to_string(r.callerId) + " " + std::to_string(r.route);
    for (const osc_test::Arg& arg : read.message()->args) {
      text += " " + (arg.is<int32_t>() ? "i:" + std::to_string(arg.i()) : arg.s());
    }
    failures.push_back(text);
  }
  return failures;
}

class BridgeWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    gProbeRuns.clear();
    std::memset(ring_buffer_storage, 0, sizeof ring_buffer_storage);
    g_external_segment = nullptr;
    g_external_shared_memory = nullptr;
    g_nrt_egress_drained.store(false);
    const std::vector<uint32_t> options = Options();
    al_init(options.data(), kSampleRate);
    ASSERT_NE(g_world, nullptr);
    NewCommand("al_probe", 1000, ProbeCommand);
    routes_.defaultFn = al_synth_default_route;
    routes_.registerRoute("/sched/flush", SchedFlushRoute, nullptr);
    g_active_ingress.store(&routes_);
    clear_scheduler(kDroppedWorldRebuilt);
    block_ = 0;
    DrainOut();
  }

  void TearDown() override {
    g_active_ingress.store(nullptr);
    teardown_memory();
  }

  // The al_init options of the World; a fixture that needs other limits gives its own.
  virtual std::vector<uint32_t> Options() const { return DefaultOptions(); }

  void Write(const osc_test::Bytes& packet, uint32_t callerId = 0) {
    ASSERT_TRUE(al_ingress_write(packet.data(), packet.size(), callerId));
  }

  // Runs the next block.
  bool Tick(int inputs = 0) { return process_audio(0, inputs, kStartSeconds + block_++ * kBlock / kSampleRate); }

  std::vector<DrainedRecord> DrainOut() {
    std::vector<DrainedRecord> records;
    al_egress_rt_drain(CollectRecord, &records);
    return records;
  }

  // The log lines on the OUT ring (draining it).
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (const DrainedRecord& r : DrainOut()) {
      const std::string text = DebugText(r.payload);
      if (!text.empty()) lines.push_back(text);
    }
    return lines;
  }

  static size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  OscIngress routes_;
  int block_ = 0;
};

}  // namespace bridge_test
