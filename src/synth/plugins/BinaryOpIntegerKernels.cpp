// Kernels of the operators that work on integers: and, or, xor, the shifts, lcm and gcd. Signals
// stay floats; each sample's operands are truncated to integers, combined and converted back, a
// ramped control operand stepping through the truncations of its ramp.

#include "synth/plugins/BinaryOpFormulas.h"
#include "synth/plugins/BinaryOpKernelFamily.h"

constinit const BinaryOpKernelSet kAndKernels = binop::plain_kernels<binop::FormulaOp<binop::bit_and>>();
constinit const BinaryOpKernelSet kOrKernels = binop::plain_kernels<binop::FormulaOp<binop::bit_or>>();
constinit const BinaryOpKernelSet kXorKernels = binop::plain_kernels<binop::FormulaOp<binop::bit_xor>>();
constinit const BinaryOpKernelSet kLeftShiftKernels = binop::plain_kernels<binop::FormulaOp<binop::left_shift>>();
constinit const BinaryOpKernelSet kRightShiftKernels = binop::plain_kernels<binop::FormulaOp<binop::right_shift>>();
constinit const BinaryOpKernelSet kLcmKernels = binop::plain_kernels<binop::FormulaOp<binop::lcm>>();
constinit const BinaryOpKernelSet kGcdKernels = binop::plain_kernels<binop::FormulaOp<binop::gcd>>();
