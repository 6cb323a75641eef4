// The FFT plans against a direct DFT in double precision and against KISS FFT, at every size,
// forward and inverse, with each window; and the plan's own contract (sizes, memory, zero padding).

#include "synth/common/AL_fftlib.h"

#include <gtest/gtest.h>
#include <kiss_fftr.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "synth/common/FFTTables.h"
#include "synth/common/fftlib.h"

namespace {

using cd = std::complex<double>;

constexpr double kEps = 1.0 / (1 << 24);  // half an ulp of 1 in single precision
constexpr float kPiF = 3.14159265358979323846f;

// Heap memory with a record of what the plan asked for.
struct CountingAllocator {
    int allocs = 0;
    int frees = 0;
    size_t lastBytes = 0;
    void* lastBlock = nullptr;
    bool refuse = false;

    static void* Alloc(void* user, size_t bytes)
    {
        auto* self = static_cast<CountingAllocator*>(user);
        ++self->allocs;
        self->lastBytes = bytes;
        if (self->refuse)
            return nullptr;
        self->lastBlock = ::operator new(bytes);
        return self->lastBlock;
    }
    static void Free(void* user, void* block)
    {
        ++static_cast<CountingAllocator*>(user)->frees;
        ::operator delete(block);
    }
    ALFFT_Allocator table() { return {Alloc, Free, this}; }
};

// A plan with its buffers, destroyed with them.
struct Plan {
    CountingAllocator heap;
    ALFFT_Allocator allocator;
    std::vector<float> in;
    std::vector<float> out;
    alfft* plan = nullptr;

    Plan(size_t n, size_t w, int windowType, int direction = kALFFT_Forward)
        : allocator(heap.table()), in(n), out(n)
    {
        plan = alfft_create(n, w, windowType, in.data(), out.data(), direction, &allocator);
    }
    ~Plan() { alfft_destroy(plan, &allocator); }
};

std::vector<float> Noise(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    std::vector<float> x(n);
    for (float& v : x)
        v = dist(gen);
    return x;
}

// The window a plan of window size w applies, in double precision from the same single-precision
// steps as its tables.
double WindowAt(int type, size_t w, size_t j)
{
    if (type == kFFTWindowSine)
        return std::sin(static_cast<double>(j) * static_cast<double>(kPiF / static_cast<float>(w)));
    if (type == kFFTWindowHann)
        return std::cos(static_cast<double>(j) * static_cast<double>(2.f * kPiF / static_cast<float>(w))) * -0.5 + 0.5;
    return 1.0;
}

// e^(-2 pi i m / n) for m = 0 .. n - 1, in double precision.
std::vector<cd> Roots(size_t n)
{
    std::vector<cd> roots(n);
    for (size_t m = 0; m < n; ++m) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n);
        roots[m] = cd(std::cos(angle), std::sin(angle));
    }
    return roots;
}

// X[k] = sum x[j] e^(-2 pi i k j / n) in double precision, for one bin.
cd DirectBin(const std::vector<double>& x, const std::vector<cd>& roots, size_t k)
{
    const size_t n = roots.size();
    cd sum = 0;
    for (size_t j = 0; j < x.size(); ++j)
        sum += x[j] * roots[(k * j) % n];
    return sum;
}

// Bin k of a packed spectrum (k = 0 .. n/2).
cd PackedBin(const std::vector<float>& packed, size_t k)
{
    const size_t n = packed.size();
    if (k == 0)
        return packed[0];
    if (k == n / 2)
        return packed[1];
    return {packed[2 * k], packed[2 * k + 1]};
}

// The bins checked against the direct DFT: all of them up to 4096 points, beyond that 97 spread
// over the spectrum (both ends included), so every size costs at most about 25 million products.
std::vector<size_t> BinsToCheck(size_t n)
{
    std::vector<size_t> bins;
    if (n <= 4096) {
        for (size_t k = 0; k <= n / 2; ++k)
            bins.push_back(k);
        return bins;
    }
    for (size_t i = 0; i <= 96; ++i)
        bins.push_back(i * (n / 2) / 96 + (i % 3 == 1 ? 1 : 0));
    return bins;
}

double Norm(const std::vector<double>& x)
{
    double sum = 0;
    for (double v : x)
        sum += v * v;
    return std::sqrt(sum);
}

// A single-precision transform errs in each output by at most about eps * log2 n times the
// input's norm: each of the log2 n radix-2 levels adds one rounding of relative size eps to values
// that Parseval bounds by the norm; the twiddles, off by their own rounding (the cosine table is
// rounded, and its step uses pi in single precision), add about as much again. The worst seen over
// all sizes, windows and both directions is 0.43 of this bound.
double SpectrumTolerance(size_t n, double inputNorm)
{
    return 2.0 * kEps * std::log2(static_cast<double>(n)) * inputNorm;
}

std::string SizeName(size_t n, size_t w, int type)
{
    return "N " + std::to_string(n) + ", W " + std::to_string(w) + ", window " + std::to_string(type);
}

TEST(FFTPlan, ForwardMatchesADirectDFTOfTheWindowedZeroPaddedInputAtEverySize)
{
    for (size_t n = 8; n <= kALFFT_MaxSize; n *= 2) {
        const std::vector<cd> roots = Roots(n);
        // Full windows, and a window of a quarter of the size (zero padding) where it is 8 or more.
        for (size_t w : {n, n / 4}) {
            if (w < 8)
                continue;
            for (int type : {kFFTWindowRect, kFFTWindowSine, kFFTWindowHann}) {
                SCOPED_TRACE(SizeName(n, w, type));
                Plan p(n, w, type);
                ASSERT_NE(p.plan, nullptr);
                const std::vector<float> x = Noise(w, static_cast<uint32_t>(n + w + type));
                std::copy(x.begin(), x.end(), p.in.begin());
                alfft_dofft(p.plan);
                EXPECT_TRUE(std::equal(x.begin(), x.end(), p.in.begin())) << "the input is left as it was";

                std::vector<double> windowed(w);
                for (size_t j = 0; j < w; ++j)
                    windowed[j] = x[j] * WindowAt(type, w, j);
                const double tolerance = SpectrumTolerance(n, Norm(windowed));
                double worst = 0;
                for (size_t k : BinsToCheck(n))
                    worst = std::max(worst, std::abs(PackedBin(p.out, k) - DirectBin(windowed, roots, k)));
                EXPECT_LE(worst, tolerance);
            }
        }
    }
}

TEST(FFTPlan, InverseMatchesADirectInverseDFTTimesTheWindow)
{
    for (size_t n = 8; n <= kALFFT_MaxSize; n *= 2) {
        const std::vector<cd> roots = Roots(n);
        for (int type : {kFFTWindowRect, kFFTWindowSine, kFFTWindowHann}) {
            const size_t w = n >= 32 ? n / 2 : n;
            SCOPED_TRACE(SizeName(n, w, type));
            Plan p(n, w, type, kALFFT_Inverse);
            ASSERT_NE(p.plan, nullptr);
            // A random packed spectrum: DC, Nyquist and every bin.
            const std::vector<float> spectrum = Noise(n, static_cast<uint32_t>(3 * n + type));
            std::copy(spectrum.begin(), spectrum.end(), p.in.begin());
            std::fill(p.out.begin(), p.out.end(), 99.f);
            alfft_doifft(p.plan);

            // x[j] = (1/n) (X0 + (-1)^j XN + 2 sum Re(X[k] e^(2 pi i k j / n))), checked at up to
            // 200 samples spread over the window.
            std::vector<size_t> samples;
            const size_t step = std::max<size_t>(1, w / 200);
            for (size_t j = 0; j < w; j += step)
                samples.push_back(j);
            samples.push_back(w - 1);
            double norm = 0;
            for (float v : spectrum)
                norm += static_cast<double>(v) * v;
            // The inverse is the forward transform's mirror divided by n; its error is that of a
            // forward transform of the spectrum's norm, divided by n.
            const double tolerance = SpectrumTolerance(n, std::sqrt(2.0 * norm)) / static_cast<double>(n);
            double worst = 0;
            for (size_t j : samples) {
                double sum = spectrum[0] + ((j & 1) ? -1.0 : 1.0) * spectrum[1];
                // Re(X e^(+i a)) = re cos a - im sin a, with the root e^(-i a) = cos a - i sin a.
                for (size_t k = 1; k < n / 2; ++k) {
                    const cd root = roots[(k * j) % n];
                    sum += 2.0 * (spectrum[2 * k] * root.real() + spectrum[2 * k + 1] * root.imag());
                }
                const double expected = sum / static_cast<double>(n) * WindowAt(type, w, j);
                worst = std::max(worst, std::abs(p.out[j] - expected));
            }
            EXPECT_LE(worst, tolerance);
            for (size_t j = w; j < n; ++j)
                ASSERT_EQ(p.out[j], 0.f) << "sample " << j << " beyond the window";
        }
    }
}

TEST(FFTPlan, AgreesWithKissFFTBothWaysAtEverySize)
{
    for (size_t n = 8; n <= kALFFT_MaxSize; n *= 2) {
        SCOPED_TRACE(n);
        const std::vector<float> x = Noise(n, static_cast<uint32_t>(n));
        Plan p(n, n, kFFTWindowRect);
        ASSERT_NE(p.plan, nullptr);
        std::copy(x.begin(), x.end(), p.in.begin());
        alfft_dofft(p.plan);

        kiss_fftr_cfg forward = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        kiss_fftr_cfg inverse = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
        std::vector<kiss_fft_cpx> bins(n / 2 + 1);
        kiss_fftr(forward, x.data(), bins.data());
        double norm = 0;
        for (float v : x)
            norm += static_cast<double>(v) * v;
        // Both sides carry a single-precision transform's error.
        const double tolerance = 2.0 * SpectrumTolerance(n, std::sqrt(norm));
        double worst = 0;
        for (size_t k = 0; k <= n / 2; ++k)
            worst = std::max(worst, std::abs(PackedBin(p.out, k) - cd(bins[k].r, bins[k].i)));
        EXPECT_LE(worst, tolerance) << "forward";

        // KISS FFT's inverse is unscaled; ours includes 1/n.
        std::vector<float> kissSamples(n);
        kiss_fftri(inverse, bins.data(), kissSamples.data());
        std::copy(p.out.begin(), p.out.end(), p.in.begin());
        alfft_doifft(p.plan);
        worst = 0;
        for (size_t j = 0; j < n; ++j)
            worst = std::max(worst, std::abs(p.out[j] - kissSamples[j] / static_cast<double>(n)));
        EXPECT_LE(worst, 2.0 * tolerance / std::sqrt(static_cast<double>(n))) << "inverse";
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }
}

TEST(FFTPlan, ForwardThenInverseReturnsTheInputTimesBothWindows)
{
    for (size_t n : {8u, 16u, 1024u, 4096u, 65536u}) {
        for (int type : {kFFTWindowRect, kFFTWindowSine, kFFTWindowHann}) {
            SCOPED_TRACE(SizeName(n, n, type));
            Plan p(n, n, type);
            ASSERT_NE(p.plan, nullptr);
            const std::vector<float> x = Noise(n, 7);
            std::copy(x.begin(), x.end(), p.in.begin());
            alfft_dofft(p.plan);
            std::copy(p.out.begin(), p.out.end(), p.in.begin());
            alfft_doifft(p.plan);
            // The round trip adds two transforms' errors relative to the samples' size (at most 1).
            const double tolerance = 4.0 * kEps * std::log2(static_cast<double>(n)) * 4.0;
            for (size_t j = 0; j < n; ++j) {
                const double window = WindowAt(type, n, j);
                ASSERT_NEAR(p.out[j], x[j] * window * window, tolerance) << "sample " << j;
            }
        }
    }
}

TEST(FFTPlan, ImpulsesGiveTheirExactSpectra)
{
    for (size_t n : {8u, 16u, 32u, 512u, 2048u}) {
        SCOPED_TRACE(n);
        Plan p(n, n, kFFTWindowRect);
        ASSERT_NE(p.plan, nullptr);
        p.in[0] = 1.f;
        alfft_dofft(p.plan);
        // An impulse at 0 passes every stage as 1 and 0 without any product that could round.
        EXPECT_EQ(p.out[0], 1.f);
        EXPECT_EQ(p.out[1], 1.f);
        for (size_t k = 1; k < n / 2; ++k) {
            ASSERT_EQ(p.out[2 * k], 1.f) << "real part of bin " << k;
            ASSERT_EQ(p.out[2 * k + 1], 0.f) << "imaginary part of bin " << k;
        }

        std::fill(p.in.begin(), p.in.end(), 0.f);
        p.in[1] = 1.f;
        alfft_dofft(p.plan);
        // Bin 1 of an impulse at sample 1: cos(2 pi / n) - i sin(2 pi / n), as rounded in the
        // cosine table (one rounding of a product of two exact values).
        const double angle = 2.0 * std::numbers::pi / static_cast<double>(n);
        EXPECT_NEAR(p.out[2], std::cos(angle), 2e-7);
        EXPECT_NEAR(p.out[3], -std::sin(angle), 2e-7);
        EXPECT_EQ(p.out[0], 1.f);
        EXPECT_EQ(p.out[1], -1.f);
    }
}

TEST(FFTPlan, SizesOutsideTheSupportedRangeAreRefusedWithoutAskingForMemory)
{
    const struct {
        size_t full;
        size_t window;
        int type;
        bool made;
    } cases[] = {
        {7, 7, kFFTWindowRect, false},
        {262145, 262144, kFFTWindowRect, false},
        {524288, 524288, kFFTWindowRect, false},
        {0, 0, kFFTWindowRect, false},
        {12, 8, kFFTWindowRect, false},        // not a power of two
        {1000, 512, kFFTWindowHann, false},    // not a power of two
        {64, 128, kFFTWindowRect, false},      // window larger than the transform
        {64, 0, kFFTWindowRect, false},
        {64, 48, kFFTWindowSine, false},       // window not a power of two
        {64, 64, 2, false},                    // no such window
        {64, 64, -2, false},
        {8, 8, kFFTWindowHann, true},
        {262144, 262144, kFFTWindowSine, true},
        {64, 1, kFFTWindowSine, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(SizeName(c.full, c.window, c.type));
        CountingAllocator heap;
        ALFFT_Allocator allocator = heap.table();
        std::vector<float> buffer(c.made ? c.full : 1);
        alfft* plan = alfft_create(c.full, c.window, c.type, buffer.data(), buffer.data(), kALFFT_Forward, &allocator);
        EXPECT_EQ(plan != nullptr, c.made);
        EXPECT_EQ(heap.allocs, c.made ? 1 : 0);
        alfft_destroy(plan, &allocator);
        EXPECT_EQ(heap.frees, c.made ? 1 : 0);
    }
}

TEST(FFTPlan, PlanIsOneBlockOfTheCallersMemoryWithAnAlignedZeroedWorkBuffer)
{
    for (size_t n : {8u, 1024u, 131072u}) {
        SCOPED_TRACE(n);
        CountingAllocator heap;
        ALFFT_Allocator allocator = heap.table();
        std::vector<float> in(n), out(n);
        alfft* plan = alfft_create(n, n / 2, kFFTWindowSine, in.data(), out.data(), kALFFT_Inverse, &allocator);
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(heap.allocs, 1);
        EXPECT_EQ(heap.lastBytes, sizeof(alfft) + n * sizeof(float) + 128);
        EXPECT_EQ(static_cast<void*>(plan), heap.lastBlock);
        const auto work = reinterpret_cast<uintptr_t>(plan->work);
        EXPECT_EQ(work % 128, 0u);
        EXPECT_GE(work, reinterpret_cast<uintptr_t>(plan) + sizeof(alfft));
        EXPECT_LE(work + n * sizeof(float), reinterpret_cast<uintptr_t>(plan) + heap.lastBytes);
        for (size_t j = 0; j < n; ++j)
            ASSERT_EQ(plan->work[j], 0.f);
        EXPECT_EQ(plan->fullSize, n);
        EXPECT_EQ(plan->windowSize, n / 2);
        EXPECT_EQ(int64_t{1} << plan->log2FullSize, static_cast<int64_t>(n));
        EXPECT_EQ(int64_t{1} << plan->log2WindowSize, static_cast<int64_t>(n / 2));
        EXPECT_EQ(plan->windowType, kFFTWindowSine);
        EXPECT_EQ(plan->input, in.data());
        EXPECT_EQ(plan->output, out.data());
        alfft_destroy(plan, &allocator);
        EXPECT_EQ(heap.frees, 1);
    }

    CountingAllocator empty;
    empty.refuse = true;
    ALFFT_Allocator allocator = empty.table();
    std::vector<float> buffer(64);
    EXPECT_EQ(alfft_create(64, 64, kFFTWindowRect, buffer.data(), buffer.data(), kALFFT_Forward, &allocator), nullptr);
    EXPECT_EQ(empty.allocs, 1);
}

TEST(FFTPlan, DirectionMakesNoDifferenceAndTheWorkBufferCarriesNothingOver)
{
    const size_t n = 256;
    Plan forward(n, n, kFFTWindowHann, kALFFT_Forward);
    Plan inverse(n, n, kFFTWindowHann, kALFFT_Inverse);
    const std::vector<float> x = Noise(n, 11);
    std::copy(x.begin(), x.end(), forward.in.begin());
    std::copy(x.begin(), x.end(), inverse.in.begin());
    alfft_dofft(forward.plan);
    alfft_dofft(inverse.plan);
    EXPECT_EQ(forward.out, inverse.out);

    // An inverse between two forward runs of the same input leaves the second equal to the first.
    const std::vector<float> first = forward.out;
    const std::vector<float> other = Noise(n, 12);
    std::copy(other.begin(), other.end(), forward.in.begin());
    alfft_doifft(forward.plan);
    std::copy(x.begin(), x.end(), forward.in.begin());
    alfft_dofft(forward.plan);
    EXPECT_EQ(forward.out, first);
}

TEST(FFTPlan, LargeSizesBuildTheirTablesOnFirstUseInAnyOrder)
{
    // Sizes above 32768 have no tables until a plan asks; the larger one comes first here.
    for (size_t n : {131072u, 65536u}) {
        SCOPED_TRACE(n);
        Plan p(n, n, kFFTWindowHann);
        ASSERT_NE(p.plan, nullptr);
        const double log2n = std::log2(static_cast<double>(n));
        EXPECT_NE(cosTable[static_cast<int>(log2n)].load(), nullptr);
        // A cosine at bin 1000 with the Hann window: bin 1000 holds n/4, its neighbours -n/8.
        for (size_t j = 0; j < n; ++j)
            p.in[j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(j) / static_cast<double>(n)));
        alfft_dofft(p.plan);
        const double scale = static_cast<double>(n);
        // The cosine's own rounding (1e-7 per sample) adds about 1e-7 * sqrt(n) to each bin.
        const double tolerance = 1e-6 * scale;
        EXPECT_NEAR(PackedBin(p.out, 1000).real(), scale / 4, tolerance);
        EXPECT_NEAR(PackedBin(p.out, 999).real(), -scale / 8, tolerance);
        EXPECT_NEAR(PackedBin(p.out, 1001).real(), -scale / 8, tolerance);
        EXPECT_NEAR(std::abs(PackedBin(p.out, 1200)), 0.0, tolerance);
    }
}

TEST(FFTTables, StartUpTablesHoldTheirDocumentedValues)
{
    InitializeFFTTables();
    for (int s = 3; s <= 15; ++s) {
        SCOPED_TRACE(s);
        const size_t n = size_t{1} << s;
        const float* sine = fftWindow[0][s].load();
        const float* hann = fftWindow[1][s].load();
        const float* cosine = cosTable[s].load();
        ASSERT_NE(sine, nullptr);
        ASSERT_NE(hann, nullptr);
        ASSERT_NE(cosine, nullptr);
        for (const float* table : {sine, hann, cosine})
            EXPECT_EQ(reinterpret_cast<uintptr_t>(table) % 64, 0u);
        // Each entry is a double-precision sine or cosine of a single-precision step, rounded once.
        for (size_t j = 0; j < n; j += (n > 512 ? 7 : 1)) {
            ASSERT_NEAR(sine[j], std::sin(j * std::numbers::pi / n), 2e-7) << j;
            ASSERT_NEAR(hann[j], 0.5 - 0.5 * std::cos(j * 2 * std::numbers::pi / n), 2e-7) << j;
        }
        EXPECT_EQ(sine[0], 0.f);
        EXPECT_EQ(sine[n / 2], 1.f);
        EXPECT_EQ(hann[0], 0.f);
        EXPECT_EQ(hann[n / 2], 1.f);
        EXPECT_EQ(cosine[0], 1.f);
        // pi in single precision is a little above pi, so the quarter turn's cosine is a little
        // below 0 and is kept as it is.
        EXPECT_LT(cosine[n / 4], 0.f);
        EXPECT_NEAR(cosine[n / 4], -4.371139e-8f, 1e-13f);
    }
}

TEST(FFTLibrary, TransformsEveryRowAndNothingForNoRows)
{
    const int32_t log2n = 6;
    const size_t n = 64;
    const float* cosine = alfft_cos_table(log2n);
    std::vector<float> rows = Noise(3 * n, 5);
    const std::vector<float> before = rows;
    rffts(rows.data(), log2n, 0, cosine);
    rffts(rows.data(), log2n, -1, cosine);
    EXPECT_EQ(rows, before);

    rffts(rows.data(), log2n, 3, cosine);
    for (int r = 0; r < 3; ++r) {
        std::vector<float> single(before.begin() + r * n, before.begin() + (r + 1) * n);
        rffts(single.data(), log2n, 1, cosine);
        EXPECT_TRUE(std::equal(single.begin(), single.end(), rows.begin() + r * n)) << "row " << r;
    }
    riffts(rows.data(), log2n, 3, cosine);
    for (size_t j = 0; j < 3 * n; ++j)
        ASSERT_NEAR(rows[j], before[j], 1e-6) << j;
}

TEST(FFTLibrary, ConstantTables)
{
    for (int i = 0; i <= 20; ++i)
        EXPECT_EQ(Ntbl[i], int64_t{1} << i);
    for (int i = 0; i < 256; ++i) {
        int reversed = 0;
        for (int b = 0; b < 8; ++b)
            reversed |= ((i >> b) & 1) << (7 - b);
        EXPECT_EQ(BRcnt[i], reversed) << i;
    }
}

}  // namespace
