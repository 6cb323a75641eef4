// Panners and cross-faders (Pan2, LinPan2, Balance2, XFade2, LinXFade2, Pan4, PanAz), the
// sound-field rotation Rotate2, the first-order B-format encoders PanB, PanB2, BiPanB2 and the ring
// decoder DecodeB2, and the registration of this family.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FilterSupport.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitDef.h"

namespace {

using namespace filters;

InterfaceTable* ft = nullptr;

constexpr float kSqrtHalf = 0.70710677f;  // W of a first-order B-format signal

// The shared sine table: 8193 points of one cycle, S[2048] = 1 (a quarter turn).
inline float S(int32_t i) { return ft->mSine[i]; }

// The equal-power pan law: i in 0 .. 2048 from a position -1 .. 1; the left (first) gain is
// S[2048 - i], the right (second) S[i]. A position beyond either end pans fully to that side; a
// position that is not a number pans fully left.
inline int32_t PanIndex(float position)
{
    const int32_t i = al_float_to_int32_sat(position * 1024.f + 1024.f + 0.5f);
    return std::clamp<int32_t>(i, 0, 2048);
}

// An angle as a table index: `scale` table points per unit of the control, wrapped to the table.
// A control too large for the 32-bit conversion (or not a number) reads as angle 0.
inline int32_t AngleIndex(float value, float scale)
{
    const float a = scale * value;
    const bool inRange = a >= -2147483648.f && a < 2147483648.f;
    const int32_t j = inRange ? static_cast<int32_t>(a) : INT32_MIN;
    return j & 8191;
}

struct SineCosine {
    float sine;
    float cosine;
};

inline SineCosine AngleOf(float value, float scale)
{
    const int32_t j = AngleIndex(value, scale);
    return {S(j), S((j + 2048) & 8191)};
}

// Moves K amplitudes from their current values to `target` across n samples, calling
// body(i, amps) with the amplitudes of each sample; the step is added after each use. The vector
// form (Lanes) steps four lanes a, a + s, a + 2s, a + 3s by 4s, as the vector kernels do, and
// leaves `amps` unchanged; the plain form leaves the values reached.
template <int K, bool Lanes, class Body>
inline void RunRamped(float (&amps)[K], const float (&target)[K], float slopeFactor, int n, Body&& body)
{
    float step[K];
    for (int k = 0; k < K; ++k)
        step[k] = (target[k] - amps[k]) * slopeFactor;
    if constexpr (!Lanes) {
        for (int i = 0; i < n; ++i) {
            body(i, amps);
            for (int k = 0; k < K; ++k)
                amps[k] += step[k];
        }
    } else {
        float lane[K][4];
        float step4[K];
        for (int k = 0; k < K; ++k) {
            const float s2 = step[k] + step[k];
            const float a2 = amps[k] + s2;
            lane[k][0] = amps[k];
            lane[k][1] = amps[k] + step[k];
            lane[k][2] = a2;
            lane[k][3] = a2 + step[k];
            step4[k] = s2 + s2;
        }
        for (int i = 0; i < n; ++i) {
            float current[K];
            for (int k = 0; k < K; ++k)
                current[k] = lane[k][i & 3];
            body(i, current);
            if ((i & 3) == 3) {
                for (int k = 0; k < K; ++k)
                    for (float& l : lane[k])
                        l += step4[k];
            }
        }
    }
}

// Holds amplitudes for the block: body(i, amps) for every sample.
template <int K, class Body>
inline void RunHeld(const float (&amps)[K], int n, Body&& body)
{
    for (int i = 0; i < n; ++i)
        body(i, amps);
}

bool IsVectorLength(const Unit* u) { return u->mBlockLength % 16 == 0; }

// Ramps the level of an audio-rate-position form when it changed; stores the level reached.
struct LevelRamp {
    float level;
    float step;
    LevelRamp(float& lastLevel, float newLevel, float slopeFactor)
        : level(lastLevel), step(Differs(newLevel, lastLevel) ? (newLevel - lastLevel) * slopeFactor : 0.f)
    {
    }
};

// The record of a unit whose K gains are made from C control inputs read once per block: the
// controls they were last made from, and the gains in use.
template <int C, int K>
struct Gains : Unit {
    float last[C];
    float amps[K];
};

// Makes the first gains from the controls.
template <int C, int K, class GainsOf>
void Gains_start(Gains<C, K>* unit, const float (&controls)[C], GainsOf&& gainsOf)
{
    for (int k = 0; k < C; ++k)
        unit->last[k] = controls[k];
    gainsOf(controls, unit->amps);
}

// The control-rate block: where a control differs from the one kept, the kept controls become the
// new ones and the gains ramp across the block to gainsOf(controls); otherwise the gains are held.
// After a ramp the vector form (whose lanes leave the gains where they were) keeps the target; so
// does the plain form with kKeepTarget, else it keeps the values it reached.
template <bool Lanes, bool kKeepTarget, int C, int K, class GainsOf, class Body>
void RampGains(Gains<C, K>* unit, const float (&controls)[C], GainsOf&& gainsOf, float slopeFactor, int n,
               Body&& body)
{
    bool changed = false;
    for (int k = 0; k < C; ++k)
        changed = changed || Differs(controls[k], unit->last[k]);
    if (!changed) {
        RunHeld(unit->amps, n, body);
        return;
    }
    for (int k = 0; k < C; ++k)
        unit->last[k] = controls[k];
    float target[K];
    gainsOf(controls, target);
    RunRamped<K, Lanes>(unit->amps, target, slopeFactor, n, body);
    if (kKeepTarget || Lanes) {
        for (int k = 0; k < K; ++k)
            unit->amps[k] = target[k];
    }
}

// ---------------------------------------------------------------------------------------------
// Pan2, LinPan2 and Balance2: a position and a level give a left and a right amplitude.

using Stereo = Gains<2, 2>;  // position, level; left, right

// The pan laws, from a position and a level.
struct EqualPower {
    static void Amps(float position, float level, float (&amps)[2])
    {
        const int32_t i = PanIndex(position);
        amps[0] = S(2048 - i) * level;
        amps[1] = S(i) * level;
    }
    static void FromControls(const float (&controls)[2], float (&amps)[2]) { Amps(controls[0], controls[1], amps); }
};

struct Linear {
    static void Amps(float position, float level, float (&amps)[2])
    {
        const float right = (position * 0.5f + 0.5f) * level;
        amps[0] = level - right;
        amps[1] = right;
    }
    static void FromControls(const float (&controls)[2], float (&amps)[2]) { Amps(controls[0], controls[1], amps); }
};

// Pan2 and LinPan2 send one signal (input 0) to both sides; Balance2 scales a left (0) and a right
// (1) signal. The position is input 1 (Pan2) or 2 (Balance2), the level the one after it.
template <class Law, bool Balance>
struct StereoLayout {
    static constexpr int kPosition = Balance ? 2 : 1;
    static constexpr int kLevel = kPosition + 1;
};

template <class Law, bool Balance, class Body>
void WithStereoInputs(const Unit* u, Body&& body)
{
    if constexpr (Balance)
        WithSignals(u, 0, 1, body);
    else
        WithSignal(u, 0, [&](auto in) { body(in, in); });
}

template <class Law, bool Balance, bool Lanes>
void Stereo_next_ak(Unit* u, int n)
{
    using Layout = StereoLayout<Law, Balance>;
    auto* unit = static_cast<Stereo*>(u);
    const float controls[2] = {In0(u, Layout::kPosition), In0(u, Layout::kLevel)};
    float* left = u->mOutBuf[0];
    float* right = u->mOutBuf[1];
    WithStereoInputs<Law, Balance>(u, [&](auto inL, auto inR) {
        const auto body = [&](int i, const float(&a)[2]) {
            const float l = inL[i];
            const float r = inR[i];
            left[i] = a[0] * l;
            right[i] = a[1] * r;
        };
        RampGains<Lanes, true>(unit, controls, Law::FromControls, SlopeFactorF(u), n, body);
    });
}

// Audio-rate position: the gains of every sample from its position, with the level ramped.
template <class Law, bool Balance>
void Stereo_next_aa(Unit* u, int n)
{
    using Layout = StereoLayout<Law, Balance>;
    auto* unit = static_cast<Stereo*>(u);
    const float* position = u->mInBuf[Layout::kPosition];
    LevelRamp ramp(unit->last[1], In0(u, Layout::kLevel), SlopeFactorF(u));
    float level = ramp.level;
    float* left = u->mOutBuf[0];
    float* right = u->mOutBuf[1];
    WithStereoInputs<Law, Balance>(u, [&](auto inL, auto inR) {
        for (int i = 0; i < n; ++i) {
            const float l = inL[i];
            const float r = inR[i];
            float amps[2];
            Law::Amps(position[i], level, amps);
            left[i] = amps[0] * l;
            right[i] = amps[1] * r;
            level += ramp.step;
        }
    });
    unit->last[1] = level;
}

template <class Law, bool Balance>
void Stereo_Ctor(Unit* u)
{
    using Layout = StereoLayout<Law, Balance>;
    auto* unit = static_cast<Stereo*>(u);
    if (IsAudioInput(u, Layout::kPosition))
        u->mCalcFunc = Stereo_next_aa<Law, Balance>;
    else if (IsVectorLength(u))
        u->mCalcFunc = Stereo_next_ak<Law, Balance, true>;
    else
        u->mCalcFunc = Stereo_next_ak<Law, Balance, false>;
    Gains_start(unit, {In0(u, Layout::kPosition), In0(u, Layout::kLevel)}, Law::FromControls);
    Stereo_next_aa<Law, Balance>(u, 1);
}

// ---------------------------------------------------------------------------------------------
// XFade2: equal-power cross-fade of inputs A (0) and B (1) by a pan (2) and a level (3).

using XFade2 = Gains<2, 2>;  // pan, level; A, B

template <bool Lanes>
void XFade2_next_ak(Unit* u, int n)
{
    auto* unit = static_cast<XFade2*>(u);
    const float controls[2] = {In0(u, 2), In0(u, 3)};
    float* out = u->mOutBuf[0];
    WithSignals(u, 0, 1, [&](auto a, auto b) {
        const auto body = [&](int i, const float(&amp)[2]) { out[i] = a[i] * amp[0] + b[i] * amp[1]; };
        RampGains<Lanes, true>(unit, controls, EqualPower::FromControls, SlopeFactorF(u), n, body);
    });
}

void XFade2_next_aa(Unit* u, int n)
{
    auto* unit = static_cast<XFade2*>(u);
    const float* pan = u->mInBuf[2];
    LevelRamp ramp(unit->last[1], In0(u, 3), SlopeFactorF(u));
    float level = ramp.level;
    float* out = u->mOutBuf[0];
    WithSignals(u, 0, 1, [&](auto a, auto b) {
        for (int i = 0; i < n; ++i) {
            float amps[2];
            EqualPower::Amps(pan[i], level, amps);
            out[i] = a[i] * amps[0] + b[i] * amps[1];
            level += ramp.step;
        }
    });
    unit->last[1] = level;
}

void XFade2_Ctor(Unit* u)
{
    auto* unit = static_cast<XFade2*>(u);
    if (IsAudioInput(u, 2))
        u->mCalcFunc = XFade2_next_aa;
    else
        u->mCalcFunc = IsVectorLength(u) ? XFade2_next_ak<true> : XFade2_next_ak<false>;
    Gains_start(unit, {In0(u, 2), In0(u, 3)}, EqualPower::FromControls);
    XFade2_next_aa(u, 1);
}

// ---------------------------------------------------------------------------------------------
// LinXFade2: linear cross-fade of A (0) and B (1) by a pan (2) clipped to -1 .. 1.

struct LinXFade2 : Unit {
    float lastPan;  // clipped
    float amp;      // g, the share of B
};

inline float ClipPan(float pan) { return std::clamp(pan, -1.f, 1.f); }
inline float ShareOfB(float pan) { return ClipPan(pan) * 0.5f + 0.5f; }

// The vector forms mix as B g + A (1 - g), the plain ones as A + (B - A) g.
template <bool Lanes>
inline float Mix(float a, float b, float g)
{
    return Lanes ? b * g + a * (1.f - g) : a + (b - a) * g;
}

template <bool Lanes>
void LinXFade2_next_i(Unit* u, int n)
{
    auto* unit = static_cast<LinXFade2*>(u);
    const float g = unit->amp;
    float* out = u->mOutBuf[0];
    WithSignals(u, 0, 1, [&](auto a, auto b) {
        for (int i = 0; i < n; ++i)
            out[i] = Mix<Lanes>(a[i], b[i], g);
    });
}

template <bool Lanes>
void LinXFade2_next_k(Unit* u, int n)
{
    auto* unit = static_cast<LinXFade2*>(u);
    const float pan = In0(u, 2);
    float* out = u->mOutBuf[0];
    WithSignals(u, 0, 1, [&](auto a, auto b) {
        const auto body = [&](int i, const float(&g)[1]) { out[i] = Mix<Lanes>(a[i], b[i], g[0]); };
        if (Differs(pan, unit->lastPan)) {
            unit->lastPan = ClipPan(pan);
            float g[1] = {unit->amp};
            const float target[1] = {ShareOfB(pan)};
            RunRamped<1, Lanes>(g, target, SlopeFactorF(u), n, body);
            unit->amp = Lanes ? target[0] : g[0];
        } else {
            const float g[1] = {unit->amp};
            RunHeld(g, n, body);
        }
    });
}

void LinXFade2_next_a(Unit* u, int n)
{
    const float* pan = u->mInBuf[2];
    float* out = u->mOutBuf[0];
    WithSignals(u, 0, 1, [&](auto a, auto b) {
        for (int i = 0; i < n; ++i)
            out[i] = Mix<false>(a[i], b[i], ShareOfB(pan[i]));
    });
}

void LinXFade2_Ctor(Unit* u)
{
    auto* unit = static_cast<LinXFade2*>(u);
    const bool vec = IsVectorLength(u);
    switch (InputRate(u, 2)) {
    case kAudioRate:
        u->mCalcFunc = LinXFade2_next_a;
        break;
    case kScalarRate:
        u->mCalcFunc = vec ? LinXFade2_next_i<true> : LinXFade2_next_i<false>;
        break;
    default:
        u->mCalcFunc = vec ? LinXFade2_next_k<true> : LinXFade2_next_k<false>;
        break;
    }
    unit->lastPan = ClipPan(In0(u, 2));
    unit->amp = ShareOfB(unit->lastPan);
    u->mOutBuf[0][0] = Mix<false>(In0(u, 0), In0(u, 1), unit->amp);
}

// ---------------------------------------------------------------------------------------------
// Pan4: an x, y position on the square of four speakers (left-front, right-front, left-back,
// right-back), equal power in both directions.

// Pan4 and PanB: one signal (input 0) on four outputs by three controls (inputs 1 to 3).
using FourOutputs = Gains<3, 4>;

template <void (*kAmps)(const float (&)[3], float (&)[4])>
void FourOutputs_next(Unit* u, int n)
{
    auto* unit = static_cast<FourOutputs*>(u);
    const float controls[3] = {In0(u, 1), In0(u, 2), In0(u, 3)};
    float* out[4] = {u->mOutBuf[0], u->mOutBuf[1], u->mOutBuf[2], u->mOutBuf[3]};
    WithSignal(u, 0, [&](auto in) {
        const auto body = [&](int i, const float(&a)[4]) {
            const float v = in[i];
            for (int k = 0; k < 4; ++k)
                out[k][i] = a[k] * v;
        };
        RampGains<false, false>(unit, controls, kAmps, SlopeFactorF(u), n, body);
    });
}

// The four gains from x, y and the level.
void Pan4_Amps(const float (&controls)[3], float (&amps)[4])
{
    float x = controls[0];
    float y = controls[1];
    const float level = controls[2];
    // A point outside the square is moved onto its edge along the line to the centre.
    if (std::fabs(x) > 1.f || std::fabs(y) > 1.f) {
        if (y > std::fabs(x)) {
            x = (x + y) / y - 1.f;
            y = 1.f;
        } else if (y < -std::fabs(x)) {
            x = -1.f - (x - y) / y;
            y = -1.f;
        } else if (x > std::fabs(y)) {
            y = (y + x) / x - 1.f;
            x = 1.f;
        } else {
            y = -1.f - (y - x) / x;
            x = -1.f;
        }
    }
    const int32_t ix = PanIndex(x);
    const int32_t iy = PanIndex(y);
    const float left = S(2048 - ix), right = S(ix), front = S(iy), back = S(2048 - iy);
    amps[0] = left * front * level;
    amps[1] = right * front * level;
    amps[2] = left * back * level;
    amps[3] = right * back * level;
}

void Pan4_Ctor(Unit* u)
{
    auto* unit = static_cast<FourOutputs*>(u);
    u->mCalcFunc = FourOutputs_next<Pan4_Amps>;
    Gains_start(unit, {In0(u, 1), In0(u, 2), In0(u, 3)}, Pan4_Amps);
    const float x0 = In0(u, 0);
    for (int k = 0; k < 4; ++k)
        u->mOutBuf[k][0] = unit->amps[k] * x0;
}

// ---------------------------------------------------------------------------------------------
// Rotate2: turns the sound field of an x and a y signal by a position (1 = half a turn).

using Rotate2 = Gains<1, 2>;  // position; sine, cosine

void Rotate2_Amps(const float (&position)[1], float (&amps)[2])
{
    const SineCosine sc = AngleOf(position[0], 4096.f);
    amps[0] = sc.sine;
    amps[1] = sc.cosine;
}

void Rotate2_next_ak(Unit* u, int n)
{
    auto* unit = static_cast<Rotate2*>(u);
    const float position[1] = {In0(u, 2)};
    float* outX = u->mOutBuf[0];
    float* outY = u->mOutBuf[1];
    WithSignals(u, 0, 1, [&](auto inX, auto inY) {
        const auto body = [&](int i, const float(&a)[2]) {
            const float x = inX[i];
            const float y = inY[i];
            outX[i] = a[1] * x + a[0] * y;
            outY[i] = a[1] * y - a[0] * x;
        };
        RampGains<false, true>(unit, position, Rotate2_Amps, SlopeFactorF(u), n, body);
    });
}

void Rotate2_Ctor(Unit* u)
{
    auto* unit = static_cast<Rotate2*>(u);
    u->mCalcFunc = Rotate2_next_ak;
    Gains_start(unit, {In0(u, 2)}, Rotate2_Amps);
    Rotate2_next_ak(u, 1);
}

// ---------------------------------------------------------------------------------------------
// PanB, PanB2 and BiPanB2: first-order B-format encoders (W, X, Y and, for PanB, Z).

// Azimuth, elevation and level; W, X, Y, Z.
void PanB_Amps(const float (&controls)[3], float (&amps)[4])
{
    const SineCosine a = AngleOf(controls[0], 4096.f);
    const SineCosine e = AngleOf(controls[1], 2048.f);
    const float level = controls[2];
    amps[0] = kSqrtHalf * level;
    amps[1] = a.cosine * e.cosine * level;
    amps[2] = -a.sine * e.cosine * level;
    amps[3] = e.sine * level;
}

void PanB_Ctor(Unit* u)
{
    auto* unit = static_cast<FourOutputs*>(u);
    u->mCalcFunc = FourOutputs_next<PanB_Amps>;
    Gains_start(unit, {In0(u, 1), In0(u, 2), In0(u, 3)}, PanB_Amps);
    FourOutputs_next<PanB_Amps>(u, 1);
}

using PanB2 = Gains<2, 3>;  // azimuth, level; W, X, Y

void PanB2_Amps(const float (&controls)[2], float (&amps)[3])
{
    const SineCosine a = AngleOf(controls[0], 4096.f);
    const float level = controls[1];
    amps[0] = kSqrtHalf * level;
    amps[1] = a.cosine * level;
    amps[2] = -a.sine * level;
}

// PanB2 encodes one signal (input 0; azimuth 1, level 2); BiPanB2 a pair A (0), B (1) placed
// opposite each other (azimuth 2, level 3): W of A + B, X and Y of A - B.
template <bool Bi, bool Lanes>
void PanB2_next(Unit* u, int n)
{
    auto* unit = static_cast<PanB2*>(u);
    constexpr int kAzimuth = Bi ? 2 : 1;
    const float controls[2] = {In0(u, kAzimuth), In0(u, kAzimuth + 1)};
    float* w = u->mOutBuf[0];
    float* x = u->mOutBuf[1];
    float* y = u->mOutBuf[2];
    const auto run = [&](auto sum, auto difference) {
        const auto body = [&](int i, const float(&a)[3]) {
            const float s = sum(i);
            const float d = difference(i);
            w[i] = s * a[0];
            x[i] = d * a[1];
            y[i] = d * a[2];
        };
        RampGains<Lanes, false>(unit, controls, PanB2_Amps, SlopeFactorF(u), n, body);
    };
    if constexpr (Bi) {
        WithSignals(u, 0, 1, [&](auto a, auto b) {
            run([&](int i) { return a[i] + b[i]; }, [&](int i) { return a[i] - b[i]; });
        });
    } else {
        WithSignal(u, 0, [&](auto in) { run([&](int i) { return in[i]; }, [&](int i) { return in[i]; }); });
    }
}

template <bool Bi>
void PanB2_Ctor(Unit* u)
{
    auto* unit = static_cast<PanB2*>(u);
    constexpr int kAzimuth = Bi ? 2 : 1;
    if (!Bi && IsVectorLength(u))
        u->mCalcFunc = PanB2_next<Bi, true>;
    else
        u->mCalcFunc = PanB2_next<Bi, false>;
    Gains_start(unit, {In0(u, kAzimuth), In0(u, kAzimuth + 1)}, PanB2_Amps);
    PanB2_next<Bi, false>(u, 1);
}

// ---------------------------------------------------------------------------------------------
// PanAz: one signal on a ring of n speakers, each receiving a half-sine window |width| speakers
// wide centred at position * n / 2 + orientation (position 2 is a full turn).

struct PanAz : Unit {
    float* amps;  // one per speaker; null when the position is audio rate
};

// The amplitude of speaker `speaker` of `count`. A wrapped position that is not finite or falls
// outside 0 .. 1 (a width of 0, non-finite controls, rounding at huge values) gives silence.
float PanAz_Amp(float position, float level, float width, float orientation, int speaker, int count)
{
    const float w = std::fabs(width);
    const float r = 1.f / w;
    const float range = static_cast<float>(count) * r;
    float c = (position * 0.5f * static_cast<float>(count) + w * 0.5f + orientation - static_cast<float>(speaker)) * r;
    c = c + std::floor(c * (1.f / range)) * -range;
    if (!(c >= 0.f && c < 1.f))
        return 0.f;
    return level * S(std::min<int32_t>(static_cast<int32_t>(c * 4096.f), 4095));
}

int SpeakerCount(const Unit* u) { return static_cast<int>(u->mNumOutputs); }

void PanAz_next_aa(Unit* u, int n)
{
    const float* position = u->mInBuf[1];
    const float level = In0(u, 2), width = In0(u, 3), orientation = In0(u, 4);
    const int count = SpeakerCount(u);
    WithSignal(u, 0, [&](auto in) {
        for (int k = 0; k < count; ++k) {
            float* out = u->mOutBuf[k];
            for (int i = 0; i < n; ++i)
                out[i] = PanAz_Amp(position[i], level, width, orientation, k, count) * in[i];
        }
    });
}

template <bool Lanes>
void PanAz_next_ak(Unit* u, int n)
{
    auto* unit = static_cast<PanAz*>(u);
    const float position = In0(u, 1), level = In0(u, 2), width = In0(u, 3), orientation = In0(u, 4);
    const int count = SpeakerCount(u);
    const float slopeFactor = SlopeFactorF(u);
    WithSignal(u, 0, [&](auto in) {
        for (int k = 0; k < count; ++k) {
            float* out = u->mOutBuf[k];
            const float target = PanAz_Amp(position, level, width, orientation, k, count);
            float amp[1] = {unit->amps[k]};
            if (target == amp[0]) {
                if (amp[0] == 0.f) {
                    for (int i = 0; i < n; ++i)
                        out[i] = 0.f;
                } else {
                    for (int i = 0; i < n; ++i)
                        out[i] = amp[0] * in[i];
                }
            } else {
                const float goal[1] = {target};
                RunRamped<1, Lanes>(amp, goal, slopeFactor, n,
                                    [&](int i, const float(&a)[1]) { out[i] = a[0] * in[i]; });
                unit->amps[k] = target;
            }
        }
    });
}

void PanAz_Ctor(Unit* u)
{
    auto* unit = static_cast<PanAz*>(u);
    unit->amps = nullptr;
    if (IsAudioInput(u, 1)) {
        u->mCalcFunc = PanAz_next_aa;
        PanAz_next_aa(u, 1);
        return;
    }
    ft->fClearUnitOutputs(u, 1);
    unit->amps = static_cast<float*>(ft->fRTAlloc(u->mWorld, sizeof(float) * SpeakerCount(u)));
    if (!unit->amps) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", "PanAz_Ctor");
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    for (int k = 0; k < SpeakerCount(u); ++k)
        unit->amps[k] = 0.f;
    u->mCalcFunc = IsVectorLength(u) ? PanAz_next_ak<true> : PanAz_next_ak<false>;
    PanAz_next_ak<false>(u, 1);
}

void PanAz_Dtor(Unit* u) { ft->fRTFree(u->mWorld, static_cast<PanAz*>(u)->amps); }

// ---------------------------------------------------------------------------------------------
// DecodeB2: a horizontal B-format signal (W, X, Y) decoded for n speakers on a ring, speaker i at
// the direction (orientation - i) * 2 pi / n.

struct DecodeB2 : Unit {
    float cosine;  // of the angle between speakers
    float sine;
    float wAmp;
    float xAmp;  // for speaker 0
    float yAmp;
};

void DecodeB2_next(Unit* u, int n)
{
    auto* unit = static_cast<DecodeB2*>(u);
    const int count = static_cast<int>(u->mNumOutputs);
    const float* w = u->mInBuf[0];
    const float* x = u->mInBuf[1];
    const float* y = u->mInBuf[2];
    const int sw = IsAudioInput(u, 0) ? 1 : 0, sx = IsAudioInput(u, 1) ? 1 : 0, sy = IsAudioInput(u, 2) ? 1 : 0;
    float xAmp = unit->xAmp;
    float yAmp = unit->yAmp;
    for (int k = 0; k < count; ++k) {
        float* out = u->mOutBuf[k];
        for (int i = 0; i < n; ++i)
            out[i] = w[i * sw] * unit->wAmp + x[i * sx] * xAmp + y[i * sy] * yAmp;
        const float turnedX = xAmp * unit->cosine + yAmp * unit->sine;
        yAmp = yAmp * unit->cosine - xAmp * unit->sine;
        xAmp = turnedX;
    }
}

void DecodeB2_Ctor(Unit* u)
{
    auto* unit = static_cast<DecodeB2*>(u);
    u->mCalcFunc = DecodeB2_next;
    const float angle = 6.2831855f / static_cast<float>(u->mNumOutputs);
    unit->cosine = std::cos(angle);
    unit->sine = std::sin(angle);
    unit->wAmp = kSqrtHalf;
    const float orientation = In0(u, 3);
    unit->xAmp = 0.5f * std::cos(orientation * angle);
    unit->yAmp = 0.5f * std::sin(orientation * angle);
    DecodeB2_next(u, 1);
}

}  // namespace

void Pan_Load(InterfaceTable* table)
{
    ft = table;
    constexpr uint32_t kCantAlias = kUnitDef_CantAliasInputsToOutputs;
    DefineUnit(ft, "Pan2", sizeof(Stereo), Stereo_Ctor<EqualPower, false>, nullptr, {3, 2});
    DefineUnit(ft, "Pan4", sizeof(FourOutputs), Pan4_Ctor, nullptr, {4, 4});
    DefineUnit(ft, "LinPan2", sizeof(Stereo), Stereo_Ctor<Linear, false>, nullptr, {3, 2});
    DefineUnit(ft, "Balance2", sizeof(Stereo), Stereo_Ctor<EqualPower, true>, nullptr, {4, 2}, kCantAlias);
    DefineUnit(ft, "Rotate2", sizeof(Rotate2), Rotate2_Ctor, nullptr, {3, 2});
    DefineUnit(ft, "XFade2", sizeof(XFade2), XFade2_Ctor, nullptr, {4, 1});
    DefineUnit(ft, "LinXFade2", sizeof(LinXFade2), LinXFade2_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "PanB", sizeof(FourOutputs), PanB_Ctor, nullptr, {4, 4});
    DefineUnit(ft, "PanB2", sizeof(PanB2), PanB2_Ctor<false>, nullptr, {3, 3}, kCantAlias);
    DefineUnit(ft, "BiPanB2", sizeof(PanB2), PanB2_Ctor<true>, nullptr, {4, 3});
    DefineUnit(ft, "PanAz", sizeof(PanAz), PanAz_Ctor, PanAz_Dtor, {5, 1}, kCantAlias);
    DefineUnit(ft, "DecodeB2", sizeof(DecodeB2), DecodeB2_Ctor, nullptr, {4, 1}, kCantAlias);
}
