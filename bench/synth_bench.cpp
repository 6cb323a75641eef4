// What a synth costs on the audio thread: N synths of SinOsc(freq) * EnvGen(sustained envelope)
// -> Out to two channels, rendered in-process into a World with no device, 10 s of audio at 48 kHz
// per iteration. Arguments: synth count, block length. Counters:
//   per_synth_sample  seconds of calculation per synth per sample ("1.2n" is 1.2 ns);
//   rt_factor         the real-time factor: seconds of calculation per second of audio (below 1
//                     is faster than real time; "10m" renders 100 times faster).
// On a shared machine run it with --benchmark_repetitions=5 and read the "_min" rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/RenderLoop.h"
#include "bench/VoiceWorld.h"

namespace {

using voice_bench::kSampleRate;
using voice_bench::VoiceWorld;

constexpr double kRenderSeconds = 10.0;

void BM_SineVoices(benchmark::State& state)
{
    const int synths = static_cast<int>(state.range(0));
    const int blockLength = static_cast<int>(state.range(1));
    VoiceWorld world(synths, blockLength);
    if (!world.ready()) {
        state.SkipWithError("the World or its synths could not be made");
        return;
    }
    bench_world::RenderPerUnitSample(state, world, blockLength, kRenderSeconds, synths, "per_synth_sample");
    if (!world.Sounding()) {
        state.SkipWithError("the voices fell silent");
        return;
    }
    const double samples = static_cast<double>(static_cast<int>(kRenderSeconds * kSampleRate) / blockLength) * blockLength;
    state.counters["rt_factor"] = benchmark::Counter(
        samples / kSampleRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SineVoices)
    ->ArgNames({"synths", "block"})
    ->ArgsProduct({{1, 200, 800}, {64, 128}})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", bench_world::Fastest);

}  // namespace

BENCHMARK_MAIN();
