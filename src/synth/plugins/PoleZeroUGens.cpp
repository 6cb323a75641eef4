// First- and second-order sections (OnePole, OneZero, Integrator, Decay, Decay2, LeakDC, TwoPole,
// TwoZero, APF), the short non-recursive filters and delays (LPZ1 ... BRZ2, Slope, Delay1, Delay2)
// and Flip, with their registration into the filter family.

#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FilterSupport.h"
#include "synth/plugins/FilterUGens.h"
#include "synth/plugins/FrequencyFilter.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"

namespace {

using namespace filters;

// Set by PoleZero_Register before it registers the units of this file.
InterfaceTable* ft = nullptr;

// A change in a control times this factor is the step per sample that spreads it over a block.
// With a factor of 1/64, going from 0.5 to 0.9 adds 0.00625 per sample.
double SlopeFactor(const Unit* u) { return u->mRate->mSlopeFactor; }

// ---------------------------------------------------------------------------------------------
// OnePole: y = x + b (y - x) for b >= 0 (unity gain at 0 Hz); the control-rate form takes
// y = x + b (y + x) for b < 0 (unity gain at half the sample rate).

struct OnePole : Unit {
    // The coefficient of the previous block, from which the control-rate form ramps.
    double b1;
    double y1;
};

// Reads a coefficient for each sample, so it needs no ramp and leaves unit->b1 alone. From y1 = 0
// with b = 0.5, a steady input of 1 gives 0.5, 0.75, 0.875.
void OnePole_next_a(Unit* u, int n)
{
    auto* unit = static_cast<OnePole*>(u);
    float* out = u->mOutBuf[0];
    const float* coef = u->mInBuf[1];
    WithSignal(u, 0, [&](auto in) {
        double y1 = unit->y1;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double b = coef[i];
            y1 = x + b * (y1 - x);
            out[i] = static_cast<float>(y1);
        }
        // The state is flushed once per block, after the loop, so that a tail dying away in the
        // feedback does not linger as ever smaller values.
        unit->y1 = FlushTiny(y1);
    });
}

// A changed coefficient is ramped across the block, and the sign of its two ends picks the formula
// before the loop starts, so no loop tests the sign per sample. The first sample still uses the
// old value, and the new one is reached at the start of the next block.
void OnePole_next_k(Unit* u, int n)
{
    auto* unit = static_cast<OnePole*>(u);
    float* out = u->mOutBuf[0];
    const double c = In0(u, 1);
    const double old = unit->b1;
    // The exact input is stored, not the ramped b, so rounding in the ramp does not carry over.
    unit->b1 = c;
    WithSignal(u, 0, [&](auto in) {
        double y1 = unit->y1;
        // A NaN coefficient compares unequal and takes the ramp branches.
        if (!(c == old)) {
            const double slope = (c - old) * SlopeFactor(u);
            double b = old;
            if (old >= 0.0 && c >= 0.0) {
                for (int i = 0; i < n; ++i) {
                    const double x = in[i];
                    y1 = x + b * (y1 - x);
                    out[i] = static_cast<float>(y1);
                    b += slope;
                }
            } else if (old <= 0.0 && c <= 0.0) {
                for (int i = 0; i < n; ++i) {
                    const double x = in[i];
                    y1 = x + b * (y1 + x);
                    out[i] = static_cast<float>(y1);
                    b += slope;
                }
            } else {
                // The sign changes within the block: a form that passes through both.
                for (int i = 0; i < n; ++i) {
                    const double x = in[i];
                    // For b >= 0 this equals x + b (y1 - x), and for b <= 0 it equals x + b (y1 +
                    // x). Keeping the first formula down to b = -0.5 would weight x by 1.5 where
                    // this one gives 0.5.
                    y1 = b * y1 + (1.0 - std::fabs(b)) * x;
                    out[i] = static_cast<float>(y1);
                    b += slope;
                }
            }
        } else if (c >= 0.0) {
            for (int i = 0; i < n; ++i) {
                const double x = in[i];
                y1 = x + c * (y1 - x);
                out[i] = static_cast<float>(y1);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const double x = in[i];
                y1 = x + c * (y1 + x);
                out[i] = static_cast<float>(y1);
            }
        }
        unit->y1 = FlushTiny(y1);
    });
}

void OnePole_Ctor(Unit* u)
{
    auto* unit = static_cast<OnePole*>(u);
    u->mCalcFunc = IsAudioInput(u, 1) ? OnePole_next_a : OnePole_next_k;
    unit->b1 = In0(u, 1);
    const double x = In0(u, 0);
    // One step of the filter from a state of 0, which leaves x (1 - b). The result is also kept as
    // y1, so the first input is already part of the state when the first block runs.
    const double y = (0.0 - x) * unit->b1 + x;
    u->mOutBuf[0][0] = static_cast<float>(y);
    unit->y1 = FlushTiny(y);
}

// ---------------------------------------------------------------------------------------------
// OneZero: out = x + b (x1 - x) for b >= 0, x + b (x1 + x) for b < 0.

struct OneZero : Unit {
    double b1;
    double x1;
};

// Works like OnePole_next_k, but the remembered value is the previous input. The state therefore
// cannot build up, and is stored without flushing.
void OneZero_next(Unit* u, int n)
{
    auto* unit = static_cast<OneZero*>(u);
    float* out = u->mOutBuf[0];
    const double c = In0(u, 1);
    const double old = unit->b1;
    unit->b1 = c;
    WithSignal(u, 0, [&](auto in) {
        double x1 = unit->x1;
        // The formula comes in as a parameter, so one loop serves the ramped and the held cases; a
        // slope of 0 holds b.
        const auto run = [&](double b, double slope, auto form) {
            for (int i = 0; i < n; ++i) {
                const double x = in[i];
                out[i] = static_cast<float>(form(x, x1, b));
                x1 = x;
                b += slope;
            }
        };
        const auto positive = [](double x, double x1, double b) { return x + b * (x1 - x); };
        const auto negative = [](double x, double x1, double b) { return x + b * (x1 + x); };
        // Agrees with both other formulas at their own signs, so it can cross b = 0 without a
        // jump. With b = 0.5, x = 1 and x1 = 0, it and the positive form both give 0.5.
        const auto mixed = [](double x, double x1, double b) { return (1.0 - std::fabs(b)) * x + b * x1; };
        if (!(c == old)) {
            const double slope = (c - old) * SlopeFactor(u);
            if (old >= 0.0 && c >= 0.0)
                run(old, slope, positive);
            else if (old <= 0.0 && c <= 0.0)
                run(old, slope, negative);
            else
                run(old, slope, mixed);
        } else if (c >= 0.0) {
            run(c, 0.0, positive);
        } else {
            run(c, 0.0, negative);
        }
        unit->x1 = x1;
    });
}

// The previous input is taken to equal the first one, so for b >= 0 the first output is the input
// itself, while b = -0.25 gives half of it. b1 is set before the call, so that the single sample
// runs without a ramp.
void OneZero_Ctor(Unit* u)
{
    auto* unit = static_cast<OneZero*>(u);
    unit->b1 = In0(u, 1);
    unit->x1 = In0(u, 0);
    u->mCalcFunc = OneZero_next;
    OneZero_next(u, 1);
}

// ---------------------------------------------------------------------------------------------
// Integrator: y = x + b y, a leaky running sum.

struct Integrator : Unit {
    double b1;
    double y1;
};

// Runs the sum with a fixed coefficient and returns the new state, which the caller has to store.
// With b = 1 nothing leaks, so a constant input grows without bound. With b = 0 the state is
// overwritten and not multiplied, so even an infinite y1 is dropped.
template <class In>
double IntegrateHeld(In in, float* out, int n, double b, double y1)
{
    if (b == 1.0) {
        for (int i = 0; i < n; ++i) {
            y1 += in[i];
            out[i] = static_cast<float>(y1);
        }
    } else if (b == 0.0) {
        for (int i = 0; i < n; ++i) {
            y1 = in[i];
            out[i] = static_cast<float>(y1);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            y1 = static_cast<double>(in[i]) + b * y1;
            out[i] = static_cast<float>(y1);
        }
    }
    return y1;
}

// Ramps the coefficient over a block in which it changed, then stores the exact target, so that
// the next block with the same input can take the held path.
void Integrator_next(Unit* u, int n)
{
    auto* unit = static_cast<Integrator*>(u);
    float* out = u->mOutBuf[0];
    const double c = In0(u, 1);
    WithSignal(u, 0, [&](auto in) {
        double y1 = unit->y1;
        if (!(c == unit->b1)) {
            const double slope = (c - unit->b1) * SlopeFactor(u);
            double b = unit->b1;
            for (int i = 0; i < n; ++i) {
                y1 = static_cast<double>(in[i]) + b * y1;
                out[i] = static_cast<float>(y1);
                b += slope;
            }
            unit->b1 = c;
        } else {
            y1 = IntegrateHeld(in, out, n, c, y1);
        }
        unit->y1 = FlushTiny(y1);
    });
}

// Used when the coefficient is a scalar-rate input: b1 keeps the value set by the constructor and
// the input is not read again.
void Integrator_next_i(Unit* u, int n)
{
    auto* unit = static_cast<Integrator*>(u);
    WithSignal(u, 0, [&](auto in) { unit->y1 = FlushTiny(IntegrateHeld(in, u->mOutBuf[0], n, unit->b1, unit->y1)); });
}

void Integrator_Ctor(Unit* u)
{
    auto* unit = static_cast<Integrator*>(u);
    u->mCalcFunc = InputRate(u, 1) == kScalarRate ? Integrator_next_i : Integrator_next;
    unit->b1 = In0(u, 1);
    // The first output is the bare input, but it is not added to the state: the first block starts
    // its sum from 0.
    unit->y1 = 0.0;
    u->mOutBuf[0][0] = In0(u, 0);
}

// ---------------------------------------------------------------------------------------------
// Decay: y = x + b y with b falling by 60 dB in the decay time; an impulse becomes an
// exponential decay.

struct Decay : Unit {
    // The decay time that b1 was computed from. Comparing times avoids working out the coefficient
    // again in blocks where nothing changed.
    float lastTime;
    double y1;
    double b1;
};

// Has three paths: a ramp to a new coefficient, a plain copy for a coefficient of 0, and the
// ordinary recursion. In each, y1 ends as the last output, so the paths can follow one another
// without a break.
void Decay_next(Unit* u, int n)
{
    auto* unit = static_cast<Decay*>(u);
    float* out = u->mOutBuf[0];
    const float time = In0(u, 1);
    WithSignal(u, 0, [&](auto in) {
        double y1 = unit->y1;
        if (Differs(time, unit->lastTime)) {
            // A fall of 60 dB is a factor of 0.001 over time * sample rate samples. For 1 s at
            // 48000 Hz that means a coefficient of about 0.999856.
            const double target = Coef60dB(time, u->mRate->mSampleRate);
            const double slope = (target - unit->b1) * SlopeFactor(u);
            double b = unit->b1;
            for (int i = 0; i < n; ++i) {
                y1 = static_cast<double>(in[i]) + b * y1;
                out[i] = static_cast<float>(y1);
                b += slope;
            }
            unit->lastTime = time;
            // The target replaces the accumulated b, so later blocks hold the exact coefficient.
            unit->b1 = target;
        } else if (unit->b1 == 0.0) {
            for (int i = 0; i < n; ++i) {
                y1 = in[i];
                out[i] = static_cast<float>(y1);
            }
        } else {
            const double b = unit->b1;
            for (int i = 0; i < n; ++i) {
                y1 = static_cast<double>(in[i]) + b * y1;
                out[i] = static_cast<float>(y1);
            }
        }
        unit->y1 = FlushTiny(y1);
    });
}

// As in Integrator, the first output is the input and the state stays 0 for the first block.
void Decay_Ctor(Unit* u)
{
    auto* unit = static_cast<Decay*>(u);
    u->mCalcFunc = Decay_next;
    unit->lastTime = In0(u, 1);
    unit->b1 = Coef60dB(unit->lastTime, u->mRate->mSampleRate);
    unit->y1 = 0.0;
    u->mOutBuf[0][0] = In0(u, 0);
}

// ---------------------------------------------------------------------------------------------
// Decay2: the difference of two decays, one with the decay time and one with the attack time, so
// an impulse rises in about the attack time and falls in the decay time.

struct Decay2 : Unit {
    float lastAttack;
    double y1a;
    double b1a;  // from the decay time
    float lastDecay;
    double y1b;
    double b1b;  // from the attack time
};

// Both recursions take the same input, and their difference is the output. For an impulse of 1
// with ba = 0.9 and bb = 0.5, the output is 0, then 0.4, then 0.81 - 0.25 = 0.56, and later falls
// as the slower decay does.
void Decay2_next(Unit* u, int n)
{
    auto* unit = static_cast<Decay2*>(u);
    float* out = u->mOutBuf[0];
    const float attack = In0(u, 1);
    const float decay = In0(u, 2);
    WithSignal(u, 0, [&](auto in) {
        double y1a = unit->y1a;
        double y1b = unit->y1b;
        double ba = unit->b1a;
        double bb = unit->b1b;
        // A change in either time computes both slopes; the one whose time stayed the same comes
        // out at about 0. The ramped coefficients themselves are kept afterwards, so the next
        // change starts from where this ramp ended.
        if (Differs(attack, unit->lastAttack) || Differs(decay, unit->lastDecay)) {
            const double sampleRate = u->mRate->mSampleRate;
            const double slopeA = (Coef60dB(decay, sampleRate) - ba) * SlopeFactor(u);
            const double slopeB = (Coef60dB(attack, sampleRate) - bb) * SlopeFactor(u);
            for (int i = 0; i < n; ++i) {
                const double x = in[i];
                y1a = x + ba * y1a;
                y1b = x + bb * y1b;
                out[i] = static_cast<float>(y1a - y1b);
                ba += slopeA;
                bb += slopeB;
            }
            unit->lastAttack = attack;
            unit->lastDecay = decay;
            unit->b1a = ba;
            unit->b1b = bb;
        } else {
            for (int i = 0; i < n; ++i) {
                const double x = in[i];
                y1a = x + ba * y1a;
                y1b = x + bb * y1b;
                out[i] = static_cast<float>(y1a - y1b);
            }
        }
        unit->y1a = y1a;
        unit->y1b = y1b;
    });
}

void Decay2_Ctor(Unit* u)
{
    auto* unit = static_cast<Decay2*>(u);
    u->mCalcFunc = Decay2_next;
    const double sampleRate = u->mRate->mSampleRate;
    unit->lastAttack = In0(u, 1);
    unit->lastDecay = In0(u, 2);
    unit->b1a = Coef60dB(unit->lastDecay, sampleRate);
    unit->b1b = Coef60dB(unit->lastAttack, sampleRate);
    unit->y1a = unit->y1b = 0.0;
    // One sample is run to set the first output, which for a finite input is x - x = 0. The states
    // are then cleared, so that this sample leaves no trace in the first block. The times and
    // coefficients must be set beforehand, or the call would ramp.
    Decay2_next(u, 1);
    unit->y1a = unit->y1b = 0.0;
}

// ---------------------------------------------------------------------------------------------
// LeakDC: y = x - x1 + b y, a DC-blocking high-pass.

struct LeakDC : Unit {
    double b1;
    double x1;
    double y1;
};

// The loop shared by the three calc functions. A constant input makes x - x1 zero, leaving only
// the decay of y1: a step from 0 to 1 with b = 0.9 gives 1, 0.9, 0.81. b is a working copy, and
// the callers look after unit->b1.
template <class In>
void LeakDC_run(LeakDC* unit, In in, float* out, int n, double b, double slope)
{
    double x1 = unit->x1;
    double y1 = unit->y1;
    for (int i = 0; i < n; ++i) {
        const double x = in[i];
        y1 = (x - x1) + b * y1;
        x1 = x;
        out[i] = static_cast<float>(y1);
        b += slope;
    }
    unit->x1 = x1;
    unit->y1 = FlushTiny(y1);
}

void LeakDC_next(Unit* u, int n)
{
    auto* unit = static_cast<LeakDC*>(u);
    const double c = In0(u, 1);
    const double old = unit->b1;
    // An unchanged coefficient gives a slope of 0, so one call covers both cases. The run starts
    // from old, although unit->b1 already holds the new value.
    const double slope = c == old ? 0.0 : (c - old) * SlopeFactor(u);
    unit->b1 = c;
    WithSignal(u, 0, [&](auto in) { LeakDC_run(unit, in, u->mOutBuf[0], n, old, slope); });
}

// For blocks of one sample. A ramp uses the old coefficient on its first sample, which here would
// be the whole block, so the new value is applied directly.
void LeakDC_next_1(Unit* u, int n)
{
    auto* unit = static_cast<LeakDC*>(u);
    unit->b1 = In0(u, 1);
    WithSignal(u, 0, [&](auto in) { LeakDC_run(unit, in, u->mOutBuf[0], n, unit->b1, 0.0); });
}

void LeakDC_next_i(Unit* u, int n)
{
    auto* unit = static_cast<LeakDC*>(u);
    WithSignal(u, 0, [&](auto in) { LeakDC_run(unit, in, u->mOutBuf[0], n, unit->b1, 0.0); });
}

void LeakDC_Ctor(Unit* u)
{
    auto* unit = static_cast<LeakDC*>(u);
    // The block length is tested first, so a one-sample block uses LeakDC_next_1 even with a
    // scalar-rate coefficient.
    if (u->mBlockLength == 1)
        u->mCalcFunc = LeakDC_next_1;
    else if (InputRate(u, 1) != kScalarRate)
        u->mCalcFunc = LeakDC_next;
    else
        u->mCalcFunc = LeakDC_next_i;
    unit->b1 = In0(u, 1);
    // Taking the first input as the previous one means that a constant offset present from the
    // start gives 0 and not an initial jump.
    unit->x1 = In0(u, 0);
    unit->y1 = 0.0;
    u->mOutBuf[0][0] = 0.f;
}

// ---------------------------------------------------------------------------------------------
// TwoPole, TwoZero and APF: second-order sections from a frequency and a radius, their
// coefficients ramped three samples at a time.

// 2 r cos(f * 2 pi / sr) and -r^2 (with both signs flipped for TwoZero).
void PoleCoefs(const float (&controls)[2], const Rate* rate, double& b1, double& b2)
{
    const double f = controls[0];
    const double r = controls[1];
    b1 = 2.0 * r * std::cos(f * rate->mRadiansPerSample);
    b2 = -(r * r);
}

// This kind and the two after it supply the sizes and the static functions with which the
// FreqFilter templates are instantiated. The array sizes in the signatures have to match the
// constants.
struct TwoPoleKind {
    static constexpr int kControls = 2;
    static constexpr int kCoefs = 2;   // b1, b2
    static constexpr int kStates = 2;  // y1, y2
    static void Design(const float (&controls)[2], const Rate* rate, bool, double (&c)[2])
    {
        PoleCoefs(controls, rate, c[0], c[1]);
    }
    static double Tick(double x, const double (&c)[2], double (&s)[2])
    {
        // The older state is shifted before the newer is overwritten. With b1 = 0 and b2 = -0.25,
        // an impulse gives 1, 0, -0.25, 0, 0.0625.
        const double y0 = x + c[0] * s[0] + c[1] * s[1];
        s[1] = s[0];
        s[0] = y0;
        return y0;
    }
    static void Flush(double (&s)[2])
    {
        s[0] = FlushTiny(s[0]);
        s[1] = FlushTiny(s[1]);
    }
};

struct TwoZeroKind {
    static constexpr int kControls = 2;
    static constexpr int kCoefs = 2;
    static constexpr int kStates = 2;  // x1, x2
    static void Design(const float (&controls)[2], const Rate* rate, bool, double (&c)[2])
    {
        PoleCoefs(controls, rate, c[0], c[1]);
        // Negated, the same frequency and radius place zeros where TwoPole has its poles. Fed the
        // TwoPole response 1, 0, -0.25 with coefficients 0 and 0.25, the third output is -0.25 +
        // 0.25 = 0.
        c[0] = -c[0];
        c[1] = -c[1];
    }
    static double Tick(double x, const double (&c)[2], double (&s)[2])
    {
        const double y = x + c[0] * s[0] + c[1] * s[1];
        s[1] = s[0];
        s[0] = x;
        return y;
    }
    // Nothing to flush: the states are past inputs and are not fed back.
    static void Flush(double (&)[2]) {}
};

struct APFKind {
    static constexpr int kControls = 2;
    static constexpr int kCoefs = 2;
    static constexpr int kStates = 4;  // y1, y2, x1, x2
    static void Design(const float (&controls)[2], const Rate* rate, bool, double (&c)[2])
    {
        PoleCoefs(controls, rate, c[0], c[1]);
    }
    static double Tick(double x, const double (&c)[2], double (&s)[4])
    {
        // The same two coefficients weigh the past outputs and, with the opposite sign, the past
        // inputs. Both pairs are shifted after y0 has been computed, since y0 needs the old
        // values.
        const double y0 = x + c[0] * (s[0] - s[2]) + c[1] * (s[1] - s[3]);
        s[1] = s[0];
        s[0] = y0;
        s[3] = s[2];
        s[2] = x;
        return y0;
    }
    // Flushes just the two output states, which are the recursive ones; the input states are
    // replaced by new samples anyway.
    static void Flush(double (&s)[4])
    {
        s[0] = FlushTiny(s[0]);
        s[1] = FlushTiny(s[1]);
    }
};

// Binds a kind to the shared constructor and calc function, giving the plain function of one Unit
// pointer that the registrations below pass on.
template <class Kind>
void Primed_Ctor(Unit* u)
{
    FreqFilter_Ctor<Kind>(u, FreqFilter_next<Kind>, FirstSample::kPrimed);
}

// ---------------------------------------------------------------------------------------------
// Non-recursive filters over the last one or two input samples.

template <int Taps>
struct Fir : Unit {
    // Past inputs, newest first. Units with the same tap count share this layout; their kind
    // differs only in the calc function.
    double x[Taps];  // x1 (, x2)
};

// Each kind's Tick sees the new sample and the taps before they are shifted. kFirstIsInput tells
// Fir_Ctor what Tick would give with all taps equal to the input: here 0.5 * (x + x) = x.
struct LPZ1Kind {
    static constexpr int kTaps = 1;
    static double Tick(double x, const double (&s)[1], const Rate*) { return 0.5 * (x + s[0]); }
    static constexpr bool kFirstIsInput = true;
};
struct HPZ1Kind {
    static constexpr int kTaps = 1;
    static double Tick(double x, const double (&s)[1], const Rate*) { return 0.5 * (x - s[0]); }
    static constexpr bool kFirstIsInput = false;
};
// The difference per sample times the sample rate is the change per second: a rise of 0.001 per
// sample at 48000 Hz gives 48.
struct SlopeKind {
    static constexpr int kTaps = 1;
    static double Tick(double x, const double (&s)[1], const Rate* rate) { return (x - s[0]) * rate->mSampleRate; }
    static constexpr bool kFirstIsInput = false;
};
// The weights 1, 2, 1 add up to 4, so a constant passes unchanged, while an alternating 1, -1, 1
// cancels to 0.
struct LPZ2Kind {
    static constexpr int kTaps = 2;
    static double Tick(double x, const double (&s)[2], const Rate*) { return 0.25 * (x + 2.0 * s[0] + s[1]); }
    static constexpr bool kFirstIsInput = true;
};
// The reverse of LPZ2: a constant gives 1 - 2 + 1 = 0, and an alternating 1, -1, 1 gives 0.25 * 4
// = 1.
struct HPZ2Kind {
    static constexpr int kTaps = 2;
    static double Tick(double x, const double (&s)[2], const Rate*) { return 0.25 * (x - 2.0 * s[0] + s[1]); }
    static constexpr bool kFirstIsInput = false;
};
// A constant and an alternating signal both repeat after two samples and cancel. At a quarter of
// the sample rate, 1, 0, -1 gives a magnitude of 1.
struct BPZ2Kind {
    static constexpr int kTaps = 2;
    static double Tick(double x, const double (&s)[2], const Rate*) { return 0.5 * (x - s[1]); }
    static constexpr bool kFirstIsInput = false;
};
// Adds where BPZ2 subtracts, so a constant passes, and 1, 0, -1 at a quarter of the sample rate
// cancels.
struct BRZ2Kind {
    static constexpr int kTaps = 2;
    static double Tick(double x, const double (&s)[2], const Rate*) { return 0.5 * (x + s[1]); }
    static constexpr bool kFirstIsInput = true;
};

// Copies the taps to locals, runs the kind's Tick over the block and copies them back, so the next
// block continues seamlessly.
template <class Kind>
void Fir_next(Unit* u, int n)
{
    auto* unit = static_cast<Fir<Kind::kTaps>*>(u);
    float* out = u->mOutBuf[0];
    const Rate* rate = u->mRate;
    WithSignal(u, 0, [&](auto in) {
        double s[Kind::kTaps];
        for (int k = 0; k < Kind::kTaps; ++k)
            s[k] = unit->x[k];
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            out[i] = static_cast<float>(Kind::Tick(x, s, rate));
            // Resolved at compile time, as s[1] does not exist for one tap. The shift must come
            // before s[0] is replaced.
            if constexpr (Kind::kTaps == 2)
                s[1] = s[0];
            s[0] = x;
        }
        for (int k = 0; k < Kind::kTaps; ++k)
            unit->x[k] = s[k];
    });
}

// The first output is the first input sample for the low-pass and band-reject forms, 0 for the
// others: every tap starts at the first input sample.
template <class Kind>
void Fir_Ctor(Unit* u)
{
    auto* unit = static_cast<Fir<Kind::kTaps>*>(u);
    u->mCalcFunc = Fir_next<Kind>;
    const float x0 = In0(u, 0);
    for (int k = 0; k < Kind::kTaps; ++k)
        unit->x[k] = x0;
    u->mOutBuf[0][0] = Kind::kFirstIsInput ? x0 : 0.f;
}

// ---------------------------------------------------------------------------------------------
// Delay1 and Delay2: the input one or two samples late, the first ones given by inputs.

struct Delay1 : Unit {
    float x1;
};

// The input is read before the output is written, so the result also holds if both use the same
// memory.
void Delay1_next(Unit* u, int n)
{
    auto* unit = static_cast<Delay1*>(u);
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        float x1 = unit->x1;
        for (int i = 0; i < n; ++i) {
            const float x = in[i];
            out[i] = x1;
            x1 = x;
        }
        unit->x1 = x1;
    });
}

void Delay1_Ctor(Unit* u)
{
    auto* unit = static_cast<Delay1*>(u);
    u->mCalcFunc = Delay1_next;
    unit->x1 = In0(u, 1);
    // The state is not shifted here, so the first block begins with this same value and the input
    // follows from its second sample.
    u->mOutBuf[0][0] = unit->x1;
}

struct Delay2 : Unit {
    float x1;
    float x2;
};

// With x1 = 5, x2 = 7 and input 1, 2, 3, the output is 7, 5, 1. x2 must take over x1 before x1
// takes the new sample.
void Delay2_next(Unit* u, int n)
{
    auto* unit = static_cast<Delay2*>(u);
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        float x1 = unit->x1;
        float x2 = unit->x2;
        for (int i = 0; i < n; ++i) {
            const float x = in[i];
            out[i] = x2;
            x2 = x1;
            x1 = x;
        }
        unit->x1 = x1;
        unit->x2 = x2;
    });
}

void Delay2_Ctor(Unit* u)
{
    auto* unit = static_cast<Delay2*>(u);
    u->mCalcFunc = Delay2_next;
    // Input 1 is the value one sample back and input 2 the value two back, so input 2 is heard
    // first.
    unit->x1 = In0(u, 1);
    unit->x2 = In0(u, 2);
    u->mOutBuf[0][0] = unit->x2;
}

// ---------------------------------------------------------------------------------------------
// Flip: every other sample negated, the pattern running on across blocks (the samples at even
// positions of the running sample count are negated).

// Negates the samples whose index has the parity `negatedParity`.
template <class In>
void FlipBlock(In in, float* out, int n, int negatedParity)
{
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        out[i] = (i & 1) == negatedParity ? -x : x;
    }
}

// With an even block length each block starts at an even running count, so the even indices are
// negated whatever the block number.
void Flip_next_even(Unit* u, int n)
{
    WithSignal(u, 0, [&](auto in) { FlipBlock(in, u->mOutBuf[0], n, 0); });
}

void Flip_next_odd(Unit* u, int n)
{
    // With an odd length the parity of the starting count alternates. For blocks of 3, block 1
    // starts at count 3, so its even count 4 sits at index 1 and the odd index is negated.
    const int negatedParity = (u->mWorld->mBlockCounter & 1) ? 1 : 0;
    WithSignal(u, 0, [&](auto in) { FlipBlock(in, u->mOutBuf[0], n, negatedParity); });
}

void Flip_Ctor(Unit* u)
{
    const float x0 = In0(u, 0);
    // The block length's parity picks the calc function once, so an even length never needs the
    // block counter.
    if (u->mBlockLength & 1) {
        u->mCalcFunc = Flip_next_odd;
        u->mOutBuf[0][0] = (u->mWorld->mBlockCounter & 1) ? x0 : -x0;
    } else {
        u->mCalcFunc = Flip_next_even;
        u->mOutBuf[0][0] = x0;
    }
}

}  // namespace

void PoleZero_Register(InterfaceTable* table)
{
    // Must come first, since the calls below register through ft. None of these units passes a
    // destructor, as their state lies entirely within the unit's own struct.
    ft = table;
    DefineUnit(ft, "OnePole", sizeof(OnePole), OnePole_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "OneZero", sizeof(OneZero), OneZero_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "TwoPole", sizeof(FreqFilter<TwoPoleKind>), Primed_Ctor<TwoPoleKind>, nullptr, {3, 1});
    DefineUnit(ft, "TwoZero", sizeof(FreqFilter<TwoZeroKind>), Primed_Ctor<TwoZeroKind>, nullptr, {3, 1});
    DefineUnit(ft, "Decay", sizeof(Decay), Decay_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Decay2", sizeof(Decay2), Decay2_Ctor, nullptr, {3, 1});
    // Flip keeps no state of its own, so the bare Unit size is enough.
    DefineUnit(ft, "Flip", sizeof(Unit), Flip_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "Delay1", sizeof(Delay1), Delay1_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Delay2", sizeof(Delay2), Delay2_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "Integrator", sizeof(Integrator), Integrator_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "LeakDC", sizeof(LeakDC), LeakDC_Ctor, nullptr, {2, 1});
    // The size given must match the tap count of the kind, because Fir_Ctor casts to Fir<kTaps>
    // and fills that many taps.
    DefineUnit(ft, "LPZ1", sizeof(Fir<1>), Fir_Ctor<LPZ1Kind>, nullptr, {1, 1});
    DefineUnit(ft, "HPZ1", sizeof(Fir<1>), Fir_Ctor<HPZ1Kind>, nullptr, {1, 1});
    DefineUnit(ft, "LPZ2", sizeof(Fir<2>), Fir_Ctor<LPZ2Kind>, nullptr, {1, 1});
    DefineUnit(ft, "HPZ2", sizeof(Fir<2>), Fir_Ctor<HPZ2Kind>, nullptr, {1, 1});
    DefineUnit(ft, "BPZ2", sizeof(Fir<2>), Fir_Ctor<BPZ2Kind>, nullptr, {1, 1});
    DefineUnit(ft, "BRZ2", sizeof(Fir<2>), Fir_Ctor<BRZ2Kind>, nullptr, {1, 1});
    DefineUnit(ft, "APF", sizeof(FreqFilter<APFKind>), Primed_Ctor<APFKind>, nullptr, {3, 1});
    DefineUnit(ft, "Slope", sizeof(Fir<1>), Fir_Ctor<SlopeKind>, nullptr, {1, 1});
}
