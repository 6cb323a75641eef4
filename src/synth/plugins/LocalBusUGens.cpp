// OffsetOut, which delays its signal by the synth's sample offset so that a synth started by a
// time-tagged command sounds from its exact sample, and LocalIn and LocalOut, a synth's private
// bus for feedback inside the synth.

#include <cstring>

#include "synth/plugins/IOUGens.h"
#include "synth/server/Rate.h"
#include "synth/server/Wire.h"

using namespace io_ugens;

namespace {

constexpr int kAudioRate = 2;

// The signal of input `index`, held across the block when it is not an audio wire.
float SignalAt(const Unit* unit, uint32_t index, int64_t j)
{
    // Only an audio wire has a sample for each j; any other input is read at index 0, so j never
    // runs past its single value.
    return unit->mInputs[index]->mCalcRate == kAudioRate ? unit->mInBuf[index][j] : unit->mInBuf[index][0];
}

// ---- OffsetOut ---------------------------------------------------------------------------------

struct OffsetOut : Unit {
    // Remembers the last selected bus, which the destructor reuses instead of reading the bus
    // input again.
    BusCursor cursor;
    float* overhang;  // offset × channels samples that belong to the next World block
    bool first;       // until the unit has completed a World block
};

// Input 0 is the bus number and the rest are signals, so three inputs give two channels. The test
// keeps the unsigned subtraction from wrapping when there are no inputs.
uint32_t OffsetOutChannels(const Unit* unit)
{
    return unit->mNumInputs > 1 ? unit->mNumInputs - 1 : 0;
}

// A missing overhang means no delay, so a positive result implies that there is a buffer to hold
// the late samples.
int32_t Offset(const OffsetOut* self)
{
    return self->overhang ? self->mParent->mSampleOffset : 0;
}

// Selects the bus from input 0, then calls `write` once per channel with the range test, the bus
// pointer and the stamp. The pointer is computed even for a channel out of range, so `write` must
// check `inRange` before it touches the bus or the stamp.
template <class Write>
void OffsetOut_each(OffsetOut* self, Write write)
{
    const BusArray buses = AudioBuses(self->mWorld);
    const uint32_t channels = OffsetOutChannels(self);
    const float b = self->mInBuf[0][0];
    BusCursor_Select(self->cursor, buses, b, channels);
    for (uint32_t i = 0; i < channels; ++i) {
        const bool inRange = ChannelInRange(self->cursor, buses, b, i, true);
        write(i, inRange, self->cursor.bus + static_cast<size_t>(i) * buses.stride, self->cursor.stamps[i]);
    }
}

// Each block is the last d input samples of the previous block followed by the first L - d of this
// one. With L = 64 and d = 10, bus samples 0 to 9 come from the overhang, 10 to 63 from input 0 to
// 53, and input 54 to 63 waits for the next block.
void OffsetOut_next_a(Unit* unit, int n)
{
    auto* self = static_cast<OffsetOut*>(unit);
    const int32_t counter = unit->mWorld->mBlockCounter;
    const int L = unit->mWorld->mBlockLength;
    // An offset of a whole block or more is treated as no delay. The overhang is sized by the full
    // offset, so rows of d samples fit in it.
    const int d = Offset(self) < L ? Offset(self) : 0;
    OffsetOut_each(self, [&](uint32_t i, bool inRange, float* bus, int32_t& stamp) {
        // Null only when d is 0, and then none of the loops over d runs.
        float* overhang = self->overhang ? self->overhang + static_cast<size_t>(i) * d : nullptr;
        if (inRange) {
            // A stamp equal to the counter means the channel already holds signal from this block,
            // so it is added to; otherwise old contents are overwritten. Read once here, because
            // the stamp changes below.
            const bool stamped = stamp == counter;
            for (int j = 0; j < d; ++j) {
                if (!stamped)
                    bus[j] = self->first ? 0.f : overhang[j];
                else if (!self->first)
                    bus[j] += overhang[j];
            }
            for (int j = d; j < L && j - d < n; ++j)
                bus[j] = stamped ? bus[j] + SignalAt(unit, i + 1, j - d) : SignalAt(unit, i + 1, j - d);
            stamp = counter;
        }
        // Runs after the old overhang has been played, since it overwrites it, and also for a
        // channel out of range, so the tail is current if the bus comes back into range.
        for (int j = 0; j < d; ++j)
            overhang[j] = SignalAt(unit, i + 1, L - d + j);
    });
    self->first = false;
}

// Spreads one World block over several sub-block calls. The first call prepares the whole bus
// block, and every call then adds its share at its own position.
void OffsetOut_next_a_reblock(Unit* unit, int n)
{
    auto* self = static_cast<OffsetOut*>(unit);
    World* world = unit->mWorld;
    const int32_t counter = world->mBlockCounter;
    const int L = world->mBlockLength;
    const int d = Offset(self) < L ? Offset(self) : 0;
    const Graph* synth = unit->mParent;
    const int k = synth->mSubBlockIndex;
    // R is the unit's sample rate relative to the World's, and m the World samples this call
    // covers. With n = 128 and R = 2, m is 64 and World sample 10 takes input sample 20.
    const double R = unit->mRate->mSampleRate / world->mSampleRate;
    const auto m = static_cast<int64_t>(static_cast<double>(n) / R);
    OffsetOut_each(self, [&](uint32_t i, bool inRange, float* bus, int32_t& stamp) {
        float* overhang = self->overhang ? self->overhang + static_cast<size_t>(i) * d : nullptr;
        // The old overhang must be used up in sub-block 0, before samples that pass the block's
        // end replace it. Clearing the rest of the block here lets the later sub-blocks simply
        // add.
        if (inRange && k == 0) {
            if (stamp != counter) {
                for (int j = 0; j < L; ++j)
                    bus[j] = !self->first && j < d ? overhang[j] : 0.f;
                stamp = counter;
            } else if (!self->first) {
                for (int j = 0; j < d; ++j)
                    bus[j] += overhang[j];
            }
        }
        for (int64_t t = 0; t < m; ++t) {
            // With L = 64, d = 10 and m = 16, sub-block 3 starts at position 58: its first six
            // samples end the block and the other ten go to overhang 0 to 9.
            const int64_t position = d + m * k + t;
            auto source = static_cast<int64_t>(static_cast<double>(t) * R);
            const float sample = SignalAt(unit, i + 1, source < n ? source : n - 1);
            if (position < L) {
                if (inRange)
                    bus[position] += sample;
            } else if (position - L < d) {
                overhang[position - L] = sample;
            }
        }
    });
    // Cleared only after the last sub-block, because the overhang is not complete until then.
    if (k + 1 >= synth->mNumSubBlocks)
        self->first = false;
}

}  // namespace

void io_ugens::OffsetOut_Ctor(Unit* unit)
{
    auto* self = static_cast<OffsetOut*>(unit);
    BusCursor_Init(self->cursor, AudioBuses(unit->mWorld), -1.f);
    // Both fields are set before the allocation can fail, so the destructor finds a null overhang
    // rather than an indeterminate pointer.
    self->first = true;
    self->overhang = nullptr;
    const int32_t offset = unit->mParent->mSampleOffset;
    if (offset >= 1) {
        const size_t samples = static_cast<size_t>(offset) * OffsetOutChannels(unit);
        // At least one sample is requested, so a unit without channels does not ask for zero
        // bytes.
        self->overhang = static_cast<float*>(ft->fRTAlloc(unit->mWorld, sizeof(float) * (samples ? samples : 1)));
        if (!self->overhang) {
            AllocFailed(unit, "OffsetOut_Ctor");
            return;
        }
    }
    unit->mCalcFunc = IsReblocked(unit) ? OffsetOut_next_a_reblock : OffsetOut_next_a;
}

// A synth freed while its last samples wait in the overhang puts them at the start of the block
// of the counter's current value.
void io_ugens::OffsetOut_Dtor(Unit* unit)
{
    auto* self = static_cast<OffsetOut*>(unit);
    // Until one World block is complete the overhang has no finished tail to play.
    if (self->overhang && !self->first) {
        const BusArray buses = AudioBuses(unit->mWorld);
        const int32_t counter = unit->mWorld->mBlockCounter;
        const int L = unit->mWorld->mBlockLength;
        const int d = Offset(self) < L ? Offset(self) : 0;
        for (uint32_t i = 0; i < OffsetOutChannels(unit); ++i) {
            if (!ChannelInRange(self->cursor, buses, self->cursor.lastBus, i, true))
                continue;
            float* bus = self->cursor.bus + static_cast<size_t>(i) * buses.stride;
            const float* overhang = self->overhang + static_cast<size_t>(i) * d;
            int32_t& stamp = self->cursor.stamps[i];
            if (stamp == counter) {
                for (int j = 0; j < d; ++j)
                    bus[j] += overhang[j];
            } else {
                // Nobody has written this channel in the block yet, so everything after the tail
                // is zeroed and the stamp makes later writers add to it.
                for (int j = 0; j < L; ++j)
                    bus[j] = j < d ? overhang[j] : 0.f;
                stamp = counter;
            }
        }
    }
    ft->fRTFree(unit->mWorld, self->overhang);
    self->overhang = nullptr;
}

namespace {

// ---- LocalIn, LocalOut -------------------------------------------------------------------------

struct LocalIn : Unit {
    float* data;      // channels × block length samples, 32-byte aligned
    int64_t* stamps;  // the tick each channel was last written in
    void* block;      // the real-time block holding both
};

// One tick per World block, or per sub-block in a synth with its own block size or upsampling.
int64_t Tick(const Unit* unit)
{
    // Widened to 64 bits before the multiplication. With four sub-blocks, block 5 index 3 gives 23
    // and block 6 index 0 gives 24, so neighbouring sub-blocks always differ by one.
    const int64_t counter = unit->mWorld->mBlockCounter;
    if (!IsReblocked(unit))
        return counter;
    return counter * unit->mParent->mNumSubBlocks + unit->mParent->mSubBlockIndex;
}

void LocalIn_next(Unit* unit, int n)
{
    auto* self = static_cast<LocalIn*>(unit);
    const int64_t tick = Tick(unit);
    const int B = unit->mBlockLength;
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
        float* out = unit->mOutBuf[i];
        // A channel never written (stamp -1) holds no data yet, even in a World's block 0, where
        // the tick is one past the initial stamp.
        const int64_t written = self->stamps[i];
        // An equal tick means a LocalOut has already run in this tick; a difference of one is the
        // usual feedback from the tick before. Anything older is not replayed, and the channel
        // takes its fallback input or 0.
        if (written >= 0 && (written == tick || tick - written == 1)) {
            std::memcpy(out, self->data + static_cast<size_t>(i) * B, sizeof(float) * n);
        } else {
            const float fallback = i < unit->mNumInputs ? unit->mInBuf[i][0] : 0.f;
            for (int j = 0; j < n; ++j)
                out[j] = fallback;
        }
    }
}

// The sub-block forms differ only in the tick, which Tick reads from the synth.
constexpr UnitCalcFunc LocalIn_next_a = LocalIn_next;
constexpr UnitCalcFunc LocalIn_next_a_vec = VectorForm<LocalIn_next>;
constexpr UnitCalcFunc LocalIn_next_a_vec_64 = UnrolledForm<LocalIn_next>;
constexpr UnitCalcFunc LocalIn_next_a_reblock = LocalIn_next;
constexpr UnitCalcFunc LocalIn_next_k = LocalIn_next;
constexpr UnitCalcFunc LocalIn_next_k_reblock = LocalIn_next;
// The entries are positional, so their order must match the fields of BusKernels.
constexpr BusKernels kLocalInKernels = {LocalIn_next_a_reblock, LocalIn_next_a_vec_64, LocalIn_next_a_vec,
                                        LocalIn_next_a,         LocalIn_next_k_reblock, LocalIn_next_k};

// Returns a reference so that the LocalIn constructor can claim the slot. Audio-rate units share
// one slot and all other rates the second, so a LocalOut meets only a LocalIn of its own kind.
Unit*& LocalBusSlot(const Unit* unit)
{
    Graph* synth = unit->mParent;
    return unit->mCalcRate == kAudioRate ? synth->mLocalAudioBusUnit : synth->mLocalControlBusUnit;
}

void LocalOut_next(Unit* unit, int n)
{
    auto* in = static_cast<LocalIn*>(LocalBusSlot(unit));
    // Without a matching LocalIn nothing is written or stamped; the channel counts must be equal,
    // not merely fit.
    if (!in || !in->data || in->mNumOutputs != unit->mNumInputs)
        return;
    const int64_t tick = Tick(unit);
    const int B = in->mBlockLength;
    const int count = n < B ? n : B;
    for (uint32_t i = 0; i < unit->mNumInputs; ++i) {
        float* bus = in->data + static_cast<size_t>(i) * B;
        // The first LocalOut of a tick replaces the data and stamps it; further ones in the same
        // tick are summed.
        if (in->stamps[i] == tick) {
            for (int j = 0; j < count; ++j)
                bus[j] += SignalAt(unit, i, j);
        } else {
            for (int j = 0; j < count; ++j)
                bus[j] = SignalAt(unit, i, j);
            in->stamps[i] = tick;
        }
    }
}

constexpr UnitCalcFunc LocalOut_next_a = LocalOut_next;
constexpr UnitCalcFunc LocalOut_next_a_vec = VectorForm<LocalOut_next>;
constexpr UnitCalcFunc LocalOut_next_a_vec_64 = UnrolledForm<LocalOut_next>;
constexpr UnitCalcFunc LocalOut_next_a_reblock = LocalOut_next;
constexpr UnitCalcFunc LocalOut_next_k = LocalOut_next;
constexpr UnitCalcFunc LocalOut_next_k_reblock = LocalOut_next;
constexpr BusKernels kLocalOutKernels = {LocalOut_next_a_reblock, LocalOut_next_a_vec_64, LocalOut_next_a_vec,
                                         LocalOut_next_a,         LocalOut_next_k_reblock, LocalOut_next_k};

}  // namespace

void io_ugens::LocalIn_Ctor(Unit* unit)
{
    auto* self = static_cast<LocalIn*>(unit);
    const uint32_t channels = unit->mNumOutputs;
    const size_t samples = static_cast<size_t>(channels) * static_cast<size_t>(unit->mBlockLength);
    // The 128 spare bytes cover up to 31 for aligning the data and 4 for rounding an odd sample
    // count up to even.
    self->block = ft->fRTAlloc(unit->mWorld, samples * sizeof(float) + channels * sizeof(int64_t) + 128);
    self->data = nullptr;
    self->stamps = nullptr;
    if (!self->block) {
        AllocFailed(unit, "LocalIn_Ctor");
        return;
    }
    const auto start = reinterpret_cast<uintptr_t>(self->block);
    self->data = reinterpret_cast<float*>((start + 31) & ~uintptr_t{31});
    // Right after the data, on the next 8-byte boundary (an odd sample count would misalign them).
    self->stamps = reinterpret_cast<int64_t*>(self->data + ((samples + 1) & ~size_t{1}));
    for (uint32_t i = 0; i < channels; ++i)
        self->stamps[i] = -1;
    Unit*& slot = LocalBusSlot(unit);
    if (slot && slot != unit) {
        // A second LocalIn of the same rate in one synth stays silent.
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        return;
    }
    // Claimed only once the data and stamps are ready, since LocalOut reaches them through this
    // slot.
    slot = unit;
    unit->mCalcFunc = ChooseKernel(unit, kLocalInKernels);
    // Writes the first output sample; all stamps are still -1, so it is the fallback value.
    LocalIn_next(unit, 1);
}

void io_ugens::LocalIn_Dtor(Unit* unit)
{
    ft->fRTFree(unit->mWorld, static_cast<LocalIn*>(unit)->block);
}

// The LocalIn is looked up at each calculation, not here, so this constructor does not depend on
// one existing yet.
void io_ugens::LocalOut_Ctor(Unit* unit)
{
    unit->mCalcFunc = ChooseKernel(unit, kLocalOutKernels);
}

// The structs are private to this file's unnamed namespace, so their sizes are exported as
// constants.
const size_t io_ugens::kOffsetOutSize = sizeof(OffsetOut);
const size_t io_ugens::kLocalInSize = sizeof(LocalIn);
