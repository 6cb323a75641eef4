#pragma once

// The kernel templates every one-operand operator is built from. An operator is a small type:
//   f(x)        the per-sample formula (static, or a member for the random operators)
//   v(x)        the formula on four lanes, for operators with vector kernels
//   demand(x)   the formula at demand rate: a NaN operand (the end of a stream) gives the quiet NaN
// and the templates below give it its one-sample, demand, plain and vector kernels, each also in
// the held form for an operand that has one value per block.
//
// Every kernel reads the operand sample before it writes the result at the same position, so the
// core may hand a unit the same buffer for its input and its output.

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "synth/plugins/DemandInput.h"
#include "synth/plugins/UnaryOpUGens.h"

namespace unop {

// Base of the operators without state.
template <class Derived>
struct PureOp {
    explicit PureOp(Unit*) {}
    void finish(Unit*) {}
    float demand(float x) { return std::isnan(x) ? demand_input::end_of_stream() : Derived::f(x); }
};

// An operator that is its formula alone, without a vector form.
template <float (*F)(float)>
struct FormulaOp : PureOp<FormulaOp<F>> {
    using PureOp<FormulaOp<F>>::PureOp;
    static float f(float x) { return F(x); }
};

// An operator with a plain formula and a lane formula.
template <float (*F)(float), __m128 (*V)(__m128)>
struct VectorOp : PureOp<VectorOp<F, V>> {
    using PureOp<VectorOp<F, V>>::PureOp;
    static float f(float x) { return F(x); }
    static __m128 v(__m128 x) { return V(x); }
};

// ---- one sample and demand rate ----

template <class Op>
void kernel_1(Unit* unit, int)
{
    Op op(unit);
    unit->mOutBuf[0][0] = op.f(unit->mInBuf[0][0]);
    op.finish(unit);
}

// Count 0 resets the operand's stream and leaves the output alone; a positive count computes the
// next value from the operand at the consumer's sample count - 1.
template <class Op>
void kernel_d(Unit* unit, int n)
{
    if (n <= 0) {
        demand_input::reset(unit, 0);
        return;
    }
    const float x = demand_input::pull(unit, 0, n);
    Op op(unit);
    unit->mOutBuf[0][0] = op.demand(x);
    op.finish(unit);
}

// ---- block kernels ----
// Each body works from an input to an output pointer; the calc functions hand it the unit's
// buffers, or, in the held form, the output buffer twice after spreading the operand's one value
// over it.

inline void spread_operand(Unit* unit, int n)
{
    std::fill_n(unit->mOutBuf[0], n, unit->mInBuf[0][0]);
}

template <class Op>
void plain_body(Unit* unit, const float* in, float* out, int n)
{
    Op op(unit);
    for (int i = 0; i < n; ++i)
        out[i] = op.f(in[i]);
    op.finish(unit);
}

// Four lanes at a time, sixteen samples per step, over a multiple of 16 samples; Fixed = 64 unrolls
// the whole block. Unaligned loads and stores give the same numbers as aligned ones and cannot
// fault.
template <class Op, int Fixed>
void vec_body(const float* in, float* out, int n)
{
    if constexpr (Fixed != 0) {
#pragma GCC unroll 16
        for (int i = 0; i < Fixed; i += 4)
            _mm_storeu_ps(out + i, Op::v(_mm_loadu_ps(in + i)));
    } else {
        for (int i = 0; i < n; i += 16) {
            _mm_storeu_ps(out + i, Op::v(_mm_loadu_ps(in + i)));
            _mm_storeu_ps(out + i + 4, Op::v(_mm_loadu_ps(in + i + 4)));
            _mm_storeu_ps(out + i + 8, Op::v(_mm_loadu_ps(in + i + 8)));
            _mm_storeu_ps(out + i + 12, Op::v(_mm_loadu_ps(in + i + 12)));
        }
    }
}

template <class Op>
void plain_a(Unit* unit, int n)
{
    plain_body<Op>(unit, unit->mInBuf[0], unit->mOutBuf[0], n);
}

template <class Op>
void plain_held(Unit* unit, int n)
{
    spread_operand(unit, n);
    plain_body<Op>(unit, unit->mOutBuf[0], unit->mOutBuf[0], n);
}

template <class Op, int Fixed>
void vec_a(Unit* unit, int n)
{
    vec_body<Op, Fixed>(unit->mInBuf[0], unit->mOutBuf[0], n);
}

template <class Op, int Fixed>
void vec_held(Unit* unit, int n)
{
    spread_operand(unit, n);
    vec_body<Op, Fixed>(unit->mOutBuf[0], unit->mOutBuf[0], n);
}

// A vector kernel that is one of the named array functions (n a multiple of 16).
using ArrayFunction = void (*)(float* out, const float* in, uint32_t n);

template <ArrayFunction F>
void array_a(Unit* unit, int n)
{
    F(unit->mOutBuf[0], unit->mInBuf[0], static_cast<uint32_t>(n));
}

template <ArrayFunction F>
void array_held(Unit* unit, int n)
{
    spread_operand(unit, n);
    F(unit->mOutBuf[0], unit->mOutBuf[0], static_cast<uint32_t>(n));
}

// ---- kernel sets ----

template <class Op>
constexpr UnaryOpKernelSet plain_kernels()
{
    return {kernel_d<Op>, kernel_1<Op>, plain_a<Op>, nullptr, nullptr, plain_held<Op>, nullptr, nullptr};
}

// Vector kernels with the 64-sample unrolling.
template <class Op>
constexpr UnaryOpKernelSet vector_kernels()
{
    UnaryOpKernelSet set = plain_kernels<Op>();
    set.vec = vec_a<Op, 0>;
    set.vec64 = vec_a<Op, 64>;
    set.heldVec = vec_held<Op, 0>;
    set.heldVec64 = vec_held<Op, 64>;
    return set;
}

// Operators whose vector kernel serves block length 64 as well.
constexpr UnaryOpKernelSet without_unrolled(UnaryOpKernelSet set)
{
    set.vec64 = set.vec;
    set.heldVec64 = set.heldVec;
    return set;
}

template <class Op>
constexpr UnaryOpKernelSet vector_kernels_not_unrolled()
{
    return without_unrolled(vector_kernels<Op>());
}

// An operator whose vector kernel is a named array function; it serves 64 too.
template <class Op, ArrayFunction F>
constexpr UnaryOpKernelSet array_kernels()
{
    UnaryOpKernelSet set = plain_kernels<Op>();
    set.vec = set.vec64 = array_a<F>;
    set.heldVec = set.heldVec64 = array_held<F>;
    return set;
}

}  // namespace unop
