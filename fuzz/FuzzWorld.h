// The bridge brought up for a fuzz run as the engine host brings it up (al_init on the in-process
// storage block, the synthesis route as the real-time route table's default). Each run gets a new
// World, freed again at the end of the run, so that no run inherits another's nodes, buffers or
// definitions and whatever a run leaves allocated is a leak of that run. The engine heap is kept
// from run to run (al_init empties it, as a cold rebuild of the engine does), which spares each
// run a 64 MB allocation and its sanitizer shadow.
#pragma once

#include <cstdint>
#include <cstring>

#include "AudioProcessor.h"
#include "EngineCore.h"
#include "OscIngress.h"
#include "PacketDispatch.h"
#include "StorageBlock.h"
#include "SynthRoute.h"
#include "fuzz/FileSandbox.h"
#include "lanes/IngressRing.h"
#include "lanes/NrtEgressLane.h"
#include "lanes/OutRing.h"
#include "synth/server/World.h"

class FuzzWorld {
 public:
  static constexpr double kSampleRate = 48000.0;
  static constexpr int kDefaultBlock = 64;
  static constexpr double kStartSeconds = 3900000000.0;  // an NTP time of the 2020s

  explicit FuzzWorld(int blockLength = kDefaultBlock) : blockLength_(blockLength) {
    g_external_segment = nullptr;
    g_external_shared_memory = nullptr;
    // Small limits, so that a run reaches them: 16 buffers, 128 nodes, 32 definitions, 64 wire
    // buffers, 32 audio buses, 2 in, 2 out, 128 control buses, the block length, 2 MB of
    // real-time memory, 8 random generators, no definitions loaded from disk.
    const uint32_t options[kAlInitOptionCount] = {
        16, 128, 32, 64, 32, 2, 2, 128, static_cast<uint32_t>(blockLength_), 2048, 8, 0, 0, 0};
    al_init(options, kSampleRate);
    routes_.defaultFn = al_synth_default_route;
    g_active_ingress.store(&routes_);
    clear_scheduler(kDroppedWorldRebuilt);
    Drain();
  }
  ~FuzzWorld() {
    Drain();
    g_active_ingress.store(nullptr);
    if (g_world != nullptr) World_Cleanup(g_world, false);
    g_world = nullptr;
  }
  FuzzWorld(const FuzzWorld&) = delete;
  FuzzWorld& operator=(const FuzzWorld&) = delete;

  World* world() const { return g_world; }

  // Queues one packet on the IN ring as a transport would; false when the ring refuses it.
  bool Write(const void* data, size_t size, uint32_t callerId = 1) {
    return al_ingress_write(data, size, callerId);
  }

  // Runs one block (the IN drain, the scheduler, the World) and empties the OUT ring and the NRT
  // lane, as the gateway would.
  void Tick() {
    process_audio(0, 2, kStartSeconds + block_++ * blockLength_ / kSampleRate);
    Drain();
  }

  // NTP time `seconds` after the first block starts.
  static uint64_t NtpAfter(double seconds) {
    return static_cast<uint64_t>((kStartSeconds + seconds) * 4294967296.0);
  }

  static void Drain() {
    al_egress_rt_drain(Ignore, nullptr);
    al_egress_nrt_drain(Ignore, nullptr);
  }

 private:
  static void Ignore(void*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) {}

  int blockLength_;
  FileSandbox sandbox_;
  OscIngress routes_;
  int block_ = 0;
};
