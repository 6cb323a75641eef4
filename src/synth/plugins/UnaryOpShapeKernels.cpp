// Kernels of the operators that shape a signal: the soft limiters distort and softclip, the windows
// rectwindow, hanwindow, welwindow and triwindow on [0, 1], and the curves ramp and scurve. The
// windows have no vector forms; the vector distort divides through a refined reciprocal estimate,
// and the vector ramp gives 1 for NaN.

#include "synth/plugins/UnaryOpFormulas.h"
#include "synth/plugins/UnaryOpKernelFamily.h"
#include "synth/plugins/UnaryOpVectorMath.h"

namespace unop {
namespace {

using DistortOp = VectorOp<distort, simd::lanes::distort>;
using SoftclipOp = VectorOp<softclip, simd::lanes::softclip>;
using RampOp = VectorOp<ramp, simd::lanes::ramp>;
using ScurveOp = VectorOp<scurve, simd::lanes::scurve>;

}  // namespace
}  // namespace unop

constinit const UnaryOpKernelSet kDistortKernels = unop::vector_kernels<unop::DistortOp>();
constinit const UnaryOpKernelSet kSoftclipKernels = unop::vector_kernels<unop::SoftclipOp>();
constinit const UnaryOpKernelSet kRectWindowKernels = unop::plain_kernels<unop::FormulaOp<unop::rect_window>>();
constinit const UnaryOpKernelSet kHanWindowKernels = unop::plain_kernels<unop::FormulaOp<unop::han_window>>();
constinit const UnaryOpKernelSet kWelWindowKernels = unop::plain_kernels<unop::FormulaOp<unop::wel_window>>();
constinit const UnaryOpKernelSet kTriWindowKernels = unop::plain_kernels<unop::FormulaOp<unop::tri_window>>();
constinit const UnaryOpKernelSet kRampKernels = unop::vector_kernels<unop::RampOp>();
constinit const UnaryOpKernelSet kScurveKernels = unop::vector_kernels<unop::ScurveOp>();
