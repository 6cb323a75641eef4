// What one delay, buffer or reverb unit costs per sample at block 64: a synth holding `copies` of
// the unit, all fed by one SinOsc (BufRd by one phase made from it), rendered in-process into a
// World with no device, 2 s of audio per iteration. Counter:
//   per_unit_sample  seconds of calculation per unit per sample ("12n" is 12 ns).
// On a shared machine run it with --benchmark_repetitions=5 and read the "_min" rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/RenderLoop.h"

namespace {

namespace sd = synthdef_test;

using bench_world::kSampleRate;
constexpr int kBlockLength = 64;
constexpr double kRenderSeconds = 2.0;
constexpr int kBufferFrames = 48000;

// One unit under measurement: its name, how many copies a synth holds, and its inputs given the
// synth's sine (amplitude 1) and phase (frames of the 1 s buffer).
struct UnitCase {
    const char* name;
    int copies;
    int outputs;
    std::function<std::vector<sd::Input>(sd::SynthDef&, sd::Input sine, sd::Input phase)> inputs;
};

std::vector<sd::Input> Constants(sd::SynthDef& def, std::initializer_list<float> values)
{
    std::vector<sd::Input> out;
    for (float v : values)
        out.push_back(def.constant(v));
    return out;
}

std::vector<sd::Input> WithFirst(sd::Input first, std::vector<sd::Input> rest)
{
    rest.insert(rest.begin(), first);
    return rest;
}

const std::vector<UnitCase>& Cases()
{
    static const std::vector<UnitCase> cases = {
        {"DelayN", 100, 1, [](sd::SynthDef& d, sd::Input s, sd::Input) { return WithFirst(s, Constants(d, {0.2f, 0.1f})); }},
        {"DelayL", 100, 1, [](sd::SynthDef& d, sd::Input s, sd::Input) { return WithFirst(s, Constants(d, {0.2f, 0.1003f})); }},
        {"DelayC", 100, 1, [](sd::SynthDef& d, sd::Input s, sd::Input) { return WithFirst(s, Constants(d, {0.2f, 0.1003f})); }},
        {"CombL", 100, 1,
         [](sd::SynthDef& d, sd::Input s, sd::Input) { return WithFirst(s, Constants(d, {0.2f, 0.0503f, 2.f})); }},
        {"AllpassC", 100, 1,
         [](sd::SynthDef& d, sd::Input s, sd::Input) { return WithFirst(s, Constants(d, {0.2f, 0.0503f, 2.f})); }},
        {"PlayBuf", 100, 1,
         [](sd::SynthDef& d, sd::Input, sd::Input) { return Constants(d, {0.f, 1.003f, 0.f, 0.f, 1.f, 0.f}); }},
        {"BufRd", 100, 1,
         [](sd::SynthDef& d, sd::Input, sd::Input p) {
             std::vector<sd::Input> in = {d.constant(0.f), p};
             const std::vector<sd::Input> rest = Constants(d, {1.f, 4.f});
             in.insert(in.end(), rest.begin(), rest.end());
             return in;
         }},
        {"FreeVerb", 20, 1, [](sd::SynthDef& d, sd::Input s, sd::Input) { return WithFirst(s, Constants(d, {0.5f, 0.5f, 0.5f})); }},
        {"GVerb", 10, 2,
         [](sd::SynthDef& d, sd::Input s, sd::Input) {
             return WithFirst(s, Constants(d, {10.f, 3.f, 0.5f, 0.5f, 15.f, 1.f, 0.7f, 0.5f, 300.f}));
         }},
    };
    return cases;
}

// SinOsc -> copies of the unit; BufRd's phase sweeps the buffer with the sine.
sd::SynthDef UnitDef(const UnitCase& c)
{
    sd::SynthDef def(std::string("bench-") + c.name);
    const sd::Input sine = sd::output(def.addUnit("SinOsc", sd::kAudio, {def.constant(220.f), def.constant(0.f)}));
    const sd::Input phase = sd::output(def.addUnit(
        "MulAdd", sd::kAudio, {sine, def.constant(kBufferFrames * 0.45f), def.constant(kBufferFrames * 0.5f)}));
    for (int i = 0; i < c.copies; ++i)
        def.addUnit(c.name, sd::kAudio, c.inputs(def, sine, phase), c.outputs);
    return def;
}

void BM_Unit(benchmark::State& state)
{
    const UnitCase& c = Cases()[static_cast<size_t>(state.range(0))];
    state.SetLabel(c.name);
    bench_world::BenchWorld world(
        {.blockLength = kBlockLength, .realTimeMemoryKB = 128 * 1024, .heapBytes = 256 * 1024 * 1024});
    // Buffer 0: one second of a slow ramp for the players to read.
    if (!world.world() || world.Perform("/b_alloc", {0, kBufferFrames, 1}) != 0) {
        state.SkipWithError("the World or its buffer could not be made");
        return;
    }
    for (int i = 0; i < kBufferFrames; ++i)
        world.world()->mBuffers[0].data[i] = static_cast<float>(i % 1000) / 1000.f;
    if (!world.Play(UnitDef(c), 1000)) {
        state.SkipWithError("the synth could not be made");
        return;
    }
    bench_world::RenderPerUnitSample(state, world, kBlockLength, kRenderSeconds, c.copies);
}
BENCHMARK(BM_Unit)
    ->DenseRange(0, 8)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", bench_world::Fastest);

}  // namespace

BENCHMARK_MAIN();
