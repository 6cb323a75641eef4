#pragma once

#include <cstddef>

// The raw memory beneath the engine heap and the World's real-time pool. Two tiers exist so
// that a platform with a small fast memory region can serve the pools from it first and spill
// to ordinary memory; here both tiers are plain system memory without a limit.
namespace auralith::mem {

enum class Tier { Fast = 0, Bulk = 1 };

// size bytes, or null for size 0 or when the system has none. The tier and the flag that says
// whether the caller can live with a failure do not change the result here.
void* alloc(Tier tier, size_t size, bool mayFail);
void free(void* block);

size_t in_use(Tier tier);
size_t largest_free(Tier tier);
size_t spill_count();

} // namespace auralith::mem
