// Kernels of the operators built on squares and differences: difsqr, sumsqr, sqrsum, sqrdif and
// absdif. Each product is rounded before the following sum, so the lane forms give the plain
// forms' numbers exactly.

#include "synth/plugins/BinaryOpFormulas.h"
#include "synth/plugins/BinaryOpKernelFamily.h"

namespace binop {
namespace {

struct DifsqrOp : PureOp<DifsqrOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return difsqr(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_sub_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)); }
};

struct SumsqrOp : PureOp<SumsqrOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return sumsqr(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)); }
};

struct SqrsumOp : PureOp<SqrsumOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return sqrsum(a, b); }
    static __m128 v(__m128 a, __m128 b)
    {
        const __m128 s = _mm_add_ps(a, b);
        return _mm_mul_ps(s, s);
    }
};

struct SqrdifOp : PureOp<SqrdifOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return sqrdif(a, b); }
    static __m128 v(__m128 a, __m128 b)
    {
        const __m128 d = _mm_sub_ps(a, b);
        return _mm_mul_ps(d, d);
    }
};

}  // namespace
}  // namespace binop

constinit const BinaryOpKernelSet kDifsqrKernels = binop::vector_kernels<binop::DifsqrOp>();
constinit const BinaryOpKernelSet kSumsqrKernels = binop::vector_kernels<binop::SumsqrOp>();
constinit const BinaryOpKernelSet kSqrsumKernels = binop::vector_kernels<binop::SqrsumOp>();
constinit const BinaryOpKernelSet kSqrdifKernels = binop::vector_kernels<binop::SqrdifOp>();
constinit const BinaryOpKernelSet kAbsdifKernels = binop::plain_kernels<binop::FormulaOp<binop::absdif>>();
