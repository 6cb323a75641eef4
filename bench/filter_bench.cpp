// What one filter, panner or dynamics unit costs per sample: the unit's own calc function called
// block after block on buffers this program owns, without a synth around it, at 48 kHz.
// Arguments: block length, cutoff mode. The "cutoff" is the unit's first control (frequency, lag
// time, position or threshold); its other controls are held. Modes:
//   0 control rate, held still: the steady cost, coefficients never recomputed;
//   1 audio rate, held still: the audio-rate form reading a constant;
//   2 audio rate, moving: a slow sweep, different in every block and every sample, so the
//     coefficients are recomputed as often as the form reads them.
// Counter: ns_per_sample, seconds of calculation per sample ("3.1n" is 3.1 ns). On a shared
// machine run with --benchmark_repetitions=5 and read the "_min" rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EngineHeap.h"
#include "synth/common/AlLog.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitDef.h"
#include "synth/server/Wire.h"
#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"

namespace {

constexpr double kSampleRate = 48000.0;
constexpr int kVariants = 16;  // distinct input blocks, cycled so no block repeats at once

bool DiscardLog(const char*, size_t) { return true; }

// One World for the process: it fills the interface table and registers every unit.
World* TheWorld()
{
    static World* world = [] {
        synth_plugins_install();
        al_log_set_sink(DiscardLog);
        auralith_heap_init(16 * 1024 * 1024);
        WorldSettings s{};
        s.mNumBuffers = 16;
        s.mMaxClients = 1;
        s.mMaxNodes = 64;
        s.mMaxSynthDefs = 16;
        s.mMaxWireBufs = 64;
        s.mNumAudioBuses = 16;
        s.mNumInputBuses = 2;
        s.mNumOutputBuses = 2;
        s.mNumControlBuses = 64;
        s.mBlockLength = 64;
        s.mRealTimeMemoryKB = 8192;
        s.mPreferredSampleRate = static_cast<uint32_t>(kSampleRate);
        s.mNumRandGens = 1;
        s.mRendezvous = true;
        World* w = World_New(&s);
        if (w)
            World_SetSampleRate(w, kSampleRate);
        return w;
    }();
    return world;
}

struct Case {
    const char* name;
    std::vector<float> controls;  // inputs 1 ..; the first is the cutoff
    float sweepLow, sweepHigh;    // the range the moving cutoff sweeps
    int outputs = 1;
    bool controlIsSignal = false;  // Compander: input 1 is a second signal, the cutoff is input 2
};

const Case kCases[] = {
    {"LPF", {1200.f}, 300.f, 4000.f},
    {"RLPF", {1200.f, 0.5f}, 300.f, 4000.f},
    {"BPF", {1200.f, 0.5f}, 300.f, 4000.f},
    {"BLowPass", {1200.f, 0.7f}, 300.f, 4000.f},
    {"MoogFF", {1200.f, 2.f, 0.f}, 300.f, 4000.f},
    {"Lag", {0.01f}, 0.005f, 0.05f},
    {"Pan2", {0.3f, 1.f}, -1.f, 1.f, 2},
    {"Compander", {0.f, 0.5f, 1.f, 0.5f, 0.01f, 0.1f}, 0.1f, 0.9f, 1, true},
};

// A unit of one type over buffers of its own: inputs, outputs and wires held here.
class UnitHarness {
public:
    UnitHarness(const Case& c, int blockLength, int mode) : mBlockLength(blockLength)
    {
        World* world = TheWorld();
        const UnitDef* def = world ? GetUnitDef(c.name) : nullptr;
        if (!def)
            return;
        Rate_Init(&mRate, kSampleRate, blockLength);
        const int inputs = 1 + static_cast<int>(c.controls.size());
        const int cutoff = c.controlIsSignal ? 2 : 1;
        mWires.resize(static_cast<size_t>(inputs));
        mWirePtrs.resize(static_cast<size_t>(inputs));
        mInBuf.resize(static_cast<size_t>(inputs));
        mInputData.resize(static_cast<size_t>(inputs));
        for (int k = 0; k < inputs; ++k) {
            const bool signal = k == 0 || (c.controlIsSignal && k == 1);
            const bool audio = signal || (mode != 0);
            std::vector<float>& data = mInputData[static_cast<size_t>(k)];
            data.resize(static_cast<size_t>(kVariants * blockLength));
            for (int v = 0; v < kVariants; ++v) {
                for (int i = 0; i < blockLength; ++i) {
                    const int64_t n = static_cast<int64_t>(v) * blockLength + i;
                    float value;
                    if (signal) {
                        // A band of partials standing in for music: no denormals, no silence.
                        value = static_cast<float>(0.4 * std::sin(0.031 * n) + 0.3 * std::sin(0.57 * n + 1.0) +
                                                   0.2 * std::sin(2.3 * n));
                    } else if (k == cutoff && mode == 2) {
                        const double t = static_cast<double>(n) / (kVariants * blockLength);
                        value = static_cast<float>(c.sweepLow + (c.sweepHigh - c.sweepLow) * 0.5 *
                                                                     (1.0 - std::cos(2.0 * M_PI * t)));
                    } else {
                        value = c.controls[static_cast<size_t>(k - 1)];
                    }
                    data[static_cast<size_t>(n)] = value;
                }
            }
            Wire& wire = mWires[static_cast<size_t>(k)];
            wire.mFromUnit = nullptr;
            wire.mCalcRate = audio ? 2 : 1;
            wire.mBuffer = data.data();
            wire.mScalarValue = data[0];
            mWirePtrs[static_cast<size_t>(k)] = &wire;
            mInBuf[static_cast<size_t>(k)] = data.data();
        }
        mOutputData.assign(static_cast<size_t>(c.outputs), std::vector<float>(static_cast<size_t>(blockLength)));
        for (std::vector<float>& out : mOutputData)
            mOutBuf.push_back(out.data());

        mMemory.reset(new (std::align_val_t(64)) unsigned char[def->mAllocSize]());
        mUnit = reinterpret_cast<Unit*>(mMemory.get());
        mUnit->mWorld = world;
        mUnit->mUnitDef = const_cast<UnitDef*>(def);
        mUnit->mParent = nullptr;
        mUnit->mNumInputs = static_cast<uint32_t>(inputs);
        mUnit->mNumOutputs = static_cast<uint32_t>(c.outputs);
        mUnit->mCalcRate = 2;
        mUnit->mInputs = mWirePtrs.data();
        mUnit->mInBuf = mInBuf.data();
        mUnit->mOutBuf = mOutBuf.data();
        mUnit->mRate = &mRate;
        mUnit->mBlockLength = blockLength;
        def->mCtor(mUnit);
        mReady = mUnit->mCalcFunc != nullptr;
    }

    ~UnitHarness()
    {
        if (mUnit && mUnit->mUnitDef->mDtor)
            mUnit->mUnitDef->mDtor(mUnit);
    }

    bool ready() const { return mReady; }

    // One block, its inputs the next of the prepared variants.
    void RunBlock()
    {
        const size_t offset = static_cast<size_t>(mVariant * mBlockLength);
        for (size_t k = 0; k < mInBuf.size(); ++k)
            mInBuf[k] = mInputData[k].data() + (mWires[k].mCalcRate == 2 ? offset : 0);
        mVariant = (mVariant + 1) % kVariants;
        mUnit->mCalcFunc(mUnit, mBlockLength);
    }

    float LastSample() const { return mOutputData[0].back(); }

private:
    struct AlignedDelete {
        void operator()(unsigned char* p) const { operator delete[](p, std::align_val_t(64)); }
    };

    int mBlockLength;
    Rate mRate{};
    std::vector<Wire> mWires;
    std::vector<Wire*> mWirePtrs;
    std::vector<float*> mInBuf;
    std::vector<float*> mOutBuf;
    std::vector<std::vector<float>> mInputData;
    std::vector<std::vector<float>> mOutputData;
    std::unique_ptr<unsigned char[], AlignedDelete> mMemory;
    Unit* mUnit = nullptr;
    int mVariant = 0;
    bool mReady = false;
};

void BM_Unit(benchmark::State& state, const Case& c)
{
    const int blockLength = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    UnitHarness unit(c, blockLength, mode);
    if (!unit.ready()) {
        state.SkipWithError("the unit could not be made");
        return;
    }
    constexpr int kBlocksPerIteration = 64;
    for (auto _ : state) {
        for (int b = 0; b < kBlocksPerIteration; ++b)
            unit.RunBlock();
        benchmark::DoNotOptimize(unit.LastSample());
    }
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(kBlocksPerIteration) * blockLength,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const bool kRegistered = [] {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("BM_") + c.name).c_str(), BM_Unit, c)
            ->ArgNames({"block", "cutoff"})
            ->ArgsProduct({{64, 128}, {0, 1, 2}})
            ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
