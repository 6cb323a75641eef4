// Moving samples between a synth and a sound buffer: PlayBuf plays at a rate with a trigger and
// loop, BufRd reads at a phase, BufWr writes at a phase, RecordBuf records from a running position.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/DelayFamily.h"
#include "synth/plugins/DelayKernels.h"
#include "synth/server/UnitBuffer.h"
#include "synth/server/World.h"

namespace {

using namespace delay_kernels;

InterfaceTable* ft = nullptr;

int32_t InInt(const Unit* u, int input) { return al_float_to_int32_sat(In0(u, input)); }

bool MayWarn(const Unit* u) { return u->mWorld->mVerbosity >= 0 && !u->mDone; }

// A reading unit's buffer is usable when it has sample memory; a channel count other than the
// unit's output count is reported but played (the channels both have). Each message is printed
// once per buffer number.
bool CheckReadable(Unit* u, const SndBuf* buf, float bufNum, float& failedBufNum, int n)
{
    if (!HasSamples(buf)) {
        if (MayWarn(u) && bufNum != failedBufNum) {
            ft->fPrint("Buffer UGen: no buffer data\n");
            failedBufNum = bufNum;
        }
        ft->fClearUnitOutputs(u, n);
        return false;
    }
    if (buf->channels != static_cast<int32_t>(u->mNumOutputs) && MayWarn(u) && bufNum != failedBufNum) {
        ft->fPrint("Buffer UGen channel mismatch: expected %i, yet buffer has %i channels\n",
                   static_cast<int>(u->mNumOutputs), buf->channels);
        failedBufNum = bufNum;
    }
    return true;
}

// Brings a phase (in frames) into the buffer: looping, into [0, frames); otherwise it is held at
// the first or last frame and the unit is done.
double WrapPhase(double phase, double hi, bool loop, int16_t& done)
{
    if (phase >= hi) {
        if (!loop) {
            done = 1;
            return hi;
        }
        phase -= hi;
        if (phase >= hi)
            phase -= hi * std::floor(phase / hi);
    } else if (phase < 0.0) {
        if (!loop) {
            done = 1;
            return 0.0;
        }
        phase += hi;
        if (phase < 0.0)
            phase -= hi * std::floor(phase / hi);
    }
    return phase;
}

// The frames around a phase in a buffer. Neighbours beyond either end are the frames from the
// other end when looping and the end frame otherwise; the frame of the phase itself is always
// inside, also for a phase that rounding left on the edge.
struct Frames {
    const float* data;
    int64_t channels;
    int64_t frames;
    bool loop;

    int64_t At(int64_t f) const
    {
        if (loop) {
            f %= frames;
            return f < 0 ? f + frames : f;
        }
        return std::clamp<int64_t>(f, 0, frames - 1);
    }
};

struct Position {
    int64_t frame;
    float fraction;
};

// The frame and fraction of a wrapped phase; false for a phase that is not a finite number.
bool Split(double phase, int64_t frames, Position& p)
{
    if (!std::isfinite(phase))
        return false;
    p.frame = static_cast<int64_t>(phase);
    p.fraction = static_cast<float>(phase - static_cast<double>(p.frame));
    if (p.frame < 0 || p.frame >= frames) {
        p.frame = std::clamp<int64_t>(p.frame, 0, frames - 1);
        p.fraction = 0.f;
    }
    return true;
}

enum class Interp { kNone = 1, kLinear = 2, kCubic = 4 };

// Writes sample k of every output from the buffer; outputs beyond its channels get 0. Frames away
// from the ends are read directly; only the edges need the neighbour rule.
template <Interp kInterp>
void ReadFrame(Unit* u, const Frames& f, const Position& p, int k)
{
    const int64_t i = p.frame;
    const int64_t channels = f.channels;
    const auto shared = std::min<int64_t>(u->mNumOutputs, channels);
    const float x = p.fraction;
    if constexpr (kInterp == Interp::kNone) {
        const float* a = f.data + i * channels;
        for (int64_t c = 0; c < shared; ++c)
            u->mOutBuf[c][k] = a[c];
    } else if constexpr (kInterp == Interp::kLinear) {
        const float* a = f.data + i * channels;
        const float* b = f.data + (i + 1 < f.frames ? i + 1 : f.At(i + 1)) * channels;
        for (int64_t c = 0; c < shared; ++c)
            u->mOutBuf[c][k] = a[c] + x * (b[c] - a[c]);
    } else {
        const bool inside = i >= 1 && i + 2 < f.frames;
        const float* y0 = f.data + (inside ? i - 1 : f.At(i - 1)) * channels;
        const float* y1 = f.data + i * channels;
        const float* y2 = f.data + (inside ? i + 1 : f.At(i + 1)) * channels;
        const float* y3 = f.data + (inside ? i + 2 : f.At(i + 2)) * channels;
        for (int64_t c = 0; c < shared; ++c)
            u->mOutBuf[c][k] = cubic_interp(x, y0[c], y1[c], y2[c], y3[c]);
    }
    for (uint32_t c = static_cast<uint32_t>(shared); c < u->mNumOutputs; ++c)
        u->mOutBuf[c][k] = 0.f;
}

void ZeroFrame(Unit* u, int k)
{
    for (uint32_t c = 0; c < u->mNumOutputs; ++c)
        u->mOutBuf[c][k] = 0.f;
}

Frames FramesOf(const SndBuf* buf, bool loop) { return {buf->data, buf->channels, buf->frames, loop}; }

// The last frame a phase may reach: the whole buffer when looping (the phase wraps before it),
// the last frame otherwise.
double PhaseLimit(const SndBuf* buf, bool loop) { return loop ? double(buf->frames) : double(buf->frames - 1); }

// ---------------------------------------------------------------------------------------------
// PlayBuf

enum PlayBufInput { kBufNum, kRate, kTrigger, kStartPos, kLoop, kDoneAction };

struct PlayBuf : Unit {
    double phase;
    bool played;  // a block has been played; until then a phase of -1 means the end of the buffer
    float prevTrig;
    float bufNum;
    float failedBufNum;
    SndBuf* buf;
};

// With an audio-rate rate, the buffer number names a World buffer only; anything else (a local
// buffer's number included) plays World buffer 0.
SndBuf* WorldBuffer(Unit* u, float bufNum, float& remembered, SndBuf*& rememberedBuf)
{
    if (bufNum == remembered)
        return rememberedBuf;
    World* world = u->mWorld;
    remembered = bufNum;
    const int64_t n = al_float_to_int64_sat(bufNum);
    if (world->mNumBuffers == 0)
        rememberedBuf = nullptr;
    else
        rememberedBuf = &world->mBuffers[(n >= 0 && n < world->mNumBuffers) ? n : 0];
    return rememberedBuf;
}

template <bool kRateAudio, bool kTrigAudio>
void PlayBuf_next(Unit* u, int n)
{
    auto* unit = static_cast<PlayBuf*>(u);
    const float bufIn = In0(u, kBufNum);
    SndBuf* buf = kRateAudio ? WorldBuffer(u, bufIn, unit->bufNum, unit->buf)
                             : Unit_GetBuffer(u, bufIn, unit->bufNum, unit->buf);
    if (!CheckReadable(u, buf, unit->bufNum, unit->failedBufNum, n))
        return;
    const bool loop = InInt(u, kLoop) != 0;
    const double hi = PhaseLimit(buf, loop);
    const Frames frames = FramesOf(buf, loop);
    const float* rateIn = u->mInBuf[kRate];
    const float* trigIn = u->mInBuf[kTrigger];
    const float* startIn = u->mInBuf[kStartPos];
    const int startStride = Stride(u, kStartPos);
    double phase = unit->phase;
    float prevTrig = unit->prevTrig;

    // A start position of -1 stands for the end of the buffer, read when the first block plays. A
    // phase that reaches -1 later (playing backward) is an ordinary phase.
    if constexpr (kRateAudio && !kTrigAudio) {
        if (!unit->played && phase == -1.0)
            phase = double(buf->frames);
    }
    unit->played = true;
    if constexpr (!kTrigAudio) {
        const float trig = trigIn[0];
        if (trig > 0.f && prevTrig <= 0.f) {
            u->mDone = 0;
            phase = startIn[0];
        }
        prevTrig = trig;
    }
    const float blockRate = rateIn[0];
    for (int k = 0; k < n; ++k) {
        if constexpr (kTrigAudio) {
            const float trig = trigIn[k];
            if (trig > 0.f && prevTrig <= 0.f) {
                u->mDone = 0;
                phase = kRateAudio ? startIn[0] : startIn[k * startStride];
            }
            prevTrig = trig;
        }
        phase = WrapPhase(phase, hi, loop, u->mDone);
        Position p;
        if (!Split(phase, buf->frames, p)) {
            // A phase that is not a number has no frame: play on from the start of the buffer.
            phase = 0.0;
            p = {0, 0.f};
        }
        ReadFrame<Interp::kCubic>(u, frames, p, k);
        phase += kRateAudio ? rateIn[k] : blockRate;
    }
    unit->phase = phase;
    unit->prevTrig = prevTrig;
    if (u->mDone)
        ft->fDoneAction(InInt(u, kDoneAction), u);
}

void PlayBuf_Ctor(Unit* u)
{
    auto* unit = static_cast<PlayBuf*>(u);
    const bool rateAudio = IsAudio(u, kRate);
    const bool trigAudio = IsAudio(u, kTrigger);
    if (rateAudio)
        u->mCalcFunc = trigAudio ? PlayBuf_next<true, true> : PlayBuf_next<true, false>;
    else
        u->mCalcFunc = trigAudio ? PlayBuf_next<false, true> : PlayBuf_next<false, false>;
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->failedBufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    unit->prevTrig = 0.f;
    unit->phase = In0(u, kStartPos);
    unit->played = false;
    ft->fClearUnitOutputs(u, 1);
}

// ---------------------------------------------------------------------------------------------
// BufRd

struct BufRd : Unit {
    float bufNum;
    float failedBufNum;
    SndBuf* buf;
};

template <Interp kInterp>
void BufRd_next(Unit* u, int n)
{
    auto* unit = static_cast<BufRd*>(u);
    SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    if (!CheckReadable(u, buf, unit->bufNum, unit->failedBufNum, n))
        return;
    const float* phaseIn = u->mInBuf[1];
    const int stride = Stride(u, 1);
    const bool loop = InInt(u, 2) != 0;
    const double hi = PhaseLimit(buf, loop);
    const Frames frames = FramesOf(buf, loop);
    for (int k = 0; k < n; ++k) {
        const double phase = WrapPhase(phaseIn[k * stride], hi, loop, u->mDone);
        Position p;
        if (Split(phase, buf->frames, p))
            ReadFrame<kInterp>(u, frames, p, k);
        else
            ZeroFrame(u, k);
    }
}

void BufRd_Ctor(Unit* u)
{
    auto* unit = static_cast<BufRd*>(u);
    switch (InInt(u, 3)) {
    case 1:
        u->mCalcFunc = BufRd_next<Interp::kNone>;
        break;
    case 2:
        u->mCalcFunc = BufRd_next<Interp::kLinear>;
        break;
    default:
        u->mCalcFunc = BufRd_next<Interp::kCubic>;
        break;
    }
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->failedBufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    BufRd_next<Interp::kNone>(u, 1);
}

// ---------------------------------------------------------------------------------------------
// BufWr and RecordBuf. Neither has a signal to output: their outputs, if a SynthDef gives them
// any, hold 0 after every block.

struct BufWr : Unit {
    float bufNum;
    SndBuf* buf;
};

void BufWr_next(Unit* u, int n)
{
    auto* unit = static_cast<BufWr*>(u);
    SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    if (!HasSamples(buf)) {
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return;
    }
    const int signals = static_cast<int>(u->mNumInputs) - 3;
    if (buf->channels < signals) {
        if (MayWarn(u))
            ft->fPrint("Buffer UGen channel mismatch: expected %i, yet buffer has %i channels\n", signals,
                       buf->channels);
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return;
    }
    const float* phaseIn = u->mInBuf[1];
    const int stride = Stride(u, 1);
    const bool loop = InInt(u, 2) != 0;
    const double hi = PhaseLimit(buf, loop);
    for (int k = 0; k < n; ++k) {
        const double phase = WrapPhase(phaseIn[k * stride], hi, loop, u->mDone);
        Position p;
        if (!Split(phase, buf->frames, p))
            continue;  // a phase that is not a number names no frame: nothing is written
        float* frame = buf->data + p.frame * buf->channels;
        for (int j = 0; j < signals; ++j)
            frame[j] = u->mInBuf[3 + j][IsAudio(u, 3 + j) ? k : 0];
    }
    ft->fClearUnitOutputs(u, n);
}

void BufWr_Ctor(Unit* u)
{
    auto* unit = static_cast<BufWr*>(u);
    u->mCalcFunc = BufWr_next;
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    ft->fClearUnitOutputs(u, 1);
}

enum RecordBufInput { kRecBufNum, kOffset, kRecLevel, kPreLevel, kRun, kRecLoop, kRecTrigger, kRecDoneAction, kSignals };

struct RecordBuf : Unit {
    float bufNum;
    SndBuf* buf;
    int64_t writePos;  // in samples: frame x channels
    float recLevel;
    float preLevel;
    float prevTrig;
};

// RecordBuf either overwrites (record level 1 and pre level 0, both constants) or mixes the new
// input with the old contents, each level ramping toward its input across the frames written.
template <bool kMix>
void RecordBuf_next(Unit* u, int n)
{
    auto* unit = static_cast<RecordBuf*>(u);
    SndBuf* buf = Unit_GetBuffer(u, In0(u, kRecBufNum), unit->bufNum, unit->buf);
    if (!HasSamples(buf)) {
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return;
    }
    const int64_t channels = buf->channels;
    const int signals = static_cast<int>(u->mNumInputs) - kSignals;
    if (signals != channels) {
        if (MayWarn(u))
            ft->fPrint("buffer-writing UGen channel mismatch: numInputs %i, yet buffer has %i channels\n", signals,
                       buf->channels);
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return;
    }
    float rec = unit->recLevel;
    float pre = unit->preLevel;
    float recStep = 0.f;
    float preStep = 0.f;
    if constexpr (kMix) {
        const float slope = SlopeFactor(u);
        recStep = (In0(u, kRecLevel) - rec) * slope;
        preStep = (In0(u, kPreLevel) - pre) * slope;
    }
    const float run = In0(u, kRun);
    const bool loop = InInt(u, kRecLoop) != 0;
    const float trig = In0(u, kRecTrigger);
    int64_t pos = unit->writePos;
    if (trig > 0.f && unit->prevTrig <= 0.f) {
        u->mDone = 0;
        pos = int64_t{InInt(u, kOffset)} * channels;
    }
    unit->prevTrig = trig;

    float* data = buf->data;
    const int64_t samples = buf->samples;
    const auto writeFrame = [&](int64_t at, int k) {
        for (int64_t c = 0; c < channels; ++c) {
            const int input = kSignals + static_cast<int>(c);
            const float s = u->mInBuf[input][IsAudio(u, input) ? k : 0];
            if constexpr (kMix)
                data[at + c] = s * rec + data[at + c] * pre;
            else
                data[at + c] = s;
        }
        if constexpr (kMix) {
            rec += recStep;
            pre += preStep;
        }
    };

    if (loop) {
        if (pos < 0)
            pos = samples - channels;
        else if (pos >= samples)
            pos = 0;
        if (run > 0.f) {
            for (int k = 0; k < n; ++k) {
                writeFrame(pos, k);
                pos += channels;
                if (pos >= samples)
                    pos = 0;
            }
        } else if (run < 0.f) {
            for (int k = 0; k < n; ++k) {
                writeFrame(pos, k);
                pos -= channels;
                if (pos < 0)
                    pos = samples - channels;
            }
        }
    } else {
        // Frames that fall before the buffer (a negative offset) are passed over, not written.
        if (run > 0.f) {
            const int64_t frames = pos < samples ? std::min<int64_t>(n, (samples - pos) / channels) : 0;
            for (int64_t k = 0; k < frames; ++k, pos += channels) {
                if (pos >= 0)
                    writeFrame(pos, static_cast<int>(k));
            }
        } else if (run < 0.f) {
            const int64_t frames = pos > 0 ? std::min<int64_t>(n, pos / channels) : 0;
            for (int64_t k = 0; k < frames; ++k, pos -= channels) {
                if (pos < samples)
                    writeFrame(pos, static_cast<int>(k));
            }
        }
    }
    unit->writePos = pos;
    unit->recLevel = rec;
    unit->preLevel = pre;
    ft->fClearUnitOutputs(u, n);
    if (!loop && pos >= samples) {
        u->mDone = 1;
        ft->fDoneAction(InInt(u, kRecDoneAction), u);
    }
}

void RecordBuf_Ctor(Unit* u)
{
    auto* unit = static_cast<RecordBuf*>(u);
    const bool overwrite = u->mInputs[kRecLevel]->mCalcRate == 0 && u->mInputs[kPreLevel]->mCalcRate == 0 &&
                           In0(u, kRecLevel) == 1.f && In0(u, kPreLevel) == 0.f;
    u->mCalcFunc = overwrite ? RecordBuf_next<false> : RecordBuf_next<true>;
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    unit->writePos = int64_t{InInt(u, kOffset)} * (static_cast<int64_t>(u->mNumInputs) - kSignals);
    unit->recLevel = In0(u, kRecLevel);
    unit->preLevel = In0(u, kPreLevel);
    unit->prevTrig = 0.f;
    ft->fClearUnitOutputs(u, 1);
}

}  // namespace

void DefinePlayAndRecordUnits(InterfaceTable* table)
{
    ft = table;
    constexpr uint32_t kCantAlias = 1;
    DefineUnit(ft, "PlayBuf", sizeof(PlayBuf), PlayBuf_Ctor, nullptr, {6, 0}, kCantAlias);
    DefineUnit(ft, "RecordBuf", sizeof(RecordBuf), RecordBuf_Ctor, nullptr, {kSignals, 0});
    DefineUnit(ft, "BufRd", sizeof(BufRd), BufRd_Ctor, nullptr, {4, 0});
    DefineUnit(ft, "BufWr", sizeof(BufWr), BufWr_Ctor, nullptr, {3, 0});
}
