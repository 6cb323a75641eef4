// Table lookups: a buffer read at an index (clipped, interpolated, folded or wrapped), the position
// of a value in a table, scale degrees to keys, a transfer function, and the choice of one input
// by an index or at random by weights.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/OscFamily.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/Rate.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitBuffer.h"

namespace {

InterfaceTable* ft = nullptr;

using osc_family::In0;
using osc_family::IsAudio;

constexpr float kNotResolved = std::numeric_limits<float>::quiet_NaN();

// How a kernel reads its index input: once for a one-sample block, every sample, or once for a
// whole block.
enum class IndexRead { kOne, kAudio, kControl };

void Fill(float* out, float value, int n) { std::fill(out, out + n, value); }

// The buffer a lookup unit reads, found from input 0 again whenever that input changes.
struct BufferTable {
    SndBuf* buffer;
    float bufferNumber;
};

struct Table {
    const float* data;
    int32_t size;
};

// The buffer's samples one after the other, or, when it holds none, nothing after clearing the
// block.
bool ReadTable(Unit* u, BufferTable& bt, int n, Table& table)
{
    const SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), bt.bufferNumber, bt.buffer);
    if (buf == nullptr || buf->data == nullptr || buf->samples <= 0) {
        Unit_ZeroOutputs(u, n);
        return false;
    }
    table = {buf->data, buf->samples};
    return true;
}

int32_t Clip(int64_t i, int32_t size) { return static_cast<int32_t>(std::clamp<int64_t>(i, 0, size - 1)); }

// The remainder of i by m in 0 .. m - 1; 0 for m of 0.
int64_t Remainder(int64_t i, int64_t m)
{
    if (m == 0)
        return 0;
    const int64_t r = i % m;
    return r < 0 ? r + m : r;
}

// One subtraction of the period for an index just past it, the remainder for anything farther.
int64_t Reduce(int64_t i, int64_t period)
{
    if (i >= period) {
        i -= period;
        if (i >= period)
            i = Remainder(i, period);
    } else if (i < 0) {
        i += period;
        if (i < 0)
            i = Remainder(i, period);
    }
    return i;
}

// Every lookup unit's record starts with its buffer.
struct LookupUnit : Unit {
    BufferTable table;
};

// The kernels of a lookup unit whose value is Map::Value of one index value. Map::Record is the
// unit's record.
template <class Map, IndexRead kRead>
void Lookup_next(Unit* u, int n)
{
    auto* unit = static_cast<typename Map::Record*>(u);
    Table table;
    if (!ReadTable(u, unit->table, n, table))
        return;
    const float* in = u->mInBuf[1];
    float* out = u->mOutBuf[0];
    if constexpr (kRead == IndexRead::kAudio) {
        for (int i = 0; i < n; ++i)
            out[i] = Map::template Value<kRead>(unit, in[i], table);
    } else {
        Fill(out, Map::template Value<kRead>(unit, in[0], table), kRead == IndexRead::kOne ? 1 : n);
    }
}

// The kernel by the block length and the rate of the index input (input 1, or input 0 for Select).
template <class Kernels>
UnitCalcFunc ChooseKernel(const Unit* u, int indexInput)
{
    if (u->mBlockLength == 1)
        return Kernels::template Kernel<IndexRead::kOne>;
    if (IsAudio(u, indexInput))
        return Kernels::template Kernel<IndexRead::kAudio>;
    return Kernels::template Kernel<IndexRead::kControl>;
}

template <class Map>
struct LookupKernels {
    template <IndexRead kRead>
    static void Kernel(Unit* u, int n) { Lookup_next<Map, kRead>(u, n); }
};

// Starts a lookup unit: buffer to be found, kernel chosen, output sample 0 from the one-sample
// kernel.
template <class Map>
void LookupStart(Unit* u)
{
    auto* unit = static_cast<typename Map::Record*>(u);
    unit->table.buffer = nullptr;
    unit->table.bufferNumber = kNotResolved;
    u->mCalcFunc = ChooseKernel<LookupKernels<Map>>(u, 1);
    Lookup_next<Map, IndexRead::kOne>(u, 1);
}

// ---------------------------------------------------------------------------------------------
// Index, IndexL, FoldIndex, WrapIndex

struct IndexMap {
    using Record = LookupUnit;
    template <IndexRead>
    static float Value(Record*, float x, Table t)
    {
        return t.data[Clip(al_float_to_int32_sat(x), t.size)];
    }
};

struct IndexLMap {
    using Record = LookupUnit;
    template <IndexRead>
    static float Value(Record*, float x, Table t)
    {
        const int32_t i1 = Clip(al_float_to_int32_sat(x), t.size);
        const int32_t i2 = Clip(int64_t{i1} + 1, t.size);
        const float fraction = x - std::floor(x);
        return t.data[i1] + fraction * (t.data[i2] - t.data[i1]);
    }
};

// Reflects at both ends: for 4 points the indices 0, 1, 2, ... read 0, 1, 2, 3, 2, 1, 0, 1, ...
struct FoldIndexMap {
    using Record = LookupUnit;
    template <IndexRead>
    static float Value(Record*, float x, Table t)
    {
        const int64_t period = 2 * int64_t{t.size} - 2;
        const int64_t i = Reduce(al_float_to_int32_sat(x), period);
        return t.data[i < t.size ? i : period - i];
    }
};

// The one-sample kernel takes the floor of the index, the block kernels truncate it.
struct WrapIndexMap {
    using Record = LookupUnit;
    template <IndexRead kRead>
    static float Value(Record*, float x, Table t)
    {
        const int32_t i = al_float_to_int32_sat(kRead == IndexRead::kOne ? std::floor(x) : x);
        return t.data[Reduce(i, t.size)];
    }
};

// ---------------------------------------------------------------------------------------------
// IndexInBetween and DetectIndex

// The fractional position of x in an ascending table: between the last point it is not below and
// the first point above it.
struct IndexInBetweenMap {
    using Record = LookupUnit;
    template <IndexRead>
    static float Value(Record*, float x, Table t)
    {
        for (int32_t k = 0; k < t.size; ++k) {
            if (x < t.data[k]) {
                if (k == 0)
                    return 0.f;
                const float below = t.data[k - 1];
                return static_cast<float>(k - 1) + (x - below) / (t.data[k] - below);
            }
        }
        return static_cast<float>(t.size - 1);
    }
};

struct DetectIndex : LookupUnit {
    float prevIndex;
    float prevIn;  // the last value searched for
};

// The first position holding exactly x, or -1; an unchanged x is not searched again.
struct DetectIndexMap {
    using Record = DetectIndex;
    template <IndexRead>
    static float Value(Record* unit, float x, Table t)
    {
        if (x == unit->prevIn)
            return unit->prevIndex;
        int32_t found = -1;
        for (int32_t k = 0; k < t.size; ++k) {
            if (t.data[k] == x) {
                found = k;
                break;
            }
        }
        unit->prevIndex = static_cast<float>(found);
        unit->prevIn = x;
        return unit->prevIndex;
    }
};

// ---------------------------------------------------------------------------------------------
// DegreeToKey: a scale of s steps held in a buffer, repeating every `octave` keys.

struct DegreeToKey : LookupUnit {
    int32_t prevIndex;
    float prevKey;
    int32_t octave;
};

struct DegreeToKeyMap {
    using Record = DegreeToKey;
    template <IndexRead kRead>
    static float Value(Record* unit, float degree, Table t)
    {
        const int32_t i = al_float_to_int32_sat(std::floor(degree));
        if (i == unit->prevIndex)
            return unit->prevKey;
        unit->prevIndex = i;
        // The octave the degree falls in (rounded down) and the step within it.
        const int64_t octaves = i >= 0 ? i / t.size : (int64_t{i} + 1) / t.size - 1;
        const int64_t step = int64_t{i} - octaves * t.size;
        float base;
        if (kRead == IndexRead::kOne)
            base = static_cast<float>(int64_t{unit->octave} * octaves);
        else
            base = static_cast<float>(unit->octave) * static_cast<float>(octaves);
        unit->prevKey = octaves == 0 ? t.data[step] : base + t.data[step];
        return unit->prevKey;
    }
};

// ---------------------------------------------------------------------------------------------
// Shaper: a transfer function over -1 .. 1 held as a wavetable of interpolation pairs.

struct Shaper : LookupUnit {
    float prevIn;  // the control input of the previous calculation
};

// The table's points span -1 .. 1; outside that the end values hold. The position stops 0.001 of
// a point short of the end so that the last pair is read with a fraction below 1.
float ShapedValue(float x, Table t)
{
    const int32_t pairs = t.size >> 1;
    const auto last = static_cast<float>(static_cast<double>(static_cast<float>(pairs)) - 0.001);
    const auto offset = static_cast<float>(t.size * 0.25);
    float position = x * offset + offset;
    if (position < 0.f)
        position = 0.f;
    if (position > last)
        position = last;
    const int32_t k = std::clamp(al_float_to_int32_sat(position), 0, pairs - 1);
    const float factor = position - static_cast<float>(k - 1);
    return factor * t.data[2 * k + 1] + t.data[2 * k];
}

// A table of fewer than two samples holds no pair: the block is silent.
bool ReadShaperTable(Shaper* unit, int n, Table& table)
{
    if (!ReadTable(unit, unit->table, n, table))
        return false;
    if (table.size < 2) {
        Unit_ZeroOutputs(unit, n);
        return false;
    }
    return true;
}

template <IndexRead kRead>
void Shaper_next(Unit* u, int n)
{
    auto* unit = static_cast<Shaper*>(u);
    Table table;
    if (!ReadShaperTable(unit, n, table))
        return;
    const float* in = u->mInBuf[1];
    float* out = u->mOutBuf[0];
    if constexpr (kRead == IndexRead::kAudio) {
        for (int i = 0; i < n; ++i)
            out[i] = ShapedValue(in[i], table);
    } else if constexpr (kRead == IndexRead::kOne) {
        out[0] = ShapedValue(in[0], table);
    } else {
        // A changed control input is ramped across the block from the kept value, like every
        // control input of an audio-rate unit.
        const float x = in[0];
        if (x == unit->prevIn) {
            Fill(out, ShapedValue(x, table), n);
        } else {
            const float slope = (x - unit->prevIn) * static_cast<float>(u->mRate->mSlopeFactor);
            float xi = unit->prevIn;
            for (int i = 0; i < n; ++i) {
                out[i] = ShapedValue(xi, table);
                xi += slope;
            }
            unit->prevIn = x;
        }
    }
}

struct ShaperKernels {
    template <IndexRead kRead>
    static void Kernel(Unit* u, int n) { Shaper_next<kRead>(u, n); }
};

// ---------------------------------------------------------------------------------------------
// Select: input 1 + index, clipped to the inputs there are.

uint32_t ChosenInput(const Unit* u, float index)
{
    const int64_t k = int64_t{al_float_to_int32_sat(index)} + 1;
    return static_cast<uint32_t>(std::clamp<int64_t>(k, 1, int64_t{u->mNumInputs} - 1));
}

template <IndexRead kRead>
void Select_next(Unit* u, int n)
{
    float* out = u->mOutBuf[0];
    if constexpr (kRead == IndexRead::kAudio) {
        const float* index = u->mInBuf[0];
        for (int i = 0; i < n; ++i) {
            const uint32_t k = ChosenInput(u, index[i]);
            // A chosen input below audio rate holds one value for the block.
            out[i] = u->mInBuf[k][IsAudio(u, static_cast<int>(k)) ? i : 0];
        }
    } else {
        const uint32_t k = ChosenInput(u, In0(u, 0));
        const float* chosen = u->mInBuf[k];
        if (kRead == IndexRead::kOne)
            out[0] = chosen[0];
        else if (!IsAudio(u, static_cast<int>(k)))
            Fill(out, chosen[0], n);
        else if (chosen != out)
            std::memcpy(out, chosen, static_cast<size_t>(n) * sizeof(float));
    }
}

struct SelectKernels {
    template <IndexRead kRead>
    static void Kernel(Unit* u, int n) { Select_next<kRead>(u, n); }
};

void Select_Ctor(Unit* u)
{
    u->mCalcFunc = ChooseKernel<SelectKernels>(u, 0);
    Select_next<IndexRead::kOne>(u, 1);
}

// ---------------------------------------------------------------------------------------------
// TWindex: at each trigger, an index drawn at random with the weights' probabilities.

struct TWindex : Unit {
    int32_t index;
    float prevTrig;
    float weightSum;  // below 0: to be summed at the next draw
};

constexpr int kFirstWeight = 2;

// The first weight at which the running sum reaches the drawn limit; the input count when none
// does (weights that sum to less than they were said to).
int32_t TWindex_chooseNewIndex(TWindex* unit)
{
    const auto weights = static_cast<int32_t>(unit->mNumInputs) - kFirstWeight;
    if (unit->weightSum < 0.f) {
        float sum = 1.f;
        if (In0(unit, 1) == 1.f) {
            sum = 0.f;
            for (int32_t k = 0; k < weights; ++k)
                sum += In0(unit, kFirstWeight + k);
        }
        unit->weightSum = sum;
    }
    const float limit = unit->weightSum * unit->mParent->mRandGen->frand();
    float running = 0.f;
    for (int32_t k = 0; k < weights; ++k) {
        running += In0(unit, kFirstWeight + k);
        if (running >= limit)
            return k;
    }
    return static_cast<int32_t>(unit->mNumInputs);
}

// A trigger is a rise from 0 or below to above 0. The weights are summed again at the first
// trigger of each calculation.
template <bool kAudioTrigger>
void TWindex_next(Unit* u, int n)
{
    auto* unit = static_cast<TWindex*>(u);
    const float* trig = u->mInBuf[0];
    float* out = u->mOutBuf[0];
    unit->weightSum = -1.f;
    const int steps = kAudioTrigger ? n : 1;
    for (int i = 0; i < steps; ++i) {
        const float t = trig[i];
        if (t > 0.f && unit->prevTrig <= 0.f)
            unit->index = TWindex_chooseNewIndex(unit);
        out[i] = static_cast<float>(unit->index);
        unit->prevTrig = t;
    }
    if (!kAudioTrigger)
        Fill(out, out[0], n);
}

void TWindex_Ctor(Unit* u)
{
    auto* unit = static_cast<TWindex*>(u);
    u->mCalcFunc = IsAudio(u, 0) ? TWindex_next<true> : TWindex_next<false>;
    unit->weightSum = -1.f;
    unit->index = TWindex_chooseNewIndex(unit);
    u->mOutBuf[0][0] = static_cast<float>(unit->index);
    // The first trigger counts only after the trigger input has been at or below 0.
    unit->prevTrig = 1.f;
}

// ---------------------------------------------------------------------------------------------
// Constructors of the buffer lookups

void Index_Ctor(Unit* u) { LookupStart<IndexMap>(u); }
void IndexL_Ctor(Unit* u) { LookupStart<IndexLMap>(u); }
void FoldIndex_Ctor(Unit* u) { LookupStart<FoldIndexMap>(u); }
void WrapIndex_Ctor(Unit* u) { LookupStart<WrapIndexMap>(u); }
void IndexInBetween_Ctor(Unit* u) { LookupStart<IndexInBetweenMap>(u); }

void DetectIndex_Ctor(Unit* u)
{
    auto* unit = static_cast<DetectIndex*>(u);
    unit->prevIndex = -1.f;
    unit->prevIn = kNotResolved;
    LookupStart<DetectIndexMap>(u);
}

void DegreeToKey_Ctor(Unit* u)
{
    auto* unit = static_cast<DegreeToKey*>(u);
    unit->octave = al_float_to_int32_sat(In0(u, 2));
    unit->prevIndex = std::numeric_limits<int32_t>::max();
    unit->prevKey = 0.f;
    LookupStart<DegreeToKeyMap>(u);
}

void Shaper_Ctor(Unit* u)
{
    auto* unit = static_cast<Shaper*>(u);
    unit->table.buffer = nullptr;
    unit->table.bufferNumber = kNotResolved;
    unit->prevIn = In0(u, 1);
    u->mCalcFunc = ChooseKernel<ShaperKernels>(u, 1);
    Shaper_next<IndexRead::kOne>(u, 1);
}

}  // namespace

void TableLookup_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "DegreeToKey", sizeof(DegreeToKey), DegreeToKey_Ctor, nullptr, {3, 1});
    // Select needs at least one input to choose from.
    DefineUnit(ft, "Select", sizeof(Unit), Select_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "TWindex", sizeof(TWindex), TWindex_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Index", sizeof(LookupUnit), Index_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "IndexL", sizeof(LookupUnit), IndexL_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "FoldIndex", sizeof(LookupUnit), FoldIndex_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "WrapIndex", sizeof(LookupUnit), WrapIndex_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "IndexInBetween", sizeof(LookupUnit), IndexInBetween_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "DetectIndex", sizeof(DetectIndex), DetectIndex_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "Shaper", sizeof(Shaper), Shaper_Ctor, nullptr, {2, 1});
}
