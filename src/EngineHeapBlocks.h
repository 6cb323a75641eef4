#pragma once

#include <cstddef>
#include <cstdint>

class AllocPool;

// Questions about the blocks that the engine heap has handed out. Addresses that arrive from
// outside (a client naming sample memory) are only ever compared with the pool's own chunk
// boundaries, never read through, so any value may be asked about.

// The usable size of the block that starts exactly at ptr and is in use, or 0 when ptr is not
// the start of a live block of the pool (free, interior, or outside every area).
size_t AllocPool_LiveBlockSize(const AllocPool& pool, const void* ptr);

// The same question for the engine heap, under its lock; 0 without a heap.
size_t auralith_heap_live_block_size(const void* ptr);

// The engine-heap block that holds a buffer's samples: the samples' own address when it starts
// a live block, or the address 3 frames before it when the samples sit behind guard frames in a
// block that starts there. Null when neither is a live block, so memory the heap did not hand
// out is never given back to it.
void* auralith_heap_block_of_samples(const float* samples, int32_t channels);
