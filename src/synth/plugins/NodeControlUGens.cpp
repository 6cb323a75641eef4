// Units through which a synth talks to its clients and acts on the node tree: SendTrig and Poll
// send "/tr", SendReply and SendPeakRMS send replies addressed to a name from the SynthDef, Poll
// also logs, and Done, FreeSelf, PauseSelf, Pause, Free, FreeSelfWhenDone and PauseSelfWhenDone
// watch units and end or pause nodes. Messages are queued in the core and sent after the block.
//
// Names and labels arrive as one input per character. Their lengths are inputs too, so they are
// held to the inputs that exist: a length below 0 counts as 0, one past the last input as the
// characters that are there.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/TriggerUGens.h"
#include "synth/server/ALUnit.h"
#include "synth/server/Graph.h"
#include "synth/server/Rate.h"
#include "synth/server/World.h"

namespace trigger_ugens {
namespace {

Node* OwnNode(Unit* unit) { return &unit->mParent->mNode; }

int32_t InInt(const Unit* unit, uint32_t index) { return al_float_to_int32_sat(In0(unit, static_cast<int>(index))); }

// The length read from input `lengthInput`, held to the inputs that follow it.
uint32_t CharacterCount(const Unit* unit, uint32_t lengthInput)
{
    const int32_t wanted = InInt(unit, lengthInput);
    const uint32_t available = unit->mNumInputs > lengthInput + 1 ? unit->mNumInputs - lengthInput - 1 : 0;
    return wanted <= 0 ? 0 : std::min(static_cast<uint32_t>(wanted), available);
}

// Inputs first .. first + count - 1 as one byte each, then a terminating zero.
void CopyCharacters(const Unit* unit, uint32_t first, uint32_t count, char* text)
{
    for (uint32_t k = 0; k < count; ++k)
        text[k] = static_cast<char>(static_cast<uint8_t>(InInt(unit, first + k)));
    text[count] = '\0';
}

// An output sample for every sample of the calculation: input 0 when it is audio-rate, else its
// one value (or `value` for Done). An audio-rate unit thus never leaves part of its block stale.
void CopyInput0(Unit* unit, int n)
{
    const float* in = unit->mInBuf[0];
    float* out = unit->mOutBuf[0];
    if (IsAudioInput(unit, 0)) {
        if (out != in)
            std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
    } else {
        std::fill_n(out, n, in[0]);
    }
}

// Calls onEdge(i) for each sample i at which the trigger, input 0, makes an edge: any sample of an
// audio-rate trigger, only the first of any other (its one value per calculation).
template <bool kTrigAudio, class OnEdge>
void ForEachEdge(Unit* unit, float& prevTrig, int n, OnEdge onEdge)
{
    const float* trig = unit->mInBuf[0];
    float prev = prevTrig;
    const int count = kTrigAudio ? n : 1;
    for (int i = 0; i < count; ++i) {
        const float t = trig[i];
        if (IsEdge(t, prev))
            onEdge(i);
        prev = t;
    }
    prevTrig = prev;
}

// ---- SendTrig ---------------------------------------------------------------------------------

struct SendTrig : Unit {
    float prevTrig;
};

template <bool kTrigAudio, bool kValueAudio>
void SendTrig_next(Unit* u, int n)
{
    const float* value = u->mInBuf[2];
    ForEachEdge<kTrigAudio>(u, static_cast<SendTrig*>(u)->prevTrig, n, [u, value](int i) {
        ft->fSendTrigger(OwnNode(u), InInt(u, 1), At<kValueAudio>(value, i));
    });
}

// ---- SendReply --------------------------------------------------------------------------------

struct SendReply : Unit {
    float prevTrig;
    int32_t numValues;
    int32_t firstValueInput;
    float* values;
    int32_t nameLength;
    char* name;
};

template <bool kTrigAudio>
void SendReply_next(Unit* u, int n)
{
    auto* unit = static_cast<SendReply*>(u);
    ForEachEdge<kTrigAudio>(u, unit->prevTrig, n, [unit](int i) {
        for (int32_t k = 0; k < unit->numValues; ++k) {
            const int input = unit->firstValueInput + k;
            unit->values[k] = kTrigAudio && IsAudioInput(unit, input) ? unit->mInBuf[input][i] : In0(unit, input);
        }
        ft->fSendNodeReply(OwnNode(unit), InInt(unit, 1), unit->name, unit->numValues, unit->values);
    });
}

// ---- Poll -------------------------------------------------------------------------------------

struct Poll : Unit {
    float prevTrig;
    char* label;
    bool mayPrint;
};

template <bool kTrigAudio, bool kValueAudio>
void Poll_next(Unit* u, int n)
{
    auto* unit = static_cast<Poll*>(u);
    const float* value = u->mInBuf[1];
    ForEachEdge<kTrigAudio>(u, unit->prevTrig, n, [unit, value](int i) {
        const float v = At<kValueAudio>(value, i);
        if (unit->mayPrint)
            ft->fPrint("%s: %g\n", unit->label, static_cast<double>(v));
        const int32_t id = InInt(unit, 2);
        if (id >= 0)
            ft->fSendTrigger(OwnNode(unit), id, v);
    });
}

// ---- SendPeakRMS ------------------------------------------------------------------------------
// Inputs: 0 reply rate (Hz), 1 peak lag (s), 2 reply id, 3 channel count N, 4 .. N + 3 signals,
// N + 4 name length L, then L name characters. Each reply carries peak and RMS of every channel
// over the samples since the previous reply.

class SendPeakRMS : public ALUnit {
public:
    SendPeakRMS();
    ~SendPeakRMS();

private:
    static constexpr uint32_t kFirstSignal = 4;

    void perform_a(int n);
    void perform_k(int n);
    void analyzePartialBlock(int first, int count);
    void sendReply();

    // Samples input i adds per calculation: one when a constant or a one-sample unit feeds it.
    int SamplesOf(uint32_t channel, int n) const;

    int32_t mChannelCount = 0;
    float* mBuffer = nullptr;  // N (peak, sum of squares) pairs, N last peaks, the name
    float mPeakDecay = 0.f;
    int32_t mSamplesPerReply = 1;
    int32_t mBlocksPerReply = 1;
    int32_t mRemaining = 1;

    float* Pairs() const { return mBuffer; }
    float* LastPeaks() const { return mBuffer + 2 * mChannelCount; }
    const char* Name() const { return reinterpret_cast<const char*>(mBuffer + 3 * mChannelCount); }
};

// Samples or blocks per reply: at least 1; a rate of 0, below 0 or NaN replies (practically) never.
int32_t PerReply(double unitsPerSecond, float replyRate)
{
    if (!(replyRate > 0.f))
        return INT32_MAX;
    const int32_t count = al_float_to_int32_sat(unitsPerSecond / static_cast<double>(replyRate));
    return std::max(count, int32_t{1});
}

// Adds samples begin .. end - 1 of a signal to its pair of peak and sum of squares.
void AddToPeakAndSquares(float* pair, const float* in, int begin, int end)
{
    float peak = pair[0];
    float sum = pair[1];
    for (int i = begin; i < end; ++i) {
        const float x = in[i];
        peak = std::max(peak, std::fabs(x));
        sum += x * x;
    }
    pair[0] = peak;
    pair[1] = sum;
}

SendPeakRMS::SendPeakRMS()
{
    const uint32_t signalRoom = mNumInputs > kFirstSignal + 1 ? mNumInputs - kFirstSignal - 1 : 0;
    const int32_t wanted = InInt(this, 3);
    mChannelCount = wanted <= 0 ? 0 : static_cast<int32_t>(std::min(static_cast<uint32_t>(wanted), signalRoom));
    const uint32_t lengthInput = kFirstSignal + static_cast<uint32_t>(mChannelCount);
    const uint32_t nameLength = CharacterCount(this, lengthInput);

    const size_t bytes = 12 * static_cast<size_t>(mChannelCount) + nameLength + 1;
    mBuffer = static_cast<float*>(ft->fRTAlloc(mWorld, bytes));
    if (!mBuffer) {
        AllocFailed(this, "SendPeakRMS");
        return;
    }
    std::fill_n(mBuffer, 3 * static_cast<size_t>(mChannelCount), 0.f);
    CopyCharacters(this, lengthInput + 1, nameLength, reinterpret_cast<char*>(mBuffer + 3 * mChannelCount));

    const float replyRate = In0(this, 0);
    const float lag = In0(this, 1);
    mSamplesPerReply = PerReply(mParent->mFullRate->mSampleRate, replyRate);
    mBlocksPerReply = PerReply(mRate->mSampleRate / mRate->mBlockLength, replyRate);
    mRemaining = mCalcRate == kAudioRate ? mSamplesPerReply : mBlocksPerReply;
    mPeakDecay = lag == 0.f ? 0.f
                            : static_cast<float>(std::exp(-6.907755278982137 /
                                                          (static_cast<double>(replyRate) * static_cast<double>(lag))));
    if (mCalcRate == kAudioRate)
        mCalcFunc = &run_member_function<SendPeakRMS, &SendPeakRMS::perform_a>;
    else
        mCalcFunc = &run_member_function<SendPeakRMS, &SendPeakRMS::perform_k>;
}

SendPeakRMS::~SendPeakRMS()
{
    ft->fRTFree(mWorld, mBuffer);
}

int SendPeakRMS::SamplesOf(uint32_t channel, int n) const
{
    const Unit* from = mInputs[kFirstSignal + channel]->mFromUnit;
    if (!from || from->mBlockLength <= 1)
        return 1;
    return mCalcRate == kAudioRate ? n : from->mBlockLength;
}

void SendPeakRMS::analyzePartialBlock(int first, int count)
{
    float* pairs = Pairs();
    for (int32_t c = 0; c < mChannelCount; ++c) {
        const float* in = mInBuf[kFirstSignal + static_cast<uint32_t>(c)];
        int begin = first;
        int end = first + count;
        if (SamplesOf(static_cast<uint32_t>(c), first + count) == 1) {
            // A one-sample input belongs to the piece that starts the block.
            if (first != 0)
                continue;
            begin = 0;
            end = 1;
        }
        AddToPeakAndSquares(pairs + 2 * c, in, begin, end);
    }
}

void SendPeakRMS::perform_a(int n)
{
    if (mRemaining >= n) {
        mRemaining -= n;
        analyzePartialBlock(0, n);
        return;
    }
    if (mRemaining == 0) {
        sendReply();
        mRemaining = mSamplesPerReply;
    }
    int done = 0;
    while (done < n) {
        const int take = std::min(mRemaining, n - done);
        analyzePartialBlock(done, take);
        done += take;
        mRemaining -= take;
        if (mRemaining == 0) {
            sendReply();
            mRemaining = mSamplesPerReply;
        }
    }
}

void SendPeakRMS::perform_k(int)
{
    const int32_t r = mRemaining;
    mRemaining = r - 1;
    if (r <= 1) {
        mRemaining = r + mBlocksPerReply - 1;
        sendReply();
    }
    float* pairs = Pairs();
    for (int32_t c = 0; c < mChannelCount; ++c) {
        const float* in = mInBuf[kFirstSignal + static_cast<uint32_t>(c)];
        AddToPeakAndSquares(pairs + 2 * c, in, 0, SamplesOf(static_cast<uint32_t>(c), 1));
    }
}

// Turns the pairs into (reported peak, RMS) in place, sends them and starts the next period.
void SendPeakRMS::sendReply()
{
    float* pairs = Pairs();
    float* lastPeaks = LastPeaks();
    for (int32_t c = 0; c < mChannelCount; ++c) {
        const float p = pairs[2 * c];
        const float q = lastPeaks[c];
        const float reported = p >= q ? p : p + (q - p) * mPeakDecay;
        lastPeaks[c] = reported;
        const bool audio = IsAudioInput(this, static_cast<int>(kFirstSignal) + c);
        const auto divisor = static_cast<float>(audio ? mSamplesPerReply : mBlocksPerReply);
        pairs[2 * c] = reported;
        pairs[2 * c + 1] = std::sqrt(pairs[2 * c + 1] / divisor);
    }
    ft->fSendNodeReply(OwnNode(this), InInt(this, 2), Name(), 2 * mChannelCount, pairs);
    std::fill_n(pairs, 2 * static_cast<size_t>(mChannelCount), 0.f);
}

// ---- Done, FreeSelf, PauseSelf, Pause, Free, the when-done units -----------------------------

struct Watcher : Unit {
    Unit* source;  // the unit whose output feeds input 0; null for a constant
};

void Done_next(Unit* u, int n)
{
    const Unit* source = static_cast<Watcher*>(u)->source;
    std::fill_n(u->mOutBuf[0], n, source && source->mDone ? 1.f : 0.f);
}

struct SelfTrigger : Unit {
    float prevTrig;
};

template <bool kFree>
void Self_act(Unit* u)
{
    if (kFree)
        ft->fNodeEnd(OwnNode(u));
    else
        ft->fNodeRun(OwnNode(u), 0);
}

template <bool kFree>
void Self_next(Unit* u, int n)
{
    ForEachEdge<false>(u, static_cast<SelfTrigger*>(u)->prevTrig, n, [u](int) { Self_act<kFree>(u); });
}

template <bool kFree>
void Self_Ctor(Unit* u)
{
    static_cast<SelfTrigger*>(u)->prevTrig = 0.f;
    u->mCalcFunc = Self_next<kFree>;
    // Acting at once leaves the previous trigger at 0, so the first calculation acts again on a
    // positive input; ending or pausing a node twice is harmless.
    if (In0(u, 0) > 0.f)
        Self_act<kFree>(u);
}

struct Pause : Unit {
    int32_t state;  // 1 running, 0 paused
};

void Pause_next(Unit* u, int n)
{
    auto* unit = static_cast<Pause*>(u);
    const int32_t wanted = In0(u, 0) != 0.f ? 1 : 0;
    if (wanted != unit->state) {
        unit->state = wanted;
        if (Node* node = ft->fGetNode(u->mWorld, InInt(u, 1)))
            ft->fNodeRun(node, wanted);
    }
    CopyInput0(u, n);
}

struct Free : Unit {
    float prevTrig;
};

void Free_next(Unit* u, int n)
{
    ForEachEdge<false>(u, static_cast<Free*>(u)->prevTrig, n, [u](int) {
        if (Node* node = ft->fGetNode(u->mWorld, InInt(u, 1)))
            ft->fNodeEnd(node);
    });
    CopyInput0(u, n);
}

template <bool kFree>
void WhenDone_next(Unit* u, int n)
{
    const Unit* source = static_cast<Watcher*>(u)->source;
    CopyInput0(u, n);
    if (source->mDone) {
        Self_act<kFree>(u);
        u->mCalcFunc = ft->fClearUnitOutputs;
    }
}

template <bool kFree>
void WhenDone_Ctor(Unit* u)
{
    auto* unit = static_cast<Watcher*>(u);
    unit->source = u->mInputs[0]->mFromUnit;
    if (!unit->source) {
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        return;
    }
    u->mCalcFunc = WhenDone_next<kFree>;
    WhenDone_next<kFree>(u, 1);
}

}  // namespace

const size_t kSendTrigSize = sizeof(SendTrig);
const size_t kSendReplySize = sizeof(SendReply);
const size_t kPollSize = sizeof(Poll);
const size_t kSendPeakRMSSize = sizeof(SendPeakRMS);
const size_t kDoneSize = sizeof(Watcher);
const size_t kFreeSelfSize = sizeof(SelfTrigger);
const size_t kPauseSize = sizeof(Pause);
const size_t kFreeSize = sizeof(Free);
const size_t kWhenDoneSize = sizeof(Watcher);

void SendTrig_Ctor(Unit* u)
{
    static_cast<SendTrig*>(u)->prevTrig = 0.f;
    const bool trigAudio = IsAudioInput(u, 0);
    if (IsAudioInput(u, 2))
        u->mCalcFunc = trigAudio ? SendTrig_next<true, true> : SendTrig_next<false, true>;
    else
        u->mCalcFunc = trigAudio ? SendTrig_next<true, false> : SendTrig_next<false, false>;
}

void SendReply_Ctor(Unit* u)
{
    auto* unit = static_cast<SendReply*>(u);
    unit->prevTrig = 0.f;
    unit->values = nullptr;
    unit->name = nullptr;
    const uint32_t length = CharacterCount(u, 2);
    unit->nameLength = static_cast<int32_t>(length);
    unit->firstValueInput = static_cast<int32_t>(length + 3);
    unit->numValues = static_cast<int32_t>(u->mNumInputs - length - 3);
    // The name with its zero, padded to whole floats, then the values.
    const size_t nameBytes = (length & ~3u) + 4;
    char* block = static_cast<char*>(ft->fRTAlloc(u->mWorld, nameBytes + sizeof(float) * unit->numValues));
    if (!block) {
        AllocFailed(u, "SendReply_Ctor");
        return;
    }
    unit->name = block;
    unit->values = reinterpret_cast<float*>(block + nameBytes);
    CopyCharacters(u, 3, length, unit->name);
    u->mCalcFunc = IsAudioInput(u, 0) ? SendReply_next<true> : SendReply_next<false>;
}

void SendReply_Dtor(Unit* u)
{
    ft->fRTFree(u->mWorld, static_cast<SendReply*>(u)->name);
}

void Poll_Ctor(Unit* u)
{
    auto* unit = static_cast<Poll*>(u);
    unit->prevTrig = 0.f;
    const uint32_t length = CharacterCount(u, 3);
    unit->label = static_cast<char*>(ft->fRTAlloc(u->mWorld, length + 1));
    if (!unit->label) {
        AllocFailed(u, "Poll_Ctor");
        return;
    }
    CopyCharacters(u, 4, length, unit->label);
    unit->mayPrint = u->mWorld->mVerbosity >= -1;
    if (IsAudioInput(u, 0))
        u->mCalcFunc = IsAudioInput(u, 1) ? Poll_next<true, true> : Poll_next<true, false>;
    else
        u->mCalcFunc = Poll_next<false, false>;
}

void Poll_Dtor(Unit* u)
{
    ft->fRTFree(u->mWorld, static_cast<Poll*>(u)->label);
}

void SendPeakRMS_Ctor(Unit* u)
{
    detail::constructClass<SendPeakRMS>(u);
}

void SendPeakRMS_Dtor(Unit* u)
{
    detail::destroyClass<SendPeakRMS>(u);
}

void Done_Ctor(Unit* u)
{
    static_cast<Watcher*>(u)->source = u->mInputs[0]->mFromUnit;
    u->mCalcFunc = Done_next;
    Done_next(u, 1);
}

void FreeSelf_Ctor(Unit* u)
{
    Self_Ctor<true>(u);
}

void PauseSelf_Ctor(Unit* u)
{
    Self_Ctor<false>(u);
}

void Pause_Ctor(Unit* u)
{
    static_cast<Pause*>(u)->state = 1;
    u->mCalcFunc = Pause_next;
    u->mOutBuf[0][0] = In0(u, 0);
}

void Free_Ctor(Unit* u)
{
    static_cast<Free*>(u)->prevTrig = 0.f;
    u->mCalcFunc = Free_next;
    u->mOutBuf[0][0] = In0(u, 0);
}

void FreeSelfWhenDone_Ctor(Unit* u)
{
    WhenDone_Ctor<true>(u);
}

void PauseSelfWhenDone_Ctor(Unit* u)
{
    WhenDone_Ctor<false>(u);
}

}  // namespace trigger_ugens
