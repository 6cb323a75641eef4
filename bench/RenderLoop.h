#pragma once

// The loop the in-process benchmarks share: render a stretch of audio per iteration and report
// the time per unit (or synth) and sample.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/BenchWorld.h"

namespace bench_world {

// Renders `seconds` of audio per iteration and sets `counter` to the seconds of calculation per
// sample of each of `units` ("1.2n" is 1.2 ns).
inline void RenderPerUnitSample(benchmark::State& state, BenchWorld& world, int blockLength, double seconds,
                                int units, const char* counter = "per_unit_sample")
{
    const int blocks = static_cast<int>(seconds * kSampleRate) / blockLength;
    for (auto _ : state) {
        for (int b = 0; b < blocks; ++b)
            world.RunBlock();
        benchmark::DoNotOptimize(world.FirstSample());
    }
    const double unitSamples = static_cast<double>(blocks) * blockLength * units;
    state.counters[counter] =
        benchmark::Counter(unitSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// With --benchmark_repetitions, the fastest repetition: on a shared machine the others measure
// the neighbours as well.
inline double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace bench_world
