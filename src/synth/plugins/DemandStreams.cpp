// The demand-rate streams that drivers pull from: number sequences (Dseries, Dgeom), random values
// (Dwhite, Diwhite, Dbrown, Dibrown), lists read in order, at random or shuffled (Dseq, Dser,
// Drand, Dxrand, Dwrand, Dshuf), switches (Dswitch1, Dswitch), repeaters (Dstutter, Ddup), a
// constant-sum splitter (Dconst), a stream that restarts another (Dreset), a probe that logs and
// sends triggers (Dpoll), and a buffer reader and writer (Dbufrd, Dbufwr).
//
// Each stream's one calc function serves both calls of the demand convention: count 0 restarts it,
// a count n >= 1 writes its next value to its one output float, and NaN ends it. Pulling input j
// means asking it for the value at the same count n.
//
// A list or switch stream gives up on one pull after trying more items than it has without
// getting a value (every item ended at once): it logs a warning and leaves its output as it was.
// Without that bound a list of empty streams repeated for ever would never return.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "synth/plugins/DemandUGens.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/SndBuf.h"
#include "synth/server/UnitBuffer.h"
#include "synth/server/World.h"

namespace demand {
namespace {

float& Out(Unit* unit) { return unit->mOutBuf[0][0]; }
float In0(const Unit* unit, uint32_t index) { return unit->mInBuf[index][0]; }
float Pull(Unit* unit, uint32_t j, int n) { return DemandPullAt(unit, j, n); }

// floor(x + 0.5) in single precision; infinities stay infinite.
float Round(float x) { return std::floor(x + 0.5f); }
int32_t RoundToInt(float x) { return al_float_to_int32_sat(Round(x)); }

RandGen& Rand(Unit* unit) { return *unit->mParent->mRandGen; }
double UnitDouble(RandGen& rand) { return static_cast<double>(rand.next()) * (1.0 / 4294967296.0); }
// floor(m × a uniform double in [0, 1)).
int64_t IntBelow(RandGen& rand, int64_t m) { return al_float_to_int64_sat(std::floor(static_cast<double>(m) * UnitDouble(rand))); }

int32_t ClampToInt32(int64_t x) { return static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)); }

// ---- The length convention --------------------------------------------------------------------
// A stream with a length or repeat count reads it on its first pull after a restart (NaN gives 0,
// anything else rounds, so infinity never ends) and ends once it has delivered that many.

struct Lengthed : Unit {
    double repeats;  // -1 until read
    int64_t count;
};

void RestartLength(Lengthed* s)
{
    s->repeats = -1.0;
    s->count = 0;
}

void ReadLengthIfNeeded(Lengthed* s, uint32_t input, int n)
{
    if (s->repeats < 0.0) {
        const float x = Pull(s, input, n);
        s->repeats = std::isnan(x) ? 0.0 : static_cast<double>(Round(x));
    }
}

bool Ended(const Lengthed* s) { return static_cast<double>(s->count) >= s->repeats; }

// ---- Dseries, Dgeom: inputs 0 length, 1 start, 2 step or factor --------------------------------

struct Series : Lengthed {
    double value;
    double step;
};

template <bool kGeometric>
void Series_next(Unit* u, int n)
{
    auto* s = static_cast<Series*>(u);
    if (n <= 0) {
        RestartLength(s);
        return;
    }
    const float step = Pull(u, 2, n);
    if (!std::isnan(step))
        s->step = step;
    if (s->repeats < 0.0) {
        ReadLengthIfNeeded(s, 0, n);
        s->value = Pull(u, 1, n);
    }
    if (Ended(s)) {
        Out(u) = kEndOfStream;
        return;
    }
    Out(u) = static_cast<float>(s->value);
    s->value = kGeometric ? s->value * s->step : s->value + s->step;
    ++s->count;
}

template <bool kGeometric>
void Series_Ctor(Unit* u)
{
    auto* s = static_cast<Series*>(u);
    s->value = 0.0;
    s->step = kGeometric ? 1.0 : 0.0;
    RestartLength(s);
    u->mCalcFunc = Series_next<kGeometric>;
    Out(u) = 0.f;
}

// ---- Dwhite, Diwhite: inputs 0 length, 1 lo, 2 hi ---------------------------------------------

struct White : Lengthed {
    float lo;
    float range;
};

void Dwhite_next(Unit* u, int n)
{
    auto* s = static_cast<White*>(u);
    if (n <= 0) {
        RestartLength(s);
        return;
    }
    ReadLengthIfNeeded(s, 0, n);
    if (Ended(s)) {
        Out(u) = kEndOfStream;
        return;
    }
    ++s->count;
    const float lo = Pull(u, 1, n);
    if (!std::isnan(lo))
        s->lo = lo;
    const float hi = Pull(u, 2, n);
    if (!std::isnan(hi))
        s->range = hi - lo;
    Out(u) = Rand(u).frand() * s->range + s->lo;
}

struct IntWhite : Lengthed {
    int32_t lo;
    int32_t range;
};

void Diwhite_next(Unit* u, int n)
{
    auto* s = static_cast<IntWhite*>(u);
    if (n <= 0) {
        RestartLength(s);
        return;
    }
    const float lo = Pull(u, 1, n);
    const float hi = Pull(u, 2, n);
    if (!std::isnan(lo))
        s->lo = RoundToInt(lo);
    if (!std::isnan(hi))
        s->range = ClampToInt32(int64_t{RoundToInt(hi)} - s->lo + 1);
    ReadLengthIfNeeded(s, 0, n);
    if (Ended(s)) {
        Out(u) = kEndOfStream;
        return;
    }
    ++s->count;
    Out(u) = static_cast<float>(IntBelow(Rand(u), s->range) + s->lo);
}

template <class Record>
void White_Ctor(Unit* u, UnitCalcFunc next)
{
    auto* s = static_cast<Record*>(u);
    s->lo = 0;
    s->range = 0;
    RestartLength(s);
    u->mCalcFunc = next;
    Out(u) = 0.f;
}

void Dwhite_Ctor(Unit* u) { White_Ctor<White>(u, Dwhite_next); }
void Diwhite_Ctor(Unit* u) { White_Ctor<IntWhite>(u, Diwhite_next); }

// ---- Dbrown, Dibrown: inputs 0 length, 1 lo, 2 hi, 3 step -------------------------------------

// Reflects x back into [lo, hi].
float Fold(float x, float lo, float hi)
{
    if (x >= hi) {
        const float y = hi + hi - x;
        if (y >= lo)
            return y;
    } else if (x < lo) {
        const float y = lo + lo - x;
        if (y < hi)
            return y;
    } else {
        return x;
    }
    if (hi == lo)
        return lo;
    const float r = hi - lo;
    const float r2 = r + r;
    const float c = (x - lo) - r2 * std::floor((x - lo) / r2);
    return lo + (c >= r ? r2 - c : c);
}

int64_t IntFold(int64_t x, int64_t lo, int64_t hi)
{
    const int64_t b = hi - lo;
    const int64_t b2 = b + b;
    const int64_t period = b2 < 0 ? -b2 : b2;
    const int64_t d = x - lo;
    int64_t c = 0;
    if (period != 0) {
        if (d >= period)
            c = d - period;
        else if (d < 0)
            c = d + period;
        else
            c = d;
        if (c < 0 || c >= period) {
            c = d % period;
            if (c < 0)
                c += period;
        }
    }
    return lo + (c > b ? b2 - c : c);
}

// Dbrown walks floats, Dibrown integers. Steps converts a pulled bound or step, draws the start
// between lo and hi, and takes one random step from the value, folded back into lo .. hi.
template <class T>
struct Brown : Lengthed {
    T lo, hi, step, value;
};

struct FloatSteps {
    using Record = Brown<float>;
    static float Convert(float x) { return x; }
    static float Start(Unit* u, const Record* s) { return Rand(u).frand() * (s->hi - s->lo) + s->lo; }
    static float Next(Unit* u, const Record* s) { return Fold(s->value + Rand(u).frand2() * s->step, s->lo, s->hi); }
};

struct IntSteps {
    using Record = Brown<int32_t>;
    static int32_t Convert(float x) { return al_float_to_int32_sat(x); }
    static int32_t Start(Unit* u, const Record* s)
    {
        return ClampToInt32(IntBelow(Rand(u), int64_t{s->hi} - s->lo + 1) + s->lo);
    }
    static int32_t Next(Unit* u, const Record* s)
    {
        const double step2 = static_cast<double>(s->step);
        const int64_t move = al_float_to_int64_sat(std::floor((2.0 * step2 + 1.0) * UnitDouble(Rand(u)) - step2));
        return ClampToInt32(IntFold(int64_t{s->value} + move, s->lo, s->hi));
    }
};

template <class Steps>
void Brown_next(Unit* u, int n)
{
    auto* s = static_cast<typename Steps::Record*>(u);
    if (n <= 0) {
        RestartLength(s);
        return;
    }
    const float lo = Pull(u, 1, n);
    const float hi = Pull(u, 2, n);
    const float step = Pull(u, 3, n);
    if (!std::isnan(lo))
        s->lo = Steps::Convert(lo);
    if (!std::isnan(hi))
        s->hi = Steps::Convert(hi);
    if (!std::isnan(step))
        s->step = Steps::Convert(step);
    if (s->repeats < 0.0) {
        ReadLengthIfNeeded(s, 0, n);
        s->value = Steps::Start(u, s);
    }
    if (Ended(s)) {
        Out(u) = kEndOfStream;
        return;
    }
    ++s->count;
    Out(u) = static_cast<float>(s->value);
    s->value = Steps::Next(u, s);
}

template <class Steps>
void Brown_Ctor(Unit* u)
{
    auto* s = static_cast<typename Steps::Record*>(u);
    s->lo = s->hi = s->step = s->value = 0;
    RestartLength(s);
    u->mCalcFunc = Brown_next<Steps>;
    Out(u) = 0.f;
}

// ---- List streams: input 0 repeats, the items after it ----------------------------------------
// A demand-rate item is restarted each time the list comes back to it and pulled until it ends;
// any other item gives one value.

struct List : Lengthed {
    int32_t index;  // the input read next
    bool restartItem;
};

// The first input that is an item, and whether there is one at all.
constexpr uint32_t kFirstItem = 1;
bool HasItems(const Unit* u, uint32_t firstItem) { return u->mNumInputs > firstItem; }

void GiveUp(const char* unitName)
{
    ft->fPrint("Warning: empty sequence in %s\n", unitName);
}

void RestartList(List* s)
{
    RestartLength(s);
    s->index = kFirstItem;
    s->restartItem = true;
}

// Pulls the demand-rate item at input `item`, restarting it first when the list has just come to
// it. False when it has ended.
bool PullItem(List* s, uint32_t item, int n, float& value)
{
    if (s->restartItem) {
        s->restartItem = false;
        DemandReset(s, item);
    }
    value = Pull(s, item, n);
    return !std::isnan(value);
}

// One kernel walks every list stream; the Walk says how:
//   Record, kName      the stream's record, and its name in the give-up warning;
//   kCountsPasses      the length counts passes through the items (Dseq, Dshuf), else items;
//   kWraps, kFirstIndex, End(u)
//                      whether an index at End(u) or beyond goes back to kFirstIndex;
//   FirstInput(u)      the input of the first item (no items: the stream ends at once);
//   Item(s), Advance(s) the input of the item at the index, and the step to the next index;
//   Plain(u, item, n)  the value of an item that is not a demand-rate stream;
//   Restart(s)         what a restart does.
template <class Walk>
void List_next(Unit* u, int n)
{
    auto* s = static_cast<typename Walk::Record*>(u);
    if (n <= 0) {
        Walk::Restart(s);
        return;
    }
    if (!HasItems(u, Walk::FirstInput(u))) {
        Out(u) = kEndOfStream;
        return;
    }
    ReadLengthIfNeeded(s, 0, n);
    for (uint32_t attempts = 0;; ++attempts) {
        if (Walk::kWraps && static_cast<uint32_t>(s->index) >= Walk::End(u)) {
            s->index = Walk::kFirstIndex;
            if (Walk::kCountsPasses)
                ++s->count;  // one more pass
        }
        if (Ended(s)) {
            Out(u) = kEndOfStream;
            if (Walk::kCountsPasses)
                s->index = Walk::kFirstIndex;
            return;
        }
        const uint32_t item = Walk::Item(s);
        const bool demand = IsDemandSource(u, item);
        if (demand) {
            float value;
            if (PullItem(s, item, n, value)) {
                Out(u) = value;
                return;
            }
        } else {
            Out(u) = Walk::Plain(u, item, n);
        }
        Walk::Advance(s);
        if (!Walk::kCountsPasses)
            ++s->count;
        s->restartItem = true;
        if (!demand)
            return;
        if (attempts > u->mNumInputs) {
            GiveUp(Walk::kName);
            return;
        }
    }
}

// The walk of a list whose index is the input of its item, from input 1 on, one after another.
struct ItemAtIndex {
    using Record = List;
    static constexpr int32_t kFirstIndex = kFirstItem;
    static uint32_t FirstInput(const Unit*) { return kFirstItem; }
    static uint32_t End(const Unit* u) { return u->mNumInputs; }
    static uint32_t Item(const List* s) { return static_cast<uint32_t>(s->index); }
    static void Advance(List* s) { ++s->index; }
    static float Plain(Unit* u, uint32_t item, int n) { return Pull(u, item, n); }
};

// Dseq counts passes; Dser counts items instead, each ended demand item and each other item read,
// and reads an item that is not a stream at its sample 0.
template <bool kPasses>
struct InOrder : ItemAtIndex {
    static constexpr const char* kName = kPasses ? "Dseq" : "Dser";
    static constexpr bool kCountsPasses = kPasses;
    static constexpr bool kWraps = true;
    static void Restart(List* s) { RestartList(s); }
    static float Plain(Unit* u, uint32_t item, int n) { return kPasses ? Pull(u, item, n) : In0(u, item); }
};

// Drand, Dxrand and Dwrand pick the next index after each item; Dxrand never picks the same item
// twice in a row, Dwrand picks by weight. Records of Dwrand keep the weight count after the list.
struct WeightedList : List {
    int32_t weightCount;
};

enum class Pick { kAny, kOther, kWeighted };

// The input of the first item and the number of items of a random list.
uint32_t FirstItemOf(const Unit* u, Pick pick)
{
    return pick == Pick::kWeighted ? 2 + static_cast<uint32_t>(static_cast<const WeightedList*>(u)->weightCount)
                                   : kFirstItem;
}

template <Pick kPick>
void PickIndex(List* s)
{
    RandGen& rand = Rand(s);
    const uint32_t inputs = s->mNumInputs;
    if (kPick == Pick::kAny) {
        s->index = ClampToInt32(IntBelow(rand, inputs - 1) + 1);
    } else if (kPick == Pick::kOther) {
        // Before the first pick there is no current item to avoid.
        if (s->index < static_cast<int32_t>(kFirstItem)) {
            s->index = ClampToInt32(IntBelow(rand, inputs - 1) + 1);
            return;
        }
        int64_t k = IntBelow(rand, static_cast<int64_t>(inputs) - 2) + 1;
        if (k >= s->index)
            ++k;
        s->index = ClampToInt32(k);
    } else {
        const auto* w = static_cast<WeightedList*>(s);
        const uint32_t first = FirstItemOf(s, Pick::kWeighted);
        const uint32_t items = inputs - first;
        const uint32_t weights = std::min(static_cast<uint32_t>(w->weightCount), items);
        const float r = rand.frand();
        float sum = 0.f;
        for (uint32_t i = 0; i < weights; ++i) {
            sum += In0(s, 2 + i);
            if (r <= sum) {
                s->index = static_cast<int32_t>(first + i);
                return;
            }
        }
    }
}

template <Pick kPick>
void RandomList_restart(List* s)
{
    RestartLength(s);
    s->restartItem = true;
    if (HasItems(s, FirstItemOf(s, kPick)))
        PickIndex<kPick>(s);
}

// Only Dxrand's pick can land past the last item; the others always pick an item.
template <Pick kPick>
struct AtRandom : ItemAtIndex {
    static constexpr const char* kName = kPick == Pick::kAny ? "Drand" : kPick == Pick::kOther ? "Dxrand" : "Dwrand";
    static constexpr bool kCountsPasses = false;
    static constexpr bool kWraps = kPick == Pick::kOther;
    static void Restart(List* s) { RandomList_restart<kPick>(s); }
    static uint32_t FirstInput(const Unit* u) { return FirstItemOf(u, kPick); }
    static void Advance(List* s) { PickIndex<kPick>(s); }
};

template <Pick kPick>
void RandomList_Ctor(Unit* u)
{
    auto* s = static_cast<List*>(u);
    if (kPick == Pick::kWeighted) {
        // The weight count is read once; the weights and at least the repeats input must exist.
        const int32_t wanted = al_float_to_int32_sat(In0(u, 1));
        const auto room = static_cast<int32_t>(u->mNumInputs - 2);
        static_cast<WeightedList*>(u)->weightCount = std::clamp(wanted, 0, room);
        s->index = static_cast<int32_t>(FirstItemOf(u, kPick));
    } else {
        s->index = 0;
    }
    RandomList_restart<kPick>(s);
    u->mCalcFunc = List_next<AtRandom<kPick>>;
    Out(u) = 0.f;
}

void List_Ctor(Unit* u, UnitCalcFunc next)
{
    RestartList(static_cast<List*>(u));
    u->mCalcFunc = next;
    Out(u) = 0.f;
}

void Dseq_Ctor(Unit* u) { List_Ctor(u, List_next<InOrder<true>>); }
void Dser_Ctor(Unit* u) { List_Ctor(u, List_next<InOrder<false>>); }

// ---- Dshuf: one shuffled order of the items, kept for every pass until the next restart ------

struct Shuffled : List {
    int32_t* table;  // the item inputs, input count - 1 of them
};

uint32_t TableSize(const Unit* u) { return u->mNumInputs - 1; }

void Shuffle(Shuffled* s)
{
    const uint32_t size = TableSize(s);
    if (size < 2)
        return;
    RandGen& rand = Rand(s);
    for (uint32_t i = 0; i + 1 < size; ++i) {
        const auto j = static_cast<uint32_t>(i + IntBelow(rand, size - i));
        std::swap(s->table[i], s->table[std::min(j, size - 1)]);
    }
}

// The index runs through the table, which holds the item inputs.
struct InShuffledOrder : ItemAtIndex {
    using Record = Shuffled;
    static constexpr const char* kName = "Dshuf";
    static constexpr bool kCountsPasses = true;
    static constexpr bool kWraps = true;
    static constexpr int32_t kFirstIndex = 0;
    static void Restart(Shuffled* s)
    {
        RestartList(s);
        s->index = 0;
        Shuffle(s);
    }
    static uint32_t End(const Unit* u) { return TableSize(u); }
    static uint32_t Item(const Shuffled* s) { return static_cast<uint32_t>(s->table[s->index]); }
};

void Dshuf_Ctor(Unit* u)
{
    auto* s = static_cast<Shuffled*>(u);
    const uint32_t size = TableSize(u);
    s->table = static_cast<int32_t*>(ft->fRTAlloc(u->mWorld, sizeof(int32_t) * std::max<uint32_t>(size, 1)));
    if (!s->table) {
        AllocFailed(u, "Dshuf_Ctor");
        return;
    }
    for (uint32_t i = 0; i < size; ++i)
        s->table[i] = static_cast<int32_t>(i + 1);
    InShuffledOrder::Restart(s);
    u->mCalcFunc = List_next<InShuffledOrder>;
    Out(u) = 0.f;
}

void Dshuf_Dtor(Unit* u)
{
    ft->fRTFree(u->mWorld, static_cast<Shuffled*>(u)->table);
}

// ---- Dswitch1, Dswitch: input 0 index, the items after it -------------------------------------

// round(x) wrapped into the items: 0 .. input count - 2.
uint32_t ItemOf(const Unit* u, float x)
{
    const int64_t items = static_cast<int64_t>(u->mNumInputs) - 1;
    if (items <= 0)
        return 0;
    int64_t k = RoundToInt(x) % items;
    if (k < 0)
        k += items;
    return static_cast<uint32_t>(k);
}

void Dswitch1_next(Unit* u, int n)
{
    if (n <= 0) {
        for (uint32_t j = 0; j < u->mNumInputs; ++j)
            DemandReset(u, j);
        return;
    }
    const float x = Pull(u, 0, n);
    if (std::isnan(x) || !HasItems(u, kFirstItem)) {
        Out(u) = kEndOfStream;
        return;
    }
    Out(u) = Pull(u, ItemOf(u, x) + 1, n);
}

void Dswitch1_Ctor(Unit* u)
{
    u->mCalcFunc = Dswitch1_next;
    Out(u) = 0.f;
}

struct Switch : Unit {
    int32_t index;  // the selected input
};

// An index that is NaN selects the first item.
void SelectFromIndexInput(Switch* s)
{
    const float x = DemandPull(s, 0);
    s->index = static_cast<int32_t>((std::isnan(x) ? 0 : ItemOf(s, x)) + 1);
}

// Stays on the selected stream until it ends, then lets the index stream choose the next one and
// restarts the one it left.
void Dswitch_next(Unit* u, int n)
{
    auto* s = static_cast<Switch*>(u);
    if (!HasItems(u, kFirstItem)) {
        if (n > 0)
            Out(u) = kEndOfStream;
        else
            DemandReset(u, 0);
        return;
    }
    if (n <= 0) {
        ft->fPrint("...\n");
        for (uint32_t j = 0; j < u->mNumInputs; ++j)
            DemandReset(u, j);
        SelectFromIndexInput(s);
        return;
    }
    float value = Pull(u, static_cast<uint32_t>(s->index), n);
    if (std::isnan(value)) {
        const float x = Pull(u, 0, n);
        if (std::isnan(x)) {
            Out(u) = kEndOfStream;
            return;
        }
        const auto next = static_cast<int32_t>(ItemOf(u, x) + 1);
        value = Pull(u, static_cast<uint32_t>(next), n);
        DemandReset(u, static_cast<uint32_t>(s->index));
        s->index = next;
    }
    Out(u) = value;
}

void Dswitch_Ctor(Unit* u)
{
    auto* s = static_cast<Switch*>(u);
    u->mCalcFunc = Dswitch_next;
    s->index = 1;
    if (HasItems(u, kFirstItem))
        SelectFromIndexInput(s);
    Out(u) = 0.f;
}

// ---- Dstutter, Ddup: inputs 0 repeats, 1 value ------------------------------------------------

struct Stutter : Unit {
    double repeats;
    double count;
    float value;
};

void Stutter_restart(Stutter* s)
{
    s->repeats = -1.0;
    s->count = 0.0;
    DemandReset(s, 0);
    DemandReset(s, 1);
}

void Stutter_next(Unit* u, int n)
{
    auto* s = static_cast<Stutter*>(u);
    if (n <= 0) {
        Stutter_restart(s);
        return;
    }
    if (s->count >= s->repeats) {
        const float value = Pull(u, 1, n);
        const float repeats = Pull(u, 0, n);
        if (std::isnan(value) || std::isnan(repeats)) {
            Out(u) = kEndOfStream;
            return;
        }
        s->value = value;
        s->repeats = Round(repeats);
        s->count = 1.0;
    } else {
        s->count += 1.0;
    }
    Out(u) = s->value;
}

void Stutter_Ctor(Unit* u)
{
    auto* s = static_cast<Stutter*>(u);
    s->value = 0.f;
    Stutter_restart(s);
    u->mCalcFunc = Stutter_next;
    Out(u) = 0.f;
}

// ---- Dconst: inputs 0 total, 1 values, 2 tolerance -------------------------------------------
// Passes the values on until they would reach the total, then answers what is left of it.

struct Const : Unit {
    float total;  // below 0 until read
    float sum;    // NaN once the total is reached
    float tolerance;
};

void Const_restart(Const* s)
{
    s->total = -1.f;
    s->sum = 0.f;
    DemandReset(s, 0);
    DemandReset(s, 1);
    DemandReset(s, 2);
}

void Dconst_next(Unit* u, int n)
{
    auto* s = static_cast<Const*>(u);
    if (n <= 0) {
        Const_restart(s);
        return;
    }
    if (std::isnan(s->sum)) {
        Out(u) = kEndOfStream;
        return;
    }
    if (s->total < 0.f) {
        const float total = Pull(u, 0, n);
        const float tolerance = Pull(u, 2, n);
        if (std::isnan(total) || std::isnan(tolerance)) {
            Out(u) = kEndOfStream;
            return;
        }
        s->total = total;
        s->tolerance = tolerance;
    }
    const float v = Pull(u, 1, n);
    if (std::isnan(v)) {
        Out(u) = kEndOfStream;
        return;
    }
    const float next = s->sum + v;
    if (next > s->total || std::fabs(s->total - next) <= s->tolerance) {
        Out(u) = s->total - s->sum;
        s->sum = kEndOfStream;
    } else {
        s->sum = next;
        Out(u) = v;
    }
}

void Dconst_Ctor(Unit* u)
{
    auto* s = static_cast<Const*>(u);
    s->tolerance = 0.f;
    Const_restart(s);
    u->mCalcFunc = Dconst_next;
    Out(u) = 0.f;
}

// ---- Dreset: inputs 0 source, 1 reset ---------------------------------------------------------

struct Reset : Unit {
    float prevReset;
};

void Dreset_next(Unit* u, int n)
{
    auto* s = static_cast<Reset*>(u);
    if (n <= 0) {
        DemandReset(u, 0);
        return;
    }
    const float x = Pull(u, 0, n);
    const float r = Pull(u, 1, n);
    if (std::isnan(x)) {
        Out(u) = kEndOfStream;
        return;
    }
    // The value already pulled is still the answer; the restarted source gives its first value next.
    if (IsEdge(r, s->prevReset))
        DemandReset(u, 0);
    s->prevReset = r;
    Out(u) = x;
}

void Dreset_Ctor(Unit* u)
{
    static_cast<Reset*>(u)->prevReset = 0.f;
    DemandReset(u, 0);
    u->mCalcFunc = Dreset_next;
}

// ---- Dpoll: inputs 0 value, 1 trigger id, 2 run, 3 label length L, then L label characters -----

struct Probe : Unit {
    char* label;
    bool mayPrint;
};

void Dpoll_next(Unit* u, int n)
{
    auto* s = static_cast<Probe*>(u);
    if (n <= 0) {
        DemandReset(u, 0);
        return;
    }
    const float x = Pull(u, 0, n);
    const float run = Pull(u, 2, n);
    if (s->mayPrint && run > 0.f)
        ft->fPrint("%s: %g block offset: %d\n", s->label, static_cast<double>(x), n - 1);
    const float id = In0(u, 1);
    if (id >= 0.f)
        ft->fSendTrigger(&u->mParent->mNode, al_float_to_int32_sat(id), x);
    Out(u) = x;
}

void Dpoll_Ctor(Unit* u)
{
    auto* s = static_cast<Probe*>(u);
    Out(u) = 0.f;
    const int32_t wanted = al_float_to_int32_sat(In0(u, 3));
    const uint32_t length = wanted <= 0 ? 0 : std::min(static_cast<uint32_t>(wanted), u->mNumInputs - 4);
    s->label = static_cast<char*>(ft->fRTAlloc(u->mWorld, length + 1));
    if (!s->label) {
        AllocFailed(u, "Dpoll_Ctor");
        return;
    }
    for (uint32_t k = 0; k < length; ++k)
        s->label[k] = static_cast<char>(static_cast<uint8_t>(al_float_to_int32_sat(In0(u, 4 + k))));
    s->label[length] = '\0';
    s->mayPrint = u->mWorld->mVerbosity >= -1;
    u->mCalcFunc = Dpoll_next;
}

void Dpoll_Dtor(Unit* u)
{
    ft->fRTFree(u->mWorld, static_cast<Probe*>(u)->label);
}

// ---- Dbufrd, Dbufwr ---------------------------------------------------------------------------
// Dbufrd: 0 buffer number, 1 phase (frames), 2 loop. Dbufwr: 0 buffer number, 1 phase, 2 value,
// 3 loop. Channel 0 of the frame at the phase is read or written.

struct BufferStream : Unit {
    float lastBufNum;
    SndBuf* buf;
};

// The buffer the stream works on, or null (the stream then answers 0 and is done) when it has no
// sample data. Pulling the loop and buffer-number inputs with count 0 restarts them.
SndBuf* LookUpBuffer(BufferStream* s, uint32_t loopInput, int n, float& loop, bool& ended)
{
    loop = Pull(s, loopInput, n);
    const float bufNum = Pull(s, 0, n);
    ended = std::isnan(bufNum);
    if (ended)
        return nullptr;
    SndBuf* buf = Unit_GetBuffer(s, std::max(bufNum, 0.f), s->lastBufNum, s->buf);
    if (!buf || !buf->data || buf->frames <= 0 || buf->channels <= 0) {
        s->mDone = 1;
        Out(s) = 0.f;
        return nullptr;
    }
    return buf;
}

// The sample index of channel 0 at the phase, brought into range by wrapping (loop) or clamping;
// a phase past either end without loop marks the stream done. The index never leaves the buffer,
// whatever the phase (an infinite phase wraps to no defined frame and reads frame 0).
int64_t FrameIndex(BufferStream* s, const SndBuf* buf, double phase, float loopValue)
{
    const bool loop = al_float_to_int32_sat(loopValue) != 0;
    const double hi = loop ? buf->frames : buf->frames - 1;
    if (phase >= hi) {
        if (!loop) {
            s->mDone = 1;
            phase = hi;
        } else {
            phase -= hi;
            if (phase >= hi)
                phase -= hi * std::floor(phase / hi);
        }
    } else if (phase < 0.0) {
        if (!loop) {
            s->mDone = 1;
            phase = 0.0;
        } else {
            phase += hi;
            if (phase < 0.0)
                phase -= hi * std::floor(phase / hi);
        }
    }
    const int64_t frame = std::clamp<int64_t>(al_float_to_int64_sat(phase), 0, int64_t{buf->frames} - 1);
    return frame * buf->channels;
}

// Dbufrd answers the sample at the phase; Dbufwr writes its value there and answers it.
template <bool kWrite>
void BufferStream_next(Unit* u, int n)
{
    auto* s = static_cast<BufferStream*>(u);
    float loop;
    bool ended;
    SndBuf* buf = LookUpBuffer(s, kWrite ? 3 : 2, n, loop, ended);
    if (ended) {
        if (n > 0)
            Out(u) = kEndOfStream;
        return;
    }
    if (!buf)
        return;
    if (n <= 0) {
        DemandReset(u, 1);
        if (kWrite)
            DemandReset(u, 2);
        return;
    }
    const float phase = Pull(u, 1, n);
    if (std::isnan(phase)) {
        Out(u) = kEndOfStream;
        return;
    }
    if constexpr (kWrite) {
        const float value = Pull(u, 2, n);
        if (std::isnan(value)) {
            Out(u) = kEndOfStream;
            return;
        }
        buf->data[FrameIndex(s, buf, phase, loop)] = value;
        Out(u) = value;
    } else {
        Out(u) = buf->data[FrameIndex(s, buf, phase, loop)];
    }
}

void BufferStream_Ctor(Unit* u, UnitCalcFunc next)
{
    auto* s = static_cast<BufferStream*>(u);
    s->lastBufNum = kUnitBufferNotLookedUp;
    s->buf = nullptr;
    u->mCalcFunc = next;
    next(u, 0);
    Out(u) = 0.f;
}

void Dbufrd_Ctor(Unit* u) { BufferStream_Ctor(u, BufferStream_next<false>); }
void Dbufwr_Ctor(Unit* u) { BufferStream_Ctor(u, BufferStream_next<true>); }

const StreamType kStreamTypes[] = {
    {"Dseries", sizeof(Series), Series_Ctor<false>, nullptr, 3},
    {"Dgeom", sizeof(Series), Series_Ctor<true>, nullptr, 3},
    {"Dwhite", sizeof(White), Dwhite_Ctor, nullptr, 3},
    {"Dbrown", sizeof(Brown<float>), Brown_Ctor<FloatSteps>, nullptr, 4},
    {"Diwhite", sizeof(IntWhite), Diwhite_Ctor, nullptr, 3},
    {"Dibrown", sizeof(Brown<int32_t>), Brown_Ctor<IntSteps>, nullptr, 4},
    {"Dseq", sizeof(List), Dseq_Ctor, nullptr, 1},
    {"Dser", sizeof(List), Dser_Ctor, nullptr, 1},
    {"Dbufrd", sizeof(BufferStream), Dbufrd_Ctor, nullptr, 3},
    {"Dbufwr", sizeof(BufferStream), Dbufwr_Ctor, nullptr, 4},
    {"Drand", sizeof(List), RandomList_Ctor<Pick::kAny>, nullptr, 1},
    {"Dwrand", sizeof(WeightedList), RandomList_Ctor<Pick::kWeighted>, nullptr, 2},
    {"Dxrand", sizeof(List), RandomList_Ctor<Pick::kOther>, nullptr, 1},
    {"Dshuf", sizeof(Shuffled), Dshuf_Ctor, Dshuf_Dtor, 1},
    {"Dswitch1", sizeof(Unit), Dswitch1_Ctor, nullptr, 1},
    {"Dswitch", sizeof(Switch), Dswitch_Ctor, nullptr, 1},
    {"Dstutter", sizeof(Stutter), Stutter_Ctor, nullptr, 2},
    {"Ddup", sizeof(Stutter), Stutter_Ctor, nullptr, 2},
    {"Dconst", sizeof(Const), Dconst_Ctor, nullptr, 3},
    {"Dreset", sizeof(Reset), Dreset_Ctor, nullptr, 2},
    {"Dpoll", sizeof(Probe), Dpoll_Ctor, Dpoll_Dtor, 4},
};

}  // namespace

const StreamType* StreamTypes(size_t* count)
{
    *count = std::size(kStreamTypes);
    return kStreamTypes;
}

}  // namespace demand
