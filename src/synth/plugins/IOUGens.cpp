// Bus input and output units (In, LagIn, InFeedback, InTrig, ReplaceOut, Out, XOut, SharedIn,
// SharedOut), the bus rules they share, and IO_Load, which registers them with the synth control
// units, OffsetOut, LocalIn and LocalOut.
//
// A bus counts as written in the current block exactly when its stamp equals the World's block
// counter: writers overwrite and stamp an unstamped bus and add into a stamped one, readers of
// audio buses output silence for a bus nobody wrote in this block, whatever old samples it holds.

#include "synth/plugins/IOUGens.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Rate.h"
#include "synth/server/Wire.h"

namespace io_ugens {

InterfaceTable* ft = nullptr;

void BusCursor_Init(BusCursor& cursor, const BusArray& array, float lastBus)
{
    cursor.bus = array.data;
    cursor.stamps = array.stamps;
    cursor.lastBus = lastBus;
}

void BusCursor_Select(BusCursor& cursor, const BusArray& array, float b, uint32_t channels)
{
    if (b == cursor.lastBus)
        return;
    cursor.lastBus = b;
    const int64_t base = al_float_to_int32_sat(b);
    if (base < 0 || base + channels > array.count || array.data == nullptr)
        return;
    cursor.bus = array.data + base * array.stride;
    if (array.stamps)
        cursor.stamps = array.stamps + base;
}

int64_t BusCursor_Base(const BusCursor& cursor, const BusArray& array)
{
    return array.data ? (cursor.bus - array.data) / array.stride : 0;
}

bool ChannelInRange(const BusCursor& cursor, const BusArray& array, float b, uint32_t i, bool audio)
{
    const int64_t number = audio ? al_float_to_int32_sat(b + static_cast<float>(i))
                                 : int64_t{al_float_to_int32_sat(b)} + i;
    return number < array.count && BusCursor_Base(cursor, array) + i < array.count;
}

void AllocFailed(Unit* unit, const char* ctorName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", ctorName);
    unit->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(unit, 1);
    unit->mDone = 1;
}

bool FeedbackReadable(int32_t stamp, int32_t counter, bool inRange, uint8_t& flag, bool mayClearFlag)
{
    if (inRange && stamp == counter) {
        flag = 1;
        return true;
    }
    if (inRange && stamp == counter - 1 && flag == 0)
        return true;
    if (mayClearFlag)
        flag = 0;
    return false;
}

UnitCalcFunc ChooseKernel(const Unit* unit, const BusKernels& k)
{
    if (unit->mCalcRate != 2)
        return IsReblocked(unit) ? k.controlReblock : k.control;
    if (IsReblocked(unit))
        return k.audioReblock;
    if (unit->mBlockLength == 64)
        return k.audio64;
    return unit->mBlockLength % 16 == 0 ? k.audioVector : k.audio;
}

void ReadSubBlock(float* out, const float* bus, int n, int k, double r, int worldBlockLength, bool read)
{
    const auto offset = static_cast<int64_t>(static_cast<double>(n) * k * r);
    for (int j = 0; j < n; ++j) {
        const int64_t index = offset + static_cast<int64_t>(j * r);
        out[j] = read && index < worldBlockLength ? bus[index] : 0.f;
    }
}

}  // namespace io_ugens

using namespace io_ugens;

namespace {

constexpr int kAudioRate = 2;
constexpr int kLagInChannels = 16;

float In0(const Unit* unit)
{
    return unit->mInBuf[0][0];
}

int32_t Counter(const Unit* unit)
{
    return unit->mWorld->mBlockCounter;
}

void Fill(float* out, float value, int n)
{
    for (int j = 0; j < n; ++j)
        out[j] = value;
}

// Sub-block geometry of a reblocked synth.
struct SubBlock {
    int index;   // k
    int count;   // K
    double r;    // World sample rate / unit sample rate
    double R;    // unit sample rate / World sample rate
};

SubBlock SubBlockOf(const Unit* unit)
{
    const double worldRate = unit->mWorld->mSampleRate;
    const double unitRate = unit->mRate->mSampleRate;
    return {unit->mParent->mSubBlockIndex, unit->mParent->mNumSubBlocks, worldRate / unitRate, unitRate / worldRate};
}

bool IsLastSubBlock(const SubBlock& sub)
{
    return sub.index + 1 >= sub.count;
}

// ---- In ----------------------------------------------------------------------------------------

struct In : Unit {
    BusCursor cursor;
    int32_t* savedStamps;  // reblocked: the stamps seen at sub-block 0
};

void In_next_a(Unit* unit, int n)
{
    auto* self = static_cast<In*>(unit);
    const BusArray buses = AudioBuses(unit->mWorld);
    const float b = In0(unit);
    BusCursor_Select(self->cursor, buses, b, unit->mNumOutputs);
    const int32_t counter = Counter(unit);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        float* out = unit->mOutBuf[i];
        if (ChannelInRange(self->cursor, buses, b, i, true) && self->cursor.stamps[i] == counter)
            std::memcpy(out, self->cursor.bus + static_cast<size_t>(i) * buses.stride, sizeof(float) * n);
        else
            Fill(out, 0.f, n);
    }
}

constexpr UnitCalcFunc In_next_a_vec = VectorForm<In_next_a>;
constexpr UnitCalcFunc In_next_a_vec_64 = UnrolledForm<In_next_a>;

void In_next_a_reblock(Unit* unit, int n)
{
    auto* self = static_cast<In*>(unit);
    const BusArray buses = AudioBuses(unit->mWorld);
    const float b = In0(unit);
    BusCursor_Select(self->cursor, buses, b, unit->mNumOutputs);
    const SubBlock sub = SubBlockOf(unit);
    if (sub.index == 0)
        std::memcpy(self->savedStamps, self->cursor.stamps, sizeof(int32_t) * unit->mNumOutputs);
    const int32_t counter = Counter(unit);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        float* out = unit->mOutBuf[i];
        const float* bus = self->cursor.bus + static_cast<size_t>(i) * buses.stride;
        const bool current = ChannelInRange(self->cursor, buses, b, i, true) && self->savedStamps[i] == counter;
        ReadSubBlock(out, bus, n, sub.index, sub.r, buses.stride, current);
    }
}

void In_next_k(Unit* unit, int)
{
    auto* self = static_cast<In*>(unit);
    const BusArray buses = ControlBuses(unit->mWorld);
    const float b = In0(unit);
    BusCursor_Select(self->cursor, buses, b, unit->mNumOutputs);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
        unit->mOutBuf[i][0] = ChannelInRange(self->cursor, buses, b, i, false) ? self->cursor.bus[i] : 0.f;
}

}  // namespace

void io_ugens::In_Ctor(Unit* unit)
{
    auto* self = static_cast<In*>(unit);
    self->savedStamps = nullptr;
    if (unit->mCalcRate != kAudioRate) {
        BusCursor_Init(self->cursor, ControlBuses(unit->mWorld), NAN);
        unit->mCalcFunc = In_next_k;
        In_next_k(unit, 1);
        return;
    }
    BusCursor_Init(self->cursor, AudioBuses(unit->mWorld), NAN);
    if (IsReblocked(unit)) {
        self->savedStamps =
            static_cast<int32_t*>(ft->fRTAlloc(unit->mWorld, sizeof(int32_t) * (unit->mNumOutputs ? unit->mNumOutputs : 1)));
        if (!self->savedStamps) {
            AllocFailed(unit, "In_Ctor");
            return;
        }
        for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
            self->savedStamps[i] = -1;
    }
    unit->mCalcFunc = ChooseKernel(unit, {In_next_a_reblock, In_next_a_vec_64, In_next_a_vec, In_next_a,
                                          In_next_k, In_next_k});
    In_next_a(unit, 1);
}

void io_ugens::In_Dtor(Unit* unit)
{
    ft->fRTFree(unit->mWorld, static_cast<In*>(unit)->savedStamps);
}

namespace {

// ---- LagIn -------------------------------------------------------------------------------------

struct LagIn : Unit {
    float* bus;
    float lastBus;
    float coefficient;
    float state[kLagInChannels];
};

// LagIn keeps its cursor as a bus pointer only (control buses carry no stamps for it).
BusCursor LagInCursor(const LagIn* self)
{
    return {nullptr, self->bus, self->lastBus};
}

template <class Step>
void LagIn_each(Unit* unit, Step step)
{
    auto* self = static_cast<LagIn*>(unit);
    BusArray buses = ControlBuses(unit->mWorld);
    buses.stamps = nullptr;
    BusCursor cursor = LagInCursor(self);
    const float b = In0(unit);
    BusCursor_Select(cursor, buses, b, unit->mNumOutputs);
    self->bus = cursor.bus;
    self->lastBus = cursor.lastBus;
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        if (i >= kLagInChannels) {
            unit->mOutBuf[i][0] = 0.f;
            continue;
        }
        const float z = ChannelInRange(cursor, buses, b, i, false) ? cursor.bus[i] : 0.f;
        self->state[i] = step(self->state[i], z);
        unit->mOutBuf[i][0] = self->state[i];
    }
}

void LagIn_next_k(Unit* unit, int)
{
    const float c = static_cast<LagIn*>(unit)->coefficient;
    LagIn_each(unit, [c](float y, float z) { return LagStep(y, z, c); });
}

void LagIn_next_k_reblock(Unit* unit, int n)
{
    if (unit->mParent->mSubBlockIndex == 0) {
        LagIn_next_k(unit, n);
        return;
    }
    auto* self = static_cast<LagIn*>(unit);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
        unit->mOutBuf[i][0] = i < kLagInChannels ? self->state[i] : 0.f;
}

}  // namespace

float io_ugens::LagCoefficient(const World* world, float lag)
{
    if (lag == 0.f)
        return 0.f;
    return static_cast<float>(std::exp(-6.907755278982137 / (lag * world->mControlRate.mSampleRate)));
}

float io_ugens::LagStep(float state, float target, float coefficient)
{
    const float y = (state - target) * coefficient + target;
    const float magnitude = std::fabs(y);
    return magnitude > 1e-15f && magnitude < 1e15f ? y : 0.f;
}

void io_ugens::LagIn_Ctor(Unit* unit)
{
    auto* self = static_cast<LagIn*>(unit);
    self->bus = unit->mWorld->mControlBuses;
    self->lastBus = -1.f;
    self->coefficient = LagCoefficient(unit->mWorld, unit->mInBuf[1][0]);
    for (float& y : self->state)
        y = 0.f;
    unit->mCalcFunc = IsReblocked(unit) ? LagIn_next_k_reblock : LagIn_next_k;
    // The first value is the bus value itself: no lag, no magnitude rule.
    LagIn_each(unit, [](float, float z) { return z; });
}

namespace {

// ---- InFeedback --------------------------------------------------------------------------------

struct InFeedback : Unit {
    BusCursor cursor;
    int32_t* savedStamps;
    uint8_t* readFlags;
    uint8_t inlineFlags[8];
};

// A new bus number forgets what was read from the old one.
void InFeedback_Select(InFeedback* self, const BusArray& buses, float b)
{
    if (!(b == self->cursor.lastBus))
        std::memset(self->readFlags, 0, self->mNumOutputs);
    BusCursor_Select(self->cursor, buses, b, self->mNumOutputs);
}

void InFeedback_next_a(Unit* unit, int n)
{
    auto* self = static_cast<InFeedback*>(unit);
    const BusArray buses = AudioBuses(unit->mWorld);
    const float b = In0(unit);
    InFeedback_Select(self, buses, b);
    const int32_t counter = Counter(unit);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        float* out = unit->mOutBuf[i];
        const bool inRange = ChannelInRange(self->cursor, buses, b, i, true);
        if (FeedbackReadable(inRange ? self->cursor.stamps[i] : 0, counter, inRange, self->readFlags[i], true))
            std::memcpy(out, self->cursor.bus + static_cast<size_t>(i) * buses.stride, sizeof(float) * n);
        else
            Fill(out, 0.f, n);
    }
}

void InFeedback_next_a_reblock(Unit* unit, int n)
{
    auto* self = static_cast<InFeedback*>(unit);
    const BusArray buses = AudioBuses(unit->mWorld);
    const float b = In0(unit);
    InFeedback_Select(self, buses, b);
    const SubBlock sub = SubBlockOf(unit);
    if (sub.index == 0)
        std::memcpy(self->savedStamps, self->cursor.stamps, sizeof(int32_t) * unit->mNumOutputs);
    const int32_t counter = Counter(unit);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        float* out = unit->mOutBuf[i];
        const bool inRange = ChannelInRange(self->cursor, buses, b, i, true);
        const bool read = FeedbackReadable(self->savedStamps[i], counter, inRange, self->readFlags[i], IsLastSubBlock(sub));
        const float* bus = self->cursor.bus + static_cast<size_t>(i) * buses.stride;
        ReadSubBlock(out, bus, n, sub.index, sub.r, buses.stride, read);
    }
}

}  // namespace

void io_ugens::InFeedback_Ctor(Unit* unit)
{
    auto* self = static_cast<InFeedback*>(unit);
    const uint32_t channels = unit->mNumOutputs;
    BusCursor_Init(self->cursor, AudioBuses(unit->mWorld), -1.f);
    self->savedStamps = nullptr;
    self->readFlags = self->inlineFlags;
    if (channels > sizeof(self->inlineFlags)) {
        self->readFlags = static_cast<uint8_t*>(ft->fRTAlloc(unit->mWorld, channels));
        if (!self->readFlags) {
            AllocFailed(unit, "InFeedback_Ctor");
            return;
        }
    }
    std::memset(self->readFlags, 0, channels > sizeof(self->inlineFlags) ? channels : sizeof(self->inlineFlags));
    if (IsReblocked(unit)) {
        self->savedStamps = static_cast<int32_t*>(ft->fRTAlloc(unit->mWorld, sizeof(int32_t) * (channels ? channels : 1)));
        if (!self->savedStamps) {
            AllocFailed(unit, "InFeedback_Ctor");
            return;
        }
        for (uint32_t i = 0; i < channels; ++i)
            self->savedStamps[i] = -1;
        unit->mCalcFunc = InFeedback_next_a_reblock;
    } else {
        unit->mCalcFunc = InFeedback_next_a;
    }
    unit->mCalcFunc(unit, 1);
}

void io_ugens::InFeedback_Dtor(Unit* unit)
{
    auto* self = static_cast<InFeedback*>(unit);
    if (self->readFlags != self->inlineFlags)
        ft->fRTFree(unit->mWorld, self->readFlags);
    ft->fRTFree(unit->mWorld, self->savedStamps);
}

namespace {

// ---- InTrig ------------------------------------------------------------------------------------

struct InTrig : Unit {
    BusCursor cursor;
};

void InTrig_next_k(Unit* unit, int)
{
    auto* self = static_cast<InTrig*>(unit);
    const BusArray buses = ControlBuses(unit->mWorld);
    const float b = In0(unit);
    BusCursor_Select(self->cursor, buses, b, unit->mNumOutputs);
    const int32_t counter = Counter(unit);
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        const bool written = ChannelInRange(self->cursor, buses, b, i, false) && self->cursor.stamps[i] == counter;
        unit->mOutBuf[i][0] = written ? self->cursor.bus[i] : 0.f;
    }
}

void InTrig_next_k_reblock(Unit* unit, int n)
{
    if (unit->mParent->mSubBlockIndex == 0)
        InTrig_next_k(unit, n);
    else
        ft->fClearUnitOutputs(unit, 1);
}

}  // namespace

void io_ugens::InTrig_Ctor(Unit* unit)
{
    auto* self = static_cast<InTrig*>(unit);
    BusCursor_Init(self->cursor, ControlBuses(unit->mWorld), -1.f);
    if (unit->mCalcRate == kAudioRate)
        unit->mCalcFunc = ft->fClearUnitOutputs;
    else
        unit->mCalcFunc = IsReblocked(unit) ? InTrig_next_k_reblock : InTrig_next_k;
    unit->mCalcFunc(unit, 1);
}

namespace {

// ---- Out, ReplaceOut, XOut ---------------------------------------------------------------------

struct OutUnit : Unit {
    BusCursor cursor;
    float countedBus;     // the bus number `writable` was counted for; NaN before the first count
    uint32_t writable;    // channels, from the first, in range for countedBus
};

struct XOut : OutUnit {
    float lastXfade;
};

// Input of channel i: inputs 1 .. N for Out and ReplaceOut, 2 .. N + 1 for XOut.
template <uint32_t FirstSignal>
uint32_t Channels(const Unit* unit)
{
    return unit->mNumInputs > FirstSignal ? unit->mNumInputs - FirstSignal : 0;
}

// The signal input of an audio-rate writer: an audio wire is a block; a SynthDef may also feed a
// control or scalar wire, which holds one value, and that value is held across the block instead
// of reading beyond its buffer.
struct SignalIn {
    const float* data;
    int64_t step;
    float operator[](int64_t j) const { return data[j * step]; }
};

SignalIn SignalOf(const Unit* unit, uint32_t index)
{
    return {unit->mInBuf[index], unit->mInputs[index]->mCalcRate == kAudioRate ? 1 : 0};
}

void CopySignal(float* bus, const SignalIn& in, int n)
{
    if (in.step == 1) {
        std::memcpy(bus, in.data, sizeof(float) * n);
        return;
    }
    Fill(bus, in.data[0], n);
}

// The channels in range are always the first ones: both numbers ChannelInRange compares grow
// with the channel. They are counted again only when the bus number changes (the cursor moves
// only then), so a writer whose bus stays put checks nothing per block.
uint32_t WritableChannels(OutUnit* self, const BusArray& buses, float b, uint32_t channels, bool audio)
{
    // countedBus is the cursor's last bus number once counted, so an equal b leaves the cursor put.
    if (b == self->countedBus)
        return self->writable;
    BusCursor_Select(self->cursor, buses, b, channels);
    uint32_t count = 0;
    while (count < channels && ChannelInRange(self->cursor, buses, b, count, audio))
        ++count;
    self->countedBus = b;
    self->writable = count;
    return count;
}

// Runs `write(channel, bus, stamp)` for each channel in range after selecting the bus.
template <uint32_t FirstSignal, class Write>
void ForEachChannel(Unit* unit, bool audio, Write write)
{
    auto* self = static_cast<OutUnit*>(unit);
    const BusArray buses = audio ? AudioBuses(unit->mWorld) : ControlBuses(unit->mWorld);
    const uint32_t writable = WritableChannels(self, buses, In0(unit), Channels<FirstSignal>(unit), audio);
    float* bus = self->cursor.bus;
    int32_t* stamps = self->cursor.stamps;
    for (uint32_t i = 0; i < writable; ++i)
        write(i, bus + static_cast<size_t>(i) * buses.stride, stamps[i]);
}

// bus[j] += in[j]. Every writer of a shared bus but the first runs this each block. Single
// additions give the same bits at any vector width, so the wider form is taken where the
// processor has it.
// Inlined into both forms, each compiled for its own vector width.
[[gnu::always_inline]] inline void AddBlockLoop(float* bus, const float* in, int n)
{
    for (int j = 0; j < n; ++j)
        bus[j] += in[j];
}

void AddBlockPlain(float* bus, const float* in, int n)
{
    AddBlockLoop(bus, in, n);
}

constexpr int kWholeBlock = 64;

// Whether a block of 64 at `in` lies wholly apart from the one at `bus`.
bool WholeBlocksApart(const float* bus, const float* in)
{
    const auto busAt = reinterpret_cast<uintptr_t>(bus);
    const auto inAt = reinterpret_cast<uintptr_t>(in);
    constexpr uintptr_t kBytes = kWholeBlock * sizeof(float);
    return inAt + kBytes <= busAt || busAt + kBytes <= inAt;
}

// bus[j] += in[j] over a whole block of 64 in eight additions of eight lanes; the blocks must lie
// apart.
[[gnu::target("avx"), gnu::always_inline]] inline void AddWholeBlockWide(float* bus, const float* in)
{
    for (int j = 0; j < kWholeBlock; j += 8)
        _mm256_storeu_ps(bus + j, _mm256_add_ps(_mm256_loadu_ps(bus + j), _mm256_loadu_ps(in + j)));
}

// A whole block of 64 from a wire apart from the bus, which is what nearly every writer adds: eight
// additions of eight lanes, with no overlap test inside the loop.
[[gnu::target("avx")]] void AddBlockWide(float* bus, const float* in, int n)
{
    if (n == kWholeBlock && WholeBlocksApart(bus, in)) {
        AddWholeBlockWide(bus, in);
        return;
    }
    AddBlockLoop(bus, in, n);
}

using AddBlockFunc = void (*)(float* bus, const float* in, int n);

bool HasAvx();

const AddBlockFunc AddBlock = HasAvx() ? AddBlockWide : AddBlockPlain;

// bus += in over n samples, or bus += the one value a non-audio input holds.
void AddSignal(float* bus, const SignalIn& in, int n)
{
    if (in.step == 1) {
        AddBlock(bus, in.data, n);
        return;
    }
    const float value = in.data[0];
    for (int j = 0; j < n; ++j)
        bus[j] += value;
}

// The audio and control kernels of a writer are one body: a control bus is a block of one
// sample, and every input then holds one value. Instantiated per rate, so each kernel keeps its
// own constant stride and length.
template <bool Audio>
void ReplaceOut_write(Unit* unit, int n)
{
    const int32_t counter = Counter(unit);
    ForEachChannel<1>(unit, Audio, [&](uint32_t i, float* bus, int32_t& stamp) {
        CopySignal(bus, SignalOf(unit, i + 1), Audio ? n : 1);
        stamp = counter;
    });
}

template <bool Audio>
void Out_write(Unit* unit, int n)
{
    const int32_t counter = Counter(unit);
    const int length = Audio ? n : 1;
    ForEachChannel<1>(unit, Audio, [&](uint32_t i, float* bus, int32_t& stamp) {
        const SignalIn in = SignalOf(unit, i + 1);
        if (stamp == counter) {
            AddSignal(bus, in, length);
        } else {
            CopySignal(bus, in, length);
            stamp = counter;
        }
    });
}

void ReplaceOut_next_a(Unit* unit, int n)
{
    ReplaceOut_write<true>(unit, n);
}

constexpr UnitCalcFunc ReplaceOut_next_a_vec = VectorForm<ReplaceOut_next_a>;
constexpr UnitCalcFunc ReplaceOut_next_a_vec_64 = UnrolledForm<ReplaceOut_next_a>;

void ReplaceOut_next_k(Unit* unit, int n)
{
    ReplaceOut_write<false>(unit, n);
}

void Out_next_a(Unit* unit, int n)
{
    Out_write<true>(unit, n);
}

constexpr UnitCalcFunc Out_next_a_vec = VectorForm<Out_next_a>;
constexpr UnitCalcFunc Out_next_a_vec_64 = UnrolledForm<Out_next_a>;

void Out_next_k(Unit* unit, int n)
{
    Out_write<false>(unit, n);
}

// The audio channels in range for bus number b, counted anew; kept out of line, where the bus
// array it needs is built.
[[gnu::noinline]] uint32_t RecountAudioChannels(OutUnit* self, float b)
{
    return WritableChannels(self, AudioBuses(self->mWorld), b, Channels<1>(self), true);
}

// One channel of a block of 64 from an input that is not an audio block apart from its bus.
[[gnu::noinline]] void WriteChannelGenerally(float* bus, SignalIn in, bool written)
{
    if (written)
        AddSignal(bus, in, kWholeBlock);
    else
        CopySignal(bus, in, kWholeBlock);
}

// Out.ar at block 64 where the processor has AVX: the same steps as Out_write, with the whole-block
// copy and addition of an audio input apart from its bus written out in place. Each voice of a
// synth runs one of these every block, and the general form's per-channel calls and captures cost
// as much as the additions. Single additions and plain copies: the same bits as the general form.
[[gnu::target("avx")]] void Out_next_a_64_wide(Unit* unit, int)
{
    auto* self = static_cast<OutUnit*>(unit);
    const float b = In0(unit);
    // The bus array is built only when the bus number changed: held in memory for the count, it
    // cost a stack frame of its own every block.
    const uint32_t writable = b == self->countedBus ? self->writable : RecountAudioChannels(self, b);
    const int32_t counter = Counter(unit);
    const size_t stride = static_cast<size_t>(unit->mWorld->mBlockLength);
    float* bus = self->cursor.bus;
    int32_t* stamps = self->cursor.stamps;
    for (uint32_t i = 0; i < writable; ++i, bus += stride) {
        const SignalIn in = SignalOf(unit, i + 1);
        const bool written = stamps[i] == counter;
        if (in.step != 1 || !WholeBlocksApart(bus, in.data)) {
            WriteChannelGenerally(bus, in, written);
        } else if (written) {
            AddWholeBlockWide(bus, in.data);
        } else {
            for (int j = 0; j < kWholeBlock; j += 8)
                _mm256_storeu_ps(bus + j, _mm256_loadu_ps(in.data + j));
        }
        stamps[i] = counter;
    }
}

bool HasAvx()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

const UnitCalcFunc Out_next_a_64 = HasAvx() ? Out_next_a_64_wide : Out_next_a_vec_64;

// The World samples a reblocked writer's sub-block covers.
struct WriteSpan {
    int64_t start;  // m × k
    int64_t length; // m = trunc(n / R), kept within the World block
};

WriteSpan WriteSpanOf(const Unit* unit, int n, const SubBlock& sub)
{
    const auto m = static_cast<int64_t>(static_cast<double>(n) / sub.R);
    const int64_t start = m * sub.index;
    const int64_t worldLength = unit->mWorld->mBlockLength;
    const int64_t length = start >= worldLength ? 0 : (start + m > worldLength ? worldLength - start : m);
    return {start, m < 1 ? 0 : length};
}

// Input sample for World sample t of the span.
float ReblockInput(const SignalIn& in, int64_t t, double R, int n)
{
    const auto j = static_cast<int64_t>(static_cast<double>(t) * R);
    return in[j < n ? j : n - 1];
}

void Out_next_a_reblock(Unit* unit, int n)
{
    const SubBlock sub = SubBlockOf(unit);
    const WriteSpan span = WriteSpanOf(unit, n, sub);
    const int32_t counter = Counter(unit);
    const int worldLength = unit->mWorld->mBlockLength;
    ForEachChannel<1>(unit, true, [&](uint32_t i, float* bus, int32_t& stamp) {
        if (sub.index == 0 && stamp != counter) {
            Fill(bus, 0.f, worldLength);
            stamp = counter;
        }
        const SignalIn in = SignalOf(unit, i + 1);
        for (int64_t t = 0; t < span.length; ++t)
            bus[span.start + t] += ReblockInput(in, t, sub.R, n);
    });
}

void ReplaceOut_next_a_reblock(Unit* unit, int n)
{
    const SubBlock sub = SubBlockOf(unit);
    const WriteSpan span = WriteSpanOf(unit, n, sub);
    const int32_t counter = Counter(unit);
    ForEachChannel<1>(unit, true, [&](uint32_t i, float* bus, int32_t& stamp) {
        const SignalIn in = SignalOf(unit, i + 1);
        for (int64_t t = 0; t < span.length; ++t)
            bus[span.start + t] = ReblockInput(in, t, sub.R, n);
        stamp = counter;
    });
}

// Control-rate writers of a reblocked synth write once per World block, in sub-block 0.
template <UnitCalcFunc Kernel>
void FirstSubBlockOnly(Unit* unit, int n)
{
    if (unit->mParent->mSubBlockIndex == 0)
        Kernel(unit, n);
}

// XOut: blends its signal into the bus by the crossfade x. `Vector` selects the blend form of
// the vector kernel, s × x + d × (1 − x), equal in value to d + (s − d) × x up to rounding.
template <bool Vector>
float Blend(float d, float s, float x)
{
    return Vector ? s * x + d * (1.f - x) : d + (s - d) * x;
}

template <bool Vector>
void XOut_blend(Unit* unit, int n)
{
    auto* self = static_cast<XOut*>(unit);
    const float x = unit->mInBuf[1][0];
    const float x0 = self->lastXfade;
    const int32_t counter = Counter(unit);
    const bool ramps = !(x == x0);
    const float k = static_cast<float>(unit->mRate->mSlopeFactor) * (x - x0);
    ForEachChannel<2>(unit, true, [&](uint32_t i, float* bus, int32_t& stamp) {
        const SignalIn s = SignalOf(unit, i + 2);
        if (!ramps && x == 0.f)
            return;
        if (!ramps && x == 1.f) {
            CopySignal(bus, s, n);
            stamp = counter;
            return;
        }
        const bool stamped = stamp == counter;
        for (int j = 0; j < n; ++j) {
            const float xj = ramps ? x0 + static_cast<float>(j) * k : x;
            bus[j] = stamped ? Blend<Vector>(bus[j], s[j], xj) : s[j] * xj;
        }
        stamp = counter;
    });
    self->lastXfade = x;
}

void XOut_next_a(Unit* unit, int n)
{
    XOut_blend<false>(unit, n);
}

void XOut_next_a_vec(Unit* unit, int n)
{
    XOut_blend<true>(unit, n);
}

void XOut_next_k(Unit* unit, int)
{
    const float x = unit->mInBuf[1][0];
    const int32_t counter = Counter(unit);
    ForEachChannel<2>(unit, false, [&](uint32_t i, float* bus, int32_t& stamp) {
        const float s = unit->mInBuf[i + 2][0];
        *bus = stamp == counter ? *bus + (s - *bus) * x : s * x;
        stamp = counter;
    });
}

void XOut_next_a_reblock(Unit* unit, int n)
{
    auto* self = static_cast<XOut*>(unit);
    const SubBlock sub = SubBlockOf(unit);
    const WriteSpan span = WriteSpanOf(unit, n, sub);
    const float x = unit->mInBuf[1][0];
    const float x0 = self->lastXfade;
    const int32_t counter = Counter(unit);
    const int worldLength = unit->mWorld->mBlockLength;
    const bool ramps = !(x == x0);
    const float k = static_cast<float>(unit->mRate->mSlopeFactor) * (x - x0) * static_cast<float>(sub.R);
    ForEachChannel<2>(unit, true, [&](uint32_t i, float* bus, int32_t& stamp) {
        if (!ramps && x == 1.f) {
            const SignalIn s = SignalOf(unit, i + 2);
            for (int64_t t = 0; t < span.length; ++t)
                bus[span.start + t] = ReblockInput(s, t, sub.R, n);
            stamp = counter;
            return;
        }
        if (!ramps && x == 0.f)
            return;
        if (sub.index == 0 && stamp != counter) {
            Fill(bus, 0.f, worldLength);
            stamp = counter;
        }
        const SignalIn s = SignalOf(unit, i + 2);
        for (int64_t t = 0; t < span.length; ++t) {
            const float xt = ramps ? x0 + static_cast<float>(t) * k : x;
            float& d = bus[span.start + t];
            d = d + (ReblockInput(s, t, sub.R, n) - d) * xt;
        }
    });
    self->lastXfade = x;
}

void InitWriter(Unit* unit)
{
    auto* self = static_cast<OutUnit*>(unit);
    BusCursor_Init(self->cursor, unit->mCalcRate == kAudioRate ? AudioBuses(unit->mWorld) : ControlBuses(unit->mWorld),
                   -1.f);
    self->countedBus = NAN;
    self->writable = 0;
}

}  // namespace

void io_ugens::ReplaceOut_Ctor(Unit* unit)
{
    InitWriter(unit);
    unit->mCalcFunc = ChooseKernel(unit, {ReplaceOut_next_a_reblock, ReplaceOut_next_a_vec_64, ReplaceOut_next_a_vec,
                                          ReplaceOut_next_a,
                                          FirstSubBlockOnly<ReplaceOut_next_k>, ReplaceOut_next_k});
}

void io_ugens::Out_Ctor(Unit* unit)
{
    InitWriter(unit);
    unit->mCalcFunc = ChooseKernel(unit, {Out_next_a_reblock, Out_next_a_64, Out_next_a_vec, Out_next_a, FirstSubBlockOnly<Out_next_k>, Out_next_k});
}

void io_ugens::XOut_Ctor(Unit* unit)
{
    InitWriter(unit);
    static_cast<XOut*>(unit)->lastXfade = unit->mNumInputs > 1 ? unit->mInBuf[1][0] : 0.f;
    unit->mCalcFunc = ChooseKernel(unit, {XOut_next_a_reblock, XOut_next_a_vec, XOut_next_a_vec, XOut_next_a,
                                          FirstSubBlockOnly<XOut_next_k>, XOut_next_k});
}

namespace {

// ---- SharedIn, SharedOut -----------------------------------------------------------------------

struct SharedUnit : Unit {
    float* bus;  // null until an index fits the shared controls
    float lastBus;
};

BusArray SharedControls(const World* world)
{
    const uint32_t count = world->mNumSharedControls > 0 ? static_cast<uint32_t>(world->mNumSharedControls) : 0;
    return {world->mSharedControls, nullptr, count, 1};
}

// Selects like every bus unit; the pointer stays null until a start fits, so a unit whose index
// never fitted (always, while the World has no shared controls) has no place to read or write.
float* SharedSelect(Unit* unit, uint32_t channels)
{
    auto* self = static_cast<SharedUnit*>(unit);
    BusCursor cursor{nullptr, self->bus, self->lastBus};
    BusCursor_Select(cursor, SharedControls(unit->mWorld), In0(unit), channels);
    self->bus = cursor.bus;
    self->lastBus = cursor.lastBus;
    return self->bus;
}

void SharedIn_next_k(Unit* unit, int)
{
    const float* from = SharedSelect(unit, unit->mNumOutputs);
    if (!from) {
        ft->fClearUnitOutputs(unit, 1);
        return;
    }
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
        unit->mOutBuf[i][0] = from[i];
}

void SharedOut_next_k(Unit* unit, int)
{
    const uint32_t channels = Channels<1>(unit);
    float* to = SharedSelect(unit, channels);
    if (!to)
        return;
    for (uint32_t i = 0; i < channels; ++i)
        to[i] = unit->mInBuf[i + 1][0];
}

void InitShared(Unit* unit, UnitCalcFunc calc)
{
    auto* self = static_cast<SharedUnit*>(unit);
    self->bus = nullptr;
    self->lastBus = -1.f;
    unit->mCalcFunc = calc;
    calc(unit, 1);
}

}  // namespace

void io_ugens::SharedIn_Ctor(Unit* unit)
{
    InitShared(unit, SharedIn_next_k);
}

void io_ugens::SharedOut_Ctor(Unit* unit)
{
    InitShared(unit, SharedOut_next_k);
}

void IO_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "OffsetOut", kOffsetOutSize, OffsetOut_Ctor, OffsetOut_Dtor, {1, 0});
    DefineUnit(ft, "LocalIn", kLocalInSize, LocalIn_Ctor, LocalIn_Dtor, {0, 0});
    DefineUnit(ft, "XOut", sizeof(XOut), XOut_Ctor, nullptr, {2, 0});
    DefineUnit(ft, "LagControl", kLagControlSize, LagControl_Ctor, LagControl_Dtor, {0, 0});
    DefineUnit(ft, "AudioControl", kAudioControlSize, AudioControl_Ctor, AudioControl_Dtor, {0, 0});
    DefineUnit(ft, "Control", sizeof(Unit), Control_Ctor, nullptr, {0, 0});
    DefineUnit(ft, "TrigControl", sizeof(Unit), TrigControl_Ctor, nullptr, {0, 0});
    DefineUnit(ft, "ReplaceOut", sizeof(OutUnit), ReplaceOut_Ctor, nullptr, {1, 0});
    DefineUnit(ft, "Out", sizeof(OutUnit), Out_Ctor, nullptr, {1, 0});
    DefineUnit(ft, "LocalOut", sizeof(Unit), LocalOut_Ctor, nullptr, {0, 0});
    DefineUnit(ft, "In", sizeof(In), In_Ctor, In_Dtor, {1, 0});
    DefineUnit(ft, "LagIn", sizeof(LagIn), LagIn_Ctor, nullptr, {2, 0});
    DefineUnit(ft, "InFeedback", sizeof(InFeedback), InFeedback_Ctor, InFeedback_Dtor, {1, 0});
    DefineUnit(ft, "InTrig", sizeof(InTrig), InTrig_Ctor, nullptr, {1, 0});
    DefineUnit(ft, "SharedOut", sizeof(SharedUnit), SharedOut_Ctor, nullptr, {1, 0});
    DefineUnit(ft, "SharedIn", sizeof(SharedUnit), SharedIn_Ctor, nullptr, {1, 0});
}
