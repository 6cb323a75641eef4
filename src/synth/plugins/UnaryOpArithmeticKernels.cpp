// Kernels of the sign, bit, rounding, power and reciprocal operators, and of the pass-through and
// zero operators: invert, not, bitNot, abs, ceil, floor, frac, sign, squared, cubed, sqrt, recip,
// thru and zero. not and bitNot have no vector forms.

#include "synth/plugins/UnaryOpFormulas.h"
#include "synth/plugins/UnaryOpKernelFamily.h"
#include "synth/plugins/UnaryOpVectorMath.h"

namespace unop {
namespace {

__m128 squared_lanes(__m128 x) { return _mm_mul_ps(x, x); }
__m128 cubed_lanes(__m128 x) { return _mm_mul_ps(_mm_mul_ps(x, x), x); }

using InvertOp = VectorOp<invert, simd::lanes::invert>;
using AbsOp = VectorOp<abs, simd::lanes::abs>;
using CeilOp = VectorOp<ceil, simd::lanes::ceil>;
using FloorOp = VectorOp<floor, simd::lanes::floor>;
using FracOp = VectorOp<frac, simd::lanes::frac>;
using SignOp = VectorOp<sign, simd::lanes::sign>;
using SquaredOp = VectorOp<squared, squared_lanes>;
using CubedOp = VectorOp<cubed, cubed_lanes>;
using SqrtOp = VectorOp<sqrt, simd::lanes::sqrt>;
using RecipOp = VectorOp<recip, simd::lanes::recip>;

// frac's unrolled kernel is the named 64-sample function.
void frac_vec_64(Unit* unit, int)
{
    simd::frac_vec_simd(unit->mOutBuf[0], unit->mInBuf[0]);
}

void frac_held_vec_64(Unit* unit, int n)
{
    spread_operand(unit, n);
    simd::frac_vec_simd(unit->mOutBuf[0], unit->mOutBuf[0]);
}

constexpr UnaryOpKernelSet frac_kernels()
{
    UnaryOpKernelSet set = vector_kernels<FracOp>();
    set.vec64 = frac_vec_64;
    set.heldVec64 = frac_held_vec_64;
    return set;
}

// ---- pass-through and zero ----
// The operand as it is, at every block length; at demand rate any NaN becomes the quiet NaN.

void thru_a(Unit* unit, int n)
{
    const float* in = unit->mInBuf[0];
    float* out = unit->mOutBuf[0];
    if (in != out)
        std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
}

void zero_a(Unit* unit, int n)
{
    std::memset(unit->mOutBuf[0], 0, sizeof(float) * static_cast<size_t>(n));
}

// Both serve every block length: a copy and a clear are already as fast as they get.
constexpr UnaryOpKernelSet copy_kernels()
{
    return {kernel_d<FormulaOp<thru>>, thru_a, thru_a, thru_a, thru_a, spread_operand, spread_operand, spread_operand};
}

constexpr UnaryOpKernelSet zero_kernels()
{
    return {kernel_d<FormulaOp<zero>>, zero_a, zero_a, zero_a, zero_a, zero_a, zero_a, zero_a};
}

}  // namespace
}  // namespace unop

constinit const UnaryOpKernelSet kInvertKernels = unop::vector_kernels<unop::InvertOp>();
constinit const UnaryOpKernelSet kNotKernels = unop::plain_kernels<unop::FormulaOp<unop::logical_not>>();
constinit const UnaryOpKernelSet kThruKernels = unop::copy_kernels();
constinit const UnaryOpKernelSet kBitNotKernels = unop::plain_kernels<unop::FormulaOp<unop::bit_not>>();
constinit const UnaryOpKernelSet kAbsKernels = unop::vector_kernels<unop::AbsOp>();
constinit const UnaryOpKernelSet kCeilKernels = unop::vector_kernels<unop::CeilOp>();
constinit const UnaryOpKernelSet kFloorKernels = unop::vector_kernels<unop::FloorOp>();
constinit const UnaryOpKernelSet kFracKernels = unop::frac_kernels();
constinit const UnaryOpKernelSet kSignKernels = unop::vector_kernels<unop::SignOp>();
constinit const UnaryOpKernelSet kSquaredKernels = unop::vector_kernels<unop::SquaredOp>();
constinit const UnaryOpKernelSet kCubedKernels = unop::vector_kernels<unop::CubedOp>();
constinit const UnaryOpKernelSet kSqrtKernels = unop::vector_kernels<unop::SqrtOp>();
constinit const UnaryOpKernelSet kRecipKernels = unop::vector_kernels<unop::RecipOp>();
constinit const UnaryOpKernelSet kZeroKernels = unop::zero_kernels();
