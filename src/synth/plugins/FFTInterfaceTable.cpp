// The part the spectral sources share: their interface table and load function, the lookup of a
// frame's buffer, the polar-to-complex conversion and the plans' allocator.

#include <cmath>
#include <cstdint>

#include "synth/plugins/FFT_UGens.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Graph.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"

namespace al_spectral {

// Gives the spectral units their common ground: one interface table pointer, a sine table, the
// buffer lookup and the in-place polar-to-complex conversion. FFT_UGens_Load stores the pointer
// before it runs the three registrations, while the sine table is filled during static
// initialisation, ahead of any load call. The allocator pair reaches the pool through the World's
// own interface table instead of ft.
InterfaceTable* ft = nullptr;

float gSpectralSine[kSpectralSineSize + 1];

namespace {

// 8192 / 2 pi: radians to sine-table steps.
constexpr double kStepsPerRadian = 1303.7972938088067;
constexpr double kRadiansPerStep = 7.669903939428206e-4;

struct FillAtStartup {
    FillAtStartup()
    {
        for (int32_t i = 0; i <= kSpectralSineSize; ++i)
            gSpectralSine[i] = static_cast<float>(std::sin(static_cast<double>(i) * kRadiansPerStep));
    }
} gFillAtStartup;

}  // namespace

SndBuf* FindSpectralBuffer(Unit* unit, float bufNum, uint32_t* number)
{
    const int32_t n = al_float_to_int32_sat(bufNum);
    if (number)
        *number = static_cast<uint32_t>(n);
    World* world = unit->mWorld;
    // As unsigned, a negative n becomes huge, so one comparison rejects both ends: -1 turns into
    // 4294967295.
    if (static_cast<uint32_t>(n) < world->mNumBuffers)
        return &world->mBuffers[n];
    // Taken in 64 bits so the subtraction cannot wrap. With 1024 World buffers, n = 1026 gives
    // local buffer 2 and n = -1 gives -1025, which the next test rejects.
    const int64_t local = int64_t{n} - int64_t{world->mNumBuffers};
    const Graph* graph = unit->mParent;
    if (local >= 0 && graph && local < graph->mNumLocalBufs)
        return &graph->mLocalSndBufs[local];
    return nullptr;
}

SndBuf* SpectralBufferOrFirst(Unit* unit, float bufNum, uint32_t* number)
{
    if (SndBuf* buf = FindSpectralBuffer(unit, bufNum, number))
        return buf;
    // The failed lookup has already stored the rejected number, which must be replaced to match
    // the buffer returned.
    if (number)
        *number = 0;
    World* world = unit->mWorld;
    return world->mNumBuffers > 0 ? &world->mBuffers[0] : nullptr;
}

void ToComplex(SndBuf* buf)
{
    float* pairs = buf->data + 2;
    // The two leading floats are DC and Nyquist, so 1024 samples hold 511 pairs.
    const int32_t numBins = (buf->samples - 2) / 2;
    for (int32_t k = 0; k < numBins; ++k) {
        const float mag = pairs[2 * k];
        const float phase = pairs[2 * k + 1];
        // Unsigned arithmetic wraps a negative step count into the table as a whole turn would.
        const auto step = static_cast<uint32_t>(al_float_to_int32_sat(static_cast<double>(phase) * kStepsPerRadian));
        // Adding 2048 steps, a quarter turn, reads the cosine from the sine table. A phase of
        // -pi/2 gives step -2048, masked to 6144 for the sine (-1) and to 0 for the cosine (0).
        pairs[2 * k] = mag * gSpectralSine[(step + 2048u) & 8191u];
        pairs[2 * k + 1] = mag * gSpectralSine[step & 8191u];
    }
    buf->coord = kCoordComplex;
}

void* ALWorld_Allocator_alloc(void* world, size_t bytes)
{
    auto* w = static_cast<World*>(world);
    return w->mInterfaceTable->fRTAlloc(w, bytes);
}

void ALWorld_Allocator_free(void* world, void* block)
{
    auto* w = static_cast<World*>(world);
    w->mInterfaceTable->fRTFree(w, block);
}

void FFT_ClearUnitOutputs(Unit* unit, int)
{
    unit->mOutBuf[0][0] = -1.f;
}

void LogAllocFailed(const char* where)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", where);
}

}  // namespace al_spectral

void FFT_UGens_Load(InterfaceTable* table)
{
    al_spectral::ft = table;
    al_spectral::initFFT(table);
    al_spectral::initPV(table);
    al_spectral::initPartConv(table);
}
