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

#include "EngineHeap.h"
#include "synth/common/AlLog.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/Group.h"
#include "synth/server/Notifications.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SynthDefWriter.h"

namespace {

namespace sd = synthdef_test;

constexpr double kSampleRate = 48000.0;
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

void DiscardReply(ReplyAddress*, char*, int) {}

bool DiscardLog(const char*, size_t) { return true; }

class UnitWorld {
public:
    explicit UnitWorld(const UnitKind& kind)
    {
        static const bool installed = (synth_plugins_install(), true);
        (void)installed;
        al_log_set_sink(DiscardLog);
        auralith_heap_init(64 * 1024 * 1024);
        WorldSettings s{};
        s.mNumBuffers = 16;
        s.mMaxClients = 4;
        s.mMaxNodes = 64;
        s.mMaxSynthDefs = 16;
        s.mMaxWireBufs = 256;
        s.mNumAudioBuses = 128;
        s.mNumInputBuses = 2;
        s.mNumOutputBuses = 2;
        s.mNumControlBuses = 4096;
        s.mBlockLength = kBlockLength;
        s.mRealTimeMemoryKB = 16 * 1024;
        s.mPreferredSampleRate = static_cast<uint32_t>(kSampleRate);
        s.mNumRandGens = 64;
        s.mRendezvous = true;
        mWorld = World_New(&s);
        if (!mWorld)
            return;
        World_SetSampleRate(mWorld, kSampleRate);
        World_Start(mWorld);
        mReply.mReplyFunc = DiscardReply;
        const sd::SynthDef def = UnitsDef(kind);
        Perform("/d_recv", {osc_test::Blob{sd::writeFile({def})}});
        mReady = Perform("/s_new", {def.name, 1000, 1, 0}) == 0;
    }

    ~UnitWorld()
    {
        if (mWorld) {
            Group_DeleteAll(mWorld->mTopGroup);
            World_FreeAllGraphDefs(mWorld);
            World_Cleanup(mWorld, false);
        }
        auralith_heap_destroy();
        al_log_set_sink(nullptr);
    }

    bool ready() const { return mReady; }

    void RunBlock()
    {
        mWorld->mBlockCounter++;
        World_Run(mWorld);
        Notifications_Flush(mWorld);
    }

    uint32_t Synths() const { return mWorld->mNumSynths; }

private:
    int32_t Perform(const char* address, const std::vector<osc_test::Arg>& args)
    {
        osc_test::Bytes packet = osc_test::message(address, args);
        return PerformOSCMessage(mWorld, static_cast<int32_t>(packet.size()), packet.data(), &mReply);
    }

    World* mWorld = nullptr;
    ReplyAddress mReply{};
    bool mReady = false;
};

void BM_UnitPerSample(benchmark::State& state)
{
    const UnitKind& kind = kKinds[state.range(0)];
    state.SetLabel(kind.name);
    UnitWorld world(kind);
    if (!world.ready()) {
        state.SkipWithError("the World or its synth could not be made");
        return;
    }
    const int blocks = static_cast<int>(kRenderSeconds * kSampleRate) / kBlockLength;
    for (auto _ : state) {
        for (int b = 0; b < blocks; ++b)
            world.RunBlock();
    }
    if (world.Synths() != 1) {
        state.SkipWithError("the synth ended");
        return;
    }
    const double samples = static_cast<double>(blocks) * kBlockLength;
    state.counters["per_unit_sample"] = benchmark::Counter(
        samples * kUnitsPerSynth, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UnitPerSample)
    ->ArgName("unit")
    ->DenseRange(0, static_cast<int>(std::size(kKinds)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();
