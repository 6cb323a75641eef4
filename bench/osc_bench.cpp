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

void DiscardReply(ReplyAddress*, char*, int) {}

bool DiscardLog(const char*, size_t) { return true; }

class BankWorld {
public:
    explicit BankWorld(Osc osc)
    {
        static const bool installed = (synth_plugins_install(), true);
        (void)installed;
        al_log_set_sink(DiscardLog);
        auralith_heap_init(64 * 1024 * 1024);
        WorldSettings s{};
        s.mNumBuffers = 64;
        s.mMaxClients = 4;
        s.mMaxNodes = 1024;
        s.mMaxSynthDefs = 16;
        s.mMaxWireBufs = 256;
        s.mNumAudioBuses = 128;
        s.mNumInputBuses = 2;
        s.mNumOutputBuses = 2;
        s.mNumControlBuses = 4096;
        s.mBlockLength = kBlockLength;
        s.mRealTimeMemoryKB = 64 * 1024;
        s.mPreferredSampleRate = static_cast<uint32_t>(kSampleRate);
        s.mNumRandGens = 64;
        s.mRendezvous = true;
        mWorld = World_New(&s);
        if (!mWorld)
            return;
        World_SetSampleRate(mWorld, kSampleRate);
        World_Start(mWorld);
        mReply.mReplyFunc = DiscardReply;
        Perform("/d_recv", {osc_test::Blob{sd::writeFile({BankDef(osc)})}});
        mReady = Perform("/s_new", {"bench-osc", kNode, 1, 0}) == 0;
    }

    ~BankWorld()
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
        std::fill_n(mWorld->mAudioBuses, static_cast<size_t>(mWorld->mNumOutputBuses) * kBlockLength, 0.f);
        mWorld->mBlockCounter++;
        World_Run(mWorld);
        Notifications_Flush(mWorld);
    }

    float FirstSample() const { return mWorld->mAudioBuses[0]; }

    bool Sounding() const
    {
        return std::any_of(mWorld->mAudioBuses, mWorld->mAudioBuses + kBlockLength, [](float x) { return x != 0.f; });
    }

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

void BM_Oscillator(benchmark::State& state)
{
    const auto osc = static_cast<Osc>(state.range(0));
    state.SetLabel(NameOf(osc));
    BankWorld world(osc);
    if (!world.ready()) {
        state.SkipWithError("the World or its synth could not be made");
        return;
    }
    const int blocks = static_cast<int>(kSampleRate) / kBlockLength;
    for (auto _ : state) {
        for (int b = 0; b < blocks; ++b)
            world.RunBlock();
        benchmark::DoNotOptimize(world.FirstSample());
    }
    if (!world.Sounding()) {
        state.SkipWithError("the synth fell silent");
        return;
    }
    const double unitSamples = static_cast<double>(blocks) * kBlockLength * kUnitsPerSynth;
    state.counters["per_unit_sample"] =
        benchmark::Counter(unitSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Oscillator)
    ->ArgName("unit")
    ->DenseRange(static_cast<int>(Osc::kSinOsc), static_cast<int>(Osc::kKlank))
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();
