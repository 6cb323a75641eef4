#include "synth/common/FFTTables.h"

#include "synth/common/fftlib.h"

#include <cmath>
#include <cstdlib>

std::atomic<float*> fftWindow[2][kFFTTableSlots];
std::atomic<float*> cosTable[kFFTTableSlots];

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 2.f * kPi;

std::atomic<bool> gInitialised{false};

float* AllocTable(int64_t floats)
{
    void* block = nullptr;
    if (posix_memalign(&block, 64, static_cast<size_t>(floats) * sizeof(float)) != 0)
        return nullptr;
    return static_cast<float*>(block);
}

// The step is a float (exact: n is a power of two); the product and the function are doubles.
float* BuildTable(int32_t which, int32_t log2n)
{
    const int64_t n = int64_t{1} << log2n;
    const int64_t entries = which == 2 ? n / 4 + 1 : n;
    float* table = AllocTable(entries);
    if (!table)
        return nullptr;
    const float sineStep = kPi / static_cast<float>(n);
    const float cosStep = kTwoPi / static_cast<float>(n);
    for (int64_t j = 0; j < entries; ++j) {
        const double jd = static_cast<double>(j);
        switch (which) {
            case kFFTWindowSine: table[j] = static_cast<float>(std::sin(jd * sineStep)); break;
            case kFFTWindowHann: table[j] = static_cast<float>(std::cos(jd * cosStep) * -0.5 + 0.5); break;
            default: table[j] = static_cast<float>(std::cos(jd * cosStep)); break;
        }
    }
    return table;
}

float* Ensure(std::atomic<float*>& slot, int32_t which, int32_t log2n)
{
    if (float* table = slot.load(std::memory_order_acquire))
        return table;
    float* table = BuildTable(which, log2n);
    if (table)
        slot.store(table, std::memory_order_release);
    return table;
}

// Units may make plans from static initialisers of other files, so the start-up tables are built
// at program load as well as by the first World.
struct BuildAtStartup {
    BuildAtStartup() { alfft_global_initialization(); }
} gBuildAtStartup;

}  // namespace

float* alfft_window_table(int32_t windowType, int32_t log2n)
{
    if (windowType != kFFTWindowSine && windowType != kFFTWindowHann)
        return nullptr;
    if (log2n < 0 || log2n >= kFFTTableSlots)
        return nullptr;
    return Ensure(fftWindow[windowType][log2n], windowType, log2n);
}

float* alfft_cos_table(int32_t log2n)
{
    // A cosine table needs a quarter of at least one point.
    if (log2n < 2 || log2n >= kFFTTableSlots)
        return nullptr;
    return Ensure(cosTable[log2n], 2, log2n);
}

void alfft_global_initialization()
{
    if (gInitialised.exchange(true))
        return;
    for (int32_t s = 3; s <= kFFTStartupMaxLog2; ++s)
        alfft_window_table(kFFTWindowSine, s);
    for (int32_t s = 3; s <= kFFTStartupMaxLog2; ++s)
        alfft_window_table(kFFTWindowHann, s);
    for (int32_t s = 3; s <= kFFTStartupMaxLog2; ++s)
        fftlib_prepare(s, alfft_cos_table(s));
}

void InitializeFFTTables()
{
    alfft_global_initialization();
}
