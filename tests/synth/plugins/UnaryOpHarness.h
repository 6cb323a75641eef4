#pragma once
// One UnaryOpUGen wired by hand, without a World: its operand is an array the test fills before
// each block, so a kernel's arithmetic can be checked sample by sample and a kernel's identity
// seen. Synth-level behaviour (rates chosen by the SynthDef, first calculation) is checked through
// real synths.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/plugins/UnaryOpUGens.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/Rate.h"
#include "synth/server/Wire.h"

namespace unop_test {

enum CalcRate : int16_t { kScalar = 0, kControl = 1, kAudio = 2, kDemand = 3 };

inline constexpr int kMaxBlock = 128;

inline uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }

// Same value, or both NaN; +0 and -0 count as the same unless checked separately.
inline bool SameValue(float x, float y)
{
    return (std::isnan(x) && std::isnan(y)) || x == y;
}

class UnaryOpHarness {
public:
    // unitRate: the unit's own calc rate; its block length is blockLength for audio rate, else 1.
    UnaryOpHarness(uint16_t op, int blockLength, int16_t unitRate = kAudio, int16_t operandRate = kAudio)
    {
        const int length = unitRate == kAudio ? blockLength : 1;
        Rate_Init(&mRate, 48000.0, length);
        mRandGen.init(12345);
        mGraph.mRandGen = &mRandGen;
        mWire.mFromUnit = nullptr;
        mWire.mCalcRate = operandRate;
        mWire.mBuffer = mIn;
        mWirePtrs[0] = &mWire;
        mInBufs[0] = mIn;
        mOutBufs[0] = mOut;
        std::memset(&mUnit, 0, sizeof(mUnit));
        mUnit.mParent = &mGraph;
        mUnit.mNumInputs = 1;
        mUnit.mNumOutputs = 1;
        mUnit.mCalcRate = unitRate;
        mUnit.mSpecialIndex = static_cast<int16_t>(op);
        mUnit.mInputs = mWirePtrs;
        mUnit.mRate = &mRate;
        mUnit.mInBuf = mInBufs;
        mUnit.mOutBuf = mOutBufs;
        mUnit.mBlockLength = length;
    }

    UnaryOpHarness(const UnaryOpHarness&) = delete;
    UnaryOpHarness& operator=(const UnaryOpHarness&) = delete;

    int blockLength() const { return mUnit.mBlockLength; }

    // Fills the operand: every sample the same, or the given samples from sample 0.
    void set(float value)
    {
        for (float& x : mIn)
            x = value;
    }
    void set(const std::vector<float>& samples)
    {
        for (size_t i = 0; i < samples.size() && i < kMaxBlock; ++i)
            mIn[i] = samples[i];
    }
    float* input() { return mIn; }

    // The output shares the operand's buffer, as a unit registered without the no-alias flag may.
    void shareOutputWithInput() { mOutBufs[0] = mIn; }

    // The operand as a one-float allocation of its own, as a control-rate or scalar wire holds
    // it: the sanitizer build fails a kernel that reads past it.
    void useSingleValueOperand(float value)
    {
        mSingle = std::make_unique<float[]>(1);
        mSingle[0] = value;
        mInBufs[0] = mSingle.get();
        mWire.mBuffer = mSingle.get();
    }

    void feedFrom(Unit* source, float* sourceBuffer)
    {
        mWire.mFromUnit = source;
        mInBufs[0] = sourceBuffer;
        mWire.mBuffer = sourceBuffer;
    }

    void construct() { UnaryOpUGen_Ctor(&mUnit); }
    // One block, as the synth runs it.
    void run() { mUnit.mCalcFunc(&mUnit, mUnit.mBlockLength); }
    // One demand pull of count n (0 resets).
    void pull(int n) { mUnit.mCalcFunc(&mUnit, n); }

    std::vector<float> output() const { return {mOutBufs[0], mOutBufs[0] + mUnit.mBlockLength}; }
    float out(int i) const { return mOutBufs[0][i]; }
    float* outBuffer() { return mOutBufs[0]; }

    UnaryOpUGen& unit() { return mUnit; }
    RandGen& randGen() { return mRandGen; }

private:
    ::Rate mRate{};
    RandGen mRandGen{};
    Graph mGraph{};
    Wire mWire{};
    Wire* mWirePtrs[1]{};
    float* mInBufs[1]{};
    float* mOutBufs[1]{};
    alignas(16) float mIn[kMaxBlock]{};
    alignas(16) float mOut[kMaxBlock]{};
    std::unique_ptr<float[]> mSingle;
    UnaryOpUGen mUnit;
};

// The operand held at x: constructs, runs `blocks` blocks, returns the last one.
inline std::vector<float> RunConstant(uint16_t op, int blockLength, float x, int blocks = 2)
{
    UnaryOpHarness h(op, blockLength);
    h.set(x);
    h.construct();
    for (int i = 0; i < blocks; ++i)
        h.run();
    return h.output();
}

}  // namespace unop_test
