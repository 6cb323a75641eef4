// libFuzzer target for the shared-memory command plane: the input lays bytes into the plane of a
// command region (at a chosen place, wrapping at its end) with the head and tail a peer could
// write, then the gateway's drain moves what it accepts into the IN ring and blocks run, so the
// accepted commands reach a real World. A second pass follows, as the gateway would make one.

#include <cstdint>
#include <vector>

#include "SharedMemorySegment.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzWorld.h"
#include "native/transport/ShmTransport.h"

namespace {

using detail_server_shm::kCommandPlaneOffset;
using detail_server_shm::kCommandPlaneSize;
using detail_server_shm::kCommandRegionSize;

void PutWord(uint8_t* region, uint32_t offset, uint32_t value) { std::memcpy(region + offset, &value, 4); }

uint32_t Cursor(FuzzInput& in) {
  const uint8_t kind = in.u8();
  const uint32_t raw = in.u32();
  return kind % 4 == 0 ? raw : (raw % kCommandPlaneSize) & ~3u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> region(kCommandRegionSize);
  std::fill(region.begin(), region.end(), 0);
  FuzzInput in(data, size);
  FuzzWorld bridge;
  const uint32_t at = Cursor(in);
  const uint32_t head = Cursor(in);
  const bool headAfterBytes = in.u8() % 2;
  const std::vector<uint8_t> bytes = in.rest();
  uint8_t* plane = region.data() + kCommandPlaneOffset;
  for (size_t i = 0; i < bytes.size() && i < kCommandPlaneSize; ++i) plane[(at + i) % kCommandPlaneSize] = bytes[i];
  PutWord(region.data(), kShmPlaneTailWord, at);
  PutWord(region.data(), kShmPlaneHeadWord,
          headAfterBytes ? (at + ((static_cast<uint32_t>(bytes.size()) + 3u) & ~3u)) % kCommandPlaneSize : head);
  for (int pass = 0; pass < 2; ++pass) {
    ShmCommandPlane_Drain(region.data(), metrics);
    for (int blocks = 0; blocks < 2; ++blocks) bridge.Tick();
  }
  return 0;
}
