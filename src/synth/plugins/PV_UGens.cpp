// The phase-vocoder units: each transforms the spectral frame of its chain in place (thresholds,
// products of two frames, shifts, combs, wipes, scrambles, freezes) and passes the chain on.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FFT_UGens.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"

namespace al_spectral {
namespace {

constexpr double kPi = 3.141592653589793;
// The ratio range -1 .. 1 is cut into 2048 steps of 1/1024, and both tables hold one entry more so
// that a ratio of exactly 1 has its own slot. LutIndex clamps to this same size, so the constant,
// the 1024 scale in ToPolar and the fill loop must change together.
constexpr int32_t kLutSize = 2048;

// atan(r) and 1 / cos(atan(r)) for r = (i - 1024) / 1024, i = 0 .. 2047; entry 2048 is r = 1.
float gPhaseLUT[kLutSize + 1];
float gMagLUT[kLutSize + 1];

// The constructor of the static object below fills both tables once, while the program or library
// loads. Until then they hold zeros, so ToPolar gives wrong magnitudes if another file's static
// initialisation reaches it first.
struct FillAtStartup {
    FillAtStartup()
    {
        for (int32_t i = 0; i < kLutSize; ++i) {
            const double r = (i - 1024) / 1024.0;
            const double angle = std::atan(r);
            gPhaseLUT[i] = static_cast<float>(angle);
            gMagLUT[i] = static_cast<float>(1.0 / std::cos(angle));
        }
        // The loop stops at r = 2047/1024 - 1, so the entry for r = 1 is written by hand: atan(1)
        // = pi/4 and 1/cos(pi/4) = sqrt(2).
        gPhaseLUT[kLutSize] = static_cast<float>(kPi / 4.0);
        gMagLUT[kLutSize] = 1.4142135f;
    }
} gFillAtStartup;

// --- Frames -----------------------------------------------------------------------------------

// A frame in a buffer: DC and Nyquist, then K pairs. `a` and `b` of a pair are (re, im) in complex
// form and (magnitude, phase) in polar form.
struct Frame {
    // A Frame is a view that owns nothing. The buffer stays attached because the steps also need
    // its coord field and its sample count, not just the bins.
    SndBuf* buf;
    float* data;
    int32_t numBins;

    // The accessors are const yet return writable references, because constness covers the pointer
    // and not the samples behind it. Steps can therefore take a const Frame& and still edit the
    // spectrum. None of them checks its index.
    float& dc() const { return data[0]; }
    float& nyquist() const { return data[1]; }
    float& a(int32_t k) const { return data[2 + 2 * k]; }
    float& b(int32_t k) const { return data[3 + 2 * k]; }
};

// Needs a buffer that has passed CarriesFrame. The two samples for DC and Nyquist come off before
// halving: 1024 samples give 511 bins, the last of which sits at samples 1022 and 1023. A buffer
// of two samples gives zero bins, which the loops over bins must accept.
Frame FrameOf(SndBuf* buf)
{
    return {buf, buf->data, (buf->samples - 2) / 2};
}

// A buffer can carry a frame when it has sample memory for DC and Nyquist at least.
bool CarriesFrame(const SndBuf* buf)
{
    return buf && buf->data && buf->samples >= 2;
}

// The clamp keeps a table read inside 0 .. 2048 even when the scaled ratio is rounded or
// saturated.
int32_t LutIndex(float x)
{
    return std::clamp(al_float_to_int32_sat(x), 0, kLutSize);
}

// Complex to polar through the tables: one division and two table reads per bin. Phases lie in
// about -pi/4 .. 7pi/4.
void ToPolar(SndBuf* buf)
{
    const Frame f = FrameOf(buf);
    for (int32_t k = 0; k < f.numBins; ++k) {
        const float re = f.a(k);
        const float im = f.b(k);
        const float ax = std::fabs(re);
        const float ay = std::fabs(im);
        float mag, phase;
        // Dividing the smaller part by the larger keeps the ratio within -1 .. 1, the range of the
        // tables, and the strict test makes re non-zero here. For re = 4, im = 2 the ratio 0.5
        // gives index 1536, and the magnitude is 4 * 1.118 = 4.472, which is sqrt(20).
        if (ax > ay) {
            const int32_t i = LutIndex(im / re * 1024.f + 1024.f);
            mag = ax * gMagLUT[i];
            // The arctangent of im/re cannot tell a vector from its opposite, so the left half
            // plane gets half a turn added.
            phase = re > 0.f ? gPhaseLUT[i] : static_cast<float>(static_cast<double>(gPhaseLUT[i]) + kPi);
        } else if (im != 0.f) {
            const int32_t i = LutIndex(re / im * 1024.f + 1024.f);
            mag = ay * gMagLUT[i];
            phase = static_cast<float>((im > 0.f ? kPi / 2.0 : 3.0 * kPi / 2.0) - static_cast<double>(gPhaseLUT[i]));
        } else {
            // Both parts are zero, so there is no ratio to form; phase 0 is chosen for the silent
            // bin.
            mag = 0.f;
            phase = 0.f;
        }
        f.a(k) = mag;
        f.b(k) = phase;
    }
    // The form flag must change along with the samples, since Bring and later units in the chain
    // decide from it whether to convert. DC and Nyquist are plain signed reals in both forms and
    // need no conversion.
    buf->coord = kCoordPolar;
}

// The first two values ask for a conversion. kRaw and kAny make Bring do nothing: the step works
// on the stored pairs as they are, or looks at the form itself as MagNoise does.
enum class Form { kPolar, kComplex, kRaw, kAny };

// Converts only when the buffer is in the opposite form, so a chain of units that want the same
// form pays for one conversion. The converted frame stays in the buffer for the next unit.
void Bring(SndBuf* buf, Form form)
{
    if (form == Form::kPolar && buf->coord == kCoordComplex)
        ToPolar(buf);
    else if (form == Form::kComplex && buf->coord == kCoordPolar)
        ToComplex(buf);
}

// The first values of a unit's inputs, read before its output is written: an audio-rate unit's
// output may share memory with an input.
struct Inputs {
    float v[6] = {};
    explicit Inputs(const Unit* unit)
    {
        // Inputs beyond the unit's own count stay 0, and a unit with more than six would have the
        // rest ignored. A step that reads in[i] relies on i being below the input count given to
        // DefineUnit and below 6.
        const uint32_t n = std::min<uint32_t>(unit->mNumInputs, 6);
        for (uint32_t i = 0; i < n; ++i)
            v[i] = unit->mInBuf[i][0];
    }
    float operator[](int i) const { return v[i]; }
};

// Steps 2 and 3 of every frame: a negative chain passes -1; otherwise the chain goes on and the
// frame's buffer is found (World buffer 0 for a number that selects none). False when there is no
// frame to work on.
bool BeginOne(Unit* unit, const Inputs& in, Frame& a)
{
    if (in[0] < 0.f) {
        unit->mOutBuf[0][0] = -1.f;
        return false;
    }
    // The chain value is written before the buffer is checked, so a frame that cannot be processed
    // still passes down the chain instead of turning into -1.
    unit->mOutBuf[0][0] = in[0];
    SndBuf* buf = SpectralBufferOrFirst(unit, in[0]);
    if (!CarriesFrame(buf))
        return false;
    a = FrameOf(buf);
    return true;
}

// The same for two frames; frames of different sizes are left alone. `out` is the input whose
// value the unit outputs.
bool BeginTwo(Unit* unit, const Inputs& in, Frame& a, Frame& b, int out = 0)
{
    // One negative chain is enough to hold the unit back, so it works only in calls where both
    // inputs deliver a frame.
    if (in[0] < 0.f || in[1] < 0.f) {
        unit->mOutBuf[0][0] = -1.f;
        return false;
    }
    unit->mOutBuf[0][0] = in[out];
    SndBuf* bufA = SpectralBufferOrFirst(unit, in[0]);
    SndBuf* bufB = SpectralBufferOrFirst(unit, in[1]);
    // Equal sample counts let the two-frame steps loop over the bins of the first frame and index
    // the second with the same k.
    if (!CarriesFrame(bufA) || !CarriesFrame(bufB) || bufA->samples != bufB->samples)
        return false;
    a = FrameOf(bufA);
    b = FrameOf(bufB);
    return true;
}

// Records a rise from zero or below to above zero. The flag is set here but cleared by the caller
// once it has acted, so an edge that arrives between frames waits for the next usable frame. This
// is why callers run it before BeginOne or BeginTwo, which return early in calls without a frame.
void DetectTrigger(float trigger, float& previous, bool& triggered)
{
    if (trigger > 0.f && previous <= 0.f)
        triggered = true;
    previous = trigger;
}

// The synth's generator, copied for the duration of one calc call so that the draws of all its
// units form one sequence.
class Draws {
public:
    // The shared generator gets its new state back only in the destructor. Two Draws alive at once
    // for units of one synth would start from the same state, and the later destructor would
    // overwrite the other's progress, so keep each one in a narrow scope. Copying is disabled for
    // the same reason.
    explicit Draws(Unit* unit) : mShared(unit->mParent->mRandGen), mGen(*mShared) {}
    ~Draws() { *mShared = mGen; }
    Draws(const Draws&) = delete;
    Draws& operator=(const Draws&) = delete;
    float Unipolar() { return mGen.frand(); }
    float Bipolar() { return mGen.frand2(); }

private:
    RandGen* mShared;
    RandGen mGen;
};

// k = K * fraction (single precision, truncated), clipped to 0 .. K.
int32_t BinsOf(int32_t numBins, float fraction)
{
    // With 511 bins and a fraction of 0.5 the product 255.5 gives 255 bins. Negative fractions
    // give 0 and those above 1 give all bins, so callers can use the result directly as a loop
    // bound.
    return std::clamp(al_float_to_int32_sat(static_cast<float>(numBins) * fraction), 0, numBins);
}

// Starts from the identity and only swaps entries, so the result holds each bin 0 .. K-1 exactly
// once whatever is drawn. The wipes and the scramble depend on that. The array must have room for
// numBins entries.
void Shuffle(int32_t* order, int32_t numBins, Draws& draws)
{
    for (int32_t m = 0; m < numBins; ++m)
        order[m] = m;
    for (int32_t m = 0; m < numBins; ++m) {
        // The clamp guards the array index against a product that rounds up to the upper bound.
        // With zero bins the loop body does not run, so the clamp is not reached with an upper
        // limit of -1.
        const int32_t j =
            std::clamp(al_float_to_int32_sat(static_cast<float>(numBins - m) * draws.Unipolar()), 0, numBins - 1);
        std::swap(order[m], order[j]);
    }
}

// Shared end of most constructors. The first output value is simply the chain input, so units
// further down see a valid chain number before the first calc call.
void PV_Ctor(Unit* unit, UnitCalcFunc next)
{
    unit->mCalcFunc = next;
    unit->mOutBuf[0][0] = unit->mInBuf[0][0];
}

// --- Units without state, one frame ---------------------------------------------------------

using OneStep = void (*)(const Frame& a, const Inputs& in, Unit* unit);
using TwoStep = void (*)(const Frame& a, const Frame& b, const Inputs& in);

// The calc function of the stateless one-frame units. The order matters: inputs are copied first,
// BeginOne then writes the output and finds the buffer, Bring converts it to the form the step
// expects, and only then does the step edit the bins. Form and step are template arguments, so
// each unit gets its own function without needing any field for them.
template <Form kForm, OneStep kStep>
void One_next(Unit* unit, int)
{
    const Inputs in(unit);
    Frame a{};
    if (!BeginOne(unit, in, a))
        return;
    Bring(a.buf, kForm);
    kStep(a, in, unit);
}

// Both frames are brought to the same form before the step, which also rewrites the second buffer
// when it was in the other form.
template <Form kForm, TwoStep kStep>
void Two_next(Unit* unit, int)
{
    const Inputs in(unit);
    Frame a{}, b{};
    if (!BeginTwo(unit, in, a, b))
        return;
    Bring(a.buf, kForm);
    Bring(b.buf, kForm);
    kStep(a, b, in);
}

template <UnitCalcFunc kNext>
void Plain_Ctor(Unit* unit)
{
    PV_Ctor(unit, kNext);
}

void MagAbove(const Frame& f, const Inputs& in, Unit*)
{
    const float t = in[1];
    // DC and Nyquist carry a sign even in polar form, so their absolute values are compared, while
    // a bin's a value already is its magnitude. A value equal to the threshold is kept.
    if (t > std::fabs(f.dc()))
        f.dc() = 0.f;
    if (t > std::fabs(f.nyquist()))
        f.nyquist() = 0.f;
    for (int32_t k = 0; k < f.numBins; ++k)
        if (f.a(k) < t)
            f.a(k) = 0.f;
}

void MagBelow(const Frame& f, const Inputs& in, Unit*)
{
    const float t = in[1];
    if (std::fabs(f.dc()) > t)
        f.dc() = 0.f;
    if (std::fabs(f.nyquist()) > t)
        f.nyquist() = 0.f;
    for (int32_t k = 0; k < f.numBins; ++k)
        if (f.a(k) > t)
            f.a(k) = 0.f;
}

float ClipSigned(float x, float t)
{
    if (std::fabs(x) > t)
        return x < 0.f ? -t : t;
    return x;
}

void MagClip(const Frame& f, const Inputs& in, Unit*)
{
    const float t = in[1];
    f.dc() = ClipSigned(f.dc(), t);
    f.nyquist() = ClipSigned(f.nyquist(), t);
    for (int32_t k = 0; k < f.numBins; ++k)
        if (f.a(k) > t)
            f.a(k) = t;
}

void MagSquared(const Frame& f, const Inputs&, Unit*)
{
    // Squaring drops the sign, so a DC of -2 becomes 4; the phases of the bins are left alone.
    f.dc() = f.dc() * f.dc();
    f.nyquist() = f.nyquist() * f.nyquist();
    for (int32_t k = 0; k < f.numBins; ++k)
        f.a(k) = f.a(k) * f.a(k);
}

void MagNoise(const Frame& f, const Inputs&, Unit* unit)
{
    Draws draws(unit);
    // In polar form scaling the magnitude is enough. In complex form both parts must take the same
    // factor, otherwise the bin's phase would turn as well. Either way one number is drawn per
    // bin, then one each for DC and Nyquist, so the form does not affect how far the synth's
    // random sequence advances.
    if (f.buf->coord == kCoordPolar) {
        for (int32_t k = 0; k < f.numBins; ++k)
            f.a(k) *= draws.Bipolar();
    } else {
        for (int32_t k = 0; k < f.numBins; ++k) {
            const float r = draws.Bipolar();
            f.a(k) *= r;
            f.b(k) *= r;
        }
    }
    f.dc() *= draws.Bipolar();
    f.nyquist() *= draws.Bipolar();
}

void PhaseShift90(const Frame& f, const Inputs&, Unit*)
{
    for (int32_t k = 0; k < f.numBins; ++k) {
        // Multiplies the bin by i: (re, im) becomes (-im, re). The old real part is saved because
        // the first assignment overwrites it. DC and Nyquist are real and have no phase to turn.
        const float re = f.a(k);
        f.a(k) = -f.b(k);
        f.b(k) = re;
    }
}

void PhaseShift270(const Frame& f, const Inputs&, Unit*)
{
    for (int32_t k = 0; k < f.numBins; ++k) {
        // Multiplies by -i, the inverse of PhaseShift90: (re, im) becomes (im, -re).
        const float re = f.a(k);
        f.a(k) = f.b(k);
        f.b(k) = -re;
    }
}

void Conj(const Frame& f, const Inputs&, Unit*)
{
    for (int32_t k = 0; k < f.numBins; ++k)
        f.b(k) = 0.f - f.b(k);
}

// The comb of PV_RectComb and PV_RectComb2: a phase that steps by teeth / (K + 1) per bin from
// the phase input, wrapping once into [0, 1); `act` runs on DC (-1), each bin, and Nyquist (K)
// where the phase is above the width.
template <class Act>
void Comb(int32_t numBins, float teeth, float phase, float width, Act act)
{
    // K bins plus DC and Nyquist make K + 2 positions with K + 1 steps between them. With K = 7,
    // teeth 2, phase 0 and width 0.5 the step is 0.25; the phase passes 0.5 only at bins 2 and 6,
    // so act runs on those two. At exactly 0.5 it does not.
    const float step = teeth / static_cast<float>(numBins + 1);
    float p = phase;
    const auto advance = [&] {
        p += step;
        if (p >= 1.f)
            p -= 1.f;
        else if (p < 0.f)
            p += 1.f;
    };
    if (p > width)
        act(-1);
    advance();
    for (int32_t k = 0; k < numBins; ++k) {
        if (p > width)
            act(k);
        advance();
    }
    if (p > width)
        act(numBins);
}

void RectComb(const Frame& f, const Inputs& in, Unit*)
{
    // Zero in both halves of a pair means silence in polar and complex form alike, so this works
    // on the raw frame and needs no conversion.
    Comb(f.numBins, in[1], in[2], in[3], [&](int32_t k) {
        if (k < 0)
            f.dc() = 0.f;
        else if (k == f.numBins)
            f.nyquist() = 0.f;
        else
            f.a(k) = f.b(k) = 0.f;
    });
}

// Copies DC (-1), a bin, or Nyquist (K) of b into a.
void CopyPart(const Frame& a, const Frame& b, int32_t k)
{
    if (k < 0) {
        a.dc() = b.dc();
    } else if (k == a.numBins) {
        a.nyquist() = b.nyquist();
    } else {
        a.a(k) = b.a(k);
        a.b(k) = b.b(k);
    }
}

void ZeroPart(const Frame& a, int32_t k)
{
    if (k < 0) {
        a.dc() = 0.f;
    } else if (k == a.numBins) {
        a.nyquist() = 0.f;
    } else {
        a.a(k) = 0.f;
        a.b(k) = 0.f;
    }
}

// The parts a wipe of k bins covers: k > 0 DC and bins 0 .. k-1 (Nyquist too when k reaches K);
// k < 0 the top -k bins and Nyquist (DC too when -k reaches K).
template <class Act>
void Wipe(int32_t numBins, float wipe, Act act)
{
    // With K = 8, a wipe of 0.5 gives k = 4 and covers DC and bins 0 to 3; -0.25 gives k = -2 and
    // covers bins 6 and 7 and Nyquist. A product that truncates to 0 covers nothing.
    int32_t k = al_float_to_int32_sat(static_cast<float>(numBins) * wipe);
    if (k > 0) {
        act(-1);
        for (int32_t m = 0; m < std::min(k, numBins); ++m)
            act(m);
        if (k >= numBins)
            act(numBins);
    } else if (k < 0) {
        // Limits the count to K, so that the loop below starts at bin 0 or higher however negative
        // the wipe is.
        k = std::max(k, -numBins);
        if (k == -numBins)
            act(-1);
        for (int32_t m = numBins + k; m < numBins; ++m)
            act(m);
        act(numBins);
    }
}

void BrickWall(const Frame& f, const Inputs& in, Unit*)
{
    Wipe(f.numBins, in[1], [&](int32_t k) { ZeroPart(f, k); });
}

void LocalMax(const Frame& f, const Inputs& in, Unit*)
{
    const float t = in[1];
    const int32_t last = f.numBins - 1;
    // Must come before the reads of the first and last bin, which do not exist in a frame that
    // holds just DC and Nyquist.
    if (f.numBins < 1)
        return;
    // DC, Nyquist and the outer bins are read before anything is cleared, so that zeroing DC does
    // not change the test of bin 0, nor clearing the last bin that of Nyquist.
    const float d = std::fabs(f.dc());
    const float n = std::fabs(f.nyquist());
    const float m0 = f.a(0);
    const float mLast = f.a(last);
    if (d < t || d < m0)
        f.dc() = 0.f;
    // A single bin has DC on one side and Nyquist on the other; the general branch would read a
    // second bin that is not there.
    if (f.numBins == 1) {
        if (m0 < t || m0 < d || m0 < n)
            f.a(0) = 0.f;
    } else {
        if (m0 < t || m0 < d || m0 < f.a(1))
            f.a(0) = 0.f;
        for (int32_t k = 1; k < last; ++k) {
            const float mag = f.a(k);
            if (mag < t || mag < f.a(k - 1) || mag < f.a(k + 1))
                f.a(k) = 0.f;
        }
        if (mLast < t || mLast < n || mLast < f.a(last - 1))
            f.a(last) = 0.f;
    }
    if (n < t || n < mLast)
        f.nyquist() = 0.f;
}

// --- Units without state, two frames --------------------------------------------------------

void MagMul(const Frame& a, const Frame& b, const Inputs&)
{
    a.dc() *= b.dc();
    a.nyquist() *= b.nyquist();
    for (int32_t k = 0; k < a.numBins; ++k)
        a.a(k) *= b.a(k);
}

// Puts a floor under the divisor in MagDiv. The comparison is signed, so a negative b gives z,
// provided z is not negative too.
float AtLeast(float a, float z)
{
    return a > z ? a : z;
}

void MagDiv(const Frame& a, const Frame& b, const Inputs& in)
{
    const float z = in[2];
    a.dc() /= AtLeast(b.dc(), z);
    a.nyquist() /= AtLeast(b.nyquist(), z);
    for (int32_t k = 0; k < a.numBins; ++k)
        a.a(k) /= AtLeast(b.a(k), z);
}

// Gives a the sign of b, with zero in b counting as positive: a = 3, b = -1 gives -3; a = -3, b =
// 0 gives 3. DC and Nyquist have a sign instead of a phase, so this is their counterpart of
// copying the phase.
float SignLike(float a, float b)
{
    return (a > 0.f) == (b < 0.f) ? -a : a;
}

void CopyPhase(const Frame& a, const Frame& b, const Inputs&)
{
    a.dc() = SignLike(a.dc(), b.dc());
    a.nyquist() = SignLike(a.nyquist(), b.nyquist());
    for (int32_t k = 0; k < a.numBins; ++k)
        a.b(k) = b.b(k);
}

template <bool kMin>
void MinMax(const Frame& a, const Frame& b, const Inputs&)
{
    // Strict comparison, so equal magnitudes keep the first frame's value. When a bin is replaced
    // its phase comes along, because a magnitude from one frame with the phase of the other would
    // match neither.
    const auto replace = [](float x, float y) { return kMin ? x > y : x < y; };
    if (replace(std::fabs(a.dc()), std::fabs(b.dc())))
        a.dc() = b.dc();
    if (replace(std::fabs(a.nyquist()), std::fabs(b.nyquist())))
        a.nyquist() = b.nyquist();
    for (int32_t k = 0; k < a.numBins; ++k) {
        if (replace(a.a(k), b.a(k))) {
            a.a(k) = b.a(k);
            a.b(k) = b.b(k);
        }
    }
}

void Mul(const Frame& a, const Frame& b, const Inputs&)
{
    a.dc() *= b.dc();
    a.nyquist() *= b.nyquist();
    for (int32_t k = 0; k < a.numBins; ++k) {
        // All four parts are read into locals first, so the result is right even when both chains
        // name the same buffer.
        const float ra = a.a(k), ia = a.b(k), rb = b.a(k), ib = b.b(k);
        const float p = ra * rb;
        const float q = ia * ib;
        a.a(k) = p - q;
        // Three multiplications instead of four: the product of the sums less p and q leaves ra *
        // ib + ia * rb. For (1 + 2i)(3 + 4i), p = 3 and q = 8, which gives -5 and 21 - 3 - 8 = 10.
        a.b(k) = (ra + ia) * (rb + ib) - p - q;
    }
}

void Div(const Frame& a, const Frame& b, const Inputs&)
{
    a.dc() /= b.dc();
    a.nyquist() /= b.nyquist();
    for (int32_t k = 0; k < a.numBins; ++k) {
        const float ra = a.a(k), ia = a.b(k), rb = b.a(k), ib = b.b(k);
        const float d = rb * rb + ib * ib;
        a.a(k) = (ra * rb + ia * ib) / d;
        a.b(k) = (ia * rb - ra * ib) / d;
    }
}

void Add(const Frame& a, const Frame& b, const Inputs&)
{
    a.dc() += b.dc();
    a.nyquist() += b.nyquist();
    for (int32_t k = 0; k < a.numBins; ++k) {
        a.a(k) += b.a(k);
        a.b(k) += b.b(k);
    }
}

void RectComb2(const Frame& a, const Frame& b, const Inputs& in)
{
    Comb(a.numBins, in[2], in[3], in[4], [&](int32_t k) { CopyPart(a, b, k); });
}

void BinWipe(const Frame& a, const Frame& b, const Inputs& in)
{
    Wipe(a.numBins, in[2], [&](int32_t k) { CopyPart(a, b, k); });
}

// PV_Copy: the destination takes the whole frame and its form, and the chain goes on as it.
void Copy_next(Unit* unit, int)
{
    const Inputs in(unit);
    Frame a{}, b{};
    if (!BeginTwo(unit, in, a, b, 1))
        return;
    // The form has to travel with the samples, or the next unit would read polar pairs as complex
    // ones or the reverse. BeginTwo has already checked that both buffers have the same sample
    // count, so the copy fits the destination.
    b.buf->coord = a.buf->coord;
    std::memcpy(b.data, a.data, static_cast<size_t>(a.buf->samples) * sizeof(float));
}

void Copy_Ctor(Unit* unit)
{
    // PV_Ctor is not used because the first output must be the destination chain, input 1, as it
    // is in Copy_next.
    unit->mCalcFunc = Copy_next;
    unit->mOutBuf[0][0] = unit->mInBuf[1][0];
}

// --- PV_PhaseShift ----------------------------------------------------------------------------

struct PV_PhaseShift : Unit {
    float phaseAccum;
};

void PhaseShift_next(Unit* u, int)
{
    auto* unit = static_cast<PV_PhaseShift*>(u);
    const Inputs in(unit);
    Frame f{};
    if (!BeginOne(unit, in, f))
        return;
    Bring(f.buf, Form::kPolar);
    float shift = in[1];
    // With integration on, the shift grows by in[1] at each frame. The stored sum is reduced by
    // whole turns so that it keeps its precision over a long run; with a shift of 1 the seventh
    // frame applies 7 and stores about 0.717. While integration is off, the sum is kept but not
    // applied.
    if (al_float_to_int32_sat(in[2]) > 0) {
        shift += unit->phaseAccum;
        unit->phaseAccum = std::fmod(shift, 6.2831855f);
    }
    for (int32_t k = 0; k < f.numBins; ++k)
        f.b(k) += shift;
}

void PhaseShift_Ctor(Unit* u)
{
    static_cast<PV_PhaseShift*>(u)->phaseAccum = 0.f;
    PV_Ctor(u, PhaseShift_next);
}

// --- Units with a scratch frame ---------------------------------------------------------------

struct PV_Scratch : Unit {
    int32_t numBins;
    float* scratch;  // the first frame's samples
};

template <UnitCalcFunc kNext>
void Scratch_Ctor(Unit* u)
{
    auto* unit = static_cast<PV_Scratch*>(u);
    // The frame size is unknown at construction, so the memory is left for ScratchReady to
    // allocate. The null pointer is both its mark for the first frame and what lets the destructor
    // skip a unit that never received one.
    unit->numBins = 0;
    unit->scratch = nullptr;
    PV_Ctor(unit, kNext);
}

void Scratch_Dtor(Unit* u)
{
    auto* unit = static_cast<PV_Scratch*>(u);
    if (unit->scratch)
        ft->fRTFree(unit->mWorld, unit->scratch);
}

// Step 4 for the scratch units: the scratch frame at the first frame, frames of another size
// passed over later. False when the unit does nothing with this frame.
bool ScratchReady(PV_Scratch* unit, const Frame& f, const char* where)
{
    if (!unit->scratch) {
        unit->scratch = static_cast<float*>(ft->fRTAlloc(unit->mWorld, static_cast<size_t>(f.buf->samples) * sizeof(float)));
        if (!unit->scratch) {
            LogAllocFailed(where);
            // Replacing the calc function stops the unit from trying the allocation again at every
            // frame. The output of the current call is set to -1 by hand because BeginOne has
            // already written the chain value there.
            unit->mCalcFunc = FFT_ClearUnitOutputs;
            unit->mOutBuf[0][0] = -1.f;
            unit->mDone = 1;
            return false;
        }
        unit->numBins = f.numBins;
        return true;
    }
    // The scratch memory keeps the size of the first frame, so a frame with another bin count is
    // left untouched rather than reallocated for.
    return f.numBins == unit->numBins;
}

void MagSmear_next(Unit* u, int)
{
    auto* unit = static_cast<PV_Scratch*>(u);
    const Inputs in(unit);
    Frame f{};
    if (!BeginOne(unit, in, f) || !ScratchReady(unit, f, "PV_MagSmear_next"))
        return;
    Bring(f.buf, Form::kPolar);
    const int32_t numBins = f.numBins;
    const int32_t width = std::clamp(al_float_to_int32_sat(in[1]), 0, std::max(numBins - 1, 0));
    // The divisor is the full window even at the edges, where fewer bins are summed. With width 1
    // and magnitudes 3, 3, 3 the first bin becomes 2 and the middle one 3.
    const float scale = 1.f / static_cast<float>(2 * width + 1);
    float* scratch = unit->scratch;
    for (int32_t k = 0; k < numBins; ++k) {
        float sum = 0.f;
        for (int32_t j = std::max(k - width, 0); j <= std::min(k + width, numBins - 1); ++j)
            sum += f.a(j);
        // Results go to the scratch frame because the sums of later bins still need the unsmeared
        // magnitudes. DC and Nyquist take no part, so the copy back starts at sample 2.
        scratch[2 * k] = sum * scale;
        scratch[2 * k + 1] = f.b(k);
    }
    std::memcpy(f.data + 2, scratch, static_cast<size_t>(numBins) * 2 * sizeof(float));
}

void MagShift_next(Unit* u, int)
{
    auto* unit = static_cast<PV_Scratch*>(u);
    const Inputs in(unit);
    Frame f{};
    if (!BeginOne(unit, in, f) || !ScratchReady(unit, f, "PV_MagShift_next"))
        return;
    Bring(f.buf, Form::kPolar);
    const int32_t numBins = f.numBins;
    float* scratch = unit->scratch;
    // Phases stay at their own bins and only magnitudes move. Targets start at zero, so a bin that
    // nothing lands on is silent and bins that share a target add up.
    for (int32_t k = 0; k < numBins; ++k) {
        scratch[2 * k] = 0.f;
        scratch[2 * k + 1] = f.b(k);
    }
    const float stretch = in[1];
    float x = in[2];
    for (int32_t k = 0; k < numBins; ++k) {
        // Bin k goes to the rounded value of shift + k * stretch, with x built up by addition. A
        // stretch of 2 and shift of 1 send bins 0, 1, 2 to 1, 3, 5. Targets outside the frame are
        // dropped, not wrapped.
        const int32_t j = al_float_to_int32_sat(static_cast<double>(x) + 0.5);
        if (j >= 0 && j < numBins)
            scratch[2 * j] += f.a(k);
        x += stretch;
    }
    std::memcpy(f.data + 2, scratch, static_cast<size_t>(numBins) * 2 * sizeof(float));
}

void BinShift_next(Unit* u, int)
{
    auto* unit = static_cast<PV_Scratch*>(u);
    const Inputs in(unit);
    Frame f{};
    if (!BeginOne(unit, in, f) || !ScratchReady(unit, f, "PV_BinShift_next"))
        return;
    // Bins that meet at one target are summed, which is right for real and imaginary parts but not
    // for magnitudes and phases; hence the complex form.
    Bring(f.buf, Form::kComplex);
    const int32_t numBins = f.numBins;
    float* scratch = unit->scratch;
    std::memset(scratch, 0, static_cast<size_t>(numBins) * 2 * sizeof(float));
    const float stretch = in[1];
    const bool interpolate = in[3] > 0.f;
    float x = in[2];
    for (int32_t k = 0; k < numBins; ++k) {
        const float re = f.a(k);
        const float im = f.b(k);
        if (interpolate) {
            // Splits the bin between its two neighbours by distance: x = 2.25 gives three quarters
            // to bin 2 and one quarter to bin 3. The floor is needed for negative x, where
            // truncation would pick the wrong lower neighbour.
            const float fl = std::floor(x);
            const int32_t j = al_float_to_int32_sat(fl);
            const float g = x - fl;
            if (j >= 0 && j < numBins) {
                scratch[2 * j] += (1.f - g) * re;
                scratch[2 * j + 1] += (1.f - g) * im;
            }
            // The upper neighbour is j + 1, so its range check is shifted by one. At x = -0.25, j
            // is -1 and bin 0 still gets three quarters; at j = K - 1 the upper share falls off
            // the end.
            if (j >= -1 && j < numBins - 1) {
                scratch[2 * j + 2] += g * re;
                scratch[2 * j + 3] += g * im;
            }
        } else {
            const int32_t j = al_float_to_int32_sat(x + 0.5f);
            if (j >= 0 && j < numBins) {
                scratch[2 * j] += re;
                scratch[2 * j + 1] += im;
            }
        }
        x += stretch;
    }
    std::memcpy(f.data + 2, scratch, static_cast<size_t>(numBins) * 2 * sizeof(float));
}

// --- Units with a random order ----------------------------------------------------------------

struct PV_Ordered : Unit {
    int32_t* order;  // K entries
    int32_t numBins;
    float prevTrigger;
    bool triggered;
};

void Ordered_Ctor(Unit* u, UnitCalcFunc next)
{
    auto* unit = static_cast<PV_Ordered*>(u);
    unit->order = nullptr;
    unit->numBins = 0;
    // A previous value of 0 makes a trigger that is already positive in the first calc call count
    // as an edge.
    unit->prevTrigger = 0.f;
    unit->triggered = false;
    PV_Ctor(unit, next);
}

void Ordered_Dtor(Unit* u)
{
    auto* unit = static_cast<PV_Ordered*>(u);
    if (unit->order)
        ft->fRTFree(unit->mWorld, unit->order);
}

// Gives up for good: the chain is -1 from now on.
void GiveUp(Unit* unit, const char* where)
{
    LogAllocFailed(where);
    unit->mCalcFunc = FFT_ClearUnitOutputs;
    unit->mOutBuf[0][0] = -1.f;
    unit->mDone = 1;
}

// Step 4 for the ordered units: the order at the first frame and after each trigger edge.
bool OrderReady(PV_Ordered* unit, int32_t numBins, const char* where)
{
    if (!unit->order) {
        // Asks for at least one entry so that a frame without bins does not request zero bytes and
        // confuse an empty block with a failed allocation.
        unit->order = static_cast<int32_t*>(ft->fRTAlloc(unit->mWorld, static_cast<size_t>(std::max(numBins, 1)) * sizeof(int32_t)));
        if (!unit->order) {
            GiveUp(unit, where);
            return false;
        }
        unit->numBins = numBins;
        Draws draws(unit);
        Shuffle(unit->order, numBins, draws);
        return true;
    }
    // The order holds bin numbers of the first frame's size, so it cannot be applied to another
    // size. A pending trigger is kept in that case, since it is cleared only further down.
    if (numBins != unit->numBins)
        return false;
    if (unit->triggered) {
        unit->triggered = false;
        Draws draws(unit);
        Shuffle(unit->order, numBins, draws);
    }
    return true;
}

void RandComb_next(Unit* u, int)
{
    auto* unit = static_cast<PV_Ordered*>(u);
    const Inputs in(unit);
    DetectTrigger(in[2], unit->prevTrigger, unit->triggered);
    Frame f{};
    if (!BeginOne(unit, in, f) || !OrderReady(unit, f.numBins, "PV_RandComb_next"))
        return;
    const int32_t k = BinsOf(f.numBins, in[1]);
    // The order stays put between triggers, so raising the wipe adds bins to those already cleared
    // and lowering it gives the same ones back. DC and Nyquist are not in the order; they are
    // cleared when the count reaches all bins.
    for (int32_t m = 0; m < k; ++m)
        ZeroPart(f, unit->order[m]);
    if (k == f.numBins) {
        f.dc() = 0.f;
        f.nyquist() = 0.f;
    }
}

void RandComb_Ctor(Unit* u)
{
    Ordered_Ctor(u, RandComb_next);
}

void RandWipe_next(Unit* u, int)
{
    auto* unit = static_cast<PV_Ordered*>(u);
    const Inputs in(unit);
    DetectTrigger(in[3], unit->prevTrigger, unit->triggered);
    Frame a{}, b{};
    if (!BeginTwo(unit, in, a, b) || !OrderReady(unit, a.numBins, "PV_RandWipe_next"))
        return;
    const int32_t k = BinsOf(a.numBins, in[2]);
    // The order holds bin numbers only, so DC and Nyquist stay those of the first frame even at a
    // full wipe.
    for (int32_t m = 0; m < k; ++m)
        CopyPart(a, b, unit->order[m]);
}

void RandWipe_Ctor(Unit* u)
{
    Ordered_Ctor(u, RandWipe_next);
}

// --- PV_Diffuser ------------------------------------------------------------------------------

struct PV_Diffuser : Unit {
    int32_t numBins;
    float prevTrigger;
    float* offsets;  // K phase offsets
    bool triggered;
};

// Draws one offset per bin. Diffuser_next adds the same offsets at each frame until this runs
// again, so numBins and the array must be set before the call.
void ChooseOffsets(PV_Diffuser* unit)
{
    Draws draws(unit);
    for (int32_t m = 0; m < unit->numBins; ++m)
        unit->offsets[m] = static_cast<float>(static_cast<double>(draws.Unipolar()) * 6.283185307179586);
}

void Diffuser_next(Unit* u, int)
{
    auto* unit = static_cast<PV_Diffuser*>(u);
    const Inputs in(unit);
    DetectTrigger(in[1], unit->prevTrigger, unit->triggered);
    Frame f{};
    if (!BeginOne(unit, in, f))
        return;
    if (!unit->offsets) {
        unit->offsets = static_cast<float*>(ft->fRTAlloc(unit->mWorld, static_cast<size_t>(std::max(f.numBins, 1)) * sizeof(float)));
        if (!unit->offsets) {
            GiveUp(unit, "PV_Diffuser_next");
            return;
        }
        unit->numBins = f.numBins;
        ChooseOffsets(unit);
    } else if (f.numBins != unit->numBins) {
        return;
    } else if (unit->triggered) {
        unit->triggered = false;
        ChooseOffsets(unit);
    }
    Bring(f.buf, Form::kPolar);
    const int32_t k = BinsOf(f.numBins, in[1]);
    for (int32_t m = 0; m < k; ++m)
        f.b(m) += unit->offsets[m];
}

void Diffuser_Ctor(Unit* u)
{
    auto* unit = static_cast<PV_Diffuser*>(u);
    unit->numBins = 0;
    unit->prevTrigger = 0.f;
    unit->offsets = nullptr;
    unit->triggered = false;
    PV_Ctor(unit, Diffuser_next);
}

void Diffuser_Dtor(Unit* u)
{
    auto* unit = static_cast<PV_Diffuser*>(u);
    if (unit->offsets)
        ft->fRTFree(unit->mWorld, unit->offsets);
}

// --- PV_MagFreeze -----------------------------------------------------------------------------

struct PV_MagFreeze : Unit {
    int32_t numBins;
    float* mags;  // K frozen magnitudes
    float dc;
    float nyquist;
};

void MagFreeze_next(Unit* u, int)
{
    auto* unit = static_cast<PV_MagFreeze*>(u);
    const Inputs in(unit);
    Frame f{};
    if (!BeginOne(unit, in, f))
        return;
    // Unfrozen frames pass with their values intact and refresh the stored copy, so freezing holds
    // the last frame seen before the input rose. While frozen only the magnitudes, DC and Nyquist
    // are replaced; the phases remain those of the incoming frame.
    bool freeze = in[1] > 0.f;
    if (!unit->mags) {
        unit->mags = static_cast<float*>(ft->fRTAlloc(unit->mWorld, static_cast<size_t>(std::max(f.numBins, 1)) * sizeof(float)));
        if (!unit->mags) {
            GiveUp(unit, "PV_MagFreeze_next");
            return;
        }
        unit->numBins = f.numBins;
        freeze = false;  // the first frame is always stored
    } else if (f.numBins != unit->numBins) {
        return;
    }
    Bring(f.buf, Form::kPolar);
    if (freeze) {
        for (int32_t k = 0; k < f.numBins; ++k)
            f.a(k) = unit->mags[k];
        f.dc() = unit->dc;
        f.nyquist() = unit->nyquist;
    } else {
        for (int32_t k = 0; k < f.numBins; ++k)
            unit->mags[k] = f.a(k);
        unit->dc = f.dc();
        unit->nyquist = f.nyquist();
    }
}

void MagFreeze_Ctor(Unit* u)
{
    auto* unit = static_cast<PV_MagFreeze*>(u);
    unit->numBins = 0;
    unit->mags = nullptr;
    unit->dc = 0.f;
    unit->nyquist = 0.f;
    PV_Ctor(unit, MagFreeze_next);
}

void MagFreeze_Dtor(Unit* u)
{
    auto* unit = static_cast<PV_MagFreeze*>(u);
    if (unit->mags)
        ft->fRTFree(unit->mWorld, unit->mags);
}

// --- PV_BinScramble ---------------------------------------------------------------------------

struct PV_BinScramble : Unit {
    int32_t* from;  // the second half of `to`'s block
    int32_t* to;    // 2K entries: the shuffled target bins, then the source bins
    int32_t numBins;
    float prevTrigger;
    float* scratch;  // the first frame's samples
    bool triggered;
};

// Shuffles the target bins, then draws each target's source within `width` bins of it. Sources are
// kept inside the frame's bins whatever the width (a negative one included).
void ChooseScramble(PV_BinScramble* unit, float width)
{
    const int32_t numBins = unit->numBins;
    Draws draws(unit);
    Shuffle(unit->to, numBins, draws);
    // Held in 64 bits because the conversion may saturate at the limits of int32, and adding a
    // target bin to that would overflow. With K = 8 and width 0.25 the spread is 2, so target 1
    // draws its source from 0 to 3.
    const int64_t spread = al_float_to_int32_sat(static_cast<float>(numBins) * width);
    for (int32_t m = 0; m < numBins; ++m) {
        const int64_t target = unit->to[m];
        const int64_t lo = std::max<int64_t>(target - spread, 0);
        const int64_t hi = std::min<int64_t>(target + spread, numBins - 1);
        const float at = static_cast<float>(lo) + static_cast<float>(hi - lo) * draws.Unipolar();
        unit->from[m] = std::clamp(al_float_to_int32_sat(at), 0, numBins - 1);
    }
}

void BinScramble_next(Unit* u, int)
{
    auto* unit = static_cast<PV_BinScramble*>(u);
    const Inputs in(unit);
    DetectTrigger(in[3], unit->prevTrigger, unit->triggered);
    Frame f{};
    if (!BeginOne(unit, in, f))
        return;
    if (!unit->to) {
        const size_t entries = 2 * static_cast<size_t>(std::max(f.numBins, 1));
        unit->to = static_cast<int32_t*>(ft->fRTAlloc(unit->mWorld, entries * sizeof(int32_t)));
        unit->scratch = static_cast<float*>(ft->fRTAlloc(unit->mWorld, static_cast<size_t>(f.buf->samples) * sizeof(float)));
        // Both pointers are already stored in the unit, so if just one allocation succeeded the
        // destructor still frees it.
        if (!unit->to || !unit->scratch) {
            GiveUp(unit, "PV_BinScramble_next");
            return;
        }
        // Both lists share one block, so `from` must not be freed by itself.
        unit->from = unit->to + entries / 2;
        unit->numBins = f.numBins;
        ChooseScramble(unit, in[2]);
    } else if (f.numBins != unit->numBins) {
        return;
    } else if (unit->triggered) {
        unit->triggered = false;
        // The width is read only when a new scramble is chosen; changing the input has no effect
        // until the next trigger.
        ChooseScramble(unit, in[2]);
    }
    float wipe = in[1];
    // A NaN fails both comparisons and becomes 0, so no bin is scrambled then.
    wipe = wipe > 1.f ? 1.f : (wipe > 0.f ? wipe : 0.f);
    const int32_t k = BinsOf(f.numBins, wipe);
    float* scratch = unit->scratch;
    // The target list holds each bin once, so the loop fills the whole scratch frame without
    // clearing it first. The first k targets take their drawn source and the others take
    // themselves. Pairs move whole, so either form works, and one source may feed several targets.
    for (int32_t m = 0; m < f.numBins; ++m) {
        const int32_t to = unit->to[m];
        const int32_t from = m < k ? unit->from[m] : to;
        scratch[2 * to] = f.a(from);
        scratch[2 * to + 1] = f.b(from);
    }
    std::memcpy(f.data + 2, scratch, static_cast<size_t>(f.numBins) * 2 * sizeof(float));
}

void BinScramble_Ctor(Unit* u)
{
    auto* unit = static_cast<PV_BinScramble*>(u);
    unit->from = nullptr;
    unit->to = nullptr;
    unit->numBins = 0;
    unit->prevTrigger = 0.f;
    unit->scratch = nullptr;
    unit->triggered = false;
    PV_Ctor(unit, BinScramble_next);
}

void BinScramble_Dtor(Unit* u)
{
    auto* unit = static_cast<PV_BinScramble*>(u);
    if (unit->to)
        ft->fRTFree(unit->mWorld, unit->to);
    if (unit->scratch)
        ft->fRTFree(unit->mWorld, unit->scratch);
}

// Stateless units need no fields beyond Unit and have nothing to free, hence the plain size and
// the null destructor.
template <Form kForm, OneStep kStep>
void DefineOne(InterfaceTable* table, const char* name, uint32_t inputs)
{
    DefineUnit(table, name, sizeof(Unit), Plain_Ctor<One_next<kForm, kStep>>, nullptr, {inputs, 1});
}

template <Form kForm, TwoStep kStep>
void DefineTwo(InterfaceTable* table, const char* name, uint32_t inputs)
{
    DefineUnit(table, name, sizeof(Unit), Plain_Ctor<Two_next<kForm, kStep>>, nullptr, {inputs, 1});
}

}  // namespace

// Each entry must agree with its step: the form the step expects, an input count above the highest
// index it reads, and for units with state the size of the struct that the calc function casts to.
// PV_RectComb2, for example, reads up to in[4] and so declares 5 inputs.
void initPV(InterfaceTable* table)
{
    DefineOne<Form::kPolar, MagAbove>(table, "PV_MagAbove", 2);
    DefineOne<Form::kPolar, MagBelow>(table, "PV_MagBelow", 2);
    DefineOne<Form::kPolar, MagClip>(table, "PV_MagClip", 2);
    DefineTwo<Form::kPolar, MagMul>(table, "PV_MagMul", 2);
    DefineTwo<Form::kPolar, MagDiv>(table, "PV_MagDiv", 3);
    DefineOne<Form::kPolar, MagSquared>(table, "PV_MagSquared", 1);
    DefineOne<Form::kAny, MagNoise>(table, "PV_MagNoise", 1);
    DefineUnit(table, "PV_Copy", sizeof(Unit), Copy_Ctor, nullptr, {2, 1});
    DefineTwo<Form::kPolar, CopyPhase>(table, "PV_CopyPhase", 2);
    DefineUnit(table, "PV_PhaseShift", sizeof(PV_PhaseShift), PhaseShift_Ctor, nullptr, {3, 1});
    DefineOne<Form::kComplex, PhaseShift90>(table, "PV_PhaseShift90", 1);
    DefineOne<Form::kComplex, PhaseShift270>(table, "PV_PhaseShift270", 1);
    DefineTwo<Form::kPolar, MinMax<true>>(table, "PV_Min", 2);
    DefineTwo<Form::kPolar, MinMax<false>>(table, "PV_Max", 2);
    DefineTwo<Form::kComplex, Mul>(table, "PV_Mul", 2);
    DefineTwo<Form::kComplex, Div>(table, "PV_Div", 2);
    DefineTwo<Form::kComplex, Add>(table, "PV_Add", 2);
    DefineOne<Form::kRaw, RectComb>(table, "PV_RectComb", 4);
    DefineTwo<Form::kRaw, RectComb2>(table, "PV_RectComb2", 5);
    DefineOne<Form::kRaw, BrickWall>(table, "PV_BrickWall", 2);
    DefineTwo<Form::kRaw, BinWipe>(table, "PV_BinWipe", 3);
    DefineOne<Form::kPolar, LocalMax>(table, "PV_LocalMax", 2);
    DefineOne<Form::kComplex, Conj>(table, "PV_Conj", 1);
    // Units that allocate memory at their first frame register a destructor that returns it.
    // PV_MagSmear, PV_MagShift and PV_BinShift share one struct and destructor, as PV_RandWipe and
    // PV_RandComb do.
    DefineUnit(table, "PV_BinScramble", sizeof(PV_BinScramble), BinScramble_Ctor, BinScramble_Dtor, {4, 1});
    DefineUnit(table, "PV_MagSmear", sizeof(PV_Scratch), Scratch_Ctor<MagSmear_next>, Scratch_Dtor, {2, 1});
    DefineUnit(table, "PV_MagShift", sizeof(PV_Scratch), Scratch_Ctor<MagShift_next>, Scratch_Dtor, {3, 1});
    DefineUnit(table, "PV_BinShift", sizeof(PV_Scratch), Scratch_Ctor<BinShift_next>, Scratch_Dtor, {4, 1});
    DefineUnit(table, "PV_RandWipe", sizeof(PV_Ordered), RandWipe_Ctor, Ordered_Dtor, {4, 1});
    DefineUnit(table, "PV_Diffuser", sizeof(PV_Diffuser), Diffuser_Ctor, Diffuser_Dtor, {2, 1});
    DefineUnit(table, "PV_RandComb", sizeof(PV_Ordered), RandComb_Ctor, Ordered_Dtor, {3, 1});
    DefineUnit(table, "PV_MagFreeze", sizeof(PV_MagFreeze), MagFreeze_Ctor, MagFreeze_Dtor, {2, 1});
}

}  // namespace al_spectral
