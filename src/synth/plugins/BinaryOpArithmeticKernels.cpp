// Kernels of the arithmetic operators: add, sub, mul, div, idiv, mod, min, max and firstarg.
// Their shortcuts for a constant operand replace arithmetic by a copy, a clear or, for a constant
// divisor, a multiplication by its reciprocal.

#include "synth/plugins/BinaryOpFormulas.h"
#include "synth/plugins/BinaryOpKernelFamily.h"

namespace binop {
namespace {

struct AddOp : PureOp<AddOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return add(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
    [[gnu::target("avx")]] static __m256 v8(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
    static ConstPath constB(float x) { return x == 0.f ? kCopyPath : kFormulaPath; }
    static ConstPath constA(float x) { return x == 0.f ? kCopyPath : kFormulaPath; }
};

// With a constant first operand of 0 the result is -b, so sub_ka has no shortcut.
struct SubOp : PureOp<SubOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return sub(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_sub_ps(a, b); }
    [[gnu::target("avx")]] static __m256 v8(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
    static ConstPath constB(float x) { return x == 0.f ? kCopyPath : kFormulaPath; }
};

// A constant gain of 0 clears the block even where the signal is infinite or NaN.
struct MulOp : PureOp<MulOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return mul(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
    [[gnu::target("avx")]] static __m256 v8(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
    static ConstPath gain(float x)
    {
        if (x == 0.f)
            return kZeroPath;
        return x == 1.f ? kCopyPath : kFormulaPath;
    }
    static ConstPath constB(float x) { return gain(x); }
    static ConstPath constA(float x) { return gain(x); }
};

// The hardware reciprocal estimate differs between processor makers; truncating the true
// reciprocal to 12 significant bits gives an estimate within the same error bound (below 2^-12)
// that is the same everywhere. One Newton-Raphson step then refines it.
inline float reciprocal_estimate(float b)
{
    return std::bit_cast<float>(std::bit_cast<uint32_t>(1.f / b) & 0xFFFFF800u);
}

inline float refined_reciprocal(float b)
{
    const float r0 = reciprocal_estimate(b);
    return (r0 + r0) - (b * r0) * r0;
}

struct DivOp : PureOp<DivOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return div(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_div_ps(a, b); }
    static ConstPath constB(float x)
    {
        if (x == 0.f)
            return kZeroPath;
        if (x == 1.f)
            return kCopyPath;
        return {ConstPath::kScale, 1.f / x};
    }
    static ConstPath constA(float x) { return x == 0.f ? kZeroPath : kFormulaPath; }
    static ConstPath scalarB(float x) { return {ConstPath::kScale, 1.f / x}; }
    static ConstPath scalarBVec(float x) { return {ConstPath::kScale, refined_reciprocal(x)}; }
};

struct IdivOp : PureOp<IdivOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return idiv(a, b); }
    static ConstPath constA(float x) { return x == 0.f ? kZeroPath : kFormulaPath; }
};

// A constant divisor of 0 lets the dividend through, where the formula would give 0.
struct ModOp : PureOp<ModOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return mod(a, b); }
    static ConstPath constB(float x) { return x == 0.f ? kCopyPath : kFormulaPath; }
    static ConstPath constA(float x) { return x == 0.f ? kZeroPath : kFormulaPath; }
};

// The lane minimum and maximum return their second operand when the comparison fails, exactly as
// the formulas do; input 0 stays the first operand.
struct MinOp : PureOp<MinOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return min(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_min_ps(a, b); }
};

struct MaxOp : PureOp<MaxOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return max(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_max_ps(a, b); }
};

struct FirstargOp : PureOp<FirstargOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return firstarg(a, b); }
};

// firstarg reads only input 0, so one copy kernel serves the pairs aa, ak and ai, at every block
// length.
void firstarg_aa(Unit* u, int n)
{
    copy_block(u->mOutBuf[0], u->mInBuf[0], n);
}

constexpr BinaryOpKernelSet firstarg_kernels()
{
    BinaryOpKernelSet set = plain_kernels<FirstargOp>();
    set.plain[kPairAA] = firstarg_aa;
    set.plain[kPairAK] = firstarg_aa;
    set.plain[kPairAI] = firstarg_aa;
    // There is no first-argument kernel for a control or scalar input 0 with an audio input 1:
    // those pairs add their inputs.
    set.plain[kPairKA] = plain_control<false, AddOp>;
    set.plain[kPairIA] = plain_ia<AddOp>;
    set.vec[kPairAA] = firstarg_aa;
    set.vec64[kPairAA] = firstarg_aa;
    return set;
}

}  // namespace
}  // namespace binop

constinit const BinaryOpKernelSet kAddKernels = binop::wide_kernels<binop::AddOp>();
constinit const BinaryOpKernelSet kAddPlainKernels = binop::plain_kernels<binop::AddOp>();
constinit const BinaryOpKernelSet kSubKernels = binop::wide_kernels<binop::SubOp>();
constinit const BinaryOpKernelSet kMulKernels = binop::wide_kernels<binop::MulOp>();
constinit const BinaryOpKernelSet kDivKernels = binop::without_unrolled(binop::vector_kernels<binop::DivOp>());
constinit const BinaryOpKernelSet kIdivKernels = binop::plain_kernels<binop::IdivOp>();
constinit const BinaryOpKernelSet kModKernels = binop::plain_kernels<binop::ModOp>();
constinit const BinaryOpKernelSet kMinKernels = binop::vector_kernels<binop::MinOp>();
constinit const BinaryOpKernelSet kMaxKernels = binop::vector_kernels<binop::MaxOp>();
constinit const BinaryOpKernelSet kFirstargKernels = binop::firstarg_kernels();
