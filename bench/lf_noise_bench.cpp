// What one low-frequency or noise unit costs per sample: a synth of 64 units of one type (LFSaw,
// LFNoise1, WhiteNoise, or SinOsc for comparison), all at audio rate with constant inputs and
// nothing reading their outputs, rendered in-process at block length 64 for 1 s of audio at 48 kHz
// per iteration. Counter:
//   per_unit_sample  seconds of calculation per unit per sample ("1.2n" is 1.2 ns); the synth's
//                    own per-block work is shared by its 64 units.
// On a shared machine run it with --benchmark_repetitions=5 and read the "_min" rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/RenderLoop.h"

namespace {

namespace sd = synthdef_test;

using bench_world::kSampleRate;
constexpr double kRenderSeconds = 1.0;
constexpr int kBlockLength = 64;
constexpr int kUnitsPerSynth = 64;

struct UnitKind {
    const char* name;
    std::vector<float> inputs;  // constants
};

// The unit types measured, by benchmark argument.
const UnitKind kKinds[] = {
    {"SinOsc", {440.f, 0.f}},
    {"LFSaw", {440.f, 0.f}},
    {"LFNoise1", {500.f}},
    {"WhiteNoise", {}},
};

// Frequencies spread so that no two units share one.
sd::SynthDef UnitsDef(const UnitKind& kind)
{
    sd::SynthDef def(std::string("bench-") + kind.name);
    for (int u = 0; u < kUnitsPerSynth; ++u) {
        std::vector<sd::Input> inputs;
        for (size_t i = 0; i < kind.inputs.size(); ++i)
            inputs.push_back(def.constant(i == 0 ? kind.inputs[i] * (1.f + 0.01f * static_cast<float>(u)) : kind.inputs[i]));
        def.addUnit(kind.name, sd::kAudio, inputs);
    }
    return def;
}

void BM_UnitPerSample(benchmark::State& state)
{
    const UnitKind& kind = kKinds[state.range(0)];
    state.SetLabel(kind.name);
    bench_world::BenchWorld world({.blockLength = kBlockLength});
    if (!world.Play(UnitsDef(kind), 1000)) {
        state.SkipWithError("the World or its synth could not be made");
        return;
    }
    bench_world::RenderPerUnitSample(state, world, kBlockLength, kRenderSeconds, kUnitsPerSynth);
    if (world.Synths() != 1)
        state.SkipWithError("the synth ended");
}
BENCHMARK(BM_UnitPerSample)
    ->ArgName("unit")
    ->DenseRange(0, static_cast<int>(std::size(kKinds)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", bench_world::Fastest);

}  // namespace

BENCHMARK_MAIN();
