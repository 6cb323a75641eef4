// Partitioned convolution: PartConv convolves its input with a long impulse response, one
// partition per transform block and the others spread over the blocks in between; the buffer
// generator PreparePartConv stores the spectra of the impulse response's partitions for it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "synth/common/MsgIter.h"
#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FFT_UGens.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Graph.h"
#include "synth/server/Rate.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitDef.h"
#include "synth/server/Wire.h"
#include "synth/server/World.h"

namespace al_spectral {
namespace {

// Uniform overlap-add convolution in the frequency domain, with its load spread over calculation
// blocks. PreparePartConv runs first and fills a buffer with one spectrum for each zero-padded
// piece of the impulse response; the PartConv constructor then derives its partition count and
// schedule from that buffer's size. While running, input collects until half a transform is full,
// is transformed once, and its spectrum is multiplied with every stored partition. Partition 0 is
// handled at once because its result is due now; the later ones add into a ring of future spectra
// during the following blocks. Each ring slot is complete when its turn comes to be inverse
// transformed.
constexpr int kCalcAudio = 2;

struct PartConv : Unit {
    // Borrowed from the world or the parent graph, so the destructor does not free it.
    SndBuf* spectralBuffer;
    float* accumulator;  // fullSize floats: a ring of P spectrum slots of F floats
    // Offset in floats, a multiple of F, of the slot that the next transform completes and plays.
    int32_t accumulatorPosition;
    int32_t fullSize;  // P * F: the spectral buffer's samples at construction
    int32_t fftSize;   // F
    int32_t half;      // h = F / 2: the partition length
    int32_t inputPosition;
    float* inputFrame;     // F: h new samples, then h zeros
    // Must stay unchanged until the next transform, since the spare blocks still multiply with it.
    float* inputSpectrum;  // F
    alfft* forward;
    float* summedSpectrum;  // F
    float* outputFrame;     // F
    alfft* inverse;
    // Read offset into output; it goes back to 0 at each transform, so only the first half of
    // output is played before the halves shift.
    int32_t outputPosition;
    float* output;  // F: overlap-add output
    int32_t spareBlocks;          // S = h / b - 1
    int32_t perSpareBlock;        // A = (P - 1) div S
    int32_t inLastSpareBlock;     // L = P - 1 - A (S - 1)
    int32_t spareBlock;           // -1 before the first transform, then 0 .. S
    int32_t partitionsDone;       // the next partition to take
    int32_t numPartitions;        // P
};

// The memory is not cleared. A count of zero or less gives null, so callers handle a bad size and
// an exhausted pool through the same test.
float* AllocFloats(World* world, int32_t count)
{
    if (count <= 0)
        return nullptr;
    return static_cast<float*>(ft->fRTAlloc(world, static_cast<size_t>(count) * sizeof(float)));
}

// Takes the pointer by reference and nulls it, so a null or already freed block is skipped.
void FreeFloats(World* world, float*& block)
{
    if (block)
        ft->fRTFree(world, block);
    block = nullptr;
}

// T += H * X, bin by bin; DC and Nyquist are real.
void MultiplyAccumulate(float* slot, const float* h, const float* x, int32_t half)
{
    // The first two floats are two separate real values, not a complex pair, so they are
    // multiplied on their own and the loop starts at bin 1.
    slot[0] += h[0] * x[0];
    slot[1] += h[1] * x[1];
    for (int32_t j = 1; j < half; ++j) {
        const float hr = h[2 * j], hi = h[2 * j + 1];
        const float xr = x[2 * j], xi = x[2 * j + 1];
        const float re = hr * xr - hi * xi;
        const float im = hi * xr + hr * xi;
        slot[2 * j] += re;
        slot[2 * j + 1] += im;
    }
}

// Affects later blocks only: the calculation function is replaced, but the current output is left
// as it is. PartConv_next therefore clears its output before calling this.
void Stop(PartConv* unit)
{
    unit->mCalcFunc = ft->fClearUnitOutputs;
    unit->mDone = 1;
}

void StopWith(PartConv* unit, const char* message)
{
    ft->fPrint("%s", message);
    Stop(unit);
}

// The first transform happens in the block that completes h input samples, and that same block
// plays the start of the result. With F = 1024 and b = 64, h is 512, so the eighth block
// transforms and the output lags the input by 512 - 64 = 448 samples.
void PartConv_next(Unit* u, int n)
{
    auto* unit = static_cast<PartConv*>(u);
    const SndBuf* buf = unit->spectralBuffer;
    // The spectra are read from the block the buffer holds now; a block of another size than at
    // construction is not read at all.
    if (!buf->data) {
        ft->fPrint("PartConv Error: Spectral data buffer not allocated \n");
        ft->fClearUnitOutputs(unit, n);
        Stop(unit);
        return;
    }
    if (buf->samples != unit->fullSize) {
        ft->fPrint("PartConv Error: spectral data buffer changed size \n");
        ft->fClearUnitOutputs(unit, n);
        Stop(unit);
        return;
    }
    const float* spectra = buf->data;
    const int32_t fftSize = unit->fftSize;
    const int32_t half = unit->half;

    const float* in = unit->mInBuf[0];
    // Only the first half of the frame is ever written here. The zeros in the second half leave
    // room for the tail of each product; without them the circular convolution would wrap the tail
    // onto the start.
    float* frame = unit->inputFrame + unit->inputPosition;
    if (unit->mInputs[0]->mCalcRate == kCalcAudio)
        std::memcpy(frame, in, static_cast<size_t>(n) * sizeof(float));
    else
        std::fill_n(frame, n, in[0]);
    unit->inputPosition += n;

    // The constructor requires the block length to divide h, so full blocks reach h exactly and
    // never write into the zero half.
    if (unit->inputPosition >= half) {
        ft->alfft_dofft(unit->forward);
        float* slot = unit->accumulator + unit->accumulatorPosition;
        MultiplyAccumulate(slot, spectra, unit->inputSpectrum, half);
        // The inverse plan is bound to summedSpectrum when it is created, while the slot moves
        // round the ring, hence the copy.
        std::memcpy(unit->summedSpectrum, slot, static_cast<size_t>(fftSize) * sizeof(float));
        ft->alfft_doifft(unit->inverse);

        float* output = unit->output;
        // The second half of the last result is the tail that overlaps this one. It moves to the
        // front, and the new F samples are added over it and over the cleared half.
        std::memmove(output, output + half, static_cast<size_t>(half) * sizeof(float));
        std::memset(output + half, 0, static_cast<size_t>(half) * sizeof(float));
        for (int32_t j = 0; j < fftSize; ++j)
            output[j] += unit->outputFrame[j];

        // The slot must be emptied after its copy is taken, because the ring comes back to it and
        // later products are added to what it holds.
        std::memset(slot, 0, static_cast<size_t>(fftSize) * sizeof(float));
        unit->accumulatorPosition = (unit->accumulatorPosition + fftSize) % unit->fullSize;
        unit->spareBlock = 0;
        unit->partitionsDone = 1;
        unit->outputPosition = 0;
        unit->inputPosition = 0;
    } else if (unit->spareBlock >= 0 && unit->spareBlock < unit->spareBlocks) {
        // Only the S blocks after a transform share the other partitions, and none past the last.
        const int32_t block = unit->spareBlock;
        // The last spare block takes the remainder, so all partitions are in before the next
        // transform. The minimum keeps the range inside the partitions still left.
        const int32_t count = std::min(block == unit->spareBlocks - 1 ? unit->inLastSpareBlock : unit->perSpareBlock,
                                       unit->numPartitions - unit->partitionsDone);
        for (int32_t i = unit->partitionsDone; i < unit->partitionsDone + count; ++i) {
            // The position has already moved on, so partition 1 belongs to the very next
            // transform, hence i - 1. With P = 4, F = 1024 and position 2048, partition 3 lands at
            // (2048 + 2048) % 4096 = 0. The largest i is P - 1, so the slot just cleared gets
            // nothing until the position advances again.
            const int64_t at = (int64_t{unit->accumulatorPosition} + int64_t{i - 1} * fftSize) % unit->fullSize;
            MultiplyAccumulate(unit->accumulator + at, spectra + int64_t{i} * fftSize, unit->inputSpectrum, half);
        }
        unit->partitionsDone += count;
        unit->spareBlock = block + 1;
    }

    std::memcpy(unit->mOutBuf[0], unit->output + unit->outputPosition, static_cast<size_t>(n) * sizeof(float));
    unit->outputPosition += n;
}

// Inputs 1 and 2, the transform size and the buffer number, are read only here. PartConv_next is
// installed as the last step, so each earlier return leaves the unit silent and marked done.
void PartConv_Ctor(Unit* u)
{
    auto* unit = static_cast<PartConv*>(u);
    World* world = unit->mWorld;
    const int32_t fftSize = al_float_to_int32_sat(unit->mInBuf[1][0]);
    unit->fftSize = fftSize;
    unit->half = fftSize >> 1;
    // Every owned pointer is nulled before the first allocation, so the destructor can tell what
    // was really obtained after an early return.
    unit->spectralBuffer = nullptr;
    unit->accumulator = nullptr;
    unit->inputFrame = unit->inputSpectrum = unit->summedSpectrum = unit->outputFrame = unit->output = nullptr;
    unit->forward = unit->inverse = nullptr;

    ALFFT_Allocator allocator = WorldAllocator(world);
    const auto size = static_cast<size_t>(std::max(fftSize, 0));
    unit->inputFrame = AllocFloats(world, fftSize);
    unit->inputSpectrum = AllocFloats(world, fftSize);
    if (unit->inputFrame && unit->inputSpectrum)
        unit->forward = ft->alfft_create(size, size, -1, unit->inputFrame, unit->inputSpectrum, kALFFT_Forward, &allocator);
    unit->summedSpectrum = AllocFloats(world, fftSize);
    unit->outputFrame = AllocFloats(world, fftSize);
    if (unit->summedSpectrum && unit->outputFrame)
        unit->inverse = ft->alfft_create(size, size, -1, unit->summedSpectrum, unit->outputFrame, kALFFT_Inverse, &allocator);
    unit->output = AllocFloats(world, fftSize);
    // A transform size of zero or less also ends here, since its allocations give null. The
    // divisions by fftSize below rely on that.
    if (!unit->forward || !unit->inverse || !unit->output) {
        LogAllocFailed("PartConv_Ctor");
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        unit->mDone = 1;
        return;
    }
    unit->outputPosition = 0;
    // These zeros are what plays until the first transform. The input frame is cleared for the
    // sake of its second half.
    std::memset(unit->output, 0, size * sizeof(float));
    std::memset(unit->inputFrame, 0, size * sizeof(float));
    unit->inputPosition = 0;

    const int32_t n = al_float_to_int32_sat(unit->mInBuf[2][0]);
    SndBuf* buf = nullptr;
    // Numbers past the global buffers select the graph's local ones: with 1024 global buffers,
    // 1026 is local buffer 2. A negative number becomes huge as unsigned and gives a negative
    // local index, so it matches neither.
    const int64_t local = int64_t{n} - int64_t{world->mNumBuffers};
    if (static_cast<uint32_t>(n) < world->mNumBuffers)
        buf = &world->mBuffers[n];
    else if (local >= 0 && local < unit->mParent->mNumLocalBufs)
        buf = &unit->mParent->mLocalSndBufs[local];
    if (!buf) {
        ft->fPrint("PartConv Error: Invalid Spectral data bufnum %d \n", n);
        Stop(unit);
        return;
    }
    if (!buf->data) {
        StopWith(unit, "PartConv Error: Spectral data buffer not allocated \n");
        return;
    }
    unit->spectralBuffer = buf;
    unit->fullSize = buf->samples;
    unit->numPartitions = buf->samples / fftSize;
    if (buf->samples == 0 || buf->samples % fftSize != 0) {
        StopWith(unit,
                 "PartConv Error: fftsize doesn't divide spectral data buffer size or spectral data buffer size is zero\n");
        return;
    }
    const int32_t block = unit->mParent->mFullRate->mBlockLength;
    unit->mOutBuf[0][0] = 0.f;
    if (unit->half % block != 0) {
        StopWith(unit, "PartConv Error: block size doesn't divide partition size\n");
        return;
    }
    // With h equal to the block length every block would transform, S would be 0, and the division
    // by spareBlocks below would fail.
    if (unit->half / block <= 1) {
        StopWith(unit, "PartConv Error: no spareblocks, amortisation not possible! \n");
        return;
    }
    // With h = 512, b = 64 and P = 16: S = 7, A = 15 / 7 = 2 and L = 15 - 2 * 6 = 3, so six blocks
    // take two partitions and the seventh takes three. With P = 4, A is 0 and the last spare block
    // does all three.
    unit->spareBlocks = unit->half / block - 1;
    unit->perSpareBlock = (unit->numPartitions - 1) / unit->spareBlocks;
    unit->inLastSpareBlock = unit->numPartitions - 1 - unit->perSpareBlock * (unit->spareBlocks - 1);
    // Keeps the spare-block branch closed until a transform has filled inputSpectrum, which is
    // uninitialised until then.
    unit->spareBlock = -1;
    unit->partitionsDone = 1;

    unit->accumulator = AllocFloats(world, unit->fullSize);
    if (!unit->accumulator) {
        LogAllocFailed("PartConv_Ctor");
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        unit->mDone = 1;
        return;
    }
    std::memset(unit->accumulator, 0, static_cast<size_t>(unit->fullSize) * sizeof(float));
    unit->accumulatorPosition = 0;
    unit->mCalcFunc = PartConv_next;
}

void PartConv_Dtor(Unit* u)
{
    auto* unit = static_cast<PartConv*>(u);
    World* world = unit->mWorld;
    FreeFloats(world, unit->inputFrame);
    FreeFloats(world, unit->inputSpectrum);
    FreeFloats(world, unit->summedSpectrum);
    FreeFloats(world, unit->outputFrame);
    FreeFloats(world, unit->output);
    FreeFloats(world, unit->accumulator);
    ALFFT_Allocator allocator = WorldAllocator(world);
    if (unit->forward)
        ft->alfft_destroy(unit->forward, &allocator);
    if (unit->inverse)
        ft->alfft_destroy(unit->inverse, &allocator);
}

// --- PreparePartConv --------------------------------------------------------------------------

// A refusal of "/b_gen": the command answers "/fail" with this text and leaves the buffer alone.
class PrepareRefused : public std::exception {
public:
    template <class... Args>
    explicit PrepareRefused(const char* format, Args... args)
    {
        std::snprintf(mText, sizeof mText, format, args...);
    }
    const char* what() const noexcept override { return mText; }

private:
    char mText[160];
};

// The range test comes first and rules out zero and negative sizes. A power of two shares no bit
// with the number below it: 1024 & 1023 is 0, while 1000 & 999 is 992.
bool SupportedFftSize(int32_t fftSize)
{
    return fftSize >= static_cast<int32_t>(kALFFT_MinSize) && fftSize <= static_cast<int32_t>(kALFFT_MaxSize) &&
           (fftSize & (fftSize - 1)) == 0;
}

// All checks on sizes come before the allocations, so those refusals have nothing to release and
// the destination is still untouched.
void PreparePartConv(World* world, SndBuf* buf, al_msg_iter* args)
{
    const int32_t irNumber = args->geti();
    const int32_t fftSize = args->geti();
    if (!SupportedFftSize(fftSize))
        throw PrepareRefused("PreparePartConv: fftsize %d is not a power of two from 8 to 262144", fftSize);
    // A number outside the global buffers falls back to buffer 0. A source without data counts as
    // zero frames, which needs no space and writes nothing.
    const SndBuf* ir = &world->mBuffers[static_cast<uint32_t>(irNumber) < world->mNumBuffers ? irNumber : 0];
    const int32_t frames = ir->data ? ir->frames : 0;
    const int32_t half = fftSize >> 1;
    // Rounds up so that a short last piece gets its own partition. For 1300 frames and half = 512
    // this is 2 + 1 = 3 partitions, needing 3 * 1024 = 3072 samples.
    const int64_t partitions = frames / half + (frames % half != 0 ? 1 : 0);
    const int64_t needed = partitions * fftSize;
    if (needed > 0 && (!buf->data || buf->samples < needed))
        throw PrepareRefused("PreparePartConv: the buffer holds %d samples, the spectra of %lld partitions need %lld",
                             buf->data ? buf->samples : 0, static_cast<long long>(partitions),
                             static_cast<long long>(needed));

    ALFFT_Allocator allocator = WorldAllocator(world);
    float* frame = AllocFloats(world, fftSize);
    float* spectrum = AllocFloats(world, fftSize);
    alfft* plan = frame && spectrum ? ft->alfft_create(static_cast<size_t>(fftSize), static_cast<size_t>(fftSize), -1,
                                                       frame, spectrum, kALFFT_Forward, &allocator)
                                    : nullptr;
    if (!plan) {
        // Either block may be null here; whichever was obtained is returned before the throw.
        FreeFloats(world, frame);
        FreeFloats(world, spectrum);
        ft->fPrint("PreparePartConv: memory allocation failed.\n");
        throw PrepareRefused("PreparePartConv: memory allocation failed.");
    }

    std::memset(frame, 0, static_cast<size_t>(fftSize) * sizeof(float));
    for (int64_t i = 0; i < partitions; ++i) {
        const int64_t start = i * half;
        // The last piece may be short: of 1300 frames, 276 remain from 1024 on, and the other 236
        // places are zeroed to remove samples of the previous piece. The second half of the frame
        // keeps its zeros from before the loop.
        const auto count = static_cast<int32_t>(std::min<int64_t>(half, frames - start));
        std::memcpy(frame, ir->data + start, static_cast<size_t>(count) * sizeof(float));
        std::memset(frame + count, 0, static_cast<size_t>(half - count) * sizeof(float));
        ft->alfft_dofft(plan);
        // Spectrum i starts at i * fftSize, the layout PartConv_next uses to find partition i.
        std::memcpy(buf->data + i * fftSize, spectrum, static_cast<size_t>(fftSize) * sizeof(float));
    }

    FreeFloats(world, frame);
    FreeFloats(world, spectrum);
    ft->alfft_destroy(plan, &allocator);
}

}  // namespace

void initPartConv(InterfaceTable* table)
{
    DefineUnit(table, "PartConv", sizeof(PartConv), PartConv_Ctor, PartConv_Dtor, {3, 1},
               kUnitDef_CantAliasInputsToOutputs);
    table->fDefineBufGen("PreparePartConv", PreparePartConv);
}

}  // namespace al_spectral
