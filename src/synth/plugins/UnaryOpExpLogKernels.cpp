// Kernels of the exponential and logarithmic operators and the pitch and level conversions built on
// them: exp, log, log2, log10, midicps, cpsmidi, midiratio, ratiomidi, dbamp, ampdb, octcps and
// cpsoct. The plain kernels call the C library once per sample; the vector kernels use the
// polynomial logarithm and exponential, which clamp instead of overflowing and give large finite
// numbers for a zero operand, so results depend on whether the block length is a multiple of 16.

#include "synth/plugins/UnaryOpFormulas.h"
#include "synth/plugins/UnaryOpKernelFamily.h"
#include "synth/plugins/UnaryOpVectorMath.h"

namespace unop {
namespace {

__m128 log_lanes(__m128 x) { return simd::lanes::log<simd::lanes::LogOf::kSigned>(x); }

using ExpOp = VectorOp<exp, simd::lanes::exp>;
using LogOp = VectorOp<log, log_lanes>;
using Log2Op = FormulaOp<log2>;
using Log10Op = FormulaOp<log10>;
using MidicpsOp = VectorOp<midicps, simd::lanes::midicps>;
using CpsmidiOp = FormulaOp<cpsmidi>;
using MidiratioOp = VectorOp<midiratio, simd::lanes::midiratio>;
using RatiomidiOp = FormulaOp<ratiomidi>;
using DbampOp = VectorOp<dbamp, simd::lanes::dbamp>;
using AmpdbOp = FormulaOp<ampdb>;
using OctcpsOp = VectorOp<octcps, simd::lanes::octcps>;
using CpsoctOp = FormulaOp<cpsoct>;

}  // namespace
}  // namespace unop

constinit const UnaryOpKernelSet kExpKernels = unop::vector_kernels_not_unrolled<unop::ExpOp>();
constinit const UnaryOpKernelSet kLogKernels = unop::vector_kernels_not_unrolled<unop::LogOp>();
constinit const UnaryOpKernelSet kLog2Kernels = unop::array_kernels<unop::Log2Op, simd::log2_vec_simd>();
constinit const UnaryOpKernelSet kLog10Kernels = unop::array_kernels<unop::Log10Op, simd::log10_vec_simd>();
constinit const UnaryOpKernelSet kMidicpsKernels = unop::vector_kernels_not_unrolled<unop::MidicpsOp>();
constinit const UnaryOpKernelSet kCpsmidiKernels = unop::array_kernels<unop::CpsmidiOp, simd::freq2midi_vec_simd>();
constinit const UnaryOpKernelSet kMidiratioKernels = unop::vector_kernels_not_unrolled<unop::MidiratioOp>();
constinit const UnaryOpKernelSet kRatiomidiKernels =
    unop::array_kernels<unop::RatiomidiOp, simd::ratio2midi_vec_simd>();
constinit const UnaryOpKernelSet kDbampKernels = unop::vector_kernels_not_unrolled<unop::DbampOp>();
constinit const UnaryOpKernelSet kAmpdbKernels = unop::array_kernels<unop::AmpdbOp, simd::amp2db_vec_simd>();
constinit const UnaryOpKernelSet kOctcpsKernels = unop::vector_kernels_not_unrolled<unop::OctcpsOp>();
constinit const UnaryOpKernelSet kCpsoctKernels = unop::array_kernels<unop::CpsoctOp, simd::freq2oct_vec_simd>();
