// Kernels of the comparisons eq, neq, lt, gt, le and ge: 1.0 where the relation holds, +0.0 where
// it does not. The vector forms build the result without branches, as the lane mask AND the bits
// of 1.0.

#include "synth/plugins/BinaryOpFormulas.h"
#include "synth/plugins/BinaryOpKernelFamily.h"

namespace binop {
namespace {

inline __m128 mask_to_one(__m128 mask) { return _mm_and_ps(mask, _mm_set1_ps(1.f)); }

struct EqOp : PureOp<EqOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return eq(a, b); }
    static __m128 v(__m128 a, __m128 b) { return mask_to_one(_mm_cmpeq_ps(a, b)); }
};

struct NeqOp : PureOp<NeqOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return neq(a, b); }
    static __m128 v(__m128 a, __m128 b) { return mask_to_one(_mm_cmpneq_ps(a, b)); }
};

struct LtOp : PureOp<LtOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return lt(a, b); }
    static __m128 v(__m128 a, __m128 b) { return mask_to_one(_mm_cmplt_ps(a, b)); }
};

struct GtOp : PureOp<GtOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return gt(a, b); }
    static __m128 v(__m128 a, __m128 b) { return mask_to_one(_mm_cmpgt_ps(a, b)); }
};

struct LeOp : PureOp<LeOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return le(a, b); }
    static __m128 v(__m128 a, __m128 b) { return mask_to_one(_mm_cmple_ps(a, b)); }
};

struct GeOp : PureOp<GeOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return ge(a, b); }
    static __m128 v(__m128 a, __m128 b) { return mask_to_one(_mm_cmpge_ps(a, b)); }
};

}  // namespace
}  // namespace binop

constinit const BinaryOpKernelSet kEqKernels = binop::vector_kernels<binop::EqOp>();
constinit const BinaryOpKernelSet kNeqKernels = binop::vector_kernels<binop::NeqOp>();
constinit const BinaryOpKernelSet kLtKernels = binop::vector_kernels<binop::LtOp>();
constinit const BinaryOpKernelSet kGtKernels = binop::vector_kernels<binop::GtOp>();
constinit const BinaryOpKernelSet kLeKernels = binop::vector_kernels<binop::LeOp>();
constinit const BinaryOpKernelSet kGeKernels = binop::vector_kernels<binop::GeOp>();
