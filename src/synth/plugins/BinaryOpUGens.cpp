#include "synth/plugins/BinaryOpUGens.h"

#include <cstring>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/Wire.h"

namespace {

InterfaceTable* ft = nullptr;

// The kernels of each operator number below kNumBinaryOperators. Numbers without an operator add,
// with plain kernels only.
constexpr const BinaryOpKernelSet* kOperatorKernels[kNumBinaryOperators] = {
    &kAddKernels,   &kSubKernels,     &kMulKernels,       &kIdivKernels,       &kDivKernels,
    &kModKernels,   &kEqKernels,      &kNeqKernels,       &kLtKernels,         &kGtKernels,
    &kLeKernels,    &kGeKernels,      &kMinKernels,       &kMaxKernels,        &kAndKernels,
    &kOrKernels,    &kXorKernels,     &kLcmKernels,       &kGcdKernels,        &kRoundKernels,
    &kRoundUpKernels, &kTruncKernels, &kAtan2Kernels,     &kHypotKernels,      &kHypotxKernels,
    &kPowKernels,   &kLeftShiftKernels, &kRightShiftKernels, &kAddPlainKernels, &kAddPlainKernels,
    &kRing1Kernels, &kRing2Kernels,   &kRing3Kernels,     &kRing4Kernels,      &kDifsqrKernels,
    &kSumsqrKernels, &kSqrsumKernels, &kSqrdifKernels,    &kAbsdifKernels,     &kThreshKernels,
    &kAmclipKernels, &kScalenegKernels, &kClip2Kernels,   &kExcessKernels,     &kFold2Kernels,
    &kWrap2Kernels, &kFirstargKernels, &kRrandKernels,    &kExprandKernels,
};

// The special index is read as an unsigned number, so a negative one adds too.
const BinaryOpKernelSet& KernelsOf(int16_t specialIndex)
{
    const uint16_t op = static_cast<uint16_t>(specialIndex);
    return op < kNumBinaryOperators ? *kOperatorKernels[op] : kAddPlainKernels;
}

enum : int32_t { kScalarRate = 0, kControlRate = 1, kAudioRate = 2 };

// The rate pair of an audio-rate unit's inputs, or the zero kernel for pairs without kernels.
struct PairChoice {
    int pair;                 // valid when zero is null
    BinaryOpKernel zero;
};

PairChoice ClassifyInputs(const BinaryOpUGen* unit)
{
    const int32_t a = unit->mInputs[0]->mCalcRate;
    const int32_t b = unit->mInputs[1]->mCalcRate;
    if (a == kAudioRate) {
        switch (b) {
        case kAudioRate: return {kPairAA, nullptr};
        case kControlRate: return {kPairAK, nullptr};
        case kScalarRate: return {kPairAI, nullptr};
        default: return {0, BinaryOp_zero_1};
        }
    }
    if (a == kControlRate)
        return b == kAudioRate ? PairChoice{kPairKA, nullptr} : PairChoice{0, BinaryOp_zero_aa};
    if (a == kScalarRate)
        return b == kAudioRate ? PairChoice{kPairIA, nullptr} : PairChoice{0, BinaryOp_zero_aa};
    return {0, BinaryOp_zero_1};
}

void Ctor(Unit* unit)
{
    BinaryOpUGen_Ctor(static_cast<BinaryOpUGen*>(unit));
}

}  // namespace

void BinaryOp_zero_aa(Unit* unit, int inNumSamples)
{
    if (inNumSamples > 0)
        std::memset(unit->mOutBuf[0], 0, sizeof(float) * static_cast<size_t>(inNumSamples));
}

void BinaryOp_zero_1(Unit* unit, int)
{
    unit->mOutBuf[0][0] = 0.f;
}

bool BinaryOpWideSupported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

namespace {

const bool gWide = BinaryOpWideSupported();

}  // namespace

void BinaryOpUGen_Ctor(BinaryOpUGen* unit)
{
    unit->lastIn0 = unit->mInBuf[0][0];
    unit->lastIn1 = unit->mInBuf[1][0];
    const BinaryOpKernelSet& kernels = KernelsOf(unit->mSpecialIndex);
    const int32_t blockLength = unit->mBlockLength;

    if (blockLength == 1) {
        // A demand-rate unit pulls nothing until a consumer asks for a value.
        if (unit->mCalcRate == 3) {
            unit->mCalcFunc = kernels.demand;
            unit->mOutBuf[0][0] = 0.f;
            return;
        }
        unit->mCalcFunc = kernels.one;
        kernels.one(unit, 1);
        return;
    }

    const PairChoice choice = ClassifyInputs(unit);
    const BinaryOpKernel plain = choice.zero ? choice.zero : kernels.plain[choice.pair];
    // The plain kernel computes the first sample even where a vector kernel takes over: the vector
    // kernels only ever run whole blocks.
    plain(unit, 1);
    BinaryOpKernel chosen = plain;
    if ((blockLength & 15) == 0 && !choice.zero) {
        const BinaryOpKernel wide64 = gWide ? kernels.wide64[choice.pair] : nullptr;
        const BinaryOpKernel vector =
            blockLength == 64 ? (wide64 ? wide64 : kernels.vec64[choice.pair]) : kernels.vec[choice.pair];
        if (vector)
            chosen = vector;
    }
    unit->mCalcFunc = chosen;
}

void BinaryOp_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "BinaryOpUGen", sizeof(BinaryOpUGen), Ctor, nullptr, {2, 1});
}
