// Kernels of the comparisons eq, neq, lt, gt, le and ge: 1.0 where the relation holds, +0.0 where
// it does not. The vector forms build the result without branches, as the lane mask AND the bits
// of 1.0.

#include "synth/plugins/BinaryOpFormulas.h"
#include "synth/plugins/BinaryOpKernelFamily.h"

namespace binop {
namespace {

enum Relation { kEq, kNeq, kLt, kGt, kLe, kGe };

template <Relation R>
struct ComparisonOp : PureOp<ComparisonOp<R>> {
    using PureOp<ComparisonOp<R>>::PureOp;

    static float f(float a, float b)
    {
        if constexpr (R == kEq)
            return eq(a, b);
        else if constexpr (R == kNeq)
            return neq(a, b);
        else if constexpr (R == kLt)
            return lt(a, b);
        else if constexpr (R == kGt)
            return gt(a, b);
        else if constexpr (R == kLe)
            return le(a, b);
        else
            return ge(a, b);
    }

    static __m128 v(__m128 a, __m128 b)
    {
        return _mm_and_ps(mask(a, b), _mm_set1_ps(1.f));
    }

    static __m128 mask(__m128 a, __m128 b)
    {
        if constexpr (R == kEq)
            return _mm_cmpeq_ps(a, b);
        else if constexpr (R == kNeq)
            return _mm_cmpneq_ps(a, b);  // true where either is NaN, as != is
        else if constexpr (R == kLt)
            return _mm_cmplt_ps(a, b);
        else if constexpr (R == kGt)
            return _mm_cmpgt_ps(a, b);
        else if constexpr (R == kLe)
            return _mm_cmple_ps(a, b);
        else
            return _mm_cmpge_ps(a, b);
    }
};

}  // namespace
}  // namespace binop

constinit const BinaryOpKernelSet kEqKernels = binop::vector_kernels<binop::ComparisonOp<binop::kEq>>();
constinit const BinaryOpKernelSet kNeqKernels = binop::vector_kernels<binop::ComparisonOp<binop::kNeq>>();
constinit const BinaryOpKernelSet kLtKernels = binop::vector_kernels<binop::ComparisonOp<binop::kLt>>();
constinit const BinaryOpKernelSet kGtKernels = binop::vector_kernels<binop::ComparisonOp<binop::kGt>>();
constinit const BinaryOpKernelSet kLeKernels = binop::vector_kernels<binop::ComparisonOp<binop::kLe>>();
constinit const BinaryOpKernelSet kGeKernels = binop::vector_kernels<binop::ComparisonOp<binop::kGe>>();
