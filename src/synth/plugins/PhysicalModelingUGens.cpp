// Small mechanical simulations stepped once per sample: a driven, damped spring (Spring) and a
// ball bouncing under gravity on a moving surface (Ball: its height; TBall: its impacts).

#include <algorithm>
#include <cmath>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using unit_inputs::In0;
using unit_inputs::PerSample;
using unit_inputs::SampleInput;
using unit_inputs::SilentAtDemandRate;

InterfaceTable* ft = nullptr;

float SampleDur(const Unit* u) { return static_cast<float>(u->mRate->mSampleDur); }
float SampleRate(const Unit* u) { return static_cast<float>(u->mRate->mSampleRate); }

// ---------------------------------------------------------------------------------------------
// Spring: a mass on a spring, pushed by input 0; the output is the spring's force.

struct Spring : Unit {
    float pos;
    float vel;
};

void Spring_next(Unit* u, int n)
{
    auto* unit = static_cast<Spring*>(u);
    const SampleInput in = PerSample(u, 0);
    float* out = u->mOutBuf[0];
    const float c = SampleDur(u);
    const float rate = SampleRate(u);
    const float k = -c * In0(u, 1);
    const float keep = 1.f - In0(u, 2);
    float pos = unit->pos;
    float vel = unit->vel;
    for (int i = 0; i < n; ++i) {
        const float force = in[i] * c + k * pos;
        out[i] = force * rate;
        vel = (vel + force) * keep;
        pos += vel;
    }
    unit->pos = pos;
    unit->vel = vel;
}

void Spring_Ctor(Unit* u)
{
    if (SilentAtDemandRate(u))
        return;
    auto* unit = static_cast<Spring*>(u);
    unit->pos = 0.f;
    unit->vel = 0.f;
    u->mCalcFunc = Spring_next;
    Spring_next(u, 1);
}

// ---------------------------------------------------------------------------------------------
// Ball and TBall: the ball falls under gravity onto the surface given by input 0. Near the
// surface (within the contact distance) it is pulled onto it, or rests on it when very close;
// at or below it, it bounces back with the surface's relative velocity, damped, plus a small
// random kick so that a ball at rest on a still surface does not stick for ever.

// What both balls compute once per calculation.
struct BallConstants {
    float c;          // sample duration
    float gc;         // gravity per sample
    float k;          // c * 1000: pull factor of Ball and limit of the surface velocity
    float limit;      // |k|
    float contact;    // friction * gravity: the distance within which the ball is caught
    float keep;       // 1 - damping
    float gravity;

    explicit BallConstants(const Unit* u)
    {
        c = SampleDur(u);
        gravity = In0(u, 1);
        gc = gravity * c;
        k = c * 1000.f;
        limit = std::fabs(k);
        contact = In0(u, 3) * gravity;
        keep = 1.f - In0(u, 2);
    }

    // The surface velocity relative to the ball; a surface step is limited like a velocity.
    float Relative(float surfaceStep, float vel) const
    {
        return std::max(-limit, std::min(limit, surfaceStep)) - vel;
    }
};

struct Ball : Unit {
    float pos;
    float vel;
    float previousIn;
};

void Ball_next(Unit* u, int n)
{
    auto* unit = static_cast<Ball*>(u);
    const SampleInput in = PerSample(u, 0);
    float* out = u->mOutBuf[0];
    const BallConstants bc(u);
    RandGen& rgen = *u->mParent->mRandGen;
    float pos = unit->pos;
    float vel = unit->vel;
    float previousIn = unit->previousIn;
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        vel -= bc.gc;
        pos += vel;
        const float d = pos - x;
        const float rel = bc.Relative(x - previousIn, vel);
        const float distance = std::fabs(d);
        if (bc.contact > distance) {
            if (static_cast<double>(bc.contact) * 0.005 > static_cast<double>(distance)) {
                pos = x + bc.gc;
                vel = 0.f;
            } else {
                vel += rel * bc.k;
                pos += (x - pos) * bc.k;
            }
        } else if (d <= 0.f) {
            pos = x - d;
            vel = rgen.frand() * 0.00005f * bc.gravity + rel * bc.keep;
        }
        out[i] = pos;
        previousIn = x;
    }
    unit->pos = pos;
    unit->vel = vel;
    unit->previousIn = previousIn;
}

void Ball_Ctor(Unit* u)
{
    if (SilentAtDemandRate(u))
        return;
    auto* unit = static_cast<Ball*>(u);
    unit->vel = 0.f;
    unit->pos = unit->previousIn = In0(u, 0);
    u->mCalcFunc = Ball_next;
    Ball_next(u, 1);
}

// The same ball in double-precision position, with a stronger pull; the output is the strength of
// each impact and 0 between impacts.
struct TBall : Unit {
    double pos;
    float vel;
    double previousIn;
};

void TBall_next(Unit* u, int n)
{
    auto* unit = static_cast<TBall*>(u);
    const SampleInput in = PerSample(u, 0);
    float* out = u->mOutBuf[0];
    const BallConstants bc(u);
    const float pull = bc.c * 10000.f;
    RandGen& rgen = *u->mParent->mRandGen;
    double pos = unit->pos;
    float vel = unit->vel;
    double previousIn = unit->previousIn;
    for (int i = 0; i < n; ++i) {
        const double x = in[i];
        float impact = 0.f;
        vel -= bc.gc;
        pos += vel;
        const double d = pos - x;
        const float rel = bc.Relative(static_cast<float>(x - previousIn), vel);
        const double distance = std::fabs(d);
        if (bc.contact > distance) {
            if (static_cast<double>(bc.contact) * 0.005 > distance) {
                pos = x + bc.gc;
                vel = 0.f;
            } else {
                vel += rel * pull;
                pos += (x - pos) * pull;
            }
        } else if (d <= 0.0) {
            pos = x - d;
            vel = rgen.frand() * 0.001f * bc.gravity + rel * bc.keep;
            impact = rel * bc.keep;
        }
        out[i] = impact;
        previousIn = x;
    }
    unit->pos = pos;
    unit->vel = vel;
    unit->previousIn = previousIn;
}

void TBall_Ctor(Unit* u)
{
    if (SilentAtDemandRate(u))
        return;
    auto* unit = static_cast<TBall*>(u);
    unit->vel = 0.f;
    unit->pos = unit->previousIn = In0(u, 0);
    u->mCalcFunc = TBall_next;
    TBall_next(u, 1);
}

}  // namespace

void PhysicalModeling_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Spring", sizeof(Spring), Spring_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "Ball", sizeof(Ball), Ball_Ctor, nullptr, {4, 1});
    DefineUnit(ft, "TBall", sizeof(TBall), TBall_Ctor, nullptr, {4, 1});
}
