// Kernels of the operators that scale random numbers by the operand: rand, rand2, linrand,
// bilinrand, sum3rand and coin. Each sample takes fresh draws from the synth's generator, in every
// form and at every block length (they have no vector kernels). A kernel works on a copy of the
// generator's words and writes them back after its last sample, which leaves the generator as
// drawing one by one would.

#include "synth/plugins/UnaryOpKernelFamily.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"

namespace unop {
namespace {

template <class Derived>
struct RandomOp {
    RandGen* source;
    RandGen rgen;
    explicit RandomOp(Unit* unit) : source(unit->mParent->mRandGen), rgen(*source) {}
    void finish(Unit*) { *source = rgen; }
    // The end of a stream draws nothing.
    float demand(float x) { return std::isnan(x) ? demand_input::end_of_stream() : static_cast<Derived*>(this)->f(x); }
};

struct RandOp : RandomOp<RandOp> {
    using RandomOp::RandomOp;
    float f(float x) { return rgen.frand() * x; }
};

struct Rand2Op : RandomOp<Rand2Op> {
    using RandomOp::RandomOp;
    float f(float x) { return rgen.frand2() * x; }
};

// The smaller of two draws: a density falling linearly to zero at x.
struct LinrandOp : RandomOp<LinrandOp> {
    using RandomOp::RandomOp;
    float f(float x)
    {
        const float u1 = rgen.frand();
        const float u2 = rgen.frand();
        return (u1 < u2 ? u1 : u2) * x;
    }
};

// The difference of two draws: a triangular density over (-x, x).
struct BilinrandOp : RandomOp<BilinrandOp> {
    using RandomOp::RandomOp;
    float f(float x)
    {
        const float u1 = rgen.frand();
        const float u2 = rgen.frand();
        return (u1 - u2) * x;
    }
};

// The sum of three draws centred and scaled to [-1, 1): a bell-shaped density. The scale is the
// double nearest 0.666666667, not 2/3.
struct Sum3randOp : RandomOp<Sum3randOp> {
    using RandomOp::RandomOp;
    float f(float x)
    {
        const float u1 = rgen.frand();
        const float u2 = rgen.frand();
        const float u3 = rgen.frand();
        const float s = (u1 + u2) + u3;
        return static_cast<float>((static_cast<double>(s) - 1.5) * 0.666666667) * x;
    }
};

// 1 with probability x. At demand rate it draws before it looks at the operand, so the end of a
// stream advances the generator too.
struct CoinOp : RandomOp<CoinOp> {
    using RandomOp::RandomOp;
    static float decide(float u, float x) { return u < x ? 1.f : 0.f; }
    float f(float x) { return decide(rgen.frand(), x); }
    float demand(float x)
    {
        const float u = rgen.frand();
        return std::isnan(x) ? demand_input::end_of_stream() : decide(u, x);
    }
};

}  // namespace
}  // namespace unop

constinit const UnaryOpKernelSet kRandKernels = unop::plain_kernels<unop::RandOp>();
constinit const UnaryOpKernelSet kRand2Kernels = unop::plain_kernels<unop::Rand2Op>();
constinit const UnaryOpKernelSet kLinrandKernels = unop::plain_kernels<unop::LinrandOp>();
constinit const UnaryOpKernelSet kBilinrandKernels = unop::plain_kernels<unop::BilinrandOp>();
constinit const UnaryOpKernelSet kSum3randKernels = unop::plain_kernels<unop::Sum3randOp>();
constinit const UnaryOpKernelSet kCoinKernels = unop::plain_kernels<unop::CoinOp>();
