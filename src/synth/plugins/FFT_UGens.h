#pragma once

// What the spectral unit sources share: the interface table, the spectral frame, the lookup of a
// frame's buffer, the conversion of a polar frame to complex form, and the allocator through
// which FFT plans take the World's real-time pool.
//
// A spectral frame is a buffer of N floats (N a power of two): DC, Nyquist, then the (K = N/2 - 1)
// bins as pairs. The buffer's coord says what the pairs are: 1 (re, im), 2 (magnitude, phase in
// radians). Units pass frames along a chain by value: a chain signal carries the buffer number in
// the block in which the frame is fresh, and -1 in every other block.

#include <cstdint>

#include "synth/common/AL_fftlib.h"
#include "synth/server/InterfaceTable.h"

struct Unit;
struct SndBuf;
struct World;

namespace al_spectral {

// Kept by FFT_UGens_Load for every spectral source.
extern InterfaceTable* ft;

constexpr int32_t kCoordComplex = 1;
constexpr int32_t kCoordPolar = 2;

// sin(i * 2 pi / 8192) for i = 0 .. 8192, in double precision rounded to single.
constexpr int32_t kSpectralSineSize = 8192;
extern float gSpectralSine[kSpectralSineSize + 1];

// The buffer a spectral unit's buffer-number input selects: the value truncated to n; World buffer
// n when n, as unsigned, is below the World's buffer count, else the synth's local buffer
// n - count when there is one. Null when it selects neither. *number receives n.
SndBuf* FindSpectralBuffer(Unit* unit, float bufNum, uint32_t* number);

// As FindSpectralBuffer, but a number that selects no buffer selects World buffer 0 (number 0).
// Null only for a World without buffers.
SndBuf* SpectralBufferOrFirst(Unit* unit, float bufNum, uint32_t* number = nullptr);

// Turns a polar frame into complex form, in place (DC and Nyquist stay), and sets coord to 1.
void ToComplex(SndBuf* buf);

// The plans' memory from the World's real-time pool; the user pointer is the World.
void* ALWorld_Allocator_alloc(void* world, size_t bytes);
void ALWorld_Allocator_free(void* world, void* block);
inline ALFFT_Allocator WorldAllocator(World* world)
{
    return {ALWorld_Allocator_alloc, ALWorld_Allocator_free, world};
}

// Calc function of a spectral unit that has given up: its chain output is -1.
void FFT_ClearUnitOutputs(Unit* unit, int n);

// The log line of a unit that could not get its real-time memory.
void LogAllocFailed(const char* where);

// Registration of the three spectral sources, called by FFT_UGens_Load in this order.
void initFFT(InterfaceTable* table);
void initPV(InterfaceTable* table);
void initPartConv(InterfaceTable* table);

}  // namespace al_spectral
