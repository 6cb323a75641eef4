// Band-limited oscillators: Blip, a train of impulses made of N equal harmonics, and Saw and Pulse,
// such trains integrated by a leaky integrator. N is always what fits below half the sample rate.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/OscFamily.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

InterfaceTable* ft = nullptr;

using osc_family::In0;

// The sine table holds 8192 entries over 2 pi (one more closes the cycle). A phase selects an
// entry with bits 16 to 28 and keeps 16 fraction bits below them; a fundamental period is half
// the table, so the phase x runs over [0, pi) per period and the train's harmonics are the
// multiples of 2x.
constexpr uint32_t kTableMask = 8191;
// Closer to a zero of the sine than this, the ratio below is replaced by its limit.
constexpr float kPoleGuard = 0.0005f;
constexpr float kLeak = 0.999f;

uint32_t TableIndex(uint32_t x) { return (x >> 16) & kTableMask; }

// The 16 fraction bits placed in the mantissa of 1.0, less 1.
float TableFraction(uint32_t x) { return std::bit_cast<float>(0x3F800000u | ((x << 7) & 0x7FFF80u)) - 1.f; }

float Interpolate(const float* table, uint32_t i, float fraction)
{
    return table[i] + (table[i + 1] - table[i]) * fraction;
}

// sin(x) as the ratio sin((2N + 1) x) / sin(x) divides by it, or a pole: at a zero of the sine
// the ratio's limit stands in.
//
// The ratio divides by the interpolated sine rather than multiplying by an interpolated cosecant
// from the shared table: near the sine's zeros a straight line between cosecant entries misses
// the curve by up to 0.3 %, an error that repeats with the phase but is sampled off the period,
// so it aliases over the whole band; integrated by Saw it stood 51 dB below a 440 Hz fundamental
// at 40 Hz. Dividing leaves what aliases more than 90 dB down.
struct Denominator {
    bool pole;
    float sine;
};

Denominator DenominatorAt(const float* sineTable, uint32_t x)
{
    const float sine = Interpolate(sineTable, TableIndex(x), TableFraction(x));
    return {std::fabs(sine) < kPoleGuard, sine};
}

// The number of harmonics in use and what turns the ratio into a train of unit impulses.
struct Harmonics {
    int32_t count;
    float scale;  // 0.5 / count

    // 2N + 1, the numerator's multiple of the phase; the product with the phase wraps.
    uint32_t Multiple() const { return static_cast<uint32_t>(count) * 2u + 1u; }

    // sin((2N + 1) x) / sin(x) at a phase that is not a pole.
    float Ratio(const float* sineTable, uint32_t x, Denominator d) const
    {
        const uint32_t m = Multiple() * x;
        return Interpolate(sineTable, TableIndex(m), TableFraction(m)) / d.sine;
    }

    // The impulse value (ratio - 1) / 2N: N equal cosines of amplitude 1/N, exactly 1 at a pole.
    float Impulse(const float* sineTable, uint32_t x, Denominator d) const
    {
        return d.pole ? 1.f : (Ratio(sineTable, x, d) - 1.f) * scale;
    }
};

Harmonics MakeHarmonics(int32_t count) { return {count, static_cast<float>(0.5 / static_cast<double>(count))}; }

// The most harmonics that fit below half the sample rate. A quotient that is not a number or does
// not fit in 32 bits (0 Hz among them), and fewer than two, give one.
int32_t MaxHarmonics(const Unit* unit, float freq)
{
    const double quotient = unit->mRate->mSampleRate * 0.5 / static_cast<double>(freq);
    if (!(quotient >= 2.0 && quotient < 2147483648.0))
        return 1;
    return static_cast<int32_t>(quotient);
}

int32_t PhaseIncrement(float freq, double cpsToInc)
{
    return al_float_to_int32_sat(static_cast<double>(freq) * cpsToInc);
}

// Half the table per period: 2^28 phase units per cycle of the fundamental.
double CpsToInc(const Unit* unit) { return ((8192.0 * unit->mRate->mSampleDur) * 65536.0) * 0.5; }

float SlopeFactor(const Unit* unit) { return static_cast<float>(unit->mRate->mSlopeFactor); }

uint32_t Advance(uint32_t phase, int32_t inc) { return phase + static_cast<uint32_t>(inc); }

// A value that has died away or run away restarts the integrator from rest.
float Flushed(float y)
{
    const float magnitude = std::fabs(y);
    return magnitude > 1e-15f && magnitude < 1e15f ? y : 0.f;
}

// The impulse value during a change of N: the train with the old harmonics fading into the train
// with the new ones over the block. A pole is exactly 1 in either.
struct Crossfade {
    Harmonics before;
    Harmonics now;
    float fade;
    float step;

    float Impulse(const float* sineTable, uint32_t x, Denominator d) const
    {
        if (d.pole)
            return 1.f;
        const float old = before.Impulse(sineTable, x, d);
        return old + fade * (now.Impulse(sineTable, x, d) - old);
    }
    void Advance() { fade += step; }
};

// The train with an unchanged N.
struct Steady {
    Harmonics now;
    float Impulse(const float* sineTable, uint32_t x, Denominator d) const { return now.Impulse(sineTable, x, d); }
    void Advance() {}
};

// ---------------------------------------------------------------------------------------------
// Blip

struct Blip : Unit {
    int32_t phase;
    int32_t numHarmIn;  // the harmonics input of the previous calculation
    int32_t numHarm;    // N in use
    float freqIn;
    float scale;
    double cpsToInc;
};

template <class Train>
uint32_t BlipRun(float* out, uint32_t phase, int32_t inc, Train train, int n)
{
    const float* sineTable = ft->mSine;
    for (int i = 0; i < n; ++i) {
        out[i] = train.Impulse(sineTable, phase, DenominatorAt(sineTable, phase));
        train.Advance();
        phase = Advance(phase, inc);
    }
    return phase;
}

void Blip_next(Unit* u, int n)
{
    auto* unit = static_cast<Blip*>(u);
    const float freq = In0(u, 0);
    const int32_t requested = al_float_to_int32_sat(In0(u, 1));
    int32_t inc = PhaseIncrement(freq, unit->cpsToInc);
    const Harmonics before{unit->numHarm, unit->scale};
    if (requested != unit->numHarmIn || !(freq == unit->freqIn)) {
        const int32_t most = MaxHarmonics(u, freq);
        int32_t count;
        if (most < requested) {
            count = most;
            // While the limit binds, the block of a change runs at the higher of the old and the
            // new frequency.
            inc = PhaseIncrement(std::max(unit->freqIn, freq), unit->cpsToInc);
        } else {
            count = requested < 2 ? 1 : requested;
        }
        const Harmonics now = MakeHarmonics(count);
        unit->numHarm = now.count;
        unit->scale = now.scale;
    }
    const Harmonics now{unit->numHarm, unit->scale};
    const auto phase = static_cast<uint32_t>(unit->phase);
    uint32_t end;
    if (now.count != before.count)
        end = BlipRun(u->mOutBuf[0], phase, inc, Crossfade{before, now, 0.f, SlopeFactor(u)}, n);
    else
        end = BlipRun(u->mOutBuf[0], phase, inc, Steady{now}, n);
    unit->phase = static_cast<int32_t>(end);
    unit->freqIn = freq;
    unit->numHarmIn = requested;
}

void Blip_Ctor(Unit* u)
{
    auto* unit = static_cast<Blip*>(u);
    unit->freqIn = In0(u, 0);
    unit->numHarmIn = al_float_to_int32_sat(In0(u, 1));
    unit->cpsToInc = CpsToInc(u);
    const int32_t count = std::min(unit->numHarmIn, MaxHarmonics(u, unit->freqIn));
    const Harmonics start = MakeHarmonics(count < 2 ? 1 : count);
    unit->numHarm = start.count;
    unit->scale = start.scale;
    unit->phase = 0;
    u->mCalcFunc = Blip_next;
    Blip_next(u, 1);
    unit->numHarm = start.count;
    unit->scale = start.scale;
    unit->phase = 0;
}

// ---------------------------------------------------------------------------------------------
// Saw and Pulse: N follows the frequency alone.

// Recomputes N when the frequency changed. Returns the block's phase increment: during a change
// of N, that of the higher of the old and new frequency.
template <class Osc>
int32_t FollowFrequency(Unit* u, Osc* unit, float freq)
{
    int32_t inc = PhaseIncrement(freq, unit->cpsToInc);
    if (!(freq == unit->freqIn)) {
        const Harmonics now = MakeHarmonics(MaxHarmonics(u, freq));
        if (now.count != unit->numHarm)
            inc = PhaseIncrement(std::max(unit->freqIn, freq), unit->cpsToInc);
        unit->numHarm = now.count;
        unit->scale = now.scale;
    }
    return inc;
}

struct Saw : Unit {
    int32_t phase;
    int32_t numHarm;
    float freqIn;
    float scale;
    float y1;  // the integrator
    double cpsToInc;
};

template <class Train>
void SawRun(Saw* unit, int32_t inc, Train train, int n)
{
    float* out = unit->mOutBuf[0];
    const float* sineTable = ft->mSine;
    auto phase = static_cast<uint32_t>(unit->phase);
    float y1 = unit->y1;
    for (int i = 0; i < n; ++i) {
        y1 = y1 * kLeak + train.Impulse(sineTable, phase, DenominatorAt(sineTable, phase));
        out[i] = y1;
        train.Advance();
        phase = Advance(phase, inc);
    }
    unit->y1 = Flushed(y1);
    unit->phase = static_cast<int32_t>(phase);
}

void Saw_next(Unit* u, int n)
{
    auto* unit = static_cast<Saw*>(u);
    const float freq = In0(u, 0);
    const Harmonics before{unit->numHarm, unit->scale};
    const int32_t inc = FollowFrequency(u, unit, freq);
    const Harmonics now{unit->numHarm, unit->scale};
    if (now.count != before.count)
        SawRun(unit, inc, Crossfade{before, now, 0.f, SlopeFactor(u)}, n);
    else
        SawRun(unit, inc, Steady{now}, n);
    unit->freqIn = freq;
}

// Where the integrator starts.
constexpr float kSawStart = -0.46f;

void Saw_Ctor(Unit* u)
{
    auto* unit = static_cast<Saw*>(u);
    unit->freqIn = In0(u, 0);
    unit->cpsToInc = CpsToInc(u);
    const Harmonics start = MakeHarmonics(MaxHarmonics(u, unit->freqIn));
    unit->numHarm = start.count;
    unit->scale = start.scale;
    unit->phase = 0;
    unit->y1 = kSawStart;
    u->mCalcFunc = Saw_next;
    Saw_next(u, 1);
    unit->scale = MakeHarmonics(unit->numHarm).scale;
    unit->phase = 0;
    unit->y1 = kSawStart;
}

struct Pulse : Unit {
    int32_t phase;
    int32_t phaseOff;  // where the second, subtracted train starts, in phase units
    int32_t numHarm;
    float freqIn;
    float scale;
    float y1;
    double cpsToInc;
};

// One period in phase units, the width's factor.
constexpr float kPeriodUnits = 268435456.f;

void Pulse_next(Unit* u, int n)
{
    auto* unit = static_cast<Pulse*>(u);
    const float freq = In0(u, 0);
    const float width = In0(u, 1);
    const Harmonics before{unit->numHarm, unit->scale};
    const int32_t inc = FollowFrequency(u, unit, freq);
    const Harmonics now{unit->numHarm, unit->scale};

    // A change of width moves the second train over the block as an extra increment.
    const int32_t newOff = al_float_to_int32_sat(width * kPeriodUnits);
    const auto offsetChange = static_cast<int32_t>(static_cast<uint32_t>(newOff) - static_cast<uint32_t>(unit->phaseOff));
    const int32_t inc2 = static_cast<int32_t>(
        static_cast<uint32_t>(inc) +
        static_cast<uint32_t>(al_float_to_int32_sat(static_cast<double>(offsetChange) * u->mRate->mSlopeFactor)));
    auto phase = static_cast<uint32_t>(unit->phase);
    uint32_t phase2 = phase + static_cast<uint32_t>(unit->phaseOff);
    unit->phaseOff = newOff;

    float* out = u->mOutBuf[0];
    const float* sineTable = ft->mSine;
    float y1 = unit->y1;
    if (now.count != before.count) {
        Crossfade train{before, now, 0.f, SlopeFactor(u)};
        for (int i = 0; i < n; ++i) {
            const float a = train.Impulse(sineTable, phase, DenominatorAt(sineTable, phase));
            const float b = train.Impulse(sineTable, phase2, DenominatorAt(sineTable, phase2));
            y1 = y1 * kLeak + (a - b);
            out[i] = y1;
            train.Advance();
            phase = Advance(phase, inc);
            phase2 = Advance(phase2, inc2);
        }
    } else {
        // The two trains' ratios are subtracted before scaling (their -1 cancels); a pole counts
        // as the ratio's limit 2N + 1.
        const float poleRatio = 1.f / now.scale + 1.f;
        const auto ratio = [&](uint32_t x) {
            const Denominator d = DenominatorAt(sineTable, x);
            return d.pole ? poleRatio : now.Ratio(sineTable, x, d);
        };
        for (int i = 0; i < n; ++i) {
            const float a = ratio(phase);
            const float b = ratio(phase2);
            y1 = y1 * kLeak + (a - b) * now.scale;
            out[i] = y1;
            phase = Advance(phase, inc);
            phase2 = Advance(phase2, inc2);
        }
    }
    unit->y1 = Flushed(y1);
    unit->phase = static_cast<int32_t>(phase);
    unit->freqIn = freq;
}

// Runs no kernel: the first calculation moves the second train from 0 to the width.
void Pulse_Ctor(Unit* u)
{
    auto* unit = static_cast<Pulse*>(u);
    unit->freqIn = In0(u, 0);
    unit->cpsToInc = CpsToInc(u);
    const Harmonics start = MakeHarmonics(MaxHarmonics(u, unit->freqIn));
    unit->numHarm = start.count;
    unit->scale = start.scale;
    unit->phase = 0;
    unit->phaseOff = 0;
    unit->y1 = 0.f;
    u->mCalcFunc = Pulse_next;
    u->mOutBuf[0][0] = 0.f;
}

}  // namespace

void BandLimited_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Blip", sizeof(Blip), Blip_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Saw", sizeof(Saw), Saw_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "Pulse", sizeof(Pulse), Pulse_Ctor, nullptr, {2, 1});
}
