#pragma once
// One BinaryOpUGen wired by hand, without a World: its inputs are arrays the test fills before each
// block, so a kernel's arithmetic, ramps and kept values can be checked sample by sample. Synth-level
// behaviour (rates chosen by the SynthDef, first calculation, buses) is checked through real synths.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "synth/plugins/BinaryOpUGens.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/Rate.h"
#include "synth/server/Wire.h"

namespace binop_test {

enum InputRate : int16_t { kScalar = 0, kControl = 1, kAudio = 2, kDemand = 3 };

inline constexpr int kMaxBlock = 128;

// Same value, or both NaN; +0 and -0 count as the same unless checked separately.
inline bool SameValue(float x, float y)
{
    return (std::isnan(x) && std::isnan(y)) || x == y;
}

inline uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }

// The rate pairs with block kernels, in the order of BinaryOpPair.
struct PairSpec {
    const char* name;
    int16_t rate0;
    int16_t rate1;
};
inline constexpr PairSpec kPairs[] = {{"aa", kAudio, kAudio},
                                      {"ak", kAudio, kControl},
                                      {"ka", kControl, kAudio},
                                      {"ia", kScalar, kAudio},
                                      {"ai", kAudio, kScalar}};

class BinaryOpHarness {
public:
    // unitRate: the unit's own calc rate; its block length is blockLength for audio rate, else 1.
    BinaryOpHarness(uint16_t op, int16_t rate0, int16_t rate1, int blockLength, int16_t unitRate = kAudio)
    {
        const int length = unitRate == kAudio ? blockLength : 1;
        Rate_Init(&mRate, 48000.0, length);
        mRandGen.init(12345);
        mGraph.mRandGen = &mRandGen;
        for (int i = 0; i < 2; ++i) {
            mWires[i].mFromUnit = nullptr;
            mWires[i].mCalcRate = i == 0 ? rate0 : rate1;
            mWires[i].mBuffer = mIn[i];
            mWirePtrs[i] = &mWires[i];
            mInBufs[i] = mIn[i];
        }
        mOutBufs[0] = mOut;
        std::memset(&mUnit, 0, sizeof(mUnit));
        mUnit.mParent = &mGraph;
        mUnit.mNumInputs = 2;
        mUnit.mNumOutputs = 1;
        mUnit.mCalcRate = unitRate;
        mUnit.mSpecialIndex = static_cast<int16_t>(op);
        mUnit.mInputs = mWirePtrs;
        mUnit.mOutputs = nullptr;
        mUnit.mRate = &mRate;
        mUnit.mInBuf = mInBufs;
        mUnit.mOutBuf = mOutBufs;
        mUnit.mBlockLength = length;
    }

    BinaryOpHarness(const BinaryOpHarness&) = delete;
    BinaryOpHarness& operator=(const BinaryOpHarness&) = delete;

    int blockLength() const { return mUnit.mBlockLength; }

    // Fills an input: every sample the same (a control or scalar input reads sample 0).
    void set(int input, float value)
    {
        for (float& x : mIn[input])
            x = value;
    }
    void set(int input, const std::vector<float>& samples)
    {
        for (size_t i = 0; i < samples.size() && i < kMaxBlock; ++i)
            mIn[input][i] = samples[i];
    }
    float* input(int index) { return mIn[index]; }

    // The output shares input index's buffer, as a unit registered without the no-alias flag may.
    void shareOutputWith(int index) { mOutBufs[0] = mIn[index]; }

    void feedFrom(int input, Unit* source) { mWires[input].mFromUnit = source; }

    void construct() { BinaryOpUGen_Ctor(&mUnit); }
    // One block, as the synth runs it.
    void run() { mUnit.mCalcFunc(&mUnit, mUnit.mBlockLength); }
    // One demand pull of count n (0 resets).
    void pull(int n) { mUnit.mCalcFunc(&mUnit, n); }

    std::vector<float> output() const { return {mOutBufs[0], mOutBufs[0] + mUnit.mBlockLength}; }
    float out(int i) const { return mOutBufs[0][i]; }
    float* outBuffer() { return mOutBufs[0]; }

    BinaryOpUGen& unit() { return mUnit; }
    RandGen& randGen() { return mRandGen; }

private:
    ::Rate mRate{};
    RandGen mRandGen{};
    Graph mGraph{};
    Wire mWires[2]{};
    Wire* mWirePtrs[2]{};
    float* mInBufs[2]{};
    float* mOutBufs[1]{};
    alignas(16) float mIn[2][kMaxBlock]{};
    alignas(16) float mOut[kMaxBlock]{};
    BinaryOpUGen mUnit;
};

// Constructs a unit at the given rates with a in input 0 and b in input 1 held over every block,
// runs `blocks` blocks and returns the last one.
inline std::vector<float> RunConstant(uint16_t op, int16_t rate0, int16_t rate1, int blockLength, float a, float b,
                                      int blocks = 2)
{
    BinaryOpHarness h(op, rate0, rate1, blockLength);
    h.set(0, a);
    h.set(1, b);
    h.construct();
    for (int i = 0; i < blocks; ++i)
        h.run();
    return h.output();
}

}  // namespace binop_test
