// Units that give single random values or steer the synth's generator: Rand, IRand, LinRand,
// NRand, ExpRand (one value at construction), TRand, TExpRand, TIRand (a new value at each
// trigger), CoinGate, RandSeed, RandID; and the deterministic bit functions Hasher and
// MantissaMask.

#include <bit>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/NoiseFamily.h"
#include "synth/plugins/RandomDraws.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/server/Graph.h"
#include "synth/server/NameKey.h"
#include "synth/server/RandGen.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"
#include "synth/server/World.h"

namespace {

using namespace unit_inputs;

InterfaceTable* ft = nullptr;

bool Rises(float previous, float trigger) { return trigger > 0.f && previous <= 0.f; }

// Fills every output sample with `value`.
void FillOutput(Unit* unit, int n, float value)
{
    float* out = unit->mOutBuf[0];
    for (int i = 0; i < n; ++i)
        out[i] = value;
}

// ---------------------------------------------------------------------------------------------
// The value formulas; lo and hi are the first two inputs.

struct UniformValue {
    static float draw(RandomDraws& rgen, float lo, float hi) { return rgen.uniform() * (hi - lo) + lo; }
};

struct ExponentialValue {
    static float draw(RandomDraws& rgen, float lo, float hi) { return std::pow(hi / lo, rgen.uniform()) * lo; }
};

// A whole number from lo to hi, both ends included (both truncated toward zero).
struct IntegerValue {
    static float draw(RandomDraws& rgen, float lo, float hi)
    {
        const int64_t low = al_float_to_int32_sat(lo);
        const int64_t high = al_float_to_int32_sat(hi);
        const double span = static_cast<double>(high - low + 1);
        return static_cast<float>(static_cast<double>(low) + std::floor(rgen.uniformDouble() * span));
    }
};

// The smaller of two draws (direction ≤ 0) or the larger (direction > 0).
float LinearValue(RandomDraws& rgen, float lo, float hi, int32_t direction)
{
    const float a = rgen.uniform();
    const float b = rgen.uniform();
    const float m = (direction <= 0 && a < b) || (direction > 0 && a > b) ? a : b;
    return m * (hi - lo) + lo;
}

// The mean of `count` draws; no draws give lo.
float MeanValue(RandomDraws& rgen, float lo, float hi, int32_t count)
{
    if (count <= 0)
        return lo;
    float sum = 0.f;
    for (int32_t i = 0; i < count; ++i)
        sum += rgen.uniform();
    return (sum / static_cast<float>(count)) * (hi - lo) + lo;
}

// ---------------------------------------------------------------------------------------------
// Rand, IRand, LinRand, NRand, ExpRand: a value chosen once. They are meant for scalar rate; at
// any other rate there is no value to follow, and the unit is silent and done.

bool SilentUnlessScalar(Unit* unit)
{
    if (unit->mCalcRate == kScalarRate)
        return false;
    unit->mCalcFunc = ZeroFirstSamples;
    if (unit->mCalcRate != kDemandRate)
        unit->mCalcFunc = ft->fClearUnitOutputs;
    unit->mDone = 1;
    unit->mOutBuf[0][0] = 0.f;
    return true;
}

template <class Formula>
void OnceValue_Ctor(Unit* unit)
{
    if (SilentUnlessScalar(unit))
        return;
    RandomDraws rgen(unit);
    unit->mOutBuf[0][0] = Formula::draw(rgen, In0(unit, 0), In0(unit, 1));
}

void LinRand_Ctor(Unit* unit)
{
    if (SilentUnlessScalar(unit))
        return;
    RandomDraws rgen(unit);
    unit->mOutBuf[0][0] = LinearValue(rgen, In0(unit, 0), In0(unit, 1), al_float_to_int32_sat(In0(unit, 2)));
}

void NRand_Ctor(Unit* unit)
{
    if (SilentUnlessScalar(unit))
        return;
    RandomDraws rgen(unit);
    unit->mOutBuf[0][0] = MeanValue(rgen, In0(unit, 0), In0(unit, 1), al_float_to_int32_sat(In0(unit, 2)));
}

// ---------------------------------------------------------------------------------------------
// TRand, TExpRand, TIRand: a new value at each rising trigger (input 2).

struct TriggeredRandom : Unit {
    float previousTrigger;
    float value;
};

template <class Formula>
void TRandom_next_k(Unit* base, int n)
{
    auto* unit = static_cast<TriggeredRandom*>(base);
    const float trigger = In0(unit, 2);
    if (Rises(unit->previousTrigger, trigger)) {
        RandomDraws rgen(unit);
        unit->value = Formula::draw(rgen, In0(unit, 0), In0(unit, 1));
    }
    FillOutput(unit, n, unit->value);
    unit->previousTrigger = trigger;
}

// The trigger sample by sample; lo and hi per sample (kLimitsPerSample) or once per block.
template <class Formula, bool kLimitsPerSample>
void TRandom_next_a(Unit* base, int n)
{
    auto* unit = static_cast<TriggeredRandom*>(base);
    float* out = unit->mOutBuf[0];
    const SampleInput trigger = PerSample(unit, 2);
    const SampleInput lo = PerSample(unit, 0);
    const SampleInput hi = PerSample(unit, 1);
    const float blockLo = lo[0];
    const float blockHi = hi[0];
    float previous = unit->previousTrigger;
    float value = unit->value;
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        const float t = trigger[i];
        if (Rises(previous, t))
            value = kLimitsPerSample ? Formula::draw(rgen, lo[i], hi[i]) : Formula::draw(rgen, blockLo, blockHi);
        out[i] = value;
        previous = t;
    }
    unit->previousTrigger = previous;
    unit->value = value;
}

template <class Formula>
void TRandom_Ctor(Unit* base)
{
    auto* unit = static_cast<TriggeredRandom*>(base);
    if (SilentAtDemandRate(unit))
        return;
    {
        RandomDraws rgen(unit);
        unit->value = Formula::draw(rgen, In0(unit, 0), In0(unit, 1));
    }
    unit->mOutBuf[0][0] = unit->value;
    if (unit->mCalcRate == kAudioRate)
        unit->mCalcFunc = IsAudio(unit, 0) ? TRandom_next_a<Formula, true> : TRandom_next_a<Formula, false>;
    else
        unit->mCalcFunc = TRandom_next_k<Formula>;
    unit->previousTrigger = In0(unit, 2);
}

// ---------------------------------------------------------------------------------------------
// CoinGate: passes each rising trigger (input 1) with the probability input 0.

struct CoinGate : Unit {
    float previousTrigger;
};

void CoinGate_next_k(Unit* base, int n)
{
    auto* unit = static_cast<CoinGate*>(base);
    const float trigger = In0(unit, 1);
    float value = 0.f;
    if (Rises(unit->previousTrigger, trigger)) {
        RandomDraws rgen(unit);
        if (In0(unit, 0) > rgen.uniform())
            value = trigger;
    }
    FillOutput(unit, n, value);
    unit->previousTrigger = trigger;
}

void CoinGate_next(Unit* base, int n)
{
    auto* unit = static_cast<CoinGate*>(base);
    float* out = unit->mOutBuf[0];
    const float probability = In0(unit, 0);
    const SampleInput trigger = PerSample(unit, 1);
    float previous = unit->previousTrigger;
    RandomDraws rgen(unit);
    for (int i = 0; i < n; ++i) {
        const float t = trigger[i];
        out[i] = Rises(previous, t) && probability > rgen.uniform() ? t : 0.f;
        previous = t;
    }
    unit->previousTrigger = previous;
}

void CoinGate_Ctor(Unit* base)
{
    auto* unit = static_cast<CoinGate*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = unit->mCalcRate == kAudioRate ? CoinGate_next : CoinGate_next_k;
    unit->previousTrigger = In0(unit, 1);
    unit->mOutBuf[0][0] = 0.f;
}

// ---------------------------------------------------------------------------------------------
// RandSeed: re-seeds the synth's generator at each rising trigger (input 0) with input 1.

struct RandSeed : Unit {
    float previousTrigger;
};

// The seed as it stands for a calculation of n samples: a demand-rate source is pulled, an
// audio-rate input gives its last sample, anything else its one value.
void RandSeed_reseed(RandSeed* unit, int n)
{
    const Wire* wire = unit->mInputs[1];
    const float* seed = unit->mInBuf[1];
    float value = seed[0];
    if (wire->mCalcRate == kDemandRate && wire->mFromUnit) {
        Unit* source = wire->mFromUnit;
        source->mCalcFunc(source, n);
        value = seed[0];
    } else if (wire->mCalcRate == kAudioRate && n > 0) {
        value = seed[n - 1];
    }
    unit->mParent->mRandGen->init(static_cast<uint32_t>(al_float_to_int32_sat(value)));
}

void RandSeed_next_k(Unit* base, int n)
{
    auto* unit = static_cast<RandSeed*>(base);
    const float trigger = In0(unit, 0);
    if (Rises(unit->previousTrigger, trigger))
        RandSeed_reseed(unit, n);
    unit->previousTrigger = trigger;
    FillOutput(unit, n, 0.f);
}

void RandSeed_next(Unit* base, int n)
{
    auto* unit = static_cast<RandSeed*>(base);
    const SampleInput trigger = PerSample(unit, 0);
    float previous = unit->previousTrigger;
    for (int i = 0; i < n; ++i) {
        const float t = trigger[i];
        if (Rises(previous, t))
            RandSeed_reseed(unit, n);
        previous = t;
    }
    unit->previousTrigger = previous;
    FillOutput(unit, n, 0.f);
}

void RandSeed_Ctor(Unit* base)
{
    auto* unit = static_cast<RandSeed*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->previousTrigger = 0.f;
    unit->mCalcFunc = unit->mCalcRate == kAudioRate ? RandSeed_next : RandSeed_next_k;
    RandSeed_next(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// RandID: points the synth at one of the World's generators.

struct RandID : Unit {
    float lastId;
};

void RandID_next(Unit* base, int n)
{
    auto* unit = static_cast<RandID*>(base);
    const float id = In0(unit, 0);
    if (!(id == unit->lastId)) {
        unit->lastId = id;
        const auto k = static_cast<uint32_t>(al_float_to_int64_sat(id));
        World* world = unit->mWorld;
        if (k < world->mNumRandGens)
            unit->mParent->mRandGen = &world->mRandGens[k];
    }
    FillOutput(unit, n, 0.f);
}

void RandID_Ctor(Unit* base)
{
    auto* unit = static_cast<RandID*>(base);
    if (SilentAtDemandRate(unit))
        return;
    unit->lastId = -1.f;
    unit->mCalcFunc = RandID_next;
    RandID_next(unit, 1);
}

// ---------------------------------------------------------------------------------------------
// Hasher and MantissaMask.

void Hasher_next(Unit* unit, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput in = PerSample(unit, 0);
    for (int i = 0; i < n; ++i) {
        const auto h = static_cast<uint32_t>(IntHash(std::bit_cast<int32_t>(in[i])));
        out[i] = std::bit_cast<float>(0x40000000u | (h >> 9)) - 3.f;
    }
}

void Hasher_Ctor(Unit* unit)
{
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = Hasher_next;
    Hasher_next(unit, 1);
}

// Keeps the sign, the exponent and the `bits` highest mantissa bits.
void MantissaMask_next(Unit* unit, int n)
{
    float* out = unit->mOutBuf[0];
    const SampleInput in = PerSample(unit, 0);
    const auto bits = static_cast<uint32_t>(al_float_to_int32_sat(In0(unit, 1)));
    const uint32_t mask = 0xFFFFFFFFu << ((23u - bits) & 31u);
    for (int i = 0; i < n; ++i)
        out[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(in[i]) & mask);
}

void MantissaMask_Ctor(Unit* unit)
{
    if (SilentAtDemandRate(unit))
        return;
    unit->mCalcFunc = MantissaMask_next;
    MantissaMask_next(unit, 1);
}

}  // namespace

void BitUnits_Define(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Hasher", sizeof(Unit), Hasher_Ctor, nullptr, {1, 1});
    DefineUnit(ft, "MantissaMask", sizeof(Unit), MantissaMask_Ctor, nullptr, {2, 1});
}

void RandomValues_Define(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Rand", sizeof(Unit), OnceValue_Ctor<UniformValue>, nullptr, {2, 1});
    DefineUnit(ft, "IRand", sizeof(Unit), OnceValue_Ctor<IntegerValue>, nullptr, {2, 1});
    DefineUnit(ft, "TRand", sizeof(TriggeredRandom), TRandom_Ctor<UniformValue>, nullptr, {3, 1});
    DefineUnit(ft, "TExpRand", sizeof(TriggeredRandom), TRandom_Ctor<ExponentialValue>, nullptr, {3, 1});
    DefineUnit(ft, "TIRand", sizeof(TriggeredRandom), TRandom_Ctor<IntegerValue>, nullptr, {3, 1});
    DefineUnit(ft, "NRand", sizeof(Unit), NRand_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "LinRand", sizeof(Unit), LinRand_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "ExpRand", sizeof(Unit), OnceValue_Ctor<ExponentialValue>, nullptr, {2, 1});
    DefineUnit(ft, "CoinGate", sizeof(CoinGate), CoinGate_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "RandSeed", sizeof(RandSeed), RandSeed_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "RandID", sizeof(RandID), RandID_Ctor, nullptr, {1, 1});
}
