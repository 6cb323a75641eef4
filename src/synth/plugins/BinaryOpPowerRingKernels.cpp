// Kernels of pow, the ring modulators ring1 to ring4, amclip and scaleneg. The plain pow kernels
// call the library power; its vector kernels use the fixed polynomial power, so pow's results
// depend on whether the block length is a multiple of 16.

#include "synth/plugins/BinaryOpFormulas.h"
#include "synth/plugins/BinaryOpKernelFamily.h"
#include "synth/plugins/VectorPow.h"

namespace binop {
namespace {

// Supplies only the scalar formula, used by the one-sample, demand and plain block kernels. With
// no four-lane v it cannot go through vector_kernels, so the block functions below are written by
// hand and installed by pow_kernels.
struct PowOp : PureOp<PowOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return pow(a, b); }
};

void pow_aa_vec(Unit* u, int n)
{
    simd::spow_vec_simd(u->mOutBuf[0], u->mInBuf[0], u->mInBuf[1], static_cast<uint32_t>(n));
}

// A changed exponent is ramped per sample from lastIn1, the value last used; an unchanged one is
// passed as a plain scalar.
void pow_ak_vec(Unit* u, int n)
{
    BinaryOpUGen* unit = as_binop(u);
    const float x = unit->lastIn1;
    const float next = unit->mInBuf[1][0];
    if (x == next) {
        simd::spow_vec_simd(unit->mOutBuf[0], unit->mInBuf[0], x, static_cast<uint32_t>(n));
        return;
    }
    // Slope per sample: going from 1 to 3 with a slope factor of 1/64 adds 0.03125 each sample.
    const simd::detail::scalar_ramp_argument<float> exponent{x, (next - x) * slope_factor(unit)};
    simd::spow_vec_simd(unit->mOutBuf[0], unit->mInBuf[0], exponent, static_cast<uint32_t>(n));
    // Keeps the target itself, not a running sum as plain_control does, so an unchanged control
    // takes the constant path in the next block.
    unit->lastIn1 = next;
}

// A constant base that is not negative needs no sign handling.
void pow_ka_vec(Unit* u, int n)
{
    BinaryOpUGen* unit = as_binop(u);
    const float x = unit->lastIn0;
    const float next = unit->mInBuf[0][0];
    if (x == next) {
        // A base of 0 passes this test, while pow_ia_vec sends 0 to the signed power. A NaN base
        // fails both tests and takes the signed one.
        if (x >= 0.f)
            simd::pow_vec_simd(unit->mOutBuf[0], x, unit->mInBuf[1], static_cast<uint32_t>(n));
        else
            simd::spow_vec_simd(unit->mOutBuf[0], x, unit->mInBuf[1], static_cast<uint32_t>(n));
        return;
    }
    // The ramp may cross zero, for example from 1 to -1, so the signed power is used whatever the
    // signs of its ends.
    const simd::detail::scalar_ramp_argument<float> base{x, (next - x) * slope_factor(unit)};
    simd::spow_vec_simd(unit->mOutBuf[0], base, unit->mInBuf[1], static_cast<uint32_t>(n));
    unit->lastIn0 = next;
}

// The base is read from its input once per block and never ramped, so lastIn0 is neither read nor
// written.
void pow_ia_vec(Unit* u, int n)
{
    const float x = u->mInBuf[0][0];
    if (x > 0.f)
        simd::pow_vec_simd(u->mOutBuf[0], x, u->mInBuf[1], static_cast<uint32_t>(n));
    else
        simd::spow_vec_simd(u->mOutBuf[0], x, u->mInBuf[1], static_cast<uint32_t>(n));
}

void pow_ai_vec(Unit* u, int n)
{
    simd::spow_vec_simd(u->mOutBuf[0], u->mInBuf[0], u->mInBuf[1][0], static_cast<uint32_t>(n));
}

constexpr BinaryOpKernelSet pow_kernels()
{
    BinaryOpKernelSet set = plain_kernels<PowOp>();
    // Indexed by pair, so the order must stay aa, ak, ka, ia, ai, as in the plain table.
    const BinaryOpKernel vec[kNumBinaryOpPairs] = {pow_aa_vec, pow_ak_vec, pow_ka_vec, pow_ia_vec, pow_ai_vec};
    for (int p = 0; p < kNumBinaryOpPairs; ++p) {
        set.vec[p] = vec[p];
        // The same functions serve 64-sample blocks, as they take their length from n.
        set.vec64[p] = vec[p];
    }
    return set;
}

// A constant positive b scales a directly; b of 0 or below silences the block.
struct AmclipOp : PureOp<AmclipOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return amclip(a, b); }
    // For positive b, (|b| + b) * (a * 0.5) reduces to a * b: b = 0.25 gives 0.5 * 0.5a = 0.25a.
    // For b = -0.5 the first factor is 0. Only pair ak takes this shortcut; ka, ia and ai evaluate
    // the formula.
    static ConstPath constB(float x) { return x > 0.f ? ConstPath{ConstPath::kScale, x} : kZeroPath; }
};

struct ScalenegOp : PureOp<ScalenegOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return scaleneg(a, b); }
    // Hides PureOp's demand, which would call f. The two differ for negative a: with a = -2 and b
    // = 0.5, f gives -1 and this gives 4 * 0.75 - 2 = 1.
    static float demand(float a, float b) { return scaleneg_demand(a, b); }
};

struct Ring1Op : PureOp<Ring1Op> {
    using PureOp::PureOp;
    static float f(float a, float b) { return ring1(a, b); }
    // Multiplies and adds in the same order as ring1, so each lane rounds as the scalar formula
    // does.
    static __m128 v(__m128 a, __m128 b) { return _mm_add_ps(_mm_mul_ps(a, b), a); }
    // These shortcuts are reached only through plain_control, because ring_kernels removes the
    // vector kernels of ak and ka.
    static ConstPath constB(float x) { return x == 0.f ? kCopyPath : kFormulaPath; }
    static ConstPath constA(float x) { return x == 0.f ? kZeroPath : kFormulaPath; }
};

struct Ring2Op : PureOp<Ring2Op> {
    using PureOp::PureOp;
    static float f(float a, float b) { return ring2(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, b), a), b); }
    static ConstPath constB(float x) { return x == 0.f ? kCopyPath : kFormulaPath; }
    // With a = 0 the formula leaves b, which is the audio operand of pair ka, so the copy path is
    // right here as well as in constB.
    static ConstPath constA(float x) { return x == 0.f ? kCopyPath : kFormulaPath; }
};

struct Ring3Op : PureOp<Ring3Op> {
    using PureOp::PureOp;
    static float f(float a, float b) { return ring3(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_mul_ps(_mm_mul_ps(a, a), b); }
    static ConstPath constB(float x) { return x == 0.f ? kZeroPath : kFormulaPath; }
    static ConstPath constA(float x)
    {
        if (x == 0.f)
            return kZeroPath;
        // 1 * 1 * b is b, so the audio operand is copied.
        return x == 1.f ? kCopyPath : kFormulaPath;
    }
};

struct Ring4Op : PureOp<Ring4Op> {
    using PureOp::PureOp;
    static float f(float a, float b) { return ring4(a, b); }
    static __m128 v(__m128 a, __m128 b)
    {
        // Keeps ring4's two separate products; factoring them into a * b * (a - b) would round
        // differently. For a = 3 and b = 2 it computes 18 - 12 = 6.
        return _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(a, a), b), _mm_mul_ps(_mm_mul_ps(a, b), b));
    }
    // Both products contain a and b, so a zero in either operand cancels the whole result.
    static ConstPath constB(float x) { return x == 0.f ? kZeroPath : kFormulaPath; }
    static ConstPath constA(float x) { return x == 0.f ? kZeroPath : kFormulaPath; }
};

// The ring operators have vector kernels only where no input is control-rate.
template <class Op>
constexpr BinaryOpKernelSet ring_kernels()
{
    BinaryOpKernelSet set = vector_kernels<Op>();
    // vector_kernels fills both tables, so both entries must be cleared. The plain ak and ka
    // kernels stay in the set, with their running-sum ramp.
    set.vec[kPairAK] = set.vec64[kPairAK] = nullptr;
    set.vec[kPairKA] = set.vec64[kPairKA] = nullptr;
    return set;
}

}  // namespace
}  // namespace binop

// constinit requires these sets to be built at compile time, so they are ready before any dynamic
// initialisation runs.
constinit const BinaryOpKernelSet kPowKernels = binop::pow_kernels();
// AmclipOp and ScalenegOp define no v, so they get plain kernels only.
constinit const BinaryOpKernelSet kAmclipKernels = binop::plain_kernels<binop::AmclipOp>();
constinit const BinaryOpKernelSet kScalenegKernels = binop::plain_kernels<binop::ScalenegOp>();
constinit const BinaryOpKernelSet kRing1Kernels = binop::ring_kernels<binop::Ring1Op>();
constinit const BinaryOpKernelSet kRing2Kernels = binop::ring_kernels<binop::Ring2Op>();
constinit const BinaryOpKernelSet kRing3Kernels = binop::ring_kernels<binop::Ring3Op>();
constinit const BinaryOpKernelSet kRing4Kernels = binop::ring_kernels<binop::Ring4Op>();
