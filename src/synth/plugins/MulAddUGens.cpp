// MulAdd (in × mul + add), Sum3 and Sum4.
//
// Every kernel works through the block in chunks: the value of each operand for each sample of
// the chunk (an audio sample, a ramp value or a kept value) is gathered into a small local array
// first, then the chunk is combined sample by sample. Each output sample thus depends only on the
// same-index input samples, so the kernels give the same result when the output buffer is one of
// the input buffers, and the combining loops are plain element-wise loops the compiler turns into
// 4-lane vector code. The ramp is what tells the forms apart: the plain form accumulates one slope
// per sample, the vector forms step four lanes at a time, and their results differ in rounding.

#include <cstring>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/Rate.h"
#include "synth/server/SIMD_Unit.h"
#include "synth/server/Wire.h"

namespace {

InterfaceTable* ft = nullptr;

constexpr int kScalarRate = 0;
constexpr int kControlRate = 1;
constexpr int kAudioRate = 2;
constexpr int kDemandRate = 3;

// Operands are gathered this many samples at a time; a multiple of 16, so vector ramps stay whole.
constexpr int kChunk = 64;

// Form template arguments: 2 unrolled for exactly 64 samples, 1 vector, 0 plain.
constexpr int kPlain = 0;

// A control-rate operand ramping from its kept value p to its new value v across the block.
class Ramp {
public:
    Ramp(float p, float v, double slopeFactor, bool vector) : mVector(vector)
    {
        const float s = static_cast<float>(slopeFactor) * (v - p);
        mValue = p;
        mSlope = s;
        const float s2 = s + s;
        const float p2 = p + s2;
        mLanes[0] = p;
        mLanes[1] = p + s;
        mLanes[2] = p2;
        mLanes[3] = p2 + s;
        mStep4 = s2 + s2;
    }

    // The next `count` ramp values (a multiple of 4 in the vector forms).
    void fill(float* dst, int count)
    {
        if (!mVector) {
            for (int j = 0; j < count; ++j) {
                dst[j] = mValue;
                mValue += mSlope;
            }
            return;
        }
        for (int g = 0; g < count; g += 4) {
            for (int k = 0; k < 4; ++k) {
                dst[g + k] = mLanes[k];
                mLanes[k] += mStep4;
            }
        }
    }

private:
    bool mVector;
    float mValue, mSlope;
    float mLanes[4];
    float mStep4;
};

// Where one operand's per-sample values come from in one block.
struct Operand {
    enum Kind { kAudio, kRamp, kValue } kind = kValue;
    const float* audio = nullptr;
    float value = 0.f;
    Ramp* ramp = nullptr;

    static Operand Audio(const float* samples) { return {kAudio, samples, 0.f, nullptr}; }
    static Operand Value(float v) { return {kValue, nullptr, v, nullptr}; }
    static Operand Ramped(Ramp* r) { return {kRamp, nullptr, 0.f, r}; }

    // Values of samples [offset, offset + count) of the block; audio operands are read in place.
    const float* gather(float* scratch, int offset, int count) const
    {
        switch (kind) {
        case kAudio:
            return audio + offset;
        case kRamp:
            ramp->fill(scratch, count);
            return scratch;
        case kValue:
            break;
        }
        for (int j = 0; j < count; ++j)
            scratch[j] = value;
        return scratch;
    }
};

// A control-rate input against its kept field: unchanged (IEEE equal, so NaN always changes) uses
// the kept value; changed builds the ramp and moves the kept field to the new value first.
bool Changed(const float* input, float& kept)
{
    return !(input[0] == kept);
}

int InputRate(const Unit* unit, int index)
{
    return unit->mInputs[index]->mCalcRate;
}

// An audio-rate unit reads input 0 as a block. A SynthDef may feed it a control or scalar signal,
// whose buffer holds one value; that value is then held across the block instead of reading
// beyond the buffer.
Operand SignalInput(const Unit* unit, float* held, int offset, int count)
{
    if (InputRate(unit, 0) == kAudioRate)
        return Operand::Audio(unit->mInBuf[0] + offset);
    for (int j = 0; j < count; ++j)
        held[j] = unit->mInBuf[0][0];
    return Operand::Audio(held);
}

// A unit with a rate combination it has no kernel for writes silence and reports itself done.
void Silence(Unit* unit)
{
    unit->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(unit, 1);
    unit->mDone = 1;
}

// ------------------------------------------------------------------------------------------------
// MulAdd

// What multiplies the signal in one block, after the shortcuts for 0 and 1.
enum class MulTerm { kAudio, kRamp, kZero, kOne, kValue };
// What is added in one block; kNone adds nothing (so a product of −0 stays −0).
enum class AddTerm { kAudio, kRamp, kNone, kValue };

MulTerm ClassifyMul(float kept)
{
    if (kept == 0.f)
        return MulTerm::kZero;
    if (kept == 1.f)
        return MulTerm::kOne;
    return MulTerm::kValue;
}

AddTerm AddIfNonZero(float kept)
{
    return kept == 0.f ? AddTerm::kNone : AddTerm::kValue;
}

class MulAdd : public SIMD_Unit {
public:
    float prevMul;
    float prevAdd;

    MulAdd()
    {
        prevMul = mInBuf[1][0];
        prevAdd = mInBuf[2][0];
        if (mCalcRate != kAudioRate) {
            set_calc_function<MulAdd, &MulAdd::next_scalar>();
            return;
        }
        const int mulRate = InputRate(this, 1);
        const int addRate = InputRate(this, 2);
        if (mulRate == kDemandRate || addRate == kDemandRate) {
            Silence(this);
            return;
        }
        // Row: mul audio, control, scalar 1, scalar 0, other scalar; column: add audio, control,
        // scalar 0, other scalar.
        const int row = mulRate == kAudioRate     ? 0
                        : mulRate == kControlRate ? 1
                        : prevMul == 1.f          ? 2
                        : prevMul == 0.f          ? 3
                                                  : 4;
        const int column = addRate == kAudioRate ? 0 : addRate == kControlRate ? 1 : prevAdd == 0.f ? 2 : 3;
        using Install = void (MulAdd::*)();
        static constexpr Install kTable[5][4] = {
            {&MulAdd::install<&MulAdd::next_aa<2>, &MulAdd::next_aa<1>, &MulAdd::next_aa<0>>,
             &MulAdd::install<&MulAdd::next_ak<2>, &MulAdd::next_ak<1>, &MulAdd::next_ak<0>>,
             &MulAdd::install<&MulAdd::next_a0<2>, &MulAdd::next_a0<1>, &MulAdd::next_a0<0>>,
             &MulAdd::install<&MulAdd::next_ai<2>, &MulAdd::next_ai<1>, &MulAdd::next_ai<0>>},
            {&MulAdd::install<&MulAdd::next_ka<2>, &MulAdd::next_ka<1>, &MulAdd::next_ka<0>>,
             &MulAdd::install<&MulAdd::next_kk<2>, &MulAdd::next_kk<1>, &MulAdd::next_kk<0>>,
             &MulAdd::install<&MulAdd::next_k0<2>, &MulAdd::next_k0<1>, &MulAdd::next_k0<0>>,
             &MulAdd::install<&MulAdd::next_ki<2>, &MulAdd::next_ki<1>, &MulAdd::next_ki<0>>},
            {&MulAdd::install<&MulAdd::next_1a<2>, &MulAdd::next_1a<1>, &MulAdd::next_1a<0>>,
             &MulAdd::install<&MulAdd::next_1k<2>, &MulAdd::next_1k<1>, &MulAdd::next_1k<0>>,
             &MulAdd::install<&MulAdd::next_10<2>, &MulAdd::next_10<1>, &MulAdd::next_10<0>>,
             &MulAdd::install<&MulAdd::next_1i<2>, &MulAdd::next_1i<1>, &MulAdd::next_1i<0>>},
            {&MulAdd::install<&MulAdd::next_0a<2>, &MulAdd::next_0a<1>, &MulAdd::next_0a<0>>,
             &MulAdd::install<&MulAdd::next_0k<2>, &MulAdd::next_0k<1>, &MulAdd::next_0k<0>>,
             &MulAdd::install<&MulAdd::next_00<2>, &MulAdd::next_00<1>, &MulAdd::next_00<0>>,
             &MulAdd::install<&MulAdd::next_0i<2>, &MulAdd::next_0i<1>, &MulAdd::next_0i<0>>},
            {&MulAdd::install<&MulAdd::next_ia<2>, &MulAdd::next_ia<1>, &MulAdd::next_ia<0>>,
             &MulAdd::install<&MulAdd::next_ik<2>, &MulAdd::next_ik<1>, &MulAdd::next_ik<0>>,
             &MulAdd::install<&MulAdd::next_i0<2>, &MulAdd::next_i0<1>, &MulAdd::next_i0<0>>,
             &MulAdd::install<&MulAdd::next_ii<2>, &MulAdd::next_ii<1>, &MulAdd::next_ii<0>>},
        };
        (this->*kTable[row][column])();
    }

    void next_scalar(int)
    {
        mOutBuf[0][0] = mInBuf[0][0] * mInBuf[1][0] + mInBuf[2][0];
    }

    template <int Form> void next_aa(int n) { run<Form>(n, MulTerm::kAudio, AddTerm::kAudio); }
    template <int Form> void next_ak(int n)
    {
        if (Changed(mInBuf[2], prevAdd))
            runRamped<Form>(n, MulTerm::kAudio, false, true);
        else
            run<Form>(n, MulTerm::kAudio, AddIfNonZero(prevAdd));
    }
    template <int Form> void next_a0(int n) { run<Form>(n, MulTerm::kAudio, AddTerm::kNone); }
    template <int Form> void next_ai(int n) { run<Form>(n, MulTerm::kAudio, AddTerm::kValue); }

    template <int Form> void next_ka(int n)
    {
        if (Changed(mInBuf[1], prevMul))
            runRamped<Form>(n, MulTerm::kRamp, true, false, AddTerm::kAudio);
        else
            run<Form>(n, ClassifyMul(prevMul), AddTerm::kAudio);
    }
    template <int Form> void next_kk(int n)
    {
        const bool mulChanged = Changed(mInBuf[1], prevMul);
        if (!Changed(mInBuf[2], prevAdd)) {
            next_ki_with<Form>(n, mulChanged);
            return;
        }
        if (mulChanged)
            runRamped<Form>(n, MulTerm::kRamp, true, true);
        else
            runRamped<Form>(n, ClassifyMul(prevMul), false, true);
    }
    template <int Form> void next_k0(int n)
    {
        if (Changed(mInBuf[1], prevMul))
            runRamped<Form>(n, MulTerm::kRamp, true, false, AddTerm::kNone);
        else
            next_ii<Form>(n);
    }
    template <int Form> void next_ki(int n) { next_ki_with<Form>(n, Changed(mInBuf[1], prevMul)); }

    template <int Form> void next_1a(int n) { run<Form>(n, MulTerm::kOne, AddTerm::kAudio); }
    template <int Form> void next_1k(int n)
    {
        if (Changed(mInBuf[2], prevAdd))
            runRamped<Form>(n, MulTerm::kOne, false, true);
        else
            next_1i<Form>(n);
    }
    template <int Form> void next_10(int n) { run<Form>(n, MulTerm::kOne, AddTerm::kNone); }
    template <int Form> void next_1i(int n) { run<Form>(n, MulTerm::kOne, AddIfNonZero(prevAdd)); }

    template <int Form> void next_0a(int n) { run<Form>(n, MulTerm::kZero, AddTerm::kAudio); }
    template <int Form> void next_0k(int n)
    {
        if (Changed(mInBuf[2], prevAdd))
            runRamped<Form>(n, MulTerm::kZero, false, true);
        else
            run<Form>(n, MulTerm::kZero, AddTerm::kValue);
    }
    template <int Form> void next_00(int n) { run<Form>(n, MulTerm::kZero, AddTerm::kNone); }
    template <int Form> void next_0i(int n) { run<Form>(n, MulTerm::kZero, AddTerm::kValue); }

    template <int Form> void next_ia(int n) { run<Form>(n, ClassifyMul(prevMul), AddTerm::kAudio); }
    template <int Form> void next_ik(int n)
    {
        if (Changed(mInBuf[2], prevAdd))
            runRamped<Form>(n, ClassifyMul(prevMul), false, true);
        else
            next_ii<Form>(n);
    }
    template <int Form> void next_i0(int n) { run<Form>(n, ClassifyMul(prevMul), AddTerm::kNone); }
    template <int Form> void next_ii(int n)
    {
        const MulTerm mul = ClassifyMul(prevMul);
        // A zero factor outputs the kept add as it is, zero or not.
        run<Form>(n, mul, mul == MulTerm::kZero ? AddTerm::kValue : AddIfNonZero(prevAdd));
    }

private:
    template <void (MulAdd::*F64)(int), void (MulAdd::*FVector)(int), void (MulAdd::*FScalar)(int)>
    void install()
    {
        set_unrolled_calc_function<MulAdd, F64, FVector, FScalar>();
    }

    // A control mul that changed ramps with the kept add always added; one that did not behaves
    // like a scalar of its kept value.
    template <int Form> void next_ki_with(int n, bool mulChanged)
    {
        if (mulChanged)
            runRamped<Form>(n, MulTerm::kRamp, true, false, AddTerm::kValue);
        else
            next_ii<Form>(n);
    }

    // Builds the ramps of the operands that changed (moving their kept fields to the new values
    // first) and runs the block. An operand that does not ramp uses `mul` or `add` as given.
    template <int Form>
    void runRamped(int n, MulTerm mul, bool rampMul, bool rampAdd, AddTerm add = AddTerm::kRamp)
    {
        const double slopeFactor = mRate->mSlopeFactor;
        const float newMul = mInBuf[1][0];
        const float newAdd = mInBuf[2][0];
        Ramp mulRamp(prevMul, newMul, slopeFactor, Form != kPlain);
        Ramp addRamp(prevAdd, newAdd, slopeFactor, Form != kPlain);
        if (rampMul)
            prevMul = newMul;
        if (rampAdd)
            prevAdd = newAdd;
        run<Form>(n, mul, rampAdd ? AddTerm::kRamp : add, &mulRamp, &addRamp);
    }

    template <int Form>
    void run(int n, MulTerm mul, AddTerm add, Ramp* mulRamp = nullptr, Ramp* addRamp = nullptr)
    {
        float* out = mOutBuf[0];
        const bool inIsAudio = InputRate(this, 0) == kAudioRate;
        // Copies of a whole block need no chunking and are skipped in place.
        if (mul == MulTerm::kOne && add == AddTerm::kNone && inIsAudio) {
            if (out != mInBuf[0])
                std::memcpy(out, mInBuf[0], sizeof(float) * static_cast<size_t>(n));
            return;
        }
        if (mul == MulTerm::kZero && add == AddTerm::kAudio) {
            if (out != mInBuf[2])
                std::memcpy(out, mInBuf[2], sizeof(float) * static_cast<size_t>(n));
            return;
        }
        const Operand mulOperand = mul == MulTerm::kAudio  ? Operand::Audio(mInBuf[1])
                                   : mul == MulTerm::kRamp ? Operand::Ramped(mulRamp)
                                                           : Operand::Value(prevMul);
        const Operand addOperand = add == AddTerm::kAudio  ? Operand::Audio(mInBuf[2])
                                   : add == AddTerm::kRamp ? Operand::Ramped(addRamp)
                                                           : Operand::Value(prevAdd);
        alignas(16) float inScratch[kChunk];
        alignas(16) float mulScratch[kChunk];
        alignas(16) float addScratch[kChunk];
        for (int offset = 0; offset < n; offset += kChunk) {
            const int count = n - offset < kChunk ? n - offset : kChunk;
            const float* in = SignalInput(this, inScratch, offset, count).audio;
            const float* m = mulOperand.gather(mulScratch, offset, count);
            const float* a = addOperand.gather(addScratch, offset, count);
            float* o = out + offset;
            switch (mul) {
            case MulTerm::kZero:
                for (int j = 0; j < count; ++j)
                    o[j] = add == AddTerm::kNone ? 0.f : a[j];
                break;
            case MulTerm::kOne:
                if (add == AddTerm::kNone)
                    std::memmove(o, in, sizeof(float) * static_cast<size_t>(count));
                else
                    for (int j = 0; j < count; ++j)
                        o[j] = in[j] + a[j];
                break;
            default:
                if (add == AddTerm::kNone)
                    for (int j = 0; j < count; ++j)
                        o[j] = in[j] * m[j];
                else
                    for (int j = 0; j < count; ++j)
                        o[j] = in[j] * m[j] + a[j];
                break;
            }
        }
    }
};

// ------------------------------------------------------------------------------------------------
// Sum3 and Sum4

// Per-block operand of input `index`: audio read in place, control ramped from its kept field
// (moved to the new value first) or held at it, scalar held at the kept field.
Operand SummandOf(Unit* unit, int index, float& kept, Ramp& ramp, bool vector)
{
    switch (InputRate(unit, index)) {
    case kAudioRate:
        return Operand::Audio(unit->mInBuf[index]);
    case kControlRate:
        if (Changed(unit->mInBuf[index], kept)) {
            const float v = unit->mInBuf[index][0];
            ramp = Ramp(kept, v, unit->mRate->mSlopeFactor, vector);
            kept = v;
            return Operand::Ramped(&ramp);
        }
        return Operand::Value(kept);
    default:
        return Operand::Value(kept);
    }
}

// Output sample i = (in0 + u1) + u2 for three operands, (in0 + u1) + (u2 + u3) for four.
template <int NumSummands>
void SumBlock(Unit* unit, int n, const Operand (&u)[NumSummands])
{
    float* out = unit->mOutBuf[0];
    alignas(16) float inScratch[kChunk];
    alignas(16) float scratch[NumSummands][kChunk];
    for (int offset = 0; offset < n; offset += kChunk) {
        const int count = n - offset < kChunk ? n - offset : kChunk;
        const float* in = SignalInput(unit, inScratch, offset, count).audio;
        const float* v[NumSummands];
        for (int k = 0; k < NumSummands; ++k)
            v[k] = u[k].gather(scratch[k], offset, count);
        float* o = out + offset;
        if constexpr (NumSummands == 2) {
            for (int j = 0; j < count; ++j)
                o[j] = (in[j] + v[0][j]) + v[1][j];
        } else {
            for (int j = 0; j < count; ++j)
                o[j] = (in[j] + v[0][j]) + (v[1][j] + v[2][j]);
        }
    }
}

// Whether a kernel exists for inputs 1 .. count whose rates never rise from one to the next.
bool RatesDoNotRise(const Unit* unit, int count)
{
    for (int i = 1; i <= count; ++i) {
        const int rate = InputRate(unit, i);
        if (rate == kDemandRate)
            return false;
        if (i > 1 && rate > InputRate(unit, i - 1))
            return false;
    }
    return true;
}

class Sum3 : public SIMD_Unit {
public:
    float prevIn1;
    float prevIn2;

    Sum3()
    {
        prevIn1 = mInBuf[1][0];
        prevIn2 = mInBuf[2][0];
        if (mCalcRate != kAudioRate) {
            set_calc_function<Sum3, &Sum3::next_scalar>();
            return;
        }
        const int rate1 = InputRate(this, 1);
        const int rate2 = InputRate(this, 2);
        if (rate1 == kDemandRate) {
            Silence(this);
            return;
        }
        // Input orders without a kernel of their own all use next_aii.
        if (rate1 == kAudioRate && rate2 == kAudioRate)
            set_vector_calc_function<Sum3, &Sum3::next_aaa<true>, &Sum3::next_aaa<false>>();
        else if (rate1 == kAudioRate && rate2 == kControlRate)
            set_vector_calc_function<Sum3, &Sum3::next_aak<true>, &Sum3::next_aak<false>>();
        else if (rate1 == kAudioRate && rate2 == kScalarRate)
            set_vector_calc_function<Sum3, &Sum3::next_aai<true>, &Sum3::next_aai<false>>();
        else if (rate1 == kControlRate && rate2 == kControlRate)
            set_vector_calc_function<Sum3, &Sum3::next_akk<true>, &Sum3::next_akk<false>>();
        else if (rate1 == kControlRate && rate2 == kScalarRate)
            set_vector_calc_function<Sum3, &Sum3::next_aki<true>, &Sum3::next_aki<false>>();
        else
            set_vector_calc_function<Sum3, &Sum3::next_aii<true>, &Sum3::next_aii<false>>();
    }

    void next_scalar(int) { mOutBuf[0][0] = (mInBuf[0][0] + mInBuf[1][0]) + mInBuf[2][0]; }

    template <bool Vector> void next_aaa(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_aak(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_aai(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_akk(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_aki(int n)
    {
        // Input 2 is the kept field while input 1 ramps, its current value otherwise.
        Ramp ramp(0.f, 0.f, 0.0, Vector);
        const bool changed = Changed(mInBuf[1], prevIn1);
        const Operand u1 = SummandOf(this, 1, prevIn1, ramp, Vector);
        SumBlock<2>(this, n, {u1, Operand::Value(changed ? prevIn2 : mInBuf[2][0])});
    }
    // The first values of inputs 1 and 2, whatever their rates, without a ramp.
    template <bool Vector> void next_aii(int n)
    {
        SumBlock<2>(this, n, {Operand::Value(mInBuf[1][0]), Operand::Value(mInBuf[2][0])});
    }

private:
    template <bool Vector> void sumByRates(int n)
    {
        Ramp ramp1(0.f, 0.f, 0.0, Vector), ramp2(0.f, 0.f, 0.0, Vector);
        SumBlock<2>(this, n,
                    {SummandOf(this, 1, prevIn1, ramp1, Vector), SummandOf(this, 2, prevIn2, ramp2, Vector)});
    }
};

class Sum4 : public SIMD_Unit {
public:
    float prevIn1;
    float prevIn2;
    float prevIn3;

    Sum4()
    {
        prevIn1 = mInBuf[1][0];
        prevIn2 = mInBuf[2][0];
        prevIn3 = mInBuf[3][0];
        if (mCalcRate != kAudioRate) {
            set_calc_function<Sum4, &Sum4::next_scalar>();
            return;
        }
        if (!RatesDoNotRise(this, 3)) {
            Silence(this);
            return;
        }
        // Rates in non-increasing order: audio 2, control 1, scalar 0 for inputs 1, 2 and 3.
        const int key = InputRate(this, 1) * 100 + InputRate(this, 2) * 10 + InputRate(this, 3);
        switch (key) {
        case 222: set_vector_calc_function<Sum4, &Sum4::next_aaaa<true>, &Sum4::next_aaaa<false>>(); break;
        case 221: set_vector_calc_function<Sum4, &Sum4::next_aaak<true>, &Sum4::next_aaak<false>>(); break;
        case 220: set_vector_calc_function<Sum4, &Sum4::next_aaai<true>, &Sum4::next_aaai<false>>(); break;
        case 211: set_vector_calc_function<Sum4, &Sum4::next_aakk<true>, &Sum4::next_aakk<false>>(); break;
        case 210: set_vector_calc_function<Sum4, &Sum4::next_aaki<true>, &Sum4::next_aaki<false>>(); break;
        case 200: set_vector_calc_function<Sum4, &Sum4::next_aaii<true>, &Sum4::next_aaii<false>>(); break;
        case 111: set_vector_calc_function<Sum4, &Sum4::next_akkk<true>, &Sum4::next_akkk<false>>(); break;
        case 110: set_vector_calc_function<Sum4, &Sum4::next_akki<true>, &Sum4::next_akki<false>>(); break;
        case 100: set_vector_calc_function<Sum4, &Sum4::next_akii<true>, &Sum4::next_akii<false>>(); break;
        default: set_vector_calc_function<Sum4, &Sum4::next_aiii<true>, &Sum4::next_aiii<false>>(); break;
        }
    }

    void next_scalar(int) { mOutBuf[0][0] = ((mInBuf[0][0] + mInBuf[1][0]) + mInBuf[2][0]) + mInBuf[3][0]; }

    // The kernels differ only in where their operands come from, which sumByRates reads from
    // the input rates, so one body serves them all.
    template <bool Vector> void next_aaaa(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_aaak(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_aaai(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_aakk(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_aaki(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_aaii(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_akkk(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_akki(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_akii(int n) { sumByRates<Vector>(n); }
    template <bool Vector> void next_aiii(int n) { sumByRates<Vector>(n); }

private:
    template <bool Vector> void sumByRates(int n)
    {
        Ramp ramp1(0.f, 0.f, 0.0, Vector), ramp2(0.f, 0.f, 0.0, Vector), ramp3(0.f, 0.f, 0.0, Vector);
        SumBlock<3>(this, n,
                    {SummandOf(this, 1, prevIn1, ramp1, Vector), SummandOf(this, 2, prevIn2, ramp2, Vector),
                     SummandOf(this, 3, prevIn3, ramp3, Vector)});
    }
};

}  // namespace

void MulAdd_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "MulAdd", sizeof(MulAdd), detail::constructClass<MulAdd>, nullptr, {3, 1});
    DefineUnit(ft, "Sum3", sizeof(Sum3), detail::constructClass<Sum3>, nullptr, {3, 1});
    DefineUnit(ft, "Sum4", sizeof(Sum4), detail::constructClass<Sum4>, nullptr, {4, 1});
}
