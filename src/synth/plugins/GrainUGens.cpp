// Granular synthesis. GrainIn, GrainSin, GrainFM and GrainBuf start one grain per rising trigger
// (a windowed stretch of a live input, of a sine, of an FM pair or of a mono buffer), panned onto
// the outputs and kept in a pool allocated once; Warp1 time-stretches a buffer with grains it
// schedules by itself for each output channel.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/DemandPull.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/Wavetable.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/Rate.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitBuffer.h"
#include "synth/server/Wire.h"
#include "synth/server/World.h"

namespace {

InterfaceTable* ft = nullptr;

constexpr int16_t kAudioRate = 2;
constexpr float kHalfPi = 1.5707964f;

void LogAllocFailed(const char* where)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", where);
}

// A grain parameter as it stands at sample p of the block: a demand-rate source is pulled for
// that sample, an audio-rate input read there, anything else taken as it is.
float ParamAt(Unit* u, uint32_t input, int p) { return demand::DemandPullAt(u, input, p + 1); }

// Grains shorter than four samples are lengthened to four.
double GrainLength(double duration, double sampleRate) { return std::max(4.0, duration * sampleRate); }

// ---------------------------------------------------------------------------------------------
// Windows. The built-in window is the bell sin^2((k + 1) pi / N) over a grain of N samples,
// computed with the sine recurrence y(k+1) = 2 cos(w) y(k) - y(k-1) instead of a sine per sample.
// An envelope buffer is read once across the grain, linearly interpolated, the point after its
// last sample being its first.

struct GrainWindow {
    double coef;    // 2 cos(w) of the bell
    double value1;  // latest value of the sine recurrence
    double value2;  // the value before it
    double amp;     // gain of the grain's next sample
    double pos;     // read position in the envelope buffer
    double inc;     // envelope positions per sample
};

void InitBuiltInWindow(GrainWindow& w, double length)
{
    const double step = std::numbers::pi / length;
    w.coef = 2.0 * std::cos(step);
    w.value1 = std::sin(step);
    w.value2 = 0.0;
    w.amp = static_cast<float>(w.value1 * w.value1);
}

void InitBufferWindow(GrainWindow& w, const SndBuf& env, double length)
{
    w.amp = env.data[0];
    w.pos = 0.0;
    w.inc = static_cast<double>(env.samples) / length;
}

// The sample data of an envelope buffer, or null when it has none.
const SndBuf* EnvelopeWithData(World* world, float envBuf)
{
    const SndBuf& buf = world->mBuffers[static_cast<uint32_t>(envBuf)];
    return buf.data && buf.samples > 0 ? &buf : nullptr;
}

// The window of one grain while it plays one block, its state held in locals.
class WindowCursor {
public:
    // False when the grain reads an envelope buffer that has no samples now.
    bool Load(World* world, const GrainWindow& state, float envBuf)
    {
        mState = state;
        mAmp = static_cast<float>(state.amp);
        mTable = nullptr;
        if (envBuf < 0.f)
            return true;
        const SndBuf* env = EnvelopeWithData(world, envBuf);
        if (!env)
            return false;
        mTable = env->data;
        mSamples = env->samples;
        return true;
    }

    float Amp() const { return mAmp; }

    void Advance()
    {
        if (!mTable) {
            const double y = mState.coef * mState.value1 - mState.value2;
            mState.value2 = mState.value1;
            mState.value1 = y;
            mAmp = static_cast<float>(y * y);
            return;
        }
        mState.pos += mState.inc;
        mAmp = TableAt(mState.pos);
    }

    void Store(GrainWindow& state) const
    {
        state = mState;
        state.amp = mAmp;
    }

private:
    // The table is read as one run of samples, whatever its channel count, and both points of
    // the interpolation are taken modulo its length: the position reaches the length itself
    // after a grain's last sample, and a table replaced by a shorter one while grains read it
    // leaves them past its end.
    float TableAt(double pos) const
    {
        auto i = static_cast<int64_t>(pos);
        const auto f = static_cast<float>(pos - static_cast<double>(i));
        if (i >= mSamples)
            i %= mSamples;
        const int64_t j = i + 1 < mSamples ? i + 1 : 0;
        const float a = mTable[i];
        const float b = mTable[j];
        return a + (b - a) * f;
    }

    GrainWindow mState{};
    float mAmp = 0.f;
    const float* mTable = nullptr;
    int64_t mSamples = 0;
};

// Sets up a new grain's window for a length of N samples: the built-in one for a negative
// envelope number, else the given envelope buffer.
void InitWindow(GrainWindow& w, const SndBuf* env, double length)
{
    if (env)
        InitBufferWindow(w, *env, length);
    else
        InitBuiltInWindow(w, length);
}

// The envelope a new grain asks for. Returns false when the grain cannot start: a number at or
// beyond the World's buffers (or NaN) is logged, a buffer without samples refuses silently.
// *env is null for the built-in window.
bool EnvelopeForNewGrain(World* world, float envBuf, const SndBuf** env)
{
    if (!(envBuf < static_cast<float>(world->mNumBuffers))) {
        ft->fPrint("Envelope buffer out of range!\n");
        return false;
    }
    *env = nullptr;
    if (envBuf < 0.f)
        return true;
    *env = EnvelopeWithData(world, envBuf);
    return *env != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Panning: a grain feeds output `channel` with gain1 and, with two or more outputs, the next one
// (wrapping to output 0) with gain2. Two outputs pan by angle from left to right; more outputs
// lie on a circle that the pan position goes round once from -1 to 1.

struct GrainPan {
    int32_t channel;
    float gain1;
    float gain2;
};

GrainPan PanFor(uint32_t numOutputs, float x)
{
    if (numOutputs == 1)
        return {0, 1.f, 0.f};
    if (numOutputs == 2) {
        // NaN would make both gains NaN; it is the centre instead.
        if (std::isnan(x))
            x = 0.f;
        float q = x * 0.5f + 0.5f;
        q = std::max(0.f, std::min(1.f, q));
        const float angle = q * kHalfPi;
        return {0, std::cos(angle), std::sin(angle)};
    }
    // A position that is not finite has no place on the circle (wrapping it gives NaN, and NaN no
    // channel); it is the front instead.
    if (!std::isfinite(x))
        x = 0.f;
    float q = x * 0.5f;
    if (q >= 1.f) {
        q -= 1.f;
        if (q >= 1.f)
            q -= std::floor(q);
    } else if (q < 0.f) {
        q += 1.f;
        if (q < 0.f)
            q -= std::floor(q);
    }
    const auto k = static_cast<float>(numOutputs);
    const float c = k * q + 0.5f;
    const float whole = std::floor(c);
    auto channel = static_cast<int32_t>(whole);
    if (channel >= static_cast<int32_t>(numOutputs))
        channel -= static_cast<int32_t>(numOutputs);
    const float angle = (c - whole) * kHalfPi;
    return {channel, std::cos(angle), std::sin(angle)};
}

// Where a grain's samples go during one block: `first` gets each sample times gain1 and, when
// the unit has two or more outputs, `second` times gain2.
struct GrainOutputs {
    float* first;
    float* second;
    float gain1;
    float gain2;
};

GrainOutputs OutputsFor(Unit* u, const GrainPan& pan, int offset)
{
    GrainOutputs out{u->mOutBuf[pan.channel] + offset, nullptr, pan.gain1, pan.gain2};
    if (u->mNumOutputs >= 2) {
        const uint32_t next = static_cast<uint32_t>(pan.channel) + 1;
        out.second = u->mOutBuf[next == u->mNumOutputs ? 0 : next] + offset;
    }
    return out;
}

// Adds m samples of one grain: each value of the source times the window, times the gains.
template <class Source>
void RenderGrain(const GrainOutputs& out, WindowCursor& window, Source& source, int m)
{
    for (int j = 0; j < m; ++j) {
        const float v = source.Value(j) * window.Amp();
        out.first[j] += v * out.gain1;
        if (out.second)
            out.second[j] += v * out.gain2;
        window.Advance();
        source.Advance();
    }
}

// Takes the grain pool from the real-time memory: as many slots as the last input says, at least
// 0. A pool of fewer than two slots holds no grain (one slot always stays empty), so it takes no
// memory; every trigger is then refused as too many. False when the memory could not be had: the
// unit is then silent for good.
template <class Grain>
bool AllocPool(Unit* u, int32_t& poolSize, Grain*& pool, const char* where)
{
    poolSize = std::max(0, al_float_to_int32_sat(u->mInBuf[u->mNumInputs - 1][0]));
    if (poolSize < 2)
        return true;
    pool = static_cast<Grain*>(ft->fRTAlloc(u->mWorld, static_cast<size_t>(poolSize) * sizeof(Grain)));
    if (pool)
        return true;
    LogAllocFailed(where);
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
    return false;
}

template <class PoolUnit>
void FreePool_Dtor(Unit* u)
{
    auto* unit = static_cast<PoolUnit*>(u);
    if (unit->pool)
        ft->fRTFree(u->mWorld, unit->pool);
}

// The trigger rule: above 0 now, at or below 0 before; NaN on either side never fires.
bool Rises(float previous, float now) { return previous <= 0.f && now > 0.f; }

// Calls start(p) for every rising trigger of input 0 in the block: at every sample when it runs at
// audio rate, else once with its current value at sample 0.
template <bool kAudioTrigger, class Start>
void ScanTriggers(Unit* u, float& previous, int n, Start start)
{
    const float* trig = u->mInBuf[0];
    if constexpr (kAudioTrigger) {
        for (int i = 0; i < n; ++i) {
            if (Rises(previous, trig[i]))
                start(i);
            previous = trig[i];
        }
    } else {
        const float t = trig[0];
        if (Rises(previous, t))
            start(0);
        previous = t;
    }
}

// ---------------------------------------------------------------------------------------------
// GrainIn, GrainSin and GrainFM: the grain pool and trigger handling they share, with what each
// grain plays given by a kind.

struct GrainCommon {
    GrainWindow window;
    int32_t remaining;  // samples still to play
    GrainPan pan;
    float envBuf;  // negative: the built-in window
};

template <class Grain>
struct TriggeredGrains : Unit {
    int32_t active;    // live grains, in pool slots 0 .. active - 1
    int32_t poolSize;  // slots; one always stays empty
    uint32_t sineMask;
    float previousTrigger;
    bool firstCall;
    double freqFactor;  // phase units per sample for 1 Hz
    Grain* pool;
};

// GrainIn: a windowed stretch of the live input signal (input 2).
struct GrainInKind {
    using Grain = GrainCommon;
    static constexpr const char* kBlockCalcName = "GrainIn_next_k";
    static constexpr uint32_t kEnvelopeInput = 4;
    struct Params {
        float duration;
        float pan;
    };

    static Params Read(Unit* u, int p)
    {
        Params q{};
        q.duration = ParamAt(u, 1, p);
        q.pan = ParamAt(u, 3, p);
        return q;
    }

    static void SetUp(TriggeredGrains<Grain>*, Grain&, const Params&) {}

    class Source {
    public:
        Source(Unit* u, Grain&, int offset)
            : mIn(u->mInBuf[2] + (u->mInputs[2]->mCalcRate == kAudioRate ? offset : 0)),
              mStride(u->mInputs[2]->mCalcRate == kAudioRate ? 1 : 0)
        {
        }
        float Value(int j) const { return mIn[j * mStride]; }
        void Advance() {}
        void Store(Grain&) const {}

    private:
        const float* mIn;
        int mStride;
    };
};

// GrainSin: a windowed sine from the shared sine wavetable, starting at phase 0.
struct GrainSinGrain : GrainCommon {
    int32_t phase;  // 2^29 units per cycle
    int32_t phaseInc;
};

struct GrainSinKind {
    using Grain = GrainSinGrain;
    static constexpr const char* kBlockCalcName = "GrainSin_next_k";
    static constexpr uint32_t kEnvelopeInput = 4;
    struct Params {
        float freq;
        float duration;
        float pan;
    };

    static Params Read(Unit* u, int p)
    {
        Params q{};
        q.freq = ParamAt(u, 2, p);
        q.duration = ParamAt(u, 1, p);
        q.pan = ParamAt(u, 3, p);
        return q;
    }

    static void SetUp(TriggeredGrains<Grain>* unit, Grain& g, const Params& q)
    {
        g.phase = 0;
        g.phaseInc = al_float_to_int32_sat(static_cast<double>(q.freq) * unit->freqFactor);
    }

    class Source {
    public:
        Source(Unit* u, Grain& g, int)
            : mTable(ft->mSineWavetable), mMask(static_cast<TriggeredGrains<Grain>*>(u)->sineMask),
              mPhase(g.phase), mInc(g.phaseInc)
        {
        }
        float Value(int) const { return wavetable::Lookup(mTable, mPhase, static_cast<int32_t>(mMask)); }
        void Advance() { mPhase = wavetable::Add(mPhase, mInc); }
        void Store(Grain& g) const { g.phase = mPhase; }

    private:
        const float* mTable;
        uint32_t mMask;
        int32_t mPhase;
        int32_t mInc;
    };
};

// GrainFM: a carrier whose frequency swings by `deviation` Hz with a sine modulator.
struct GrainFMGrain : GrainCommon {
    int32_t carrierPhase;
    int32_t modPhase;
    int32_t modInc;
    float deviation;    // modulator frequency * index, in Hz
    float carrierBase;  // carrier frequency in Hz
};

struct GrainFMKind {
    using Grain = GrainFMGrain;
    static constexpr const char* kBlockCalcName = "GrainFM_next_k";
    static constexpr uint32_t kEnvelopeInput = 6;
    struct Params {
        float duration;
        float carrier;
        float modulator;
        float index;
        float pan;
    };

    static Params Read(Unit* u, int p)
    {
        Params q{};
        q.duration = ParamAt(u, 1, p);
        q.carrier = ParamAt(u, 2, p);
        q.modulator = ParamAt(u, 3, p);
        q.index = ParamAt(u, 4, p);
        q.pan = ParamAt(u, 5, p);
        return q;
    }

    static void SetUp(TriggeredGrains<Grain>* unit, Grain& g, const Params& q)
    {
        g.carrierPhase = 0;
        g.modPhase = 0;
        g.modInc = al_float_to_int32_sat(static_cast<double>(q.modulator) * unit->freqFactor);
        g.deviation = q.modulator * q.index;
        g.carrierBase = q.carrier;
    }

    class Source {
    public:
        Source(Unit* u, Grain& g, int)
            : mTable(ft->mSineWavetable),
              mMask(static_cast<int32_t>(static_cast<TriggeredGrains<Grain>*>(u)->sineMask)),
              mFreqFactor(static_cast<TriggeredGrains<Grain>*>(u)->freqFactor), mCarrier(g.carrierPhase),
              mMod(g.modPhase), mModInc(g.modInc), mDeviation(g.deviation), mBase(g.carrierBase)
        {
        }
        float Value(int)
        {
            mModValue = wavetable::Lookup(mTable, mMod, mMask);
            return wavetable::Lookup(mTable, mCarrier, mMask);
        }
        void Advance()
        {
            const float freq = mModValue * mDeviation + mBase;
            mCarrier = wavetable::Add(mCarrier, al_float_to_int32_sat(static_cast<double>(freq) * mFreqFactor));
            mMod = wavetable::Add(mMod, mModInc);
        }
        void Store(Grain& g) const
        {
            g.carrierPhase = mCarrier;
            g.modPhase = mMod;
        }

    private:
        const float* mTable;
        int32_t mMask;
        double mFreqFactor;
        int32_t mCarrier;
        int32_t mMod;
        int32_t mModInc;
        float mDeviation;
        float mBase;
        float mModValue = 0.f;
    };
};

// Plays grain g of the pool from `offset` for m samples. False when its envelope buffer has no
// samples now, in which case nothing is played or changed.
template <class Kind>
bool PlayGrain(Unit* u, typename Kind::Grain& g, int offset, int m)
{
    WindowCursor window;
    if (!window.Load(u->mWorld, g.window, g.envBuf))
        return false;
    typename Kind::Source source(u, g, offset);
    RenderGrain(OutputsFor(u, g.pan, offset), window, source, m);
    window.Store(g.window);
    source.Store(g);
    g.remaining -= m;
    return true;
}

template <class Kind>
void PlayActive(Unit* u, int n)
{
    auto* unit = static_cast<TriggeredGrains<typename Kind::Grain>*>(u);
    for (int32_t i = 0; i < unit->active;) {
        typename Kind::Grain& g = unit->pool[i];
        // A missing envelope buffer holds this grain and the ones after it until the next block.
        if (!PlayGrain<Kind>(u, g, 0, std::min(g.remaining, n)))
            return;
        if (g.remaining <= 0)
            g = unit->pool[--unit->active];
        else
            ++i;
    }
}

template <class Kind>
void StartGrain(Unit* u, int n, int p)
{
    auto* unit = static_cast<TriggeredGrains<typename Kind::Grain>*>(u);
    if (unit->active + 1 >= unit->poolSize) {
        ft->fPrint("Too many grains!\n");
        return;
    }
    const float envBuf = ParamAt(u, Kind::kEnvelopeInput, p);
    const SndBuf* env = nullptr;
    if (!EnvelopeForNewGrain(u->mWorld, envBuf, &env))
        return;
    typename Kind::Grain& g = unit->pool[unit->active++];
    const typename Kind::Params q = Kind::Read(u, p);
    const double length = GrainLength(q.duration, u->mRate->mSampleRate);
    g.remaining = al_float_to_int32_sat(length);
    g.envBuf = envBuf;
    InitWindow(g.window, env, length);
    g.pan = PanFor(u->mNumOutputs, q.pan);
    Kind::SetUp(unit, g, q);
    PlayGrain<Kind>(u, g, p, std::min(g.remaining, n - p));
    if (g.remaining <= 0)
        g = unit->pool[--unit->active];
}

// Allocates the pool on the first block (the constructor's); false when the unit is silenced
// for good because the pool could not be had.
template <class Kind>
bool EnsurePool(Unit* u)
{
    auto* unit = static_cast<TriggeredGrains<typename Kind::Grain>*>(u);
    if (!unit->firstCall)
        return true;
    unit->firstCall = false;
    return AllocPool(u, unit->poolSize, unit->pool, Kind::kBlockCalcName);
}

template <class Kind, bool kAudioTrigger>
void TriggeredGrains_next(Unit* u, int n)
{
    auto* unit = static_cast<TriggeredGrains<typename Kind::Grain>*>(u);
    ft->fClearUnitOutputs(u, n);
    if (!kAudioTrigger && !EnsurePool<Kind>(u))
        return;
    PlayActive<Kind>(u, n);
    ScanTriggers<kAudioTrigger>(u, unit->previousTrigger, n, [u, n](int p) { StartGrain<Kind>(u, n, p); });
}

template <class Kind>
void TriggeredGrains_Ctor(Unit* u)
{
    auto* unit = static_cast<TriggeredGrains<typename Kind::Grain>*>(u);
    const bool audioTrigger = u->mInputs[0]->mCalcRate == kAudioRate;
    u->mCalcFunc = audioTrigger ? TriggeredGrains_next<Kind, true> : TriggeredGrains_next<Kind, false>;
    unit->sineMask = (ft->mSineSize - 1) * 8;
    unit->freqFactor = static_cast<double>(ft->mSineSize) * u->mRate->mSampleDur * 65536.0;
    unit->firstCall = true;
    unit->active = 0;
    unit->poolSize = 0;
    unit->previousTrigger = 0.f;
    unit->pool = nullptr;
    TriggeredGrains_next<Kind, false>(u, 1);
}

// ---------------------------------------------------------------------------------------------
// Reading a sound buffer around a position, shared by GrainBuf and Warp1: the position wraps into
// the buffer and is read with no, linear or cubic interpolation, the frames after the last one
// being the first ones.

enum class Interp { kNone, kLinear, kCubic };

Interp InterpFor(int32_t mode)
{
    if (mode <= 1)
        return Interp::kNone;
    return mode <= 3 ? Interp::kLinear : Interp::kCubic;
}

// One channel of a buffer: frame k of channel c is data[k * channels + c].
struct ChannelView {
    const float* data;
    int32_t channels;
    int32_t frames;
    int32_t channel;

    float At(int64_t frame) const { return data[frame * channels + channel]; }
    // Frame k taken modulo the frame count, for the neighbours of a frame near an end.
    float Around(int64_t frame) const
    {
        frame %= frames;
        return At(frame < 0 ? frame + frames : frame);
    }
};

// The position wrapped into [0, frames). Rounding can leave a tiny negative position at exactly
// `frames`, and a position that is not finite has no place in the buffer: both read frame 0.
double WrapPosition(double r, double frames)
{
    if (r >= frames) {
        r -= frames;
        if (r >= frames)
            r -= frames * std::floor(r / frames);
    } else if (r < 0.0) {
        r += frames;
        if (r < 0.0)
            r -= frames * std::floor(r / frames);
    }
    return r >= 0.0 && r < frames ? r : 0.0;
}

// The same, for a grain's first block, whose position is single precision.
float WrapPosition(float r, double frames)
{
    const auto wrapped = static_cast<float>(WrapPosition(static_cast<double>(r), frames));
    return static_cast<double>(wrapped) < frames ? wrapped : 0.f;
}

float CubicAt(float f, float y0, float y1, float y2, float y3)
{
    const float c0 = y1;
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * f + c2) * f + c1) * f + c0;
}

// The value at a wrapped position.
template <Interp kMode, class Pos>
float ReadAt(const ChannelView& b, Pos pos)
{
    const auto i = static_cast<int64_t>(pos);
    if constexpr (kMode == Interp::kNone) {
        return b.At(i);
    } else {
        const auto f = static_cast<float>(pos - static_cast<Pos>(i));
        if constexpr (kMode == Interp::kLinear) {
            const float a = b.At(i);
            const float c = b.At(i + 1 < b.frames ? i + 1 : i + 1 - b.frames);
            return a + (c - a) * f;
        } else {
            if (i >= 1 && i + 2 < b.frames)
                return CubicAt(f, b.At(i - 1), b.At(i), b.At(i + 1), b.At(i + 2));
            // Near an end (and in buffers of fewer than four frames) each neighbour is taken
            // modulo the frame count.
            return CubicAt(f, b.Around(i - 1), b.At(i), b.Around(i + 1), b.Around(i + 2));
        }
    }
}

// A buffer-reading grain's source: reads at the position, then moves it by the rate. Pos is double,
// or float during a Warp1 grain's first block.
template <Interp kMode, class Pos>
struct BufferSource {
    ChannelView view;
    Pos pos;
    Pos rate;
    double frames;

    float Value(int)
    {
        pos = WrapPosition(pos, frames);
        return ReadAt<kMode>(view, pos);
    }
    void Advance() { pos += rate; }
};

// Renders with the source of the grain's interpolation mode; returns the position after it.
template <class Pos>
double RenderFromBuffer(const GrainOutputs& out, WindowCursor& window, const ChannelView& view, int32_t mode, Pos pos,
                        Pos rate, int m)
{
    const auto frames = static_cast<double>(view.frames);
    switch (InterpFor(mode)) {
    case Interp::kNone: {
        BufferSource<Interp::kNone, Pos> s{view, pos, rate, frames};
        RenderGrain(out, window, s, m);
        return s.pos;
    }
    case Interp::kLinear: {
        BufferSource<Interp::kLinear, Pos> s{view, pos, rate, frames};
        RenderGrain(out, window, s, m);
        return s.pos;
    }
    default: {
        BufferSource<Interp::kCubic, Pos> s{view, pos, rate, frames};
        RenderGrain(out, window, s, m);
        return s.pos;
    }
    }
}

// The buffer's own speed in frames per output sample.
float BufferRateFactor(const SndBuf& buf, const Unit* u)
{
    return static_cast<float>(static_cast<double>(static_cast<float>(buf.sampleRate)) * u->mRate->mSampleDur);
}

// ---------------------------------------------------------------------------------------------
// GrainBuf: grains of a mono buffer, each from its own position at its own rate.

struct GrainBufGrain {
    double pos;   // frames
    double rate;  // frames per sample
    GrainWindow window;
    GrainPan pan;
    float envBuf;
    int32_t remaining;
    int32_t bufNum;  // looked up again every block
    int32_t interp;
};

struct GrainBuf : Unit {
    int32_t active;
    int32_t poolSize;
    float previousTrigger;
    GrainBufGrain* pool;
};

enum GrainBufInput : uint32_t { kGbTrigger, kGbDuration, kGbBuffer, kGbRate, kGbPosition, kGbInterp, kGbPan, kGbEnvelope };

// The sound buffer of a grain, or null when it cannot sound now (no samples, or not mono).
const SndBuf* MonoBuffer(Unit* u, int32_t bufNum)
{
    float remembered = kUnitBufferNotLookedUp;
    SndBuf* buf = nullptr;
    Unit_GetBuffer(u, static_cast<float>(bufNum), remembered, buf);
    return buf && buf->data && buf->channels == 1 && buf->frames > 0 ? buf : nullptr;
}

ChannelView MonoView(const SndBuf& buf) { return {buf.data, 1, buf.frames, 0}; }

void GrainBuf_play_active(Unit* u, int n)
{
    auto* unit = static_cast<GrainBuf*>(u);
    for (int32_t i = 0; i < unit->active;) {
        GrainBufGrain& g = unit->pool[i];
        const SndBuf* buf = MonoBuffer(u, g.bufNum);
        if (!buf) {
            // A grain whose buffer went away counts down silently.
            g.remaining -= n;
            if (g.remaining <= 0)
                g = unit->pool[--unit->active];
            else
                ++i;
            continue;
        }
        WindowCursor window;
        if (!window.Load(u->mWorld, g.window, g.envBuf))
            return;
        const int m = std::min(g.remaining, n);
        const double pos = RenderFromBuffer(OutputsFor(u, g.pan, 0), window, MonoView(*buf), g.interp, g.pos, g.rate, m);
        // A grain that ran out in the block before stays in its slot until this pass.
        if (g.remaining <= 0) {
            g = unit->pool[--unit->active];
            continue;
        }
        g.pos = pos;
        window.Store(g.window);
        g.remaining -= m;
        ++i;
    }
}

template <bool kMulti>
void GrainBuf_start(Unit* u, int n, int p)
{
    auto* unit = static_cast<GrainBuf*>(u);
    if (unit->active + 1 >= unit->poolSize) {
        ft->fPrint("Too many grains!\n");
        return;
    }
    const float envBuf = ParamAt(u, kGbEnvelope, p);
    const SndBuf* env = nullptr;
    if (!EnvelopeForNewGrain(u->mWorld, envBuf, &env))
        return;
    GrainBufGrain& g = unit->pool[unit->active++];
    g.bufNum = al_float_to_int32_sat(ParamAt(u, kGbBuffer, p));
    const SndBuf* buf = MonoBuffer(u, g.bufNum);
    if (!buf) {
        --unit->active;
        return;
    }
    g.rate = BufferRateFactor(*buf, u) * ParamAt(u, kGbRate, p);
    g.pos = static_cast<float>(buf->frames) * ParamAt(u, kGbPosition, p);
    if (!std::isfinite(g.pos)) {
        --unit->active;
        return;
    }
    const double length = GrainLength(ParamAt(u, kGbDuration, p), u->mRate->mSampleRate);
    g.remaining = al_float_to_int32_sat(length);
    g.interp = al_float_to_int32_sat(ParamAt(u, kGbInterp, p));
    g.envBuf = envBuf;
    InitWindow(g.window, env, length);
    const float pan = ParamAt(u, kGbPan, p);  // read for a demand-rate pan's sake with one output
    g.pan = kMulti ? PanFor(u->mNumOutputs, pan) : GrainPan{0, 1.f, 0.f};

    WindowCursor window;
    window.Load(u->mWorld, g.window, g.envBuf);
    const int m = std::min(g.remaining, n - p);
    g.pos = RenderFromBuffer(OutputsFor(u, g.pan, p), window, MonoView(*buf), g.interp, g.pos, g.rate, m);
    window.Store(g.window);
    g.remaining -= m;
    if (g.remaining <= 0)
        g = unit->pool[--unit->active];
}

template <bool kAudioTrigger, bool kMulti>
void GrainBuf_next(Unit* u, int n)
{
    auto* unit = static_cast<GrainBuf*>(u);
    ft->fClearUnitOutputs(u, n);
    GrainBuf_play_active(u, n);
    ScanTriggers<kAudioTrigger>(u, unit->previousTrigger, n, [u, n](int p) { GrainBuf_start<kMulti>(u, n, p); });
}

void GrainBuf_Ctor(Unit* u)
{
    auto* unit = static_cast<GrainBuf*>(u);
    unit->active = 0;
    unit->previousTrigger = 0.f;
    unit->pool = nullptr;
    if (!AllocPool(u, unit->poolSize, unit->pool, "GrainBuf_Ctor"))
        return;
    const bool audioTrigger = u->mInputs[0]->mCalcRate == kAudioRate;
    if (u->mNumOutputs == 1)
        u->mCalcFunc = audioTrigger ? GrainBuf_next<true, false> : GrainBuf_next<false, false>;
    else
        u->mCalcFunc = audioTrigger ? GrainBuf_next<true, true> : GrainBuf_next<false, true>;
    u->mCalcFunc(u, 1);
}

// ---------------------------------------------------------------------------------------------
// Warp1: each output channel reads the same channel of a buffer with grains of about the window
// length, a new one every window length / overlaps, all read around the read pointer at the
// frequency scale. The grain slots are part of the unit.

constexpr int kWarpChannels = 16;
constexpr int kWarpSlots = 64;
constexpr int32_t kWarpMaxGrains = kWarpSlots - 1;

struct Warp1Grain {
    double pos;
    double rate;
    GrainWindow window;
    int32_t remaining;
    int32_t interp;
    float envBuf;  // whole number; negative: the built-in window
};

struct Warp1 : Unit {
    float bufNumCache;
    SndBuf* buf;
    int32_t active[kWarpChannels];
    int32_t countdown[kWarpChannels];  // samples until the channel's next grain
    Warp1Grain grains[kWarpChannels][kWarpSlots];
};

enum Warp1Input : uint32_t { kWBuffer, kWPointer, kWFreqScale, kWWindowSize, kWEnvelope, kWOverlaps, kWRandomRatio, kWInterp };

// A Warp1 grain writes its own output channel only, at full gain.
GrainOutputs OwnChannel(Unit* u, int c, int offset) { return {u->mOutBuf[c] + offset, nullptr, 1.f, 0.f}; }

void Warp1_play_channel(Warp1* unit, const SndBuf& buf, int c, int n)
{
    const ChannelView view{buf.data, buf.channels, buf.frames, c};
    int32_t& active = unit->active[c];
    Warp1Grain* grains = unit->grains[c];
    for (int32_t i = 0; i < active;) {
        Warp1Grain& g = grains[i];
        WindowCursor window;
        if (!window.Load(unit->mWorld, g.window, g.envBuf))
            return;
        const int m = std::min(g.remaining, n);
        g.pos = RenderFromBuffer(OwnChannel(unit, c, 0), window, view, g.interp, g.pos, g.rate, m);
        window.Store(g.window);
        g.remaining -= m;
        if (g.remaining <= 0)
            g = grains[--active];
        else
            ++i;
    }
}

void Warp1_start_grains(Warp1* unit, const SndBuf& buf, int c, int n)
{
    Unit* u = unit;
    World* world = u->mWorld;
    RandGen& rgen = *u->mParent->mRandGen;
    const ChannelView view{buf.data, buf.channels, buf.frames, c};
    int32_t& active = unit->active[c];
    int32_t& countdown = unit->countdown[c];
    for (int i = 0; i < n; ++i) {
        // A grain falls due when the countdown runs out, and stays due until it can start: a
        // channel refused for holding its most grains tries again at the next block.
        if (--countdown > 0)
            continue;
        if (active >= kWarpMaxGrains)
            return;
        const float overlaps = ParamAt(u, kWOverlaps, i);
        const auto windowLength =
            static_cast<float>(static_cast<double>(ParamAt(u, kWWindowSize, i)) * u->mRate->mSampleRate);
        const float r = rgen.frand2();
        const double ratio = ParamAt(u, kWRandomRatio, i);
        const double spread = static_cast<double>(windowLength) * (ratio * static_cast<double>(r));
        const auto length = static_cast<float>(std::max(4.0, std::floor(windowLength + spread)));
        // The next grain is due after at least one sample, also for an overlap of 0 or below.
        countdown = overlaps > 0.f ? std::max(1, al_float_to_int32_sat(length / overlaps)) : 1;
        const float rate = BufferRateFactor(buf, u) * ParamAt(u, kWFreqScale, i);
        const float pos = ParamAt(u, kWPointer, i) * static_cast<float>(buf.frames);
        const int32_t interp = al_float_to_int32_sat(ParamAt(u, kWInterp, i));
        const float envBuf = std::trunc(ParamAt(u, kWEnvelope, i));
        const SndBuf* env = nullptr;
        if (!(envBuf < static_cast<float>(world->mNumBuffers))) {
            ft->fPrint("Envelope buffer out of range!\n");
            return;
        }
        if (envBuf >= 0.f && !(env = EnvelopeWithData(world, envBuf)))
            continue;
        Warp1Grain& g = unit->grains[c][active++];
        g.remaining = al_float_to_int32_sat(length);
        g.interp = interp;
        g.envBuf = envBuf;
        g.rate = rate;
        InitWindow(g.window, env, length);
        WindowCursor window;
        window.Load(world, g.window, g.envBuf);
        const int m = std::min(g.remaining, n - i);
        g.pos = RenderFromBuffer(OwnChannel(u, c, i), window, view, interp, pos, rate, m);
        window.Store(g.window);
        g.remaining -= m;
        if (g.remaining <= 0)
            --active;
    }
}

void Warp1_next(Unit* u, int n)
{
    auto* unit = static_cast<Warp1*>(u);
    ft->fClearUnitOutputs(u, n);
    const float bufNum = std::max(0.f, u->mInBuf[kWBuffer][0]);
    const SndBuf* buf = Unit_GetBuffer(u, bufNum, unit->bufNumCache, unit->buf);
    if (!buf || !buf->data || buf->frames <= 0 || u->mNumOutputs > static_cast<uint32_t>(buf->channels)) {
        u->mDone = 1;
        return;
    }
    // Outputs beyond the sixteen the unit keeps grains for stay silent.
    const int channels = static_cast<int>(std::min<uint32_t>(u->mNumOutputs, kWarpChannels));
    for (int c = 0; c < channels; ++c) {
        Warp1_play_channel(unit, *buf, c, n);
        Warp1_start_grains(unit, *buf, c, n);
    }
}

void Warp1_Ctor(Unit* u)
{
    auto* unit = static_cast<Warp1*>(u);
    u->mCalcFunc = Warp1_next;
    std::fill(std::begin(unit->active), std::end(unit->active), 0);
    std::fill(std::begin(unit->countdown), std::end(unit->countdown), 1);
    ft->fClearUnitOutputs(u, 1);
    unit->bufNumCache = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
}

}  // namespace

void Grain_Load(InterfaceTable* table)
{
    ft = table;
    constexpr uint32_t kCantAlias = 1;
    DefineUnit(ft, "GrainIn", sizeof(TriggeredGrains<GrainInKind::Grain>), TriggeredGrains_Ctor<GrainInKind>,
               FreePool_Dtor<TriggeredGrains<GrainInKind::Grain>>, {6, 1}, kCantAlias);
    DefineUnit(ft, "GrainSin", sizeof(TriggeredGrains<GrainSinKind::Grain>), TriggeredGrains_Ctor<GrainSinKind>,
               FreePool_Dtor<TriggeredGrains<GrainSinKind::Grain>>, {6, 1}, kCantAlias);
    DefineUnit(ft, "GrainFM", sizeof(TriggeredGrains<GrainFMKind::Grain>), TriggeredGrains_Ctor<GrainFMKind>,
               FreePool_Dtor<TriggeredGrains<GrainFMKind::Grain>>, {8, 1}, kCantAlias);
    DefineUnit(ft, "GrainBuf", sizeof(GrainBuf), GrainBuf_Ctor, FreePool_Dtor<GrainBuf>, {9, 1}, kCantAlias);
    DefineUnit(ft, "Warp1", sizeof(Warp1), Warp1_Ctor, nullptr, {8, 1}, kCantAlias);
}
