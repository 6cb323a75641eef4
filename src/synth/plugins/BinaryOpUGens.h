#pragma once

// The two-operand operator unit. Its operator is the SynthDef's special index; the constructor
// picks, once, the kernel for the operator, the rates of the two inputs and the block length, so
// the per-block path is one indirect call.

#include <cstdint>

#include "synth/server/Unit.h"

struct BinaryOpUGen : Unit {
    // The values of inputs 0 and 1 as last used: a control-rate operand is ramped from here to its
    // new value across the next block.
    float lastIn0;
    float lastIn1;
};

void BinaryOpUGen_Ctor(BinaryOpUGen* unit);

// Operator numbers as SynthDefs carry them.
enum BinaryOperator : uint16_t {
    kOpAdd = 0, kOpSub, kOpMul, kOpIdiv, kOpDiv, kOpMod,
    kOpEq, kOpNeq, kOpLt, kOpGt, kOpLe, kOpGe,
    kOpMin, kOpMax, kOpAnd, kOpOr, kOpXor, kOpLcm, kOpGcd,
    kOpRound, kOpRoundUp, kOpTrunc, kOpAtan2, kOpHypot, kOpHypotx, kOpPow,
    kOpLeftShift, kOpRightShift,
    kOpRing1 = 30, kOpRing2, kOpRing3, kOpRing4,
    kOpDifsqr, kOpSumsqr, kOpSqrsum, kOpSqrdif, kOpAbsdif, kOpThresh,
    kOpAmclip, kOpScaleneg, kOpClip2, kOpExcess, kOpFold2, kOpWrap2,
    kOpFirstarg, kOpRrand, kOpExprand,
    kNumBinaryOperators
};

// Input rate pairs with block kernels: the letters give input 0's rate, then input 1's (a audio,
// k control, i scalar).
enum BinaryOpPair : int { kPairAA = 0, kPairAK, kPairKA, kPairIA, kPairAI, kNumBinaryOpPairs };

// Kernels take the unit as the core calls every calc function.
using BinaryOpKernel = UnitCalcFunc;

// Every kernel of one operator. A null vector entry means the operator has no vector kernel for
// that pair and its plain kernel serves every block length.
struct BinaryOpKernelSet {
    BinaryOpKernel one;     // block length 1
    BinaryOpKernel demand;  // pulled by a demand-rate consumer
    BinaryOpKernel plain[kNumBinaryOpPairs];
    BinaryOpKernel vec[kNumBinaryOpPairs];    // block lengths that are multiples of 16
    BinaryOpKernel vec64[kNumBinaryOpPairs];  // exactly 64
    BinaryOpKernel wide64[kNumBinaryOpPairs]; // exactly 64, eight lanes, where BinaryOpWideSupported
};

// Whether the processor runs the eight-lane kernels (AVX); checked once, when the library loads.
bool BinaryOpWideSupported();

// Kernel sets, by family source.
extern const BinaryOpKernelSet kAddKernels;
extern const BinaryOpKernelSet kAddPlainKernels;  // the unnamed operator numbers
extern const BinaryOpKernelSet kSubKernels;
extern const BinaryOpKernelSet kMulKernels;
extern const BinaryOpKernelSet kFirstargKernels;
extern const BinaryOpKernelSet kIdivKernels;
extern const BinaryOpKernelSet kDivKernels;
extern const BinaryOpKernelSet kModKernels;
extern const BinaryOpKernelSet kMinKernels;
extern const BinaryOpKernelSet kMaxKernels;
extern const BinaryOpKernelSet kEqKernels;
extern const BinaryOpKernelSet kNeqKernels;
extern const BinaryOpKernelSet kLtKernels;
extern const BinaryOpKernelSet kGtKernels;
extern const BinaryOpKernelSet kLeKernels;
extern const BinaryOpKernelSet kGeKernels;
extern const BinaryOpKernelSet kAndKernels;
extern const BinaryOpKernelSet kOrKernels;
extern const BinaryOpKernelSet kXorKernels;
extern const BinaryOpKernelSet kLcmKernels;
extern const BinaryOpKernelSet kGcdKernels;
extern const BinaryOpKernelSet kLeftShiftKernels;
extern const BinaryOpKernelSet kRightShiftKernels;
extern const BinaryOpKernelSet kAmclipKernels;
extern const BinaryOpKernelSet kScalenegKernels;
extern const BinaryOpKernelSet kPowKernels;
extern const BinaryOpKernelSet kRing1Kernels;
extern const BinaryOpKernelSet kRing2Kernels;
extern const BinaryOpKernelSet kRing3Kernels;
extern const BinaryOpKernelSet kRing4Kernels;
extern const BinaryOpKernelSet kDifsqrKernels;
extern const BinaryOpKernelSet kSumsqrKernels;
extern const BinaryOpKernelSet kSqrsumKernels;
extern const BinaryOpKernelSet kSqrdifKernels;
extern const BinaryOpKernelSet kAbsdifKernels;
extern const BinaryOpKernelSet kThreshKernels;
extern const BinaryOpKernelSet kClip2Kernels;
extern const BinaryOpKernelSet kExcessKernels;
extern const BinaryOpKernelSet kRrandKernels;
extern const BinaryOpKernelSet kExprandKernels;
extern const BinaryOpKernelSet kRoundKernels;
extern const BinaryOpKernelSet kRoundUpKernels;
extern const BinaryOpKernelSet kTruncKernels;
extern const BinaryOpKernelSet kAtan2Kernels;
extern const BinaryOpKernelSet kHypotKernels;
extern const BinaryOpKernelSet kHypotxKernels;
extern const BinaryOpKernelSet kFold2Kernels;
extern const BinaryOpKernelSet kWrap2Kernels;

// The output of an unsupported rate pair: zero_aa clears the whole block, zero_1 only sample 0.
void BinaryOp_zero_aa(Unit* unit, int inNumSamples);
void BinaryOp_zero_1(Unit* unit, int inNumSamples);
