// Facts of the server, the synth and a buffer as control values; the synth-local buffers; and the
// registration of the whole delay and buffer family.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/DelayFamily.h"
#include "synth/plugins/DelayKernels.h"
#include "synth/plugins/DevLog.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/Graph.h"
#include "synth/server/UnitBuffer.h"
#include "synth/server/World.h"

namespace {

using namespace delay_kernels;

InterfaceTable* ft = nullptr;

const Rate& FullRate(const Unit* unit) { return *unit->mParent->mFullRate; }

// Every unit of this file writes one value. At scalar rate the core never calls a calc function;
// at any other rate the unit keeps its value in its output with this one, so that a buffer the
// output shares with other wires between blocks is written again each block.
struct HeldValue : Unit {
    float value;
};

void HeldValue_next(Unit* u, int n)
{
    const float value = static_cast<HeldValue*>(u)->value;
    for (uint32_t o = 0; o < u->mNumOutputs; ++o)
        std::fill_n(u->mOutBuf[o], n, value);
}

void Hold(Unit* u, float value)
{
    static_cast<HeldValue*>(u)->value = value;
    u->mCalcFunc = HeldValue_next;
    HeldValue_next(u, 1);
}

// ---------------------------------------------------------------------------------------------
// Facts of the server and the synth, computed once.

template <float (*kValue)(const Unit*)>
void Fact_Ctor(Unit* u)
{
    Hold(u, kValue(u));
}

float SampleRateOf(const Unit* u) { return static_cast<float>(FullRate(u).mSampleRate); }
float ControlRateOf(const Unit* u) { return static_cast<float>(u->mRate->mBlockRate); }
float SampleDurOf(const Unit* u) { return static_cast<float>(FullRate(u).mSampleDur); }
float ControlDurOf(const Unit* u) { return static_cast<float>(u->mRate->mBlockDur); }
float RadiansPerSampleOf(const Unit* u) { return static_cast<float>(FullRate(u).mRadiansPerSample); }
float BlockSizeOf(const Unit* u) { return static_cast<float>(FullRate(u).mBlockLength); }
float SubsampleOffsetOf(const Unit* u) { return u->mParent->mSubsampleOffset; }
float NumInputBusesOf(const Unit* u) { return static_cast<float>(u->mWorld->mNumInputBuses); }
float NumOutputBusesOf(const Unit* u) { return static_cast<float>(u->mWorld->mNumOutputBuses); }
float NumAudioBusesOf(const Unit* u) { return static_cast<float>(u->mWorld->mNumAudioBuses); }
float NumControlBusesOf(const Unit* u) { return static_cast<float>(u->mWorld->mNumControlBuses); }
float NumBuffersOf(const Unit* u) { return static_cast<float>(u->mWorld->mNumBuffers); }
float NodeIdOf(const Unit* u) { return static_cast<float>(u->mParent->mNode.mID); }
float NumRunningSynthsOf(const Unit* u) { return static_cast<float>(u->mWorld->mNumSynths); }

// The count of running synths changes while the unit runs, so it is recomputed every block when
// the wire in its first input place runs: a unit without inputs finds its own output there.
void NumRunningSynths_next(Unit* u, int n)
{
    const float value = NumRunningSynthsOf(u);
    for (uint32_t o = 0; o < u->mNumOutputs; ++o)
        std::fill_n(u->mOutBuf[o], n, value);
}

void NumRunningSynths_Ctor(Unit* u)
{
    Hold(u, NumRunningSynthsOf(u));
    const Wire* first = u->mNumInputs > 0 ? u->mInputs[0] : u->mOutputs[0];
    if (first->mCalcRate != 0)
        u->mCalcFunc = NumRunningSynths_next;
}

// ---------------------------------------------------------------------------------------------
// Facts of a buffer, looked up again whenever the buffer number changes.

struct BufInfo : Unit {
    float bufNum;
    SndBuf* buf;
};

float BufSampleRateOf(const Unit*, const SndBuf& b) { return static_cast<float>(b.sampleRate); }
float BufRateScaleOf(const Unit* u, const SndBuf& b) { return static_cast<float>(b.sampleRate * FullRate(u).mSampleDur); }
float BufSamplesOf(const Unit*, const SndBuf& b) { return static_cast<float>(b.samples); }
float BufFramesOf(const Unit*, const SndBuf& b) { return static_cast<float>(b.frames); }
float BufChannelsOf(const Unit*, const SndBuf& b) { return static_cast<float>(b.channels); }
float BufDurOf(const Unit*, const SndBuf& b) { return static_cast<float>(b.frames * b.sampleDur); }

template <float (*kValue)(const Unit*, const SndBuf&)>
float BufFact(Unit* u)
{
    auto* unit = static_cast<BufInfo*>(u);
    const SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    return buf ? kValue(u, *buf) : 0.f;  // a World without buffers has nothing to report
}

template <float (*kValue)(const Unit*, const SndBuf&)>
void BufFact_next(Unit* u, int n)
{
    const float value = BufFact<kValue>(u);
    for (uint32_t o = 0; o < u->mNumOutputs; ++o)
        std::fill_n(u->mOutBuf[o], n, value);
}

template <float (*kValue)(const Unit*, const SndBuf&)>
void BufFact_Ctor(Unit* u)
{
    auto* unit = static_cast<BufInfo*>(u);
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    u->mCalcFunc = BufFact_next<kValue>;
    BufFact_next<kValue>(u, 1);
}

// ---------------------------------------------------------------------------------------------
// Local buffers: MaxLocalBufs declares how many a synth may make, each LocalBuf makes one in the
// real-time pool; their numbers follow the World's buffers.

void WarnLocal(const Unit* u, const char* text)
{
    if (u->mWorld->mVerbosity >= -1)
        ft->fPrint("%s", text);
}

void MaxLocalBufs_Ctor(Unit* u)
{
    Graph* graph = u->mParent;
    Hold(u, 0.f);
    if (graph->mMaxLocalBufs != 0) {
        ft->fPrint("warning: MaxLocalBufs - maximum number of local buffers is already declared (%i) and must "
                   "remain unchanged.\n",
                   graph->mMaxLocalBufs);
        return;
    }
    const int32_t count = al_float_to_int32_sat(static_cast<double>(In0(u, 0)) + 0.5);
    if (count <= 0)
        return;
    auto* bufs = static_cast<SndBuf*>(ft->fRTAlloc(u->mWorld, sizeof(SndBuf) * static_cast<size_t>(count)));
    if (!bufs) {
        GiveUpForMemory(ft, u, "MaxLocalBufs_Ctor");
        return;
    }
    std::memset(bufs, 0, sizeof(SndBuf) * static_cast<size_t>(count));
    graph->mLocalSndBufs = bufs;
    graph->mMaxLocalBufs = count;
}

// The LocalBufs that took a slot free the array as the last of them goes. When none took one, the
// declaring unit frees it (destructors run in unit order, so the LocalBufs' come after this one
// and find the array gone only when none of them holds a slot).
void MaxLocalBufs_Dtor(Unit* u)
{
    Graph* graph = u->mParent;
    if (graph->mLocalSndBufs && graph->mNumLocalBufs == 0) {
        ft->fRTFree(u->mWorld, graph->mLocalSndBufs);
        graph->mLocalSndBufs = nullptr;
        graph->mMaxLocalBufs = 0;
    }
}

struct LocalBuf : HeldValue {
    SndBuf* slot;  // null when the unit was refused a slot
    void* block;   // the sample memory, null when its allocation failed
};

constexpr size_t kLocalBufAlignment = 128;

void LocalBuf_Ctor(Unit* u)
{
    auto* unit = static_cast<LocalBuf*>(u);
    Graph* graph = u->mParent;
    unit->slot = nullptr;
    unit->block = nullptr;
    if (graph->mNumLocalBufs >= graph->mMaxLocalBufs) {
        WarnLocal(u, "warning: LocalBuf tried to allocate too many local buffers.\n");
        Hold(u, -1.f);
        return;
    }
    const int32_t channels = al_float_to_int32_sat(In0(u, 0));
    const int32_t frames = al_float_to_int32_sat(In0(u, 1));
    const int64_t samples = int64_t{channels} * frames;
    // A buffer without a positive size has no samples to hold and no masks; it gets no slot.
    if (channels <= 0 || frames <= 0 || samples > kMaxSndBufSamples) {
        WarnLocal(u, "warning: LocalBuf needs a positive number of channels and frames.\n");
        Hold(u, -1.f);
        return;
    }
    const int32_t k = graph->mNumLocalBufs++;
    unit->slot = &graph->mLocalSndBufs[k];
    const float number = static_cast<float>(int64_t{u->mWorld->mNumBuffers} + k);
    void* block = ft->fRTAlloc(u->mWorld, static_cast<size_t>(samples) * sizeof(float) + kLocalBufAlignment);
    if (!block) {
        GiveUpForMemory(ft, u, "LocalBuf_allocBuffer");
        unit->value = -1.f;
        for (uint32_t o = 0; o < u->mNumOutputs; ++o)
            u->mOutBuf[o][0] = -1.f;
        return;
    }
    unit->block = block;
    const auto address = reinterpret_cast<uintptr_t>(block);
    const uintptr_t aligned = (address + kLocalBufAlignment - 1) & ~uintptr_t{kLocalBufAlignment - 1};
    SndBuf* buf = unit->slot;
    const Rate& rate = FullRate(u);
    buf->sampleRate = rate.mSampleRate;
    buf->sampleDur = 1.0 / rate.mSampleRate;
    buf->channels = channels;
    buf->frames = frames;
    buf->samples = static_cast<int32_t>(samples);
    SndBuf_SetMasks(buf, buf->samples);
    buf->data = reinterpret_cast<float*>(aligned);
    buf->sndFile = nullptr;
    Hold(u, number);
}

void LocalBuf_Dtor(Unit* u)
{
    auto* unit = static_cast<LocalBuf*>(u);
    if (!unit->slot)
        return;
    Graph* graph = u->mParent;
    ft->fRTFree(u->mWorld, unit->block);
    unit->slot->data = nullptr;
    if (graph->mNumLocalBufs > 1) {
        graph->mNumLocalBufs--;
    } else {
        ft->fRTFree(u->mWorld, graph->mLocalSndBufs);
        graph->mLocalSndBufs = nullptr;
        graph->mNumLocalBufs = 0;
        graph->mMaxLocalBufs = 0;
    }
}

// SetBuf writes its value inputs (from input 3) into the interleaved samples from `offset` on:
// only the part that lies inside the buffer and has a value input behind it.
void SetBuf_Ctor(Unit* u)
{
    Hold(u, 0.f);
    float bufNum = kUnitBufferNotLookedUp;
    SndBuf* remembered = nullptr;
    SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), bufNum, remembered);
    if (!HasSamples(buf)) {
        WarnLocal(u, "SetBuf: no valid buffer\n");
        return;
    }
    const int64_t offset = al_float_to_int32_sat(In0(u, 1));
    const int64_t count = al_float_to_int32_sat(In0(u, 2));
    const int64_t values = static_cast<int64_t>(u->mNumInputs) - 3;
    const int64_t end = std::min({int64_t{buf->samples}, offset + count, offset + values});
    for (int64_t i = std::max<int64_t>(offset, 0); i < end; ++i)
        buf->data[i] = In0(u, static_cast<int>(3 + (i - offset)));
}

void ClearBuf_Ctor(Unit* u)
{
    Hold(u, 0.f);
    float bufNum = kUnitBufferNotLookedUp;
    SndBuf* remembered = nullptr;
    SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), bufNum, remembered);
    if (!HasSamples(buf)) {
        WarnLocal(u, "ClearBuf: no valid buffer\n");
        return;
    }
    std::fill_n(buf->data, buf->samples, 0.f);
}

void DefineFacts()
{
    constexpr UnitPorts kFact = {0, 1};
    constexpr UnitPorts kBufFact = {1, 1};
    DefineUnit(ft, "ControlRate", sizeof(HeldValue), Fact_Ctor<ControlRateOf>, nullptr, kFact);
    DefineUnit(ft, "SampleRate", sizeof(HeldValue), Fact_Ctor<SampleRateOf>, nullptr, kFact);
    DefineUnit(ft, "SampleDur", sizeof(HeldValue), Fact_Ctor<SampleDurOf>, nullptr, kFact);
    DefineUnit(ft, "ControlDur", sizeof(HeldValue), Fact_Ctor<ControlDurOf>, nullptr, kFact);
    DefineUnit(ft, "SubsampleOffset", sizeof(HeldValue), Fact_Ctor<SubsampleOffsetOf>, nullptr, kFact);
    DefineUnit(ft, "RadiansPerSample", sizeof(HeldValue), Fact_Ctor<RadiansPerSampleOf>, nullptr, kFact);
    DefineUnit(ft, "BlockSize", sizeof(HeldValue), Fact_Ctor<BlockSizeOf>, nullptr, kFact);
    DefineUnit(ft, "NumInputBuses", sizeof(HeldValue), Fact_Ctor<NumInputBusesOf>, nullptr, kFact);
    DefineUnit(ft, "NumOutputBuses", sizeof(HeldValue), Fact_Ctor<NumOutputBusesOf>, nullptr, kFact);
    DefineUnit(ft, "NumAudioBuses", sizeof(HeldValue), Fact_Ctor<NumAudioBusesOf>, nullptr, kFact);
    DefineUnit(ft, "NumControlBuses", sizeof(HeldValue), Fact_Ctor<NumControlBusesOf>, nullptr, kFact);
    DefineUnit(ft, "NumBuffers", sizeof(HeldValue), Fact_Ctor<NumBuffersOf>, nullptr, kFact);
    DefineUnit(ft, "NumRunningSynths", sizeof(HeldValue), NumRunningSynths_Ctor, nullptr, kFact);
    DefineUnit(ft, "NodeID", sizeof(HeldValue), Fact_Ctor<NodeIdOf>, nullptr, kFact);
    DefineUnit(ft, "BufSampleRate", sizeof(BufInfo), BufFact_Ctor<BufSampleRateOf>, nullptr, kBufFact);
    DefineUnit(ft, "BufRateScale", sizeof(BufInfo), BufFact_Ctor<BufRateScaleOf>, nullptr, kBufFact);
    DefineUnit(ft, "BufSamples", sizeof(BufInfo), BufFact_Ctor<BufSamplesOf>, nullptr, kBufFact);
    DefineUnit(ft, "BufFrames", sizeof(BufInfo), BufFact_Ctor<BufFramesOf>, nullptr, kBufFact);
    DefineUnit(ft, "BufChannels", sizeof(BufInfo), BufFact_Ctor<BufChannelsOf>, nullptr, kBufFact);
    DefineUnit(ft, "BufDur", sizeof(BufInfo), BufFact_Ctor<BufDurOf>, nullptr, kBufFact);
}

void DefineLocalBuffers()
{
    DefineUnit(ft, "LocalBuf", sizeof(LocalBuf), LocalBuf_Ctor, LocalBuf_Dtor, {2, 1});
    DefineUnit(ft, "MaxLocalBufs", sizeof(HeldValue), MaxLocalBufs_Ctor, MaxLocalBufs_Dtor, {1, 0});
    DefineUnit(ft, "SetBuf", sizeof(HeldValue), SetBuf_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "ClearBuf", sizeof(HeldValue), ClearBuf_Ctor, nullptr, {1, 1});
}

}  // namespace

void Delay_Load(InterfaceTable* table)
{
    ft = table;
    // Read the developer-log switch now, off the audio thread, so units find it settled.
    (void)corvel::devLogEnabled();
    DefineFacts();
    DefinePlayAndRecordUnits(table);
    DefinePitchUnit(table);
    DefineBufferDelayUnits(table);
    DefineDelayLineUnits(table);
    DefineGrainDelayUnits(table);
    DefineScopeUnits(table);
    DefinePluckUnit(table);
    DefineDelayTapUnits(table);
    DefineLocalBuffers();
}
