// Pluck, a plucked string (a delay line of the string's period, excited by a burst of its input and
// fed back through a one-pole low-pass), and DelTapWr / DelTapRd, which write a signal into a mono
// buffer as a ring and read it back at any delay, the writer's position passed on a wire.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/DelayFamily.h"
#include "synth/plugins/DelayKernels.h"
#include "synth/server/UnitBuffer.h"

namespace {

using namespace delay_kernels;

// Stays null until one of the two Define functions at the end runs. The units allocate, free and
// clear through it, so none may be built before that.
InterfaceTable* ft = nullptr;

// ---------------------------------------------------------------------------------------------
// Pluck

enum PluckInput { kExcitation, kTrigger, kMaxDelay, kDelay, kDecay, kCoef };

// delayTime, decayTime and prevTrig hold last block's inputs, against which Pluck_next detects a
// change; delay and feedback are ramped values that the next block continues from. writePos counts
// up without wrapping and is masked at each access, so the ring's length must be a power of two.
struct Pluck : Unit {
    float* ring;
    int64_t mask;
    float limit;  // the longest delay: the ring's length
    int64_t writePos;
    int64_t written;
    float delay;  // samples
    float delayTime;
    float maxDelayTime;
    float feedback;
    float decayTime;
    float lastOut;
    float prevTrig;
    float coef;
    int64_t excitation;  // input samples still to take
};

// The period in samples, rounded: how many input samples a trigger lets in.
int64_t ExcitationLength(const Unit* u, float delayTime)
{
    return std::max<int64_t>(0, al_float_to_int64_sat(static_cast<double>(delayTime) * u->mRate->mSampleRate + 0.5));
}

// The floor of 2 keeps the newest interpolation point behind the write position: at a delay of 2
// that point is w - 1, while a delay of 1 would read slot w before it is stored.
float PluckDelay(const Unit* u, const Pluck* unit, float delayTime)
{
    return Clip(static_cast<float>(u->mRate->mSampleRate) * delayTime, 2.f, unit->limit);
}

// kFilling selects the variant for a ring not yet written all the way round. The constructor
// leaves the ring's memory uncleared, so positions before 0 have to read as silence until then.
template <bool kTrigAudio, bool kCoefAudio, bool kFilling>
void Pluck_next(Unit* u, int n)
{
    auto* unit = static_cast<Pluck*>(u);
    const float* in = u->mInBuf[kExcitation];
    const int stride = Stride(u, kExcitation);
    const float* trig = u->mInBuf[kTrigger];
    const float* coefIn = u->mInBuf[kCoef];
    float* out = u->mOutBuf[0];
    const float delayTime = In0(u, kDelay);
    const float decayTime = In0(u, kDecay);
    const float coefNow = coefIn[0];
    float prevTrig = unit->prevTrig;
    if constexpr (!kTrigAudio) {
        const float t = trig[0];
        // A rising edge, from zero or below to above zero, restarts the count instead of adding to
        // it.
        if (t > 0.f && prevTrig <= 0.f)
            unit->excitation = ExcitationLength(u, delayTime);
        prevTrig = t;
    }
    float delay = unit->delay;
    float feedback = unit->feedback;
    float coef = unit->coef;
    float delayStep = 0.f;
    float feedbackStep = 0.f;
    float coefStep = 0.f;
    // Written as !(a == b) so that a NaN counts as a change. The steps are taken from the current
    // ramped values, which also absorbs rounding left by earlier ramps.
    if (!(delayTime == unit->delayTime) || !(decayTime == unit->decayTime) || (!kCoefAudio && !(coefNow == coef))) {
        const float slope = SlopeFactor(u);
        delayStep = (PluckDelay(u, unit, delayTime) - delay) * slope;
        feedbackStep = (DecayGain(delayTime, decayTime) - feedback) * slope;
        if (!kCoefAudio)
            coefStep = (coefNow - coef) * slope;
    }
    float* ring = unit->ring;
    const int64_t mask = unit->mask;
    const auto at = [&](int64_t p) { return (kFilling && p < 0) ? 0.f : ring[p & mask]; };
    float last = unit->lastOut;
    int64_t w = unit->writePos;
    for (int k = 0; k < n; ++k, ++w) {
        if constexpr (kTrigAudio) {
            const float t = trig[k];
            if (t > 0.f && prevTrig <= 0.f)
                unit->excitation = ExcitationLength(u, delayTime);
            prevTrig = t;
        }
        float x = 0.f;
        // The count lives in the unit, so a burst longer than one block runs on into the next.
        if (unit->excitation != 0) {
            x = in[k * stride];
            unit->excitation--;
        }
        const float c = kCoefAudio ? coefIn[k] : coef;
        delay += delayStep;
        // A delay of 100.25 gives i = 100 and f = 0.25: the value lies a quarter of the way from
        // position w - 100 to the older w - 101.
        const auto i = static_cast<int64_t>(delay);
        const float f = delay - static_cast<float>(i);
        const int64_t r = w - i;
        if (kFilling && r + 1 < 0) {
            // Nothing written that far back yet: the string is silent and the excitation goes in.
            ring[w & mask] = x;
            out[k] = 0.f;
        } else {
            const float v = cubic_interp(f, at(r + 1), at(r), at(r - 1), at(r - 2));
            // The weights |c| and 1 - |c| add up to 1. With c = 0.5, last = 0 and a steady v = 1,
            // y is 0.5 and then 0.75.
            const auto y = static_cast<float>(static_cast<double>(c) * static_cast<double>(last) +
                                              (1.0 - std::fabs(static_cast<double>(c))) * static_cast<double>(v));
            ring[w & mask] = x + feedback * y;
            out[k] = y;
            last = y;
        }
        feedback += feedbackStep;
        coef += coefStep;
    }
    unit->writePos = w;
    unit->delay = delay;
    unit->feedback = feedback;
    unit->coef = coef;
    unit->delayTime = delayTime;
    unit->decayTime = decayTime;
    unit->prevTrig = prevTrig;
    unit->lastOut = FlushTinyF(last);
    if constexpr (kFilling) {
        unit->written += n;
        // After mask + 1 samples each slot has been stored at least once, so later blocks can use
        // the variant without the tests for negative positions.
        if (unit->written >= mask + 1)
            u->mCalcFunc = Pluck_next<kTrigAudio, kCoefAudio, false>;
    }
}

// No sample is computed here: the first output is 0, and no input enters the string until a
// trigger sets the excitation count.
void Pluck_Ctor(Unit* u)
{
    auto* unit = static_cast<Pluck*>(u);
    unit->maxDelayTime = In0(u, kMaxDelay);
    unit->delayTime = In0(u, kDelay);
    unit->decayTime = In0(u, kDecay);
    // Set ahead of the early returns, so that the destructor would find null and not an undefined
    // pointer if no ring was allocated.
    unit->ring = nullptr;
    // For 0.25 s at 48000 Hz and blocks of 64, this is 12001 + 64 = 12065, which rounds up to a
    // ring of 16384 and a mask of 16383. The sum is 64-bit because a saturated 32-bit value plus a
    // block could overflow.
    const int64_t needed =
        int64_t{al_float_to_int32_sat(std::ceil(static_cast<double>(unit->maxDelayTime) * u->mRate->mSampleRate + 1.0))} +
        u->mBlockLength;
    constexpr int64_t kLongestRing = int64_t{1} << 30;
    if (needed - 1 >= kLongestRing) {
        GiveUpForMemory(ft, u, "Pluck_Ctor");
        return;
    }
    const int64_t size = PowerOfTwoAtLeast(needed);
    unit->limit = static_cast<float>(size);
    unit->ring = static_cast<float*>(ft->fRTAlloc(u->mWorld, sizeof(float) * static_cast<size_t>(size)));
    if (!unit->ring) {
        GiveUpForMemory(ft, u, "Pluck_Ctor");
        return;
    }
    unit->mask = size - 1;
    // Relies on limit, set above from the ring's size.
    unit->delay = PluckDelay(u, unit, unit->delayTime);
    unit->writePos = 0;
    unit->written = 0;
    unit->feedback = DecayGain(unit->delayTime, unit->decayTime);
    const bool trigAudio = IsAudio(u, kTrigger);
    const bool coefAudio = IsAudio(u, kCoef);
    if (trigAudio)
        u->mCalcFunc = coefAudio ? Pluck_next<true, true, true> : Pluck_next<true, false, true>;
    else
        u->mCalcFunc = coefAudio ? Pluck_next<false, true, true> : Pluck_next<false, false, true>;
    unit->lastOut = 0.f;
    unit->prevTrig = 0.f;
    unit->excitation = 0;
    unit->coef = In0(u, kCoef);
    u->mOutBuf[0][0] = 0.f;
}

void Pluck_Dtor(Unit* u) { ft->fRTFree(u->mWorld, static_cast<Pluck*>(u)->ring); }

// ---------------------------------------------------------------------------------------------
// DelTapWr and DelTapRd. The writer outputs, per sample, the buffer position it stored that sample
// at, as the bits of an unsigned 32-bit integer.

bool UsableTapBuffer(const SndBuf* buf) { return HasSamples(buf) && buf->channels == 1; }

struct DelTapWr : Unit {
    float bufNum;
    SndBuf* buf;
    uint32_t writePos;
};

// The buffer is fetched and tested again in each block, as its number is an input that may change.
// An unusable one marks the unit done and gives silence for that block.
void DelTapWr_next(Unit* u, int n)
{
    auto* unit = static_cast<DelTapWr*>(u);
    SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    if (!UsableTapBuffer(buf)) {
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return;
    }
    const float* in = u->mInBuf[1];
    const int stride = Stride(u, 1);
    float* out = u->mOutBuf[0];
    const auto samples = static_cast<uint32_t>(buf->samples);
    uint32_t pos = unit->writePos < samples ? unit->writePos : 0;  // a buffer made shorter since
    for (int k = 0; k < n; ++k) {
        buf->data[pos] = in[k * stride];
        // The bits are copied, not converted: position 1 comes out as a denormal near 1.4e-45.
        // Arithmetic on this wire would destroy the position.
        out[k] = std::bit_cast<float>(pos);
        if (++pos >= samples)
            pos = 0;
    }
    unit->writePos = pos;
}

void DelTapWr_Ctor(Unit* u)
{
    auto* unit = static_cast<DelTapWr*>(u);
    u->mCalcFunc = DelTapWr_next;
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    unit->writePos = 0;
    SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    u->mOutBuf[0][0] = 0.f;
    if (!UsableTapBuffer(buf)) {
        u->mDone = 1;
        return;
    }
    // Clears old contents, so that delays reaching back before the start read silence. The first
    // input then goes to slot 0, which the output 0.f already names, since its bits are those of
    // integer 0.
    std::fill_n(buf->data, buf->samples, 0.f);
    buf->data[0] = In0(u, 1);
    unit->writePos = buf->samples == 1 ? 0 : 1;
}

enum class TapInterp { kNone, kLinear, kCubic };

struct DelTapRd : Unit {
    float bufNum;
    SndBuf* buf;
    float delay;  // samples, for a control-rate delay time
};

template <TapInterp kInterp, bool kAudioDelay>
void DelTapRd_next(Unit* u, int n)
{
    auto* unit = static_cast<DelTapRd*>(u);
    SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    if (!UsableTapBuffer(buf)) {
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return;
    }
    const float* data = buf->data;
    const int64_t length = buf->samples;
    const double lengthD = static_cast<double>(length);
    // Only the block's first position is taken from the wire; later ones are w0 + k, wrapped by
    // the fmod below.
    const uint32_t w0 = std::bit_cast<uint32_t>(In0(u, 1));
    const float* delayIn = u->mInBuf[2];
    float* out = u->mOutBuf[0];
    const double sampleRate = u->mRate->mSampleRate;
    const double blockLength = u->mBlockLength;

    float start = unit->delay;
    float step = 0.f;
    if constexpr (!kAudioDelay) {
        const float target = static_cast<float>(sampleRate) * delayIn[0];
        if (!std::isfinite(start))
            start = target;  // a delay that was no number is not ramped from
        if (!(target == start)) {
            step = (target - start) * SlopeFactor(u);
            // Sample k uses start + k * step, so the value stored for k = n is where the next
            // block begins.
            unit->delay = start + static_cast<float>(n) * step;
        } else {
            unit->delay = start;
        }
    }
    // The remainder keeps the sign of i: in a ring of 1024, -1 stays -1 and becomes 1023. The
    // remainder also covers rings shorter than the interpolation span.
    const auto at = [&](int64_t i) {
        i %= length;
        return data[i < 0 ? i + length : i];
    };
    for (int k = 0; k < n; ++k) {
        const double d = kAudioDelay ? static_cast<double>(delayIn[k]) * sampleRate
                                     : static_cast<double>(start + static_cast<float>(k) * step);
        // The writer has stored the whole block before the reader runs, so for sample k the ring
        // holds the samples from length - block length + k back up to this one. A longer delay
        // (the whole ring, say) would land on a sample of this block, no delay or a later one:
        // delays are kept within what the ring holds.
        const double longest = std::max(lengthD - blockLength + k, 0.0);
        // A negative or NaN delay fails the test and becomes 0. With 1024 samples and blocks of
        // 64, the longest delay is 960 at k = 0 and 1023 at k = 63.
        const double delay = d >= 0.0 ? std::min(d, longest) : 0.0;
        double p = std::fmod(static_cast<double>(w0 + static_cast<uint32_t>(k)) - delay, lengthD);
        if (p < 0.0)
            p += lengthD;
        // Adding the length to a tiny negative p can round to the length itself, one past the end.
        // This test catches that and NaN, so i is a valid index.
        if (!(p >= 0.0 && p < lengthD))
            p = 0.0;
        const auto i = static_cast<int64_t>(p);
        const auto f = static_cast<float>(p - static_cast<double>(i));
        if constexpr (kInterp == TapInterp::kNone)
            out[k] = data[i];
        else if constexpr (kInterp == TapInterp::kLinear)
            out[k] = linear_interp(f, data[i], at(i + 1));
        else
            out[k] = cubic_interp(f, at(i - 1), data[i], at(i + 1), at(i + 2));
    }
}

template <TapInterp kInterp>
UnitCalcFunc DelTapRdFor(bool audioDelay)
{
    return audioDelay ? DelTapRd_next<kInterp, true> : DelTapRd_next<kInterp, false>;
}

void DelTapRd_Ctor(Unit* u)
{
    auto* unit = static_cast<DelTapRd*>(u);
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    unit->delay = static_cast<float>(static_cast<double>(In0(u, 2)) * u->mRate->mSampleRate);
    const bool audioDelay = IsAudio(u, 2);
    // Read once, so the interpolation is fixed for the unit's life. Values other than 2 and 4,
    // such as 3, select no interpolation.
    switch (al_float_to_int32_sat(In0(u, 3))) {
    case 4:
        u->mCalcFunc = DelTapRdFor<TapInterp::kCubic>(audioDelay);
        break;
    case 2:
        u->mCalcFunc = DelTapRdFor<TapInterp::kLinear>(audioDelay);
        break;
    default:
        u->mCalcFunc = DelTapRdFor<TapInterp::kNone>(audioDelay);
        break;
    }
    // Produces the first output sample, so the fields above must be set first.
    u->mCalcFunc(u, 1);
}

}  // namespace

void DefinePluckUnit(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Pluck", sizeof(Pluck), Pluck_Ctor, Pluck_Dtor, {6, 1});
}

// Neither tap unit has a destructor, as neither allocates anything: both work in a buffer looked
// up by number.
void DefineDelayTapUnits(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "DelTapWr", sizeof(DelTapWr), DelTapWr_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "DelTapRd", sizeof(DelTapRd), DelTapRd_Ctor, nullptr, {4, 1});
}
