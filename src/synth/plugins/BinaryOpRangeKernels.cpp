// Kernels of the operators that bound, quantise, measure or draw within a range: thresh, clip2,
// excess, fold2, wrap2, round, roundUp, trunc, atan2, hypot, hypotx, rrand and exprand. Only clip2
// has vector forms; the others' plain kernels serve every block length.

#include "synth/plugins/BinaryOpFormulas.h"
#include "synth/plugins/BinaryOpKernelFamily.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"

namespace binop {
namespace {

// The plain form clips against b and -b as given; the lane form is max(0 - b, min(a, b)), which
// differs for a negative or NaN bound and a NaN signal.
struct Clip2Op : PureOp<Clip2Op> {
    using PureOp::PureOp;
    static float f(float a, float b) { return clip2(a, b); }
    static float demand(float a, float b) { return clip2_demand(a, b); }
    static __m128 v(__m128 a, __m128 b) { return _mm_max_ps(_mm_sub_ps(_mm_setzero_ps(), b), _mm_min_ps(a, b)); }
};

struct ExcessOp : PureOp<ExcessOp> {
    using PureOp::PureOp;
    static float f(float a, float b) { return excess(a, b); }
    static float demand(float a, float b) { return excess_demand(a, b); }
};

// The random operators draw once per sample from their synth's generator. A kernel works on a copy
// of the generator's words and writes them back after its last sample.
template <class Derived>
struct RandomOp {
    RandGen* source;
    RandGen rgen;
    explicit RandomOp(BinaryOpUGen* unit) : source(unit->mParent->mRandGen), rgen(*source) {}
    void finish(BinaryOpUGen*) { *source = rgen; }
    float demand(float a, float b) { return static_cast<Derived*>(this)->f(a, b); }
    static ConstPath constB(float) { return kFormulaPath; }
    static ConstPath constA(float) { return kFormulaPath; }
    static ConstPath scalarB(float) { return kFormulaPath; }
};

struct RrandOp : RandomOp<RrandOp> {
    using RandomOp::RandomOp;
    float f(float a, float b) { return rrand(a, b, rgen.frand()); }
};

struct ExprandOp : RandomOp<ExprandOp> {
    using RandomOp::RandomOp;
    float f(float a, float b) { return exprand(a, b, static_cast<double>(rgen.next()) * 0x1p-32); }
};

}  // namespace
}  // namespace binop

constinit const BinaryOpKernelSet kThreshKernels = binop::plain_kernels<binop::FormulaOp<binop::thresh>>();
constinit const BinaryOpKernelSet kClip2Kernels = binop::vector_kernels<binop::Clip2Op>();
constinit const BinaryOpKernelSet kExcessKernels = binop::plain_kernels<binop::ExcessOp>();
constinit const BinaryOpKernelSet kFold2Kernels = binop::plain_kernels<binop::FormulaOp<binop::fold2>>();
constinit const BinaryOpKernelSet kWrap2Kernels = binop::plain_kernels<binop::FormulaOp<binop::wrap2>>();
constinit const BinaryOpKernelSet kRoundKernels = binop::plain_kernels<binop::FormulaOp<binop::round>>();
constinit const BinaryOpKernelSet kRoundUpKernels = binop::plain_kernels<binop::FormulaOp<binop::round_up>>();
constinit const BinaryOpKernelSet kTruncKernels = binop::plain_kernels<binop::FormulaOp<binop::trunc>>();
constinit const BinaryOpKernelSet kAtan2Kernels = binop::plain_kernels<binop::FormulaOp<binop::atan2>>();
constinit const BinaryOpKernelSet kHypotKernels = binop::plain_kernels<binop::FormulaOp<binop::hypot>>();
constinit const BinaryOpKernelSet kHypotxKernels = binop::plain_kernels<binop::FormulaOp<binop::hypotx>>();
constinit const BinaryOpKernelSet kRrandKernels = binop::plain_kernels<binop::RrandOp>();
constinit const BinaryOpKernelSet kExprandKernels = binop::plain_kernels<binop::ExprandOp>();
