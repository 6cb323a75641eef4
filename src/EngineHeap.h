#pragma once

#include <cstddef>

// The process-wide heap from which the World takes its large allocations (buses, buffer
// records, wire buffers) and all sample memory. It starts with one large area, grows in 16 MiB
// areas, and any thread may use it: every call holds a spin lock for its duration.

// Creates the heap with a first area of up to size bytes; when a heap exists, forgets every
// allocation in it and keeps its areas.
void auralith_heap_init(size_t size);
// size bytes, or null when there is no heap or it can't supply them. Never throws.
void* auralith_heap_alloc(size_t size);
// Returns memory from auralith_heap_alloc; null and calls without a heap are ignored.
void auralith_heap_free(void* ptr);
// Deletes the heap and gives every area back to the system; memory it handed out is gone.
void auralith_heap_destroy();

// Bytes of all areas, and the number of areas added after the first.
size_t auralith_heap_total_allocated();
size_t auralith_heap_growth_count();

// Size of the areas the heap adds when the first is full.
constexpr size_t kEngineHeapGrowthAreaSize = 16 * 1024 * 1024;
