// What a unary operator costs per sample: its plain kernel against its vector kernel (the
// unrolled one at block length 64), called directly on one unit outside any synth. Arguments:
// operator number, vector (0 plain, 1 vector), block length. Counter:
//   per_sample  seconds of calculation per output sample ("1.2n" is 1.2 ns).
// On a shared machine run it with --benchmark_repetitions=5 and read the "_min" rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "synth/plugins/UnaryOpUGens.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/Rate.h"
#include "synth/server/Wire.h"

namespace {

constexpr int kMaxBlock = 128;
constexpr int kBlocksPerIteration = 1000;

// One audio-rate unit wired by hand to an operand block and an output block.
class BenchUnit {
public:
    BenchUnit(uint16_t op, int blockLength)
    {
        Rate_Init(&mRate, 48000.0, blockLength);
        mRandGen.init(1);
        mGraph.mRandGen = &mRandGen;
        mWire.mCalcRate = 2;
        mWire.mBuffer = mIn;
        mWires[0] = &mWire;
        mInBufs[0] = mIn;
        mOutBufs[0] = mOut;
        std::memset(&mUnit, 0, sizeof(mUnit));
        mUnit.mParent = &mGraph;
        mUnit.mNumInputs = 1;
        mUnit.mNumOutputs = 1;
        mUnit.mCalcRate = 2;
        mUnit.mSpecialIndex = static_cast<int16_t>(op);
        mUnit.mInputs = mWires;
        mUnit.mRate = &mRate;
        mUnit.mInBuf = mInBufs;
        mUnit.mOutBuf = mOutBufs;
        mUnit.mBlockLength = blockLength;
        // Operands inside every operator's domain: positive, below the overflow of exp and
        // sinh, spread over MIDI notes for midicps.
        for (int i = 0; i < kMaxBlock; ++i)
            mIn[i] = op == kOpMidicps ? 30.f + 0.61f * static_cast<float>(i) : 0.05f + 0.37f * static_cast<float>(i % 23);
    }

    UnaryOpUGen* unit() { return &mUnit; }
    float first() const { return mOut[0]; }

private:
    ::Rate mRate{};
    RandGen mRandGen{};
    Graph mGraph{};
    Wire mWire{};
    Wire* mWires[1]{};
    float* mInBufs[1]{};
    float* mOutBufs[1]{};
    alignas(16) float mIn[kMaxBlock]{};
    alignas(16) float mOut[kMaxBlock]{};
    UnaryOpUGen mUnit;
};

void BM_UnaryOp(benchmark::State& state)
{
    const auto op = static_cast<uint16_t>(state.range(0));
    const bool vector = state.range(1) != 0;
    const int blockLength = static_cast<int>(state.range(2));
    const UnaryOpKernelSet& kernels = UnaryOpKernelsOf(op);
    UnaryOpKernel kernel = kernels.plain;
    if (vector)
        kernel = blockLength == 64 ? kernels.vec64 : kernels.vec;
    if (!kernel) {
        state.SkipWithError("the operator has no vector kernel");
        return;
    }
    BenchUnit unit(op, blockLength);
    for (auto _ : state) {
        for (int b = 0; b < kBlocksPerIteration; ++b) {
            kernel(unit.unit(), blockLength);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(unit.first());
    }
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(kBlocksPerIteration) * blockLength,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UnaryOp)
    ->ArgNames({"op", "vector", "block"})
    ->ArgsProduct({{kOpInvert, kOpAbs, kOpSqrt, kOpExp, kOpSin, kOpTanh, kOpMidicps}, {0, 1}, {64, 128}})
    ->Unit(benchmark::kMicrosecond)
    // With --benchmark_repetitions, the fastest repetition: on a shared machine the others
    // measure the neighbours as well.
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();
