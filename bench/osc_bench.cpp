// What one oscillator costs per sample: a synth of 32 copies of one unit (all calculated, the
// first sent to an output so the synth is heard), rendered in-process at 48 kHz and block 64 into
// a World with no device, one second of audio per iteration. Units: SinOsc (the reference), Saw,
// Pulse, Blip (20 harmonics) and Klank (8 partials, rung by one SinOsc that all 32 share).
// Counter:
//   per_unit_sample  seconds of calculation per unit per sample ("3.1n" is 3.1 ns), the synth's
//                    own work shared among its 32 units.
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
constexpr int kBlockLength = 64;
constexpr int kUnitsPerSynth = 32;
constexpr int kNode = 1000;

enum class Osc { kSinOsc, kSaw, kPulse, kBlip, kKlank };

const char* NameOf(Osc osc)
{
    switch (osc) {
    case Osc::kSinOsc: return "SinOsc";
    case Osc::kSaw: return "Saw";
    case Osc::kPulse: return "Pulse";
    case Osc::kBlip: return "Blip";
    case Osc::kKlank: return "Klank";
    }
    return "";
}

// 32 copies of the unit, at frequencies spread over two octaves so that no two share a phase
// increment (or, for Klank, a set of partials); the first goes to output 0.
sd::SynthDef BankDef(Osc osc)
{
    sd::SynthDef def("bench-osc");
    int excitation = -1;
    if (osc == Osc::kKlank)
        excitation = def.addUnit("SinOsc", sd::kAudio, {def.constant(220.f), def.constant(0.f)});
    int first = -1;
    for (int i = 0; i < kUnitsPerSynth; ++i) {
        const float freq = 110.f * (1.f + 3.f * static_cast<float>(i) / kUnitsPerSynth);
        int unit = -1;
        switch (osc) {
        case Osc::kSinOsc:
            unit = def.addUnit("SinOsc", sd::kAudio, {def.constant(freq), def.constant(0.f)});
            break;
        case Osc::kSaw:
            unit = def.addUnit("Saw", sd::kAudio, {def.constant(freq)});
            break;
        case Osc::kPulse:
            unit = def.addUnit("Pulse", sd::kAudio, {def.constant(freq), def.constant(0.3f)});
            break;
        case Osc::kBlip:
            unit = def.addUnit("Blip", sd::kAudio, {def.constant(freq), def.constant(20.f)});
            break;
        case Osc::kKlank: {
            std::vector<sd::Input> inputs = {sd::output(excitation), def.constant(1.f), def.constant(0.f),
                                             def.constant(1.f)};
            for (int p = 0; p < 8; ++p) {
                inputs.push_back(def.constant(freq * static_cast<float>(p + 1)));
                inputs.push_back(def.constant(1.f / static_cast<float>(p + 1)));
                inputs.push_back(def.constant(0.5f));
            }
            unit = def.addUnit("Klank", sd::kAudio, inputs);
            break;
        }
        }
        if (first < 0)
            first = unit;
    }
    def.addUnit("Out", sd::kAudio, {def.constant(0.f), sd::output(first)}, 0);
    return def;
}

void BM_Oscillator(benchmark::State& state)
{
    const auto osc = static_cast<Osc>(state.range(0));
    state.SetLabel(NameOf(osc));
    bench_world::BenchWorld world({.blockLength = kBlockLength, .maxNodes = 1024, .realTimeMemoryKB = 64 * 1024});
    if (!world.Play(BankDef(osc), kNode)) {
        state.SkipWithError("the World or its synth could not be made");
        return;
    }
    bench_world::RenderPerUnitSample(state, world, kBlockLength, 1.0, kUnitsPerSynth);
    if (!world.Sounding())
        state.SkipWithError("the synth fell silent");
}
BENCHMARK(BM_Oscillator)
    ->ArgName("unit")
    ->DenseRange(static_cast<int>(Osc::kSinOsc), static_cast<int>(Osc::kKlank))
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", bench_world::Fastest);

}  // namespace

BENCHMARK_MAIN();
