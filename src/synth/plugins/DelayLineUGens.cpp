// Delay, comb and all-pass lines, read without interpolation (N), linearly (L) or cubically (C):
// DelayN ... AllpassC keep their line in the real-time pool, BufDelayN ... BufAllpassC use a sound
// buffer as their line. Both run the same kernels.

#include <algorithm>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/DelayFamily.h"
#include "synth/plugins/DelayKernels.h"
#include "synth/server/UnitBuffer.h"

namespace {

using namespace delay_kernels;

InterfaceTable* ft = nullptr;

// What the line does with the sample it reads: a delay writes before it reads (so the shortest
// delay is the sample just written), a comb and an all-pass read first and feed the reading back.
enum class LineKind { kDelay, kComb, kAllpass };
// How the line is read between samples.
enum class Tap { kN, kL, kC };

// A reading of the line; `unwritten` when, while the line fills, every tap it needs lies before
// the first sample written.
struct Reading {
    float value;
    bool unwritten;
};

// The line read at integer position r (fraction f toward the older sample). While filling, taps at
// negative positions read 0.
template <Tap kTap, bool kFilling>
inline Reading ReadTaps(const float* line, int64_t mask, int64_t r, float f)
{
    const auto at = [&](int64_t p) { return (kFilling && p < 0) ? 0.f : line[p & mask]; };
    if constexpr (kTap == Tap::kN) {
        if (kFilling && r < 0)
            return {0.f, true};
        return {line[r & mask], false};
    } else if constexpr (kTap == Tap::kL) {
        if (kFilling && r < 0)
            return {0.f, true};
        return {linear_interp(f, line[r & mask], at(r - 1)), false};
    } else {
        if (kFilling && r < -1)
            return {0.f, true};
        return {cubic_interp(f, at(r + 1), at(r), at(r - 1), at(r - 2)), false};
    }
}

// One sample of the line: input x at write position w, delay d samples (finite, at least the
// unit's minimum), feedback gain g. Returns the output sample.
template <LineKind kKind, Tap kTap, bool kFilling>
inline float LineSample(float* line, int64_t mask, int64_t w, float d, float g, float x)
{
    const auto i = static_cast<int64_t>(d);
    const float f = d - static_cast<float>(i);
    const int64_t r = w - i;
    if constexpr (kKind == LineKind::kDelay) {
        line[w & mask] = x;
        return ReadTaps<kTap, kFilling>(line, mask, r, f).value;
    } else {
        const Reading v = ReadTaps<kTap, kFilling>(line, mask, r, f);
        if constexpr (kKind == LineKind::kComb) {
            line[w & mask] = v.unwritten ? x : v.value * g + x;
            return v.value;
        } else {
            const float s = v.unwritten ? x : v.value * g + x;
            line[w & mask] = s;
            if (kTap == Tap::kC && v.unwritten)
                return 0.f;
            return v.value - s * g;
        }
    }
}

// The state the kernels keep between calls, in both the internal and the buffer units.
struct LineState {
    float delaySamples;
    float delayTime;
    float feedback;
    float decayTime;
    int64_t writePos;
};

// Where a calculation finds its line and how far it may delay.
struct LineView {
    float* data;
    int64_t mask;
    float minDelay;
    float maxDelay;
};

template <int kSignal>
struct LineInputs {
    static constexpr int kSignalInput = kSignal;
    static constexpr int kDelayInput = 2;
    static constexpr int kDecayInput = 3;
};

// One calculation of n samples. kAudioDelay: the delay time is read per sample (and the gain made
// from it per sample); otherwise both move from their last values to the new ones across the call.
template <LineKind kKind, Tap kTap, bool kFilling, bool kAudioDelay, class Inputs>
void RunLine(Unit* u, LineState& s, const LineView& view, int n)
{
    constexpr bool kFeedback = kKind != LineKind::kDelay;
    const float* in = u->mInBuf[Inputs::kSignalInput];
    const int stride = Stride(u, Inputs::kSignalInput);
    const float* delayIn = u->mInBuf[Inputs::kDelayInput];
    float* out = u->mOutBuf[0];
    const float sampleRate = static_cast<float>(u->mRate->mSampleRate);
    const float slope = SlopeFactor(u);
    float* line = view.data;
    const int64_t mask = view.mask;
    int64_t w = s.writePos;
    const auto clipDelay = [&](float t) { return Clip(t * sampleRate, view.minDelay, view.maxDelay); };

    if constexpr (kAudioDelay) {
        const float decay = kFeedback ? In0(u, Inputs::kDecayInput) : 0.f;
        for (int k = 0; k < n; ++k, ++w) {
            const float x = in[k * stride];
            const float t = delayIn[k];
            const float g = kFeedback ? DecayGain(t, decay) : 0.f;
            out[k] = LineSample<kKind, kTap, kFilling>(line, mask, w, clipDelay(t), g, x);
        }
        s.writePos = w;
        return;
    }

    const float t = delayIn[0];
    const float decay = kFeedback ? In0(u, Inputs::kDecayInput) : 0.f;
    const bool delayChanged = !(t == s.delayTime);
    const bool decayChanged = kFeedback && !(decay == s.decayTime);
    float d = s.delaySamples;
    float g = kFeedback ? s.feedback : 0.f;
    if (delayChanged || decayChanged) {
        // The delay always ramps toward the clip of the delay time, which stays put when only the
        // decay time changed; the gain moves toward the gain of both. Each is stepped before use,
        // except that a plain comb or all-pass whose delay time stays uses each gain before it
        // steps the gain on.
        const float dStep = slope * (clipDelay(t) - d);
        const float gStep = kFeedback ? slope * (DecayGain(t, decay) - g) : 0.f;
        const bool stepAfterUse = kFeedback && kTap == Tap::kN && !delayChanged;
        for (int k = 0; k < n; ++k, ++w) {
            const float x = in[k * stride];
            if (!stepAfterUse) {
                d += dStep;
                g += gStep;
            }
            out[k] = LineSample<kKind, kTap, kFilling>(line, mask, w, d, g, x);
            if (stepAfterUse)
                g += gStep;
        }
        if (!stepAfterUse)
            s.delaySamples = d;
        s.delayTime = t;
        if constexpr (kFeedback) {
            s.feedback = g;
            s.decayTime = decay;
        }
    } else {
        for (int k = 0; k < n; ++k, ++w)
            out[k] = LineSample<kKind, kTap, kFilling>(line, mask, w, d, g, in[k * stride]);
    }
    s.writePos = w;
}

// The least delay, in samples: the cubic comb and all-pass need two older samples than the one
// they write next.
template <LineKind kKind, Tap kTap>
constexpr float kMinDelay = (kKind != LineKind::kDelay && kTap == Tap::kC) ? 2.f : 1.f;

// ---------------------------------------------------------------------------------------------
// Lines in the real-time pool.

struct DelayUnit : Unit {
    float* line;
    float lineLengthF;
    float maxDelayTime;
    int64_t lineLength;
    int64_t mask;
    int64_t filled;
    LineState s;
};

// A delay writes the current input before it reads, so its longest delay is one sample short of
// the line: a delay of the whole line would land on the sample just written, i.e. no delay at
// all. Combs and all-passes read first and may use the whole line.
template <LineKind kKind>
float LongestDelay(const DelayUnit* unit)
{
    return kKind == LineKind::kDelay ? static_cast<float>(unit->lineLength - 1) : unit->lineLengthF;
}

template <LineKind kKind, Tap kTap, bool kFilling, bool kAudioDelay>
void DelayLine_next(Unit* u, int n)
{
    auto* unit = static_cast<DelayUnit*>(u);
    const LineView view{unit->line, unit->mask, kMinDelay<kKind, kTap>, LongestDelay<kKind>(unit)};
    RunLine<kKind, kTap, kFilling, kAudioDelay, LineInputs<0>>(u, unit->s, view, n);
    if constexpr (kFilling) {
        unit->filled += n;
        if (unit->filled >= unit->lineLength)
            u->mCalcFunc = DelayLine_next<kKind, kTap, false, kAudioDelay>;
    }
}

// A delay time of exactly 0 given as a constant: the output is the input.
void Delay_next_0(Unit* u, int n)
{
    const float* in = u->mInBuf[0];
    const int stride = Stride(u, 0);
    float* out = u->mOutBuf[0];
    for (int k = 0; k < n; ++k)
        out[k] = in[k * stride];
}

void Delay_next_0_nop(Unit*, int) {}

struct DelayNames {
    const char* unit;
    const char* ctor;
};

template <LineKind kKind, Tap kTap>
constexpr DelayNames kNames = {"", ""};
template <> constexpr DelayNames kNames<LineKind::kDelay, Tap::kN> = {"DelayN", "DelayN_Ctor"};
template <> constexpr DelayNames kNames<LineKind::kDelay, Tap::kL> = {"DelayL", "DelayL_Ctor"};
template <> constexpr DelayNames kNames<LineKind::kDelay, Tap::kC> = {"DelayC", "DelayC_Ctor"};
template <> constexpr DelayNames kNames<LineKind::kComb, Tap::kN> = {"CombN", "CombN_Ctor"};
template <> constexpr DelayNames kNames<LineKind::kComb, Tap::kL> = {"CombL", "CombL_Ctor"};
template <> constexpr DelayNames kNames<LineKind::kComb, Tap::kC> = {"CombC", "CombC_Ctor"};
template <> constexpr DelayNames kNames<LineKind::kAllpass, Tap::kN> = {"AllpassN", "AllpassN_Ctor"};
template <> constexpr DelayNames kNames<LineKind::kAllpass, Tap::kL> = {"AllpassL", "AllpassL_Ctor"};
template <> constexpr DelayNames kNames<LineKind::kAllpass, Tap::kC> = {"AllpassC", "AllpassC_Ctor"};

// Lines of 2^30 samples or more are refused like an exhausted pool.
constexpr int64_t kLongestLine = int64_t{1} << 30;

template <LineKind kKind, Tap kTap>
void DelayLine_Ctor(Unit* u)
{
    auto* unit = static_cast<DelayUnit*>(u);
    constexpr bool kFeedback = kKind != LineKind::kDelay;
    if constexpr (kFeedback)
        unit->s.decayTime = In0(u, 3);
    unit->maxDelayTime = In0(u, 1);
    unit->s.delayTime = In0(u, 2);
    unit->line = nullptr;

    const double sampleRate = u->mRate->mSampleRate;
    const int64_t n = int64_t{al_float_to_int32_sat(std::ceil(static_cast<double>(unit->maxDelayTime) * sampleRate + 1.0))} +
                      u->mBlockLength;
    if (n - 1 >= kLongestLine) {
        GiveUpForMemory(ft, u, kNames<kKind, kTap>.ctor);
        return;
    }
    const int64_t length = PowerOfTwoAtLeast(n);
    unit->lineLength = length;
    unit->lineLengthF = static_cast<float>(length);
    unit->line = static_cast<float*>(ft->fRTAlloc(u->mWorld, static_cast<size_t>(length) * sizeof(float)));
    unit->mask = length - 1;
    if (!unit->line) {
        GiveUpForMemory(ft, u, kNames<kKind, kTap>.ctor);
        return;
    }
    unit->s.delaySamples = Clip(unit->s.delayTime * static_cast<float>(sampleRate), kMinDelay<kKind, kTap>,
                                LongestDelay<kKind>(unit));
    unit->filled = 0;
    unit->s.writePos = 0;
    unit->s.feedback = kFeedback ? DecayGain(unit->s.delayTime, unit->s.decayTime) : 0.f;

    if (IsAudio(u, 2)) {
        u->mCalcFunc = DelayLine_next<kKind, kTap, true, true>;
    } else if (kKind == LineKind::kDelay && u->mInputs[2]->mCalcRate == 0 && unit->s.delayTime == 0.f) {
        // Copying needs no line; one that shares its buffer with the output has nothing to do.
        u->mCalcFunc = u->mInBuf[0] == u->mOutBuf[0] ? Delay_next_0_nop : Delay_next_0;
        u->mOutBuf[0][0] = u->mInBuf[0][0];
        return;
    } else {
        u->mCalcFunc = DelayLine_next<kKind, kTap, true, false>;
    }
    u->mOutBuf[0][0] = 0.f;
}

void DelayUnit_Dtor(Unit* u) { ft->fRTFree(u->mWorld, static_cast<DelayUnit*>(u)->line); }

template <LineKind kKind, Tap kTap>
void DefineDelayLine()
{
    const UnitPorts ports = kKind == LineKind::kDelay ? UnitPorts{3, 1} : UnitPorts{4, 1};
    DefineUnit(ft, kNames<kKind, kTap>.unit, sizeof(DelayUnit), DelayLine_Ctor<kKind, kTap>, DelayUnit_Dtor, ports);
}

// ---------------------------------------------------------------------------------------------
// Lines in a sound buffer: all its interleaved samples as one signal, up to the largest power of
// two they hold. The buffer is found again in every call.

struct BufDelayUnit : Unit {
    float bufNum;
    SndBuf* buf;
    uint32_t filled;
    LineState s;
};

// The usable line of a buffer: the largest power of two not above its sample count.
int64_t LineLengthOf(const SndBuf* buf)
{
    return buf->samples > 0 ? int64_t{1} << (std::bit_width(static_cast<uint32_t>(buf->samples)) - 1) : 0;
}

// One sample below the usable line; a buffer without samples leaves only the minimum.
float BufferDelayLimit(const SndBuf* buf)
{
    const int64_t p = buf && buf->samples > 0 ? LineLengthOf(buf) : -(int64_t{1} << 31);
    return static_cast<float>(p) - 1.f;
}

template <Tap kTap>
constexpr float kBufMinDelay = kTap == Tap::kC ? 2.f : 1.f;

template <LineKind kKind, Tap kTap, bool kFilling, bool kAudioDelay>
void BufDelayLine_next(Unit* u, int n)
{
    auto* unit = static_cast<BufDelayUnit*>(u);
    SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    if (!HasSamples(buf)) {
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return;
    }
    const LineView view{buf->data, LineLengthOf(buf) - 1, kBufMinDelay<kTap>, BufferDelayLimit(buf)};
    RunLine<kKind, kTap, kFilling, kAudioDelay, LineInputs<1>>(u, unit->s, view, n);
    if constexpr (kFilling) {
        unit->filled += static_cast<uint32_t>(n);
        if (unit->filled >= static_cast<uint32_t>(buf->samples))
            u->mCalcFunc = BufDelayLine_next<kKind, kTap, false, kAudioDelay>;
    }
}

template <LineKind kKind, Tap kTap>
void BufDelayLine_Ctor(Unit* u)
{
    auto* unit = static_cast<BufDelayUnit*>(u);
    constexpr bool kFeedback = kKind != LineKind::kDelay;
    u->mCalcFunc = IsAudio(u, 2) ? BufDelayLine_next<kKind, kTap, true, true> : BufDelayLine_next<kKind, kTap, true, false>;
    unit->s.delayTime = In0(u, 2);
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    const SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    unit->s.delaySamples = Clip(unit->s.delayTime * static_cast<float>(u->mRate->mSampleRate), kBufMinDelay<kTap>,
                                BufferDelayLimit(buf));
    unit->filled = 0;
    unit->s.writePos = 0;
    unit->s.decayTime = kFeedback ? In0(u, 3) : 0.f;
    unit->s.feedback = kFeedback ? DecayGain(unit->s.delayTime, unit->s.decayTime) : 0.f;
    u->mOutBuf[0][0] = 0.f;
}

template <LineKind kKind, Tap kTap>
void DefineBufDelayLine(const char* name)
{
    const UnitPorts ports = kKind == LineKind::kDelay ? UnitPorts{3, 1} : UnitPorts{4, 1};
    DefineUnit(ft, name, sizeof(BufDelayUnit), BufDelayLine_Ctor<kKind, kTap>, nullptr, ports);
}

}  // namespace

void DefineBufferDelayUnits(InterfaceTable* table)
{
    ft = table;
    DefineBufDelayLine<LineKind::kDelay, Tap::kN>("BufDelayN");
    DefineBufDelayLine<LineKind::kDelay, Tap::kL>("BufDelayL");
    DefineBufDelayLine<LineKind::kDelay, Tap::kC>("BufDelayC");
    DefineBufDelayLine<LineKind::kComb, Tap::kN>("BufCombN");
    DefineBufDelayLine<LineKind::kComb, Tap::kL>("BufCombL");
    DefineBufDelayLine<LineKind::kComb, Tap::kC>("BufCombC");
    DefineBufDelayLine<LineKind::kAllpass, Tap::kN>("BufAllpassN");
    DefineBufDelayLine<LineKind::kAllpass, Tap::kL>("BufAllpassL");
    DefineBufDelayLine<LineKind::kAllpass, Tap::kC>("BufAllpassC");
}

void DefineDelayLineUnits(InterfaceTable* table)
{
    ft = table;
    DefineDelayLine<LineKind::kDelay, Tap::kN>();
    DefineDelayLine<LineKind::kDelay, Tap::kL>();
    DefineDelayLine<LineKind::kDelay, Tap::kC>();
    DefineDelayLine<LineKind::kComb, Tap::kN>();
    DefineDelayLine<LineKind::kComb, Tap::kL>();
    DefineDelayLine<LineKind::kComb, Tap::kC>();
    DefineDelayLine<LineKind::kAllpass, Tap::kN>();
    DefineDelayLine<LineKind::kAllpass, Tap::kL>();
    DefineDelayLine<LineKind::kAllpass, Tap::kC>();
}
