// The one-operand operator unit "UnaryOpUGen": its operator table, the choice of kernel by rate and
// block length, and its registration. The kernels live in the UnaryOp*Kernels sources by family.

#include "synth/plugins/UnaryOpUGens.h"

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/Wire.h"

namespace {

InterfaceTable* ft = nullptr;

enum : int16_t { kAudioRate = 2, kDemandRate = 3 };

// The kernels of each operator number below kNumUnaryOperators.
constexpr const UnaryOpKernelSet* kOperatorKernels[kNumUnaryOperators] = {
    &kInvertKernels,     &kNotKernels,       &kThruKernels,       &kThruKernels,       &kBitNotKernels,
    &kAbsKernels,        &kThruKernels,      &kThruKernels,       &kCeilKernels,       &kFloorKernels,
    &kFracKernels,       &kSignKernels,      &kSquaredKernels,    &kCubedKernels,      &kSqrtKernels,
    &kExpKernels,        &kRecipKernels,     &kMidicpsKernels,    &kCpsmidiKernels,    &kMidiratioKernels,
    &kRatiomidiKernels,  &kDbampKernels,     &kAmpdbKernels,      &kOctcpsKernels,     &kCpsoctKernels,
    &kLogKernels,        &kLog2Kernels,      &kLog10Kernels,      &kSinKernels,        &kCosKernels,
    &kTanKernels,        &kAsinKernels,      &kAcosKernels,       &kAtanKernels,       &kSinhKernels,
    &kCoshKernels,       &kTanhKernels,      &kRandKernels,       &kRand2Kernels,      &kLinrandKernels,
    &kBilinrandKernels,  &kSum3randKernels,  &kDistortKernels,    &kSoftclipKernels,   &kCoinKernels,
    &kThruKernels,       &kZeroKernels,      &kThruKernels,       &kRectWindowKernels, &kHanWindowKernels,
    &kWelWindowKernels,  &kTriWindowKernels, &kRampKernels,       &kScurveKernels,
};

// The special index is read as an unsigned number, so a negative one passes through too.
uint16_t OperatorOf(const Unit* unit)
{
    return static_cast<uint16_t>(unit->mSpecialIndex);
}

void Ctor(Unit* unit)
{
    UnaryOpUGen_Ctor(static_cast<UnaryOpUGen*>(unit));
}

}  // namespace

const UnaryOpKernelSet& UnaryOpKernelsOf(uint16_t op)
{
    return op < kNumUnaryOperators ? *kOperatorKernels[op] : kThruKernels;
}

UnaryOpKernel ChooseNormalFunc(uint16_t op)
{
    return UnaryOpKernelsOf(op).plain;
}

bool ChooseOperatorFunc(UnaryOpUGen* unit)
{
    const UnaryOpKernelSet& kernels = UnaryOpKernelsOf(OperatorOf(unit));

    // A demand-rate unit computes only when a consumer pulls it, and pulls nothing before: pulling
    // its operand here would use up the first value of the stream before any consumer asked.
    if (unit->mCalcRate == kDemandRate) {
        unit->mCalcFunc = kernels.demand;
        unit->mOutBuf[0][0] = 0.f;
        return true;
    }

    const int32_t blockLength = unit->mBlockLength;
    if (blockLength == 1) {
        unit->mCalcFunc = kernels.one;
        return false;
    }

    // An operand that is not an audio-rate signal has one value, never a block of them.
    const bool held = unit->mInputs[0]->mCalcRate != kAudioRate;
    const UnaryOpKernel plain = held ? kernels.heldPlain : kernels.plain;
    if ((blockLength & 15) != 0) {
        unit->mCalcFunc = plain;
        return false;
    }

    // The plain kernel computes the first sample even where a vector kernel takes over: the vector
    // kernels only ever run whole multiples of 16 samples.
    plain(unit, 1);
    UnaryOpKernel vector = blockLength == 64 ? (held ? kernels.heldVec64 : kernels.vec64)
                                             : (held ? kernels.heldVec : kernels.vec);
    unit->mCalcFunc = vector ? vector : plain;
    return true;
}

void UnaryOpUGen_Ctor(UnaryOpUGen* unit)
{
    if (!ChooseOperatorFunc(unit))
        unit->mCalcFunc(unit, 1);
}

void UnaryOp_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "UnaryOpUGen", sizeof(UnaryOpUGen), Ctor, nullptr, {1, 1});
}
