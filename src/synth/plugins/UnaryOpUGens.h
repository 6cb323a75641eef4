#pragma once

// The one-operand operator unit. Its operator is the SynthDef's special index; the constructor
// picks, once, the kernel for the operator, the unit's rate and the block length, so the per-block
// path is one indirect call. The unit keeps no state of its own.

#include <cstdint>

#include "synth/server/Unit.h"

struct UnaryOpUGen : Unit {};

void UnaryOpUGen_Ctor(UnaryOpUGen* unit);

// Installs the unit's calc function. True when it has computed the first output sample itself,
// false when the constructor still has to run the installed kernel once.
bool ChooseOperatorFunc(UnaryOpUGen* unit);

// Operator numbers as SynthDefs carry them. The numbers without an operator of their own (2, 3,
// 6, 7, 45, 47 and everything above kOpScurve) pass the operand through.
enum UnaryOperator : uint16_t {
    kOpInvert = 0, kOpNot, kOpThru2, kOpThru3, kOpBitNot, kOpAbs, kOpThru6, kOpThru7,
    kOpCeil, kOpFloor, kOpFrac, kOpSign, kOpSquared, kOpCubed, kOpSqrt, kOpExp, kOpRecip,
    kOpMidicps, kOpCpsmidi, kOpMidiratio, kOpRatiomidi, kOpDbamp, kOpAmpdb, kOpOctcps, kOpCpsoct,
    kOpLog, kOpLog2, kOpLog10, kOpSin, kOpCos, kOpTan, kOpAsin, kOpAcos, kOpAtan,
    kOpSinh, kOpCosh, kOpTanh, kOpRand, kOpRand2, kOpLinrand, kOpBilinrand, kOpSum3rand,
    kOpDistort, kOpSoftclip, kOpCoin, kOpThru45, kOpZero, kOpThru47,
    kOpRectWindow, kOpHanWindow, kOpWelWindow, kOpTriWindow, kOpRamp, kOpScurve,
    kNumUnaryOperators
};

using UnaryOpKernel = UnitCalcFunc;

// The plain kernel of an operator number (numbers above the table pass through).
UnaryOpKernel ChooseNormalFunc(uint16_t op);

// Every kernel of one operator. A null vector entry means the operator has no vector kernel of
// that kind and its plain kernel serves those block lengths too.
//
// An audio-rate unit whose operand is not an audio-rate signal has one value to work on per
// block: the held kernels spread that value over the block and then compute as the kernel of the
// same length does on an audio operand, in place. They never read past the operand's one value.
struct UnaryOpKernelSet {
    UnaryOpKernel demand;  // pulled by a demand-rate consumer
    UnaryOpKernel one;     // block length 1
    UnaryOpKernel plain;   // any block length
    UnaryOpKernel vec;     // block lengths that are multiples of 16 other than 64
    UnaryOpKernel vec64;   // exactly 64
    UnaryOpKernel heldPlain;
    UnaryOpKernel heldVec;
    UnaryOpKernel heldVec64;
};

// Kernel sets, by family source.
extern const UnaryOpKernelSet kInvertKernels;
extern const UnaryOpKernelSet kNotKernels;
extern const UnaryOpKernelSet kThruKernels;
extern const UnaryOpKernelSet kBitNotKernels;
extern const UnaryOpKernelSet kAbsKernels;
extern const UnaryOpKernelSet kCeilKernels;
extern const UnaryOpKernelSet kFloorKernels;
extern const UnaryOpKernelSet kFracKernels;
extern const UnaryOpKernelSet kSignKernels;
extern const UnaryOpKernelSet kSquaredKernels;
extern const UnaryOpKernelSet kCubedKernels;
extern const UnaryOpKernelSet kSqrtKernels;
extern const UnaryOpKernelSet kRecipKernels;
extern const UnaryOpKernelSet kZeroKernels;

extern const UnaryOpKernelSet kExpKernels;
extern const UnaryOpKernelSet kMidicpsKernels;
extern const UnaryOpKernelSet kCpsmidiKernels;
extern const UnaryOpKernelSet kMidiratioKernels;
extern const UnaryOpKernelSet kRatiomidiKernels;
extern const UnaryOpKernelSet kDbampKernels;
extern const UnaryOpKernelSet kAmpdbKernels;
extern const UnaryOpKernelSet kOctcpsKernels;
extern const UnaryOpKernelSet kCpsoctKernels;
extern const UnaryOpKernelSet kLogKernels;
extern const UnaryOpKernelSet kLog2Kernels;
extern const UnaryOpKernelSet kLog10Kernels;

extern const UnaryOpKernelSet kSinKernels;
extern const UnaryOpKernelSet kCosKernels;
extern const UnaryOpKernelSet kTanKernels;
extern const UnaryOpKernelSet kAsinKernels;
extern const UnaryOpKernelSet kAcosKernels;
extern const UnaryOpKernelSet kAtanKernels;
extern const UnaryOpKernelSet kSinhKernels;
extern const UnaryOpKernelSet kCoshKernels;
extern const UnaryOpKernelSet kTanhKernels;

extern const UnaryOpKernelSet kRandKernels;
extern const UnaryOpKernelSet kRand2Kernels;
extern const UnaryOpKernelSet kLinrandKernels;
extern const UnaryOpKernelSet kBilinrandKernels;
extern const UnaryOpKernelSet kSum3randKernels;
extern const UnaryOpKernelSet kCoinKernels;

extern const UnaryOpKernelSet kDistortKernels;
extern const UnaryOpKernelSet kSoftclipKernels;
extern const UnaryOpKernelSet kRectWindowKernels;
extern const UnaryOpKernelSet kHanWindowKernels;
extern const UnaryOpKernelSet kWelWindowKernels;
extern const UnaryOpKernelSet kTriWindowKernels;
extern const UnaryOpKernelSet kRampKernels;
extern const UnaryOpKernelSet kScurveKernels;

// The kernels of an operator number (numbers above the table pass through).
const UnaryOpKernelSet& UnaryOpKernelsOf(uint16_t op);
