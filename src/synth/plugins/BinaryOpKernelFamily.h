#pragma once

// The kernel templates every operator is built from. An operator is a small type:
//   f(a, b)                the per-sample formula (static, or a member for the random operators)
//   v(a, b)                the formula on four lanes, for operators with vector kernels
//   demand(a, b)           the formula at demand rate, where it differs
//   constB/constA/scalarB  shortcuts for an operand that is constant over the block
// and the templates below give it its one-sample, demand, plain and vector kernels.
//
// Control-rate operands of audio-rate units are ramped from the value last used to the new one
// across the block. The plain kernels add the slope once per sample and keep the sum they reached;
// the vector kernels form four lanes at a time and keep the new value itself. The two schemes round
// differently, and a unit keeps its scheme for life, so both are written out here exactly.

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "synth/plugins/BinaryOpUGens.h"
#include "synth/plugins/DemandInput.h"
#include "synth/plugins/VectorRamp.h"
#include "synth/server/Rate.h"
#include "synth/server/Wire.h"

namespace binop {

// What a kernel does with an operand that is constant over the block.
struct ConstPath {
    enum Kind { kFormula, kZero, kCopyAudio, kScale };
    Kind kind = kFormula;
    float k = 0.f;  // kScale: the factor applied to the audio operand
};

inline constexpr ConstPath kFormulaPath{};
inline constexpr ConstPath kZeroPath{ConstPath::kZero};
inline constexpr ConstPath kCopyPath{ConstPath::kCopyAudio};

// Base of the operators without state.
template <class Derived>
struct PureOp {
    explicit PureOp(BinaryOpUGen*) {}
    void finish(BinaryOpUGen*) {}
    float demand(float a, float b) { return Derived::f(a, b); }
    static ConstPath constB(float) { return kFormulaPath; }  // pair ak, control b unchanged
    static ConstPath constA(float) { return kFormulaPath; }  // pair ka, control a unchanged
    static ConstPath scalarB(float) { return kFormulaPath; } // pair ai
    static ConstPath scalarBVec(float x) { return Derived::scalarB(x); }
};

// An operator that is its formula alone: no vector form, no shortcuts.
template <float (*F)(float, float)>
struct FormulaOp : PureOp<FormulaOp<F>> {
    using PureOp<FormulaOp<F>>::PureOp;
    static float f(float a, float b) { return F(a, b); }
};

inline BinaryOpUGen* as_binop(Unit* unit) { return static_cast<BinaryOpUGen*>(unit); }

// The unit's slope factor as the ramps use it: rounded to single precision.
inline float slope_factor(const BinaryOpUGen* unit) { return static_cast<float>(unit->mRate->mSlopeFactor); }

inline void zero_block(float* out, int n) { std::memset(out, 0, sizeof(float) * static_cast<size_t>(n)); }

inline void copy_block(float* out, const float* in, int n)
{
    if (out != in)
        std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
}

// ---- one sample and demand rate ----

template <class Op>
void kernel_1(Unit* u, int)
{
    BinaryOpUGen* unit = as_binop(u);
    Op op(unit);
    unit->mOutBuf[0][0] = op.f(unit->mInBuf[0][0], unit->mInBuf[1][0]);
    op.finish(unit);
}

// Count 0 resets the inputs' streams; a positive count computes the next value. Both inputs are
// pulled on every call, and the end of either stream (NaN) ends this one.
template <class Op>
void kernel_d(Unit* u, int n)
{
    BinaryOpUGen* unit = as_binop(u);
    if (n <= 0) {
        demand_input::reset(unit, 0);
        demand_input::reset(unit, 1);
        return;
    }
    const float a = demand_input::pull(unit, 0, n);
    const float b = demand_input::pull(unit, 1, n);
    if (std::isnan(a) || std::isnan(b)) {
        unit->mOutBuf[0][0] = demand_input::end_of_stream();
        return;
    }
    Op op(unit);
    unit->mOutBuf[0][0] = op.demand(a, b);
    op.finish(unit);
}

// ---- block kernels ----
// Pairs with one constant operand (ak, ka, ia, ai) share their code: `ConstIsB` tells which
// operand is the constant one, and the audio operand is the other.

template <bool ConstIsB, class Op>
float apply(Op& op, float audio, float constant)
{
    if constexpr (ConstIsB)
        return op.f(audio, constant);
    else
        return op.f(constant, audio);
}

template <bool ConstIsB, class Op>
__m128 apply_lanes(__m128 audio, __m128 constant)
{
    if constexpr (ConstIsB)
        return Op::v(audio, constant);
    else
        return Op::v(constant, audio);
}

// The whole block with the constant operand x, or the operator's shortcut for it.
template <bool ConstIsB, class Op>
void constant_block(Op& op, const float* audio, float x, ConstPath path, float* out, int n)
{
    switch (path.kind) {
    case ConstPath::kZero: zero_block(out, n); return;
    case ConstPath::kCopyAudio: copy_block(out, audio, n); return;
    case ConstPath::kScale:
        for (int i = 0; i < n; ++i)
            out[i] = audio[i] * path.k;
        return;
    case ConstPath::kFormula: break;
    }
    for (int i = 0; i < n; ++i)
        out[i] = apply<ConstIsB>(op, audio[i], x);
}

template <bool ConstIsB, class Op>
void constant_block_vec(const float* audio, float x, ConstPath path, float* out, int n)
{
    switch (path.kind) {
    case ConstPath::kZero: zero_block(out, n); return;
    case ConstPath::kCopyAudio: copy_block(out, audio, n); return;
    case ConstPath::kScale: {
        const __m128 k = _mm_set1_ps(path.k);
        for (int i = 0; i < n; i += 4)
            _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(audio + i), k));
        return;
    }
    case ConstPath::kFormula: break;
    }
    const __m128 xv = _mm_set1_ps(x);
    for (int i = 0; i < n; i += 4)
        _mm_storeu_ps(out + i, apply_lanes<ConstIsB, Op>(_mm_loadu_ps(audio + i), xv));
}

template <class Op>
void plain_aa(Unit* u, int n)
{
    BinaryOpUGen* unit = as_binop(u);
    const float* a = unit->mInBuf[0];
    const float* b = unit->mInBuf[1];
    float* out = unit->mOutBuf[0];
    Op op(unit);
    for (int i = 0; i < n; ++i)
        out[i] = op.f(a[i], b[i]);
    op.finish(unit);
}

// Pairs ak (ConstIsB) and ka: an unchanged control value is a constant, a changed one is ramped
// by the running sum, which is kept.
template <bool ConstIsB, class Op>
void plain_control(Unit* u, int n)
{
    BinaryOpUGen* unit = as_binop(u);
    const float* audio = unit->mInBuf[ConstIsB ? 0 : 1];
    const float next = unit->mInBuf[ConstIsB ? 1 : 0][0];
    float& kept = ConstIsB ? unit->lastIn1 : unit->lastIn0;
    float* out = unit->mOutBuf[0];
    Op op(unit);
    float x = kept;
    if (x == next) {
        constant_block<ConstIsB>(op, audio, x, ConstIsB ? Op::constB(x) : Op::constA(x), out, n);
    } else {
        const float slope = (next - x) * slope_factor(unit);
        for (int i = 0; i < n; ++i) {
            out[i] = apply<ConstIsB>(op, audio[i], x);
            x += slope;
        }
        kept = x;
    }
    op.finish(unit);
}

template <class Op>
void plain_ia(Unit* u, int n)
{
    BinaryOpUGen* unit = as_binop(u);
    Op op(unit);
    constant_block<false>(op, unit->mInBuf[1], unit->mInBuf[0][0], kFormulaPath, unit->mOutBuf[0], n);
    op.finish(unit);
}

template <class Op>
void plain_ai(Unit* u, int n)
{
    BinaryOpUGen* unit = as_binop(u);
    const float x = unit->mInBuf[1][0];
    Op op(unit);
    constant_block<true>(op, unit->mInBuf[0], x, Op::scalarB(x), unit->mOutBuf[0], n);
    op.finish(unit);
}

// ---- vector block kernels ----
// Four lanes at a time over a multiple of 16 samples; Fixed = 64 lets the compiler unroll the
// whole block. Unaligned loads and stores give the same numbers as aligned ones and cannot fault.

template <class Op, int Fixed>
void vec_aa(Unit* u, int n)
{
    if constexpr (Fixed != 0)
        n = Fixed;
    BinaryOpUGen* unit = as_binop(u);
    const float* a = unit->mInBuf[0];
    const float* b = unit->mInBuf[1];
    float* out = unit->mOutBuf[0];
    for (int i = 0; i < n; i += 4)
        _mm_storeu_ps(out + i, Op::v(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
}

// Pairs ak and ka: a changed control value is ramped four lanes at a time and the new value kept.
template <bool ConstIsB, class Op, int Fixed>
void vec_control(Unit* u, int n)
{
    if constexpr (Fixed != 0)
        n = Fixed;
    BinaryOpUGen* unit = as_binop(u);
    const float* audio = unit->mInBuf[ConstIsB ? 0 : 1];
    const float next = unit->mInBuf[ConstIsB ? 1 : 0][0];
    float& kept = ConstIsB ? unit->lastIn1 : unit->lastIn0;
    float* out = unit->mOutBuf[0];
    const float x = kept;
    if (x == next) {
        constant_block_vec<ConstIsB, Op>(audio, x, ConstIsB ? Op::constB(x) : Op::constA(x), out, n);
        return;
    }
    VectorRamp ramp = VectorRamp::start(x, (next - x) * slope_factor(unit));
    for (int i = 0; i < n; i += 4)
        _mm_storeu_ps(out + i, apply_lanes<ConstIsB, Op>(_mm_loadu_ps(audio + i), ramp.next()));
    kept = next;
}

template <class Op, int Fixed>
void vec_ia(Unit* u, int n)
{
    if constexpr (Fixed != 0)
        n = Fixed;
    constant_block_vec<false, Op>(u->mInBuf[1], u->mInBuf[0][0], kFormulaPath, u->mOutBuf[0], n);
}

template <class Op, int Fixed>
void vec_ai(Unit* u, int n)
{
    if constexpr (Fixed != 0)
        n = Fixed;
    const float x = u->mInBuf[1][0];
    constant_block_vec<true, Op>(u->mInBuf[0], x, Op::scalarBVec(x), u->mOutBuf[0], n);
}

// ---- wide block kernels ----
// Eight lanes at a time with AVX over exactly 64 samples, for the operators whose eight-lane
// formula v8(a, b) is their four-lane one on twice the lanes, so that every sample has the same
// bits as in the four-lane kernels. A changed control operand is still ramped by the four-lane
// kernel: the unit keeps that kernel's rounding for life.

template <bool ConstIsB, class Op>
[[gnu::target("avx"), gnu::always_inline]] inline __m256 apply_wide(__m256 audio, __m256 constant)
{
    if constexpr (ConstIsB)
        return Op::v8(audio, constant);
    else
        return Op::v8(constant, audio);
}

template <bool ConstIsB, class Op>
[[gnu::target("avx")]] void wide_constant_block(const float* audio, float x, ConstPath path, float* out)
{
    constexpr int n = 64;
    switch (path.kind) {
    case ConstPath::kZero: zero_block(out, n); return;
    case ConstPath::kCopyAudio: copy_block(out, audio, n); return;
    case ConstPath::kScale: {
        const __m256 k = _mm256_set1_ps(path.k);
        for (int i = 0; i < n; i += 8)
            _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(audio + i), k));
        return;
    }
    case ConstPath::kFormula: break;
    }
    const __m256 xv = _mm256_set1_ps(x);
    for (int i = 0; i < n; i += 8)
        _mm256_storeu_ps(out + i, apply_wide<ConstIsB, Op>(_mm256_loadu_ps(audio + i), xv));
}

template <class Op>
[[gnu::target("avx")]] void wide_aa(Unit* u, int)
{
    const float* a = u->mInBuf[0];
    const float* b = u->mInBuf[1];
    float* out = u->mOutBuf[0];
    for (int i = 0; i < 64; i += 8)
        _mm256_storeu_ps(out + i, Op::v8(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
}

template <bool ConstIsB, class Op>
[[gnu::target("avx")]] void wide_control(Unit* u, int)
{
    BinaryOpUGen* unit = as_binop(u);
    const float next = unit->mInBuf[ConstIsB ? 1 : 0][0];
    const float x = ConstIsB ? unit->lastIn1 : unit->lastIn0;
    if (x != next) {
        vec_control<ConstIsB, Op, 64>(u, 64);
        return;
    }
    wide_constant_block<ConstIsB, Op>(unit->mInBuf[ConstIsB ? 0 : 1], x, ConstIsB ? Op::constB(x) : Op::constA(x),
                                      unit->mOutBuf[0]);
}

template <class Op>
[[gnu::target("avx")]] void wide_ia(Unit* u, int)
{
    wide_constant_block<false, Op>(u->mInBuf[1], u->mInBuf[0][0], kFormulaPath, u->mOutBuf[0]);
}

template <class Op>
[[gnu::target("avx")]] void wide_ai(Unit* u, int)
{
    const float x = u->mInBuf[1][0];
    wide_constant_block<true, Op>(u->mInBuf[0], x, Op::scalarBVec(x), u->mOutBuf[0]);
}

// ---- kernel sets ----

template <class Op>
constexpr BinaryOpKernelSet plain_kernels()
{
    return {kernel_1<Op>, kernel_d<Op>,
            {plain_aa<Op>, plain_control<true, Op>, plain_control<false, Op>, plain_ia<Op>, plain_ai<Op>},
            {},
            {},
            {}};
}

template <class Op>
constexpr BinaryOpKernelSet vector_kernels()
{
    BinaryOpKernelSet set = plain_kernels<Op>();
    set.vec[kPairAA] = vec_aa<Op, 0>;
    set.vec[kPairAK] = vec_control<true, Op, 0>;
    set.vec[kPairKA] = vec_control<false, Op, 0>;
    set.vec[kPairIA] = vec_ia<Op, 0>;
    set.vec[kPairAI] = vec_ai<Op, 0>;
    set.vec64[kPairAA] = vec_aa<Op, 64>;
    set.vec64[kPairAK] = vec_control<true, Op, 64>;
    set.vec64[kPairKA] = vec_control<false, Op, 64>;
    set.vec64[kPairIA] = vec_ia<Op, 64>;
    set.vec64[kPairAI] = vec_ai<Op, 64>;
    return set;
}

// The vector kernels and the eight-lane ones, for an operator with v8.
template <class Op>
constexpr BinaryOpKernelSet wide_kernels()
{
    BinaryOpKernelSet set = vector_kernels<Op>();
    set.wide64[kPairAA] = wide_aa<Op>;
    set.wide64[kPairAK] = wide_control<true, Op>;
    set.wide64[kPairKA] = wide_control<false, Op>;
    set.wide64[kPairIA] = wide_ia<Op>;
    set.wide64[kPairAI] = wide_ai<Op>;
    return set;
}

// Operators whose vector kernels have no 64-sample unrolling use their multiple-of-16 kernels at 64.
constexpr BinaryOpKernelSet without_unrolled(BinaryOpKernelSet set)
{
    for (int p = 0; p < kNumBinaryOpPairs; ++p)
        set.vec64[p] = set.vec[p];
    return set;
}

}  // namespace binop
