// Kernels of the trigonometric and hyperbolic operators: sin, cos, tan, asin, acos, atan, sinh, cosh
// and tanh. The plain kernels call the C library once per sample; the vector kernels (none for sinh
// and cosh) use polynomials with their own range reduction, and asin and acos give 0 instead of NaN
// beyond [-1, 1].

#include "synth/plugins/UnaryOpFormulas.h"
#include "synth/plugins/UnaryOpKernelFamily.h"
#include "synth/plugins/UnaryOpVectorMath.h"

namespace unop {
namespace {

using SinOp = VectorOp<sin, simd::lanes::sin>;
using CosOp = VectorOp<cos, simd::lanes::cos>;
using TanOp = VectorOp<tan, simd::lanes::tan>;
using AsinOp = VectorOp<asin, simd::lanes::asin>;
using AtanOp = VectorOp<atan, simd::lanes::atan>;

}  // namespace
}  // namespace unop

constinit const UnaryOpKernelSet kSinKernels = unop::vector_kernels_not_unrolled<unop::SinOp>();
constinit const UnaryOpKernelSet kCosKernels = unop::vector_kernels_not_unrolled<unop::CosOp>();
constinit const UnaryOpKernelSet kTanKernels = unop::vector_kernels_not_unrolled<unop::TanOp>();
constinit const UnaryOpKernelSet kAsinKernels = unop::vector_kernels_not_unrolled<unop::AsinOp>();
constinit const UnaryOpKernelSet kAcosKernels =
    unop::array_kernels<unop::FormulaOp<unop::acos>, simd::acos_vec_simd>();
constinit const UnaryOpKernelSet kAtanKernels = unop::vector_kernels_not_unrolled<unop::AtanOp>();
constinit const UnaryOpKernelSet kSinhKernels = unop::plain_kernels<unop::FormulaOp<unop::sinh>>();
constinit const UnaryOpKernelSet kCoshKernels = unop::plain_kernels<unop::FormulaOp<unop::cosh>>();
constinit const UnaryOpKernelSet kTanhKernels =
    unop::array_kernels<unop::FormulaOp<unop::tanh>, simd::tanh_vec_simd>();
