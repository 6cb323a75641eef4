// The raw memory beneath the engine heap and the real-time pool, for the fuzz targets: system
// memory as in the program, but with a ceiling on what is held at once. A fuzzed command stream
// asks for buffers of any size; with the program's unlimited memory, a run of large "/b_alloc"
// commands spends seconds zeroing gigabytes and tells the fuzzer nothing new. With the ceiling,
// such a request meets the refusal path instead ("/fail" for lack of memory), which is worth
// exercising in its own right.
//
// These definitions take the place of the program's (src/EngineHeapRawMemory.cpp): the linker
// finds every name of that file here first and leaves it out.

#include <cstdlib>
#include <unordered_map>

#include "EngineHeapRawMemory.h"

namespace auralith::mem {
namespace {

constexpr size_t kCeiling = size_t{192} << 20;

size_t gHeld = 0;

std::unordered_map<void*, size_t>& Sizes() {
  static std::unordered_map<void*, size_t> sizes;
  return sizes;
}

}  // namespace

void* alloc(Tier, size_t size, bool) {
  if (size == 0 || size > kCeiling - gHeld) return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr) return nullptr;
  Sizes()[block] = size;
  gHeld += size;
  return block;
}

void free(void* block) {
  if (block == nullptr) return;
  const auto it = Sizes().find(block);
  if (it != Sizes().end()) {
    gHeld -= it->second;
    Sizes().erase(it);
  }
  std::free(block);
}

size_t in_use(Tier) { return gHeld; }
size_t largest_free(Tier) { return kCeiling - gHeld; }
size_t spill_count() { return 0; }

}  // namespace auralith::mem
