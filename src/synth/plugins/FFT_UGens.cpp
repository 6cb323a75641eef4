// The units between time and frequency domain: FFT writes spectral frames into a buffer, IFFT
// turns them back into sound and overlap-adds them, FFTTrigger makes the chain signal of a buffer
// that something else fills.

#include <cstdint>
#include <cstring>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FFT_UGens.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Graph.h"
#include "synth/server/Rate.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"
#include "synth/server/World.h"

namespace al_spectral {
namespace {

// Carries sound into spectral frames held in buffers and back again. FFT collects input until a
// hop is complete, transforms the latest W samples and puts the buffer number on its output for
// that one call; IFFT answers a non-negative number by transforming the frame in place and adding
// it to the sound still to be played. FFTTrigger does no transform and only counts calls between
// two numbers. FFT and IFFT share their construction checks, and after a failed check or
// allocation a unit is left with a calc function that does no spectral work.
constexpr int kCalcAudio = 2;

struct FFTBase : Unit {
    SndBuf* buffer;
    // In FFT the new samples gathered since the last hop, in IFFT the read offset into overlap.
    int32_t position;
    int32_t fullSize;    // N: the buffer's samples at construction
    int32_t windowSize;  // W
    uint32_t bufferNumber;
    // Owned by the unit and released in its destructor through the World's allocator; the buffer
    // above is only borrowed.
    alfft* plan;
    int32_t windowType;
};

struct FFT : FFTBase {
    int32_t hop;
    int32_t shunt;  // W - hop: the samples one frame passes to the next
    int32_t samplesPerCall;
    // The first shunt samples are history, the last hop samples are filled by the calls in
    // progress.
    float* inputBuffer;  // W samples
};

struct IFFT : FFTBase {
    float* overlap;  // W samples
    int32_t samplesPerCall;
};

struct FFTTrigger : Unit {
    SndBuf* buffer;
    uint32_t bufferNumber;
    // Calls that output -1 between two triggers, so the full period is one call longer.
    int32_t numPeriods;
    int32_t periodsRemaining;
};

// Clearing the lowest set bit leaves zero only when there was a single one: 1024 & 1023 is 0, 1000
// & 999 is 992. Testing n > 0 first also keeps n - 1 from overflowing.
bool IsPowerOfTwo(int32_t n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

int32_t FullBlockLength(const Unit* unit)
{
    return unit->mParent->mFullRate->mBlockLength;
}

// -1, 0 or 1: the sign of the input truncated (2 is Hann, -7 rectangular, 0.5 sine).
int32_t WindowTypeOf(float input)
{
    const int32_t t = al_float_to_int32_sat(input);
    return t > 0 ? 1 : (t < 0 ? -1 : 0);
}

bool Verbose(const Unit* unit)
{
    return unit->mWorld->mVerbosity >= 0;
}

// The checks FFT and IFFT share. The window-size input (5 for FFT, 2 for IFFT) of 0 or less, or
// above the buffer's size, means the buffer's size.
bool FFTBase_Ctor(FFTBase* unit, int windowSizeInput)
{
    uint32_t number = 0;
    SndBuf* buf = FindSpectralBuffer(unit, unit->mInBuf[0][0], &number);
    if (!buf) {
        if (Verbose(unit))
            ft->fPrint("FFTBase_Ctor error: invalid buffer number: %i.\n", static_cast<int32_t>(number));
        return false;
    }
    if (!buf->data) {
        if (Verbose(unit))
            ft->fPrint("FFTBase_Ctor error: Buffer %i not initialised.\n", static_cast<int32_t>(number));
        return false;
    }
    unit->buffer = buf;
    unit->bufferNumber = number;
    unit->fullSize = buf->samples;
    int32_t window = al_float_to_int32_sat(unit->mInBuf[windowSizeInput][0]);
    if (window <= 0 || window > unit->fullSize)
        window = unit->fullSize;
    unit->windowSize = window;

    // The size errors print at any verbosity, unlike the two buffer errors above.
    if (!IsPowerOfTwo(unit->fullSize)) {
        ft->fPrint("FFTBase_Ctor error: buffer size (%i) not a power of two.\n", unit->fullSize);
        return false;
    }
    if (!IsPowerOfTwo(window)) {
        ft->fPrint("FFTBase_Ctor error: audio frame size (%i) not a power of two.\n", window);
        return false;
    }
    const int32_t block = FullBlockLength(unit);
    // Whole blocks must fill the window exactly, because the calc functions copy a block at a time
    // without splitting it. With a block of 64, a window of 512 passes and 32 fails.
    if (window < 8 || window % block != 0) {
        ft->fPrint("FFTBase_Ctor error: audio frame size (%i) not a multiple of the block size (%i).\n", window, block);
        return false;
    }
    unit->position = 0;
    unit->mOutBuf[0][0] = unit->mInBuf[0][0];
    return true;
}

// A frame is written only into the buffer as it was at construction; its sample block may have
// been replaced since (the plan then writes into the new one).
bool BufferAsConstructed(const FFTBase* unit)
{
    return unit->buffer->data && unit->buffer->samples == unit->fullSize;
}

// --- FFT --------------------------------------------------------------------------------------

void FFT_next(Unit* u, int)
{
    auto* unit = static_cast<FFT*>(u);
    const int32_t n = unit->samplesPerCall;
    // New samples go behind the history. With W = 1024, hop = 512 and blocks of 64, the first call
    // fills 512 to 575 and the eighth 960 to 1023.
    std::memcpy(unit->inputBuffer + unit->shunt + unit->position, unit->mInBuf[1], static_cast<size_t>(n) * sizeof(float));
    unit->position += n;
    float& out = unit->mOutBuf[0][0];
    // Testing for equality is enough because the hop is a multiple of the block, and each call
    // adds either one block or one sample.
    if (unit->position != unit->hop) {
        out = -1.f;
        return;
    }
    unit->position = 0;
    if (!BufferAsConstructed(unit)) {
        out = -1.f;
        return;
    }
    // This input gates only the transform. The history below still moves on, so the first frame
    // after a pause sees continuous input.
    if (unit->mInBuf[4][0] > 0.f) {
        unit->plan->output = unit->buffer->data;
        ft->alfft_dofft(unit->plan);
        unit->buffer->coord = kCoordComplex;
        out = static_cast<float>(unit->bufferNumber);
    } else {
        out = -1.f;
    }
    // The ranges overlap whenever the shunt exceeds the hop, hence memmove: with W = 1024 and hop
    // = 256, 768 samples move down by 256.
    std::memmove(unit->inputBuffer, unit->inputBuffer + unit->hop, static_cast<size_t>(unit->shunt) * sizeof(float));
}

void FFT_Ctor(Unit* u)
{
    auto* unit = static_cast<FFT*>(u);
    unit->windowType = WindowTypeOf(unit->mInBuf[3][0]);
    // Both pointers are cleared before the first possible failure, since FFT_Dtor decides by them
    // what to release.
    unit->inputBuffer = nullptr;
    unit->plan = nullptr;
    if (!FFTBase_Ctor(unit, 5)) {
        unit->mCalcFunc = FFT_ClearUnitOutputs;
        return;
    }

    const int32_t window = unit->windowSize;
    float fraction = unit->mInBuf[2][0];
    if (!(fraction <= 1.f))  // NaN counts as 1
        fraction = 1.f;
    if (fraction < 0.f)
        fraction = 0.f;
    int32_t hop = al_float_to_int32_sat(static_cast<float>(window) * fraction);
    const int32_t block = FullBlockLength(unit);
    if (hop < block) {
        ft->fPrint("FFT_Ctor: hopsize smaller than SC's block size (%i) - automatically corrected.\n", hop);
        hop = block;
    } else if (hop % block != 0) {
        ft->fPrint("FFT_Ctor: hopsize (%i) not an exact multiple of SC's block size (%i) - automatically corrected.\n",
                   hop, block);
        // Rounds down to whole blocks: W = 1024 and a fraction of 0.3 give 307, which becomes 256
        // with blocks of 64.
        hop = hop / block * block;
    }
    unit->hop = hop;
    // Never negative: the fraction is at most 1, and a hop raised to one block still fits, as W is
    // a multiple of the block.
    unit->shunt = window - hop;

    World* world = unit->mWorld;
    ALFFT_Allocator allocator = WorldAllocator(world);
    unit->inputBuffer = static_cast<float*>(ft->fRTAlloc(world, static_cast<size_t>(window) * sizeof(float)));
    if (unit->inputBuffer)
        unit->plan = ft->alfft_create(static_cast<size_t>(unit->fullSize), static_cast<size_t>(window), unit->windowType,
                                      unit->inputBuffer, unit->buffer->data, kALFFT_Forward, &allocator);
    // If only one of the two was obtained, it stays in its field for FFT_Dtor to release.
    if (!unit->inputBuffer || !unit->plan) {
        LogAllocFailed("FFT_Ctor");
        unit->mCalcFunc = FFT_ClearUnitOutputs;
        unit->mDone = 1;
        return;
    }
    // The first frame then sees silence where its history would be.
    std::memset(unit->inputBuffer, 0, static_cast<size_t>(window) * sizeof(float));
    // The input's rate decides, not the unit's own. An input that is not audio rate delivers one
    // sample per call, so a hop of 512 then takes 512 calls.
    unit->samplesPerCall = unit->mInputs[1]->mCalcRate == kCalcAudio ? block : 1;
    unit->mCalcFunc = FFT_next;
}

void FFT_Dtor(Unit* u)
{
    auto* unit = static_cast<FFT*>(u);
    ALFFT_Allocator allocator = WorldAllocator(unit->mWorld);
    if (unit->plan)
        ft->alfft_destroy(unit->plan, &allocator);
    if (unit->inputBuffer)
        ft->fRTFree(unit->mWorld, unit->inputBuffer);
}

// --- IFFT -------------------------------------------------------------------------------------

void IFFT_next(Unit* u, int)
{
    auto* unit = static_cast<IFFT*>(u);
    const int32_t window = unit->windowSize;
    // A frame of a buffer whose sample block went away or changed size is passed over: the plan
    // reads and writes only the block the buffer holds now, of the size it was made for.
    if (unit->mInBuf[0][0] >= 0.f && BufferAsConstructed(unit)) {
        SndBuf* buf = unit->buffer;
        // The inverse plan takes complex pairs, so a polar frame is converted first, inside the
        // shared buffer.
        if (buf->coord == kCoordPolar)
            ToComplex(buf);
        // Input and output are the same block, so the time-domain frame replaces the spectrum in
        // the buffer.
        unit->plan->input = buf->data;
        unit->plan->output = buf->data;
        ft->alfft_doifft(unit->plan);

        float* overlap = unit->overlap;
        const float* frame = buf->data;
        // Samples of earlier frames not yet played. With W = 1024 and position 512, the upper 512
        // move to the front, the frame's first half is added to them and its second half is copied
        // behind.
        const int32_t remaining = window - unit->position;
        std::memmove(overlap, overlap + unit->position, static_cast<size_t>(remaining) * sizeof(float));
        for (int32_t j = 0; j < remaining; ++j)
            overlap[j] += frame[j];
        // Copied, not added, because this tail still holds old samples. When everything was
        // played, remaining is 0 and the whole frame is copied.
        std::memcpy(overlap + remaining, frame + remaining, static_cast<size_t>(window - remaining) * sizeof(float));
        unit->position = 0;
    }
    const int32_t n = unit->samplesPerCall;
    float* out = unit->mOutBuf[0];
    // Once W samples have gone out without a new frame, the output is silent until one arrives.
    if (unit->position < window) {
        std::memcpy(out, unit->overlap + unit->position, static_cast<size_t>(n) * sizeof(float));
        unit->position += n;
    } else {
        std::memset(out, 0, static_cast<size_t>(n) * sizeof(float));
    }
}

void IFFT_Ctor(Unit* u)
{
    auto* unit = static_cast<IFFT*>(u);
    unit->windowType = WindowTypeOf(unit->mInBuf[1][0]);
    unit->overlap = nullptr;
    unit->plan = nullptr;
    if (!FFTBase_Ctor(unit, 2)) {
        unit->mCalcFunc = ft->fClearUnitOutputs;
        return;
    }
    World* world = unit->mWorld;
    const auto window = static_cast<size_t>(unit->windowSize);
    ALFFT_Allocator allocator = WorldAllocator(world);
    unit->overlap = static_cast<float*>(ft->fRTAlloc(world, window * sizeof(float)));
    if (unit->overlap) {
        std::memset(unit->overlap, 0, window * sizeof(float));
        // Created only when overlap exists, so the test below covers both failures.
        unit->plan = ft->alfft_create(static_cast<size_t>(unit->fullSize), window, unit->windowType, unit->buffer->data,
                                      unit->buffer->data, kALFFT_Inverse, &allocator);
    }
    if (!unit->overlap || !unit->plan) {
        LogAllocFailed("IFFT_Ctor");
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        unit->mDone = 1;
        return;
    }
    unit->position = 0;
    // Here the unit's own rate counts, because its output is the sound.
    unit->samplesPerCall = unit->mCalcRate == kCalcAudio ? FullBlockLength(unit) : 1;
    unit->mCalcFunc = IFFT_next;
    // FFTBase_Ctor left the buffer number in the first output sample, which must not be heard as
    // sound.
    ft->fClearUnitOutputs(unit, 1);
}

void IFFT_Dtor(Unit* u)
{
    auto* unit = static_cast<IFFT*>(u);
    if (unit->overlap)
        ft->fRTFree(unit->mWorld, unit->overlap);
    ALFFT_Allocator allocator = WorldAllocator(unit->mWorld);
    if (unit->plan)
        ft->alfft_destroy(unit->plan, &allocator);
}

// --- FFTTrigger -------------------------------------------------------------------------------

void FFTTrigger_next(Unit* u, int)
{
    auto* unit = static_cast<FFTTrigger*>(u);
    // With numPeriods = 7, seven calls give -1 and the eighth gives the number. A count of zero or
    // less triggers on every call.
    if (unit->periodsRemaining > 0) {
        unit->mOutBuf[0][0] = -1.f;
        --unit->periodsRemaining;
    } else {
        unit->mOutBuf[0][0] = static_cast<float>(unit->bufferNumber);
        unit->periodsRemaining = unit->numPeriods;
    }
}

void FFTTrigger_Ctor(Unit* u)
{
    auto* unit = static_cast<FFTTrigger*>(u);
    uint32_t number = 0;
    // An unusable number falls back to World buffer 0, so construction has no failure path; buf is
    // null only when the World has no buffers.
    SndBuf* buf = SpectralBufferOrFirst(unit, unit->mInBuf[0][0], &number);
    unit->buffer = buf;
    unit->bufferNumber = number;
    const float samples = buf ? static_cast<float>(buf->samples) : 0.f;
    const float periods = samples * unit->mInBuf[1][0] / static_cast<float>(FullBlockLength(unit));
    // 1024 samples, a factor of 0.5 and blocks of 64 give 8 periods, stored as 7. The subtraction
    // is done in 64 bits because the saturated minimum less 1 would overflow 32.
    const int64_t numPeriods = int64_t{al_float_to_int32_sat(periods)} - 1;
    unit->numPeriods = static_cast<int32_t>(numPeriods < INT32_MIN ? INT32_MIN : numPeriods);
    unit->periodsRemaining = unit->numPeriods;
    // Only labels what the buffer is said to hold; the data is not converted. Any value other than
    // exactly 1 means complex.
    if (buf)
        buf->coord = unit->mInBuf[2][0] == 1.f ? kCoordPolar : kCoordComplex;
    unit->mOutBuf[0][0] = unit->mInBuf[0][0];
    unit->mCalcFunc = FFTTrigger_next;
}

}  // namespace

void initFFT(InterfaceTable* table)
{
    DefineUnit(table, "FFT", sizeof(FFT), FFT_Ctor, FFT_Dtor, {6, 1});
    DefineUnit(table, "IFFT", sizeof(IFFT), IFFT_Ctor, IFFT_Dtor, {3, 1});
    // No destructor, as FFTTrigger allocates nothing.
    DefineUnit(table, "FFTTrigger", sizeof(FFTTrigger), FFTTrigger_Ctor, nullptr, {3, 1});
}

}  // namespace al_spectral
