// Time per real transform of 512, 1024 and 2048 points: the server's FFT plans (forward with a
// rectangular window, inverse) next to KISS FFT's real transforms of the same size on the same
// machine. A plan transform copies its input into its work buffer and its result out, as the
// spectral units use it; KISS FFT transforms from one buffer into another. Read "Time" (ns per
// transform). On a shared machine run it with --benchmark_repetitions=5 and read the "_min" rows.

#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "synth/common/AL_fftlib.h"
#include "synth/common/FFTTables.h"

namespace {

void* HeapAlloc(void*, size_t bytes) { return std::malloc(bytes); }
void HeapFree(void*, void* block) { std::free(block); }
ALFFT_Allocator gHeap{HeapAlloc, HeapFree, nullptr};

std::vector<float> Noise(size_t n)
{
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    std::vector<float> x(n);
    for (float& v : x)
        v = dist(gen);
    return x;
}

void BM_PlanForward(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> in = Noise(n);
    std::vector<float> out(n);
    alfft* plan = alfft_create(n, n, kFFTWindowRect, in.data(), out.data(), kALFFT_Forward, &gHeap);
    for (auto _ : state) {
        alfft_dofft(plan);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    alfft_destroy(plan, &gHeap);
}

void BM_PlanInverse(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> in = Noise(n);
    std::vector<float> out(n);
    alfft* plan = alfft_create(n, n, kFFTWindowRect, in.data(), out.data(), kALFFT_Inverse, &gHeap);
    for (auto _ : state) {
        alfft_doifft(plan);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    alfft_destroy(plan, &gHeap);
}

void BM_KissForward(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    std::vector<float> in = Noise(static_cast<size_t>(n));
    std::vector<kiss_fft_cpx> out(static_cast<size_t>(n / 2 + 1));
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    for (auto _ : state) {
        kiss_fftr(cfg, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    kiss_fftr_free(cfg);
}

void BM_KissInverse(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    std::vector<float> noise = Noise(static_cast<size_t>(n + 2));
    std::vector<kiss_fft_cpx> in(static_cast<size_t>(n / 2 + 1));
    for (size_t k = 0; k < in.size(); ++k)
        in[k] = {noise[2 * k], noise[2 * k + 1]};
    std::vector<float> out(static_cast<size_t>(n));
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    for (auto _ : state) {
        kiss_fftri(cfg, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    kiss_fftr_free(cfg);
}

// The sizes, and the fastest of the repetitions: on a shared machine the other statistics measure
// the other load as much as the transform.
void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(512)->Arg(1024)->Arg(2048);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

BENCHMARK(BM_PlanForward)->Apply(Sizes);
BENCHMARK(BM_KissForward)->Apply(Sizes);
BENCHMARK(BM_PlanInverse)->Apply(Sizes);
BENCHMARK(BM_KissInverse)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
