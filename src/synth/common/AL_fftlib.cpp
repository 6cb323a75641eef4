/*
 * Runs windowed real FFTs and their inverses through plans that each live in a single allocated
 * block. alfft_create checks the sizes, has the cosine and window tables ready, and only then
 * allocates. Both transforms work in the plan's aligned work buffer, copying in from the caller's
 * input and out to its output. The forward one windows before transforming, the inverse
 * afterwards.
 */
#include "synth/common/AL_fftlib.h"

#include <xmmintrin.h>

#include <cstring>

#include "synth/common/FFTTables.h"
#include "synth/common/fftlib.h"

namespace {

constexpr uintptr_t kWorkAlignment = 128;

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, 12 & 11 is 8. Zero
// would pass that test, hence the separate check.
bool IsPowerOfTwo(size_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

// Exact only for powers of two, which alfft_create checks first; other values round up. 1 gives 0.
uint32_t Log2(size_t n)
{
    uint32_t log2 = 0;
    while ((size_t{1} << log2) < n)
        ++log2;
    return log2;
}

// Multiplies the first W samples by the plan's window (none for a rectangular plan) and zeroes
// samples W .. N - 1.
void Window(const alfft* plan, float* samples)
{
    const uint32_t w = plan->windowSize;
    if (plan->windowType != kFFTWindowRect) {
        // The table exists from plan creation on; should it be missing, the samples go unwindowed
        // rather than the transform reading nothing.
        if (const float* window = alfft_window_table(plan->windowType, static_cast<int32_t>(plan->log2WindowSize))) {
            uint32_t j = 0;
            // The window table is read with aligned loads and so must lie on a 16-byte boundary;
            // the samples may be the caller's output, so they are read and written unaligned.
            for (; j + 4 <= w; j += 4)
                _mm_storeu_ps(samples + j, _mm_mul_ps(_mm_loadu_ps(samples + j), _mm_load_ps(window + j)));
            // As W is a power of two, this loop does work only for W = 1 or 2.
            for (; j < w; ++j)
                samples[j] *= window[j];
        }
    }
    // Also done for a rectangular plan; clears nothing when W equals N.
    std::memset(samples + w, 0, (plan->fullSize - w) * sizeof(float));
}

}  // namespace

alfft* alfft_create(size_t fullSize, size_t windowSize, int windowType, float* input, float* output, int,
                    ALFFT_Allocator* allocator)
{
    if (fullSize < kALFFT_MinSize || fullSize > kALFFT_MaxSize || !IsPowerOfTwo(fullSize))
        return nullptr;
    if (!IsPowerOfTwo(windowSize) || windowSize > fullSize)
        return nullptr;
    if (windowType != kFFTWindowRect && windowType != kFFTWindowSine && windowType != kFFTWindowHann)
        return nullptr;
    if (!allocator || !allocator->alloc)
        return nullptr;

    const uint32_t log2Full = Log2(fullSize);
    const uint32_t log2Window = Log2(windowSize);
    // The tables are obtained before the block, so a failure here has nothing to free.
    const float* cos = alfft_cos_table(static_cast<int32_t>(log2Full));
    if (!cos || !fftlib_prepare(static_cast<int32_t>(log2Full), cos))
        return nullptr;
    if (windowType != kFFTWindowRect && !alfft_window_table(windowType, static_cast<int32_t>(log2Window)))
        return nullptr;

    // The extra 128 bytes leave room to move the work buffer up to its boundary, which skips at
    // most 127.
    const size_t bytes = sizeof(alfft) + fullSize * sizeof(float) + kWorkAlignment;
    auto* block = static_cast<char*>(allocator->alloc(allocator->user, bytes));
    if (!block)
        return nullptr;
    auto* plan = reinterpret_cast<alfft*>(block);
    const uintptr_t recordEnd = reinterpret_cast<uintptr_t>(block) + sizeof(alfft);
    // Rounds up to a multiple of 128: a record ending at address 1000 puts the buffer at (1000 +
    // 127) & ~127 = 1024.
    const uintptr_t work = (recordEnd + kWorkAlignment - 1) & ~(kWorkAlignment - 1);
    plan->fullSize = static_cast<uint32_t>(fullSize);
    plan->windowSize = static_cast<uint32_t>(windowSize);
    plan->log2FullSize = log2Full;
    plan->log2WindowSize = log2Window;
    plan->windowType = static_cast<int16_t>(windowType);
    plan->input = input;
    plan->output = output;
    plan->work = reinterpret_cast<float*>(block + (work - reinterpret_cast<uintptr_t>(block)));
    std::memset(plan->work, 0, fullSize * sizeof(float));
    return plan;
}

void alfft_dofft(alfft* plan)
{
    const int32_t log2n = static_cast<int32_t>(plan->log2FullSize);
    // Only W samples are read from the input; Window fills the rest of the work buffer with zeros,
    // overwriting what the last transform left there.
    std::memcpy(plan->work, plan->input, plan->windowSize * sizeof(float));
    Window(plan, plan->work);
    // The table is used without a null check, relying on alfft_create having obtained it for this
    // size.
    rffts(plan->work, log2n, 1, cosTable[log2n].load(std::memory_order_acquire));
    std::memcpy(plan->output, plan->work, plan->fullSize * sizeof(float));
}

void alfft_doifft(alfft* plan)
{
    const int32_t log2n = static_cast<int32_t>(plan->log2FullSize);
    std::memcpy(plan->work, plan->input, plan->fullSize * sizeof(float));
    riffts(plan->work, log2n, 1, cosTable[log2n].load(std::memory_order_acquire));
    // With N = 8 and W = 4, the first 4 of 8 samples are copied and windowed, and Window zeroes
    // output[4] to output[7]. The output therefore needs room for N floats, even though W are
    // copied.
    std::memcpy(plan->output, plan->work, plan->windowSize * sizeof(float));
    Window(plan, plan->output);
}

// The record sits at the start of the block, so freeing the plan pointer releases the work buffer
// with it. Does nothing for a null plan or allocator.
void alfft_destroy(alfft* plan, ALFFT_Allocator* allocator)
{
    if (plan && allocator && allocator->free)
        allocator->free(allocator->user, plan);
}
