// Table-reading and sine oscillators, and the registration of the whole oscillator family (its
// other parts are in the sources named in OscFamily.h).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/OscFamily.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/Wavetable.h"
#include "synth/server/Graph.h"
#include "synth/server/Rate.h"
#include "synth/server/SndBuf.h"
#include "synth/server/UnitBuffer.h"
#include "synth/server/World.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace {

InterfaceTable* ft = nullptr;

constexpr int32_t kSinePairs = 8192;
constexpr int32_t kSineLoMask = (kSinePairs - 1) * 8;
constexpr int kCalcAudio = 2;

bool IsAudio(const Unit* unit, int input) { return unit->mInputs[input]->mCalcRate == kCalcAudio; }
float In0(const Unit* unit, int input) { return unit->mInBuf[input][0]; }
float SlopeFactor(const Unit* unit) { return static_cast<float>(unit->mRate->mSlopeFactor); }

// The running phase of SinOsc, Osc and OscN and the factors that convert their inputs to it.
struct OscPhase {
    double cpsToInc;
    double radToInc;
    int32_t loMask;
    int32_t phase;
    float phaseIn;  // the phase input of the previous calculation
};

struct PairLookup {
    static float At(const float* table, int32_t phase, int32_t loMask) { return wavetable::Lookup(table, phase, loMask); }
};

struct PlainLookup {
    static float At(const float* table, int32_t phase, int32_t loMask)
    {
        return table[(phase >> 16) & (static_cast<uint32_t>(loMask) >> 2)];
    }
};

enum class FreqRead { kPerSample, kPerBlock };
// Per sample; ramped from the kept value across the block; held at the kept value; or, with the
// frequency read per block, folded into the running phase as an extra increment.
enum class PhaseRead { kPerSample, kRamped, kHeld, kStepped };

// One calculation of a table oscillator: frequency `freq` in Hz and phase input `phaseInput` in
// radians, read as the two template arguments say.
template <class Table, FreqRead kFreq, PhaseRead kPhase>
void RunTableOsc(OscPhase& s, Unit* u, const float* table, const float* freq, const float* phaseInput, int n)
{
    float* out = u->mOutBuf[0];
    const int32_t loMask = s.loMask;
    const float cpsF = static_cast<float>(s.cpsToInc);
    const float radF = static_cast<float>(s.radToInc);
    int32_t phase = s.phase;
    // The increment after sample i. Read before out[i] is written: they may share memory.
    const auto incAt = [&](int i) { return al_float_to_int32_sat(freq[i] * cpsF); };
    int32_t blockInc = 0;
    if constexpr (kFreq == FreqRead::kPerBlock)
        blockInc = al_float_to_int32_sat(static_cast<double>(freq[0]) * s.cpsToInc);

    if constexpr (kPhase == PhaseRead::kPerSample) {
        for (int i = 0; i < n; ++i) {
            const int32_t inc = kFreq == FreqRead::kPerSample ? incAt(i) : blockInc;
            out[i] = Table::At(table, wavetable::Add(phase, al_float_to_int32_sat(phaseInput[i] * radF)), loMask);
            phase = wavetable::Add(phase, inc);
        }
    } else if constexpr (kPhase == PhaseRead::kStepped) {
        // The change of the phase input is spread over the block as an extra increment.
        const float p = phaseInput[0];
        const int32_t inc = wavetable::Add(
            blockInc, al_float_to_int32_sat(s.radToInc * static_cast<double>(SlopeFactor(u) * (p - s.phaseIn))));
        s.phaseIn = p;
        if constexpr (std::is_same_v<Table, PairLookup>) {
            phase = wavetable::LookupRun(table, phase, inc, loMask, out, n);
        } else {
            for (int i = 0; i < n; ++i) {
                out[i] = Table::At(table, phase, loMask);
                phase = wavetable::Add(phase, inc);
            }
        }
    } else {
        const float p = kPhase == PhaseRead::kRamped ? phaseInput[0] : s.phaseIn;
        if (kPhase == PhaseRead::kRamped && (p != s.phaseIn || std::isnan(p) || std::isnan(s.phaseIn))) {
            const float slope = SlopeFactor(u) * (p - s.phaseIn);
            float q = s.phaseIn;
            for (int i = 0; i < n; ++i) {
                const int32_t inc = incAt(i);
                out[i] = Table::At(table, wavetable::Add(phase, al_float_to_int32_sat(q * radF)), loMask);
                phase = wavetable::Add(phase, inc);
                q += slope;
            }
        } else {
            const int32_t offset = al_float_to_int32_sat(p * radF);
            for (int i = 0; i < n; ++i) {
                const int32_t inc = incAt(i);
                out[i] = Table::At(table, wavetable::Add(phase, offset), loMask);
                phase = wavetable::Add(phase, inc);
            }
        }
        s.phaseIn = p;
    }
    s.phase = phase;
}

// ---------------------------------------------------------------------------------------------
// SinOsc: the shared sine wavetable read with a fixed-point phase.

struct SinOsc : Unit {
    OscPhase s;
};

template <FreqRead kFreq, PhaseRead kPhase>
void SinOsc_next(Unit* u, int n)
{
    RunTableOsc<PairLookup, kFreq, kPhase>(static_cast<SinOsc*>(u)->s, u, ft->mSineWavetable, u->mInBuf[0],
                                           u->mInBuf[1], n);
}

constexpr UnitCalcFunc SinOsc_next_iaa = SinOsc_next<FreqRead::kPerSample, PhaseRead::kPerSample>;
constexpr UnitCalcFunc SinOsc_next_iak = SinOsc_next<FreqRead::kPerSample, PhaseRead::kRamped>;
constexpr UnitCalcFunc SinOsc_next_iai = SinOsc_next<FreqRead::kPerSample, PhaseRead::kHeld>;
constexpr UnitCalcFunc SinOsc_next_ika = SinOsc_next<FreqRead::kPerBlock, PhaseRead::kPerSample>;
constexpr UnitCalcFunc SinOsc_next_ikk = SinOsc_next<FreqRead::kPerBlock, PhaseRead::kStepped>;

float SineLookup(const SinOsc* unit, int32_t phase) { return wavetable::Lookup(ft->mSineWavetable, phase, unit->s.loMask); }

void SinOsc_Ctor(Unit* u)
{
    auto* unit = static_cast<SinOsc*>(u);
    unit->s.cpsToInc = (u->mRate->mSampleDur * kSinePairs) * 65536.0;
    unit->s.radToInc = kSinePairs * wavetable::kRadToIncPerPoint;
    unit->s.loMask = kSineLoMask;
    unit->s.phaseIn = In0(u, 1);
    if (IsAudio(u, 0)) {
        if (IsAudio(u, 1))
            u->mCalcFunc = SinOsc_next_iaa;
        else if (u->mInputs[1]->mCalcRate == 1)
            u->mCalcFunc = SinOsc_next_iak;
        else
            u->mCalcFunc = SinOsc_next_iai;
    } else {
        u->mCalcFunc = IsAudio(u, 1) ? SinOsc_next_ika : SinOsc_next_ikk;
    }
    if (u->mCalcFunc == SinOsc_next_ikk) {
        unit->s.phase = al_float_to_int32_sat(unit->s.radToInc * static_cast<double>(unit->s.phaseIn));
        u->mOutBuf[0][0] = SineLookup(unit, unit->s.phase);
    } else {
        unit->s.phase = 0;
        u->mOutBuf[0][0] =
            SineLookup(unit, al_float_to_int32_sat(unit->s.phaseIn * static_cast<float>(unit->s.radToInc)));
    }
}

// ---------------------------------------------------------------------------------------------
// SinOscFB: the table sine whose last output, scaled by the feedback amount, offsets its phase.

struct SinOscFB : Unit {
    double cpsToInc;
    double radToInc;
    int32_t loMask;
    int32_t phase;
    float prevOut;
    float feedback;
};

void SinOscFB_next_kk(Unit* u, int n)
{
    auto* unit = static_cast<SinOscFB*>(u);
    float* out = u->mOutBuf[0];
    const float target = static_cast<float>(static_cast<double>(In0(u, 1)) * unit->radToInc);
    const float step = SlopeFactor(u) * (target - unit->feedback);
    const int32_t inc = al_float_to_int32_sat(static_cast<double>(In0(u, 0)) * unit->cpsToInc);
    int32_t phase = unit->phase;
    float prevOut = unit->prevOut;
    float feedback = unit->feedback;
    for (int i = 0; i < n; ++i) {
        prevOut = wavetable::Lookup(ft->mSineWavetable, wavetable::Add(phase, al_float_to_int32_sat(prevOut * feedback)),
                                    unit->loMask);
        out[i] = prevOut;
        phase = wavetable::Add(phase, inc);
        feedback += step;
    }
    unit->phase = phase;
    unit->prevOut = prevOut;
    unit->feedback = feedback;
}

void SinOscFB_Ctor(Unit* u)
{
    auto* unit = static_cast<SinOscFB*>(u);
    unit->cpsToInc = (u->mRate->mSampleDur * kSinePairs) * 65536.0;
    unit->radToInc = kSinePairs * wavetable::kRadToIncPerPoint;
    unit->loMask = kSineLoMask;
    unit->feedback = static_cast<float>(static_cast<double>(In0(u, 1)) * unit->radToInc);
    unit->phase = 0;
    u->mCalcFunc = SinOscFB_next_kk;
    unit->prevOut = wavetable::Lookup(ft->mSineWavetable, 0, unit->loMask);
    u->mOutBuf[0][0] = unit->prevOut;
}

// ---------------------------------------------------------------------------------------------
// FSinOsc: y(k) = 2 cos(w) y(k-1) - y(k-2), a sine without a table.

struct FSinOsc : Unit {
    double b1;
    double y1;
    double y2;
    double freq;
};

void FSinOsc_run(FSinOsc* unit, int n)
{
    float* out = unit->mOutBuf[0];
    const double b1 = unit->b1;
    double y1 = unit->y1;
    double y2 = unit->y2;
    for (int i = 0; i < n; ++i) {
        const double y0 = b1 * y1 - y2;
        out[i] = static_cast<float>(y0);
        y2 = y1;
        y1 = y0;
    }
    unit->y1 = y1;
    unit->y2 = y2;
}

void FSinOsc_next_i(Unit* u, int n) { FSinOsc_run(static_cast<FSinOsc*>(u), n); }

void FSinOsc_next(Unit* u, int n)
{
    auto* unit = static_cast<FSinOsc*>(u);
    const double freq = static_cast<double>(In0(u, 0));
    if (freq != unit->freq) {  // also true for NaN
        unit->freq = freq;
        unit->b1 = 2.0 * std::cos(freq * u->mRate->mRadiansPerSample);
    }
    FSinOsc_run(unit, n);
}

void FSinOsc_Ctor(Unit* u)
{
    auto* unit = static_cast<FSinOsc*>(u);
    unit->freq = static_cast<double>(In0(u, 0));
    const float w = static_cast<float>(unit->freq * u->mRate->mRadiansPerSample);
    const float phi = In0(u, 1);
    unit->b1 = 2.0 * static_cast<double>(std::cos(w));
    unit->y1 = std::sin(phi - w);
    unit->y2 = std::sin(phi - 2.f * w);
    u->mCalcFunc = u->mInputs[0]->mCalcRate == 0 ? FSinOsc_next_i : FSinOsc_next;
    u->mOutBuf[0][0] = static_cast<float>(unit->b1 * unit->y1 - unit->y2);
}

// ---------------------------------------------------------------------------------------------
// PSinGrain: one sine grain under a parabola made from two running differences; the grain's end
// ends the synth.

struct PSinGrain : Unit {
    double b1;
    double y1;
    double y2;
    double level;
    double slope;
    double curve;
    int32_t counter;
};

void PSinGrain_next(Unit* u, int n)
{
    auto* unit = static_cast<PSinGrain*>(u);
    float* out = u->mOutBuf[0];
    const float b1 = static_cast<float>(unit->b1);
    float y1 = static_cast<float>(unit->y1);
    float y2 = static_cast<float>(unit->y2);
    float level = static_cast<float>(unit->level);
    float slope = static_cast<float>(unit->slope);
    const float curve = static_cast<float>(unit->curve);
    int32_t counter = unit->counter;
    int remain = n;
    int written = 0;
    while (remain > 0) {
        if (counter <= 0) {
            for (int i = written; i < n; ++i)
                out[i] = 0.f;
            break;
        }
        const int count = remain < counter ? remain : counter;
        for (int i = 0; i < count; ++i) {
            const float y0 = b1 * y1 - y2;
            out[written + i] = y0 * level;
            level += slope;
            slope += curve;
            y2 = y1;
            y1 = y0;
        }
        counter -= count;
        if (counter == 0)
            ft->fNodeEnd(&u->mParent->mNode);
        remain -= count;
        written += count;
    }
    unit->y1 = y1;
    unit->y2 = y2;
    unit->level = level;
    unit->slope = slope;
    unit->counter = counter;
}

void PSinGrain_Ctor(Unit* u)
{
    auto* unit = static_cast<PSinGrain*>(u);
    const float freq = In0(u, 0);
    const float duration = In0(u, 1);
    const float amp = In0(u, 2);
    const float w = static_cast<float>(freq * u->mRate->mRadiansPerSample);
    const float numSamples = static_cast<float>(duration * u->mRate->mSampleRate);
    const float r = 1.f / numSamples;
    const float r2 = r * r;
    unit->level = 0.0;
    unit->slope = 4.0 * static_cast<double>(r - r2);
    unit->curve = -8.0 * static_cast<double>(r2);
    unit->counter = al_float_to_int32_sat(static_cast<double>(numSamples) + 0.5);
    unit->b1 = 2.0 * static_cast<double>(std::cos(w));
    unit->y1 = -amp * std::sin(w);
    unit->y2 = -amp * std::sin(w + w);
    u->mCalcFunc = PSinGrain_next;
    u->mOutBuf[0][0] = static_cast<float>(unit->b1 * unit->y1 - unit->y2);
}

// ---------------------------------------------------------------------------------------------
// Formant: at every fundamental cycle a formant-frequency sine restarts under a raised-cosine
// window that closes after one window cycle.

constexpr int32_t kFormantCycle = 0x20000000;
constexpr int32_t kFormantQuarterShift = 0x18000000;  // three quarters of a cycle: sin -> -cos

struct Formant : Unit {
    int32_t phase1;
    int32_t phase2;
    int32_t phase3;
    double cpsToInc;
};

float PlainSine(int32_t phase) { return ft->mSine[(static_cast<uint32_t>(phase) >> 16) & (kSinePairs - 1)]; }

// (phase * inc) / base with a wrapping 32-bit product; the quotient of the wrapped product is
// taken in 64 bits so that no operand pair can trap.
int32_t ScaledPhase(int32_t phase, int32_t inc, int32_t base)
{
    if (base == 0)
        return 0;
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(phase) * static_cast<uint32_t>(inc));
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(product) / base));
}

void Formant_next(Unit* u, int n)
{
    auto* unit = static_cast<Formant*>(u);
    float* out = u->mOutBuf[0];
    const float cpsF = static_cast<float>(unit->cpsToInc);
    const int32_t i1 = al_float_to_int32_sat(In0(u, 0) * cpsF);
    const int32_t i2 = al_float_to_int32_sat(In0(u, 1) * cpsF);
    const int32_t i3 = al_float_to_int32_sat(In0(u, 2) * cpsF);
    const int32_t windowInc = i1 > i3 ? i1 : i3;
    int32_t phase1 = unit->phase1;
    int32_t phase2 = unit->phase2;
    int32_t phase3 = unit->phase3;
    for (int i = 0; i < n; ++i) {
        if (phase3 > kFormantCycle - 1) {
            out[i] = 0.f;
        } else {
            out[i] = (PlainSine(wavetable::Add(phase3, kFormantQuarterShift)) + 1.f) * PlainSine(phase2);
            phase3 = wavetable::Add(phase3, windowInc);
        }
        phase1 = wavetable::Add(phase1, i1);
        if (phase1 > kFormantCycle) {
            phase1 -= kFormantCycle;
            phase2 = ScaledPhase(phase1, i2, i1);
            phase3 = ScaledPhase(phase1, i3, i1);
        } else {
            phase2 = wavetable::Add(phase2, i2);
        }
    }
    unit->phase1 = phase1;
    unit->phase2 = phase2;
    unit->phase3 = phase3;
}

void Formant_Ctor(Unit* u)
{
    auto* unit = static_cast<Formant*>(u);
    unit->phase1 = 0;
    unit->phase2 = 0;
    unit->phase3 = 0;
    unit->cpsToInc = (kSinePairs * u->mRate->mSampleDur) * 65536.0;
    u->mCalcFunc = Formant_next;
    u->mOutBuf[0][0] = (ft->mSine[6144] + 1.f) * ft->mSine[0];
}

// ---------------------------------------------------------------------------------------------
// Osc, OscN and COsc: oscillators over a wavetable held in a sound buffer, which may be replaced
// or resized while they run.

constexpr int32_t kMaxTableSamples = 131072;
constexpr float kNotResolved = std::numeric_limits<float>::quiet_NaN();

// The buffer a table oscillator reads and the sample count its factors were computed for.
struct TableBuffer {
    SndBuf* buffer;
    float bufferNumber;  // the input 0 value `buffer` was resolved from
    int32_t tableSize;   // -1 until the first calculation
};

struct Osc : Unit {
    TableBuffer table;
    OscPhase s;
};

struct COsc : Unit {
    TableBuffer table;
    double cpsToInc;
    int32_t loMask;
    int32_t phase1;
    int32_t phase2;
};

enum class TableLayout { kPairs, kPlain };

// Whether a table of `size` samples can be read; if not, says why when the verbosity allows. A
// pair table needs at least one whole pair: with one sample its index mask would be negative and
// every lookup would land outside the buffer, so one sample counts as a bad size.
bool TableSizeReadable(Unit* unit, int32_t size, TableLayout layout, const char* name)
{
    const int32_t smallest = layout == TableLayout::kPairs ? 2 : 1;
    const char* warning = nullptr;
    if (size > kMaxTableSamples)
        warning = "Warning: wave table too big (%s)\n";
    else if (size < smallest || (size & (size - 1)) != 0)
        warning = "Warning: size of wavetable not a power of two (%s)\n";
    if (warning && unit->mWorld->mVerbosity >= -1)
        ft->fPrint(warning, name);
    return warning == nullptr;
}

// Resolves the buffer, follows a change of its size and checks it. Returns the table, or null
// after clearing the block when the table cannot be read.
const float* CheckedTable(Unit* unit, TableBuffer& tb, int n, TableLayout layout, const char* name, double& cpsToInc,
                          int32_t& loMask, double* radToInc)
{
    SndBuf* buf = Unit_GetBuffer(unit, In0(unit, 0), tb.bufferNumber, tb.buffer);
    if (buf == nullptr || buf->data == nullptr) {
        Unit_ZeroOutputs(unit, n);
        return nullptr;
    }
    const int32_t size = buf->samples;
    if (size != tb.tableSize) {
        tb.tableSize = size;
        const int32_t points = layout == TableLayout::kPairs ? size >> 1 : size;
        loMask = (points - 1) * (layout == TableLayout::kPairs ? 8 : 4);
        cpsToInc = (unit->mRate->mSampleDur * points) * 65536.0;
        if (radToInc)
            *radToInc = points * wavetable::kRadToIncPerPoint;
    }
    if (!TableSizeReadable(unit, size, layout, name)) {
        Unit_ZeroOutputs(unit, n);
        return nullptr;
    }
    return buf->data;
}

// Osc reads pairs, OscN plain points.
template <class Table>
struct OscKind;
template <>
struct OscKind<PairLookup> {
    static constexpr TableLayout kLayout = TableLayout::kPairs;
    static constexpr const char* kName = "Osc";
};
template <>
struct OscKind<PlainLookup> {
    static constexpr TableLayout kLayout = TableLayout::kPlain;
    static constexpr const char* kName = "OscN";
};

// One kernel of Osc or OscN: frequency input 1, phase input 2.
template <class Table, FreqRead kFreq, PhaseRead kPhase>
void Osc_next(Unit* u, int n)
{
    auto* unit = static_cast<Osc*>(u);
    const float* table = CheckedTable(u, unit->table, n, OscKind<Table>::kLayout, OscKind<Table>::kName,
                                      unit->s.cpsToInc, unit->s.loMask, &unit->s.radToInc);
    if (table)
        RunTableOsc<Table, kFreq, kPhase>(unit->s, u, table, u->mInBuf[1], u->mInBuf[2], n);
}

template <class Table>
void OscFamily_Ctor(Unit* u)
{
    auto* unit = static_cast<Osc*>(u);
    unit->table.tableSize = -1;
    unit->table.bufferNumber = kNotResolved;
    unit->table.buffer = nullptr;
    const SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->table.bufferNumber, unit->table.buffer);
    const int32_t samples = buf ? buf->samples : 0;
    const int32_t points = OscKind<Table>::kLayout == TableLayout::kPairs ? samples >> 1 : samples;
    unit->s.radToInc = points * wavetable::kRadToIncPerPoint;
    unit->s.phaseIn = In0(u, 2);
    constexpr FreqRead kA = FreqRead::kPerSample;
    constexpr FreqRead kK = FreqRead::kPerBlock;
    const bool freqAudio = IsAudio(u, 1);
    const bool phaseAudio = IsAudio(u, 2);
    if (freqAudio)
        u->mCalcFunc = phaseAudio ? Osc_next<Table, kA, PhaseRead::kPerSample> : Osc_next<Table, kA, PhaseRead::kRamped>;
    else
        u->mCalcFunc = phaseAudio ? Osc_next<Table, kK, PhaseRead::kPerSample> : Osc_next<Table, kK, PhaseRead::kStepped>;
    const bool stepped = !freqAudio && !phaseAudio;
    unit->s.phase = stepped ? al_float_to_int32_sat(static_cast<double>(unit->s.phaseIn) * unit->s.radToInc) : 0;
    const int32_t start = unit->s.phase;
    if (stepped)
        Osc_next<Table, kK, PhaseRead::kStepped>(u, 1);
    else
        Osc_next<Table, kA, PhaseRead::kPerSample>(u, 1);
    unit->s.phase = start;
}

void Osc_Ctor(Unit* u) { OscFamily_Ctor<PairLookup>(u); }
void OscN_Ctor(Unit* u) { OscFamily_Ctor<PlainLookup>(u); }

// COsc: two equal oscillators at f + beat/2 and f - beat/2, summed.
void COsc_next(Unit* u, int n)
{
    auto* unit = static_cast<COsc*>(u);
    const float* table = CheckedTable(u, unit->table, n, TableLayout::kPairs, "COsc", unit->cpsToInc, unit->loMask, nullptr);
    if (!table)
        return;
    float* out = u->mOutBuf[0];
    const int32_t fInc = al_float_to_int32_sat(static_cast<double>(In0(u, 1)) * unit->cpsToInc);
    const int32_t bInc = al_float_to_int32_sat(static_cast<double>(In0(u, 2) * 0.5f) * unit->cpsToInc);
    const int32_t inc1 = wavetable::Add(fInc, bInc);
    const int32_t inc2 = wavetable::Sub(fInc, bInc);
    int32_t phase1 = unit->phase1;
    int32_t phase2 = unit->phase2;
    for (int i = 0; i < n; ++i) {
        out[i] = wavetable::Lookup(table, phase1, unit->loMask) + wavetable::Lookup(table, phase2, unit->loMask);
        phase1 = wavetable::Add(phase1, inc1);
        phase2 = wavetable::Add(phase2, inc2);
    }
    unit->phase1 = phase1;
    unit->phase2 = phase2;
}

void COsc_Ctor(Unit* u)
{
    auto* unit = static_cast<COsc*>(u);
    unit->table.bufferNumber = kNotResolved;
    unit->table.buffer = nullptr;
    unit->table.tableSize = -1;
    unit->phase1 = 0;
    unit->phase2 = 0;
    u->mCalcFunc = COsc_next;
    COsc_next(u, 1);
    unit->phase1 = 0;
    unit->phase2 = 0;
}


// ---------------------------------------------------------------------------------------------
// VOsc and VOsc3: the position input names two consecutive buffers of one common table size and
// the fraction between them; the output cross-fades between the two tables read at the same phase.
// A position that moves during a block is followed segment by segment, one segment per pair of
// buffers it passes through.

struct VOsc : Unit {
    double cpsToInc;
    double radToInc;
    int32_t tableSize;  // fixed at construction; buffers of any other size are unusable
    int32_t loMask;
    int32_t phase;
    float phaseIn;
    float bufferPosition;  // the position input of the previous calculation
};

struct VOsc3 : Unit {
    double cpsToInc;
    int32_t tableSize;
    int32_t loMask;
    int32_t phase1;
    int32_t phase2;
    int32_t phase3;
    float bufferPosition;
};

struct TablePair {
    const float* first;
    const float* second;
};

// Buffers b and b + 1 of the World, else local buffers of the synth, else World buffers 0 and 1.
// Counted in 64 bits so that the largest position cannot wrap b + 1.
bool FindPair(Unit* unit, int64_t b, SndBuf*& first, SndBuf*& second)
{
    if (b < 0)
        b = 0;
    World* world = unit->mWorld;
    const int64_t worldCount = world->mNumBuffers;
    const Graph* graph = unit->mParent;
    const int64_t local = b - worldCount;
    if (b + 1 < worldCount) {
        first = &world->mBuffers[b];
    } else if (local >= 0 && graph && local + 1 < graph->mNumLocalBufs) {
        first = &graph->mLocalSndBufs[local];
    } else if (worldCount >= 2) {
        first = &world->mBuffers[0];
    } else {
        return false;  // a World without two buffers has no pair to fall back on
    }
    second = first + 1;
    return true;
}

// The tables of pair b, or false when the table size is bad (with its message) or a buffer of the
// pair holds no memory or a table of another size (silently).
bool ReadablePair(Unit* unit, int32_t tableSize, const char* name, int64_t b, TablePair& pair)
{
    if (!TableSizeReadable(unit, tableSize, TableLayout::kPairs, name))
        return false;
    SndBuf* first = nullptr;
    SndBuf* second = nullptr;
    if (!FindPair(unit, b, first, second))
        return false;
    if (!first->data || !second->data || first->samples != tableSize || second->samples != tableSize)
        return false;
    pair = {first->data, second->data};
    return true;
}

// How VOsc reads its position: the floor gives the pair, and a segment's sample count is its own
// share of the block less the samples already done.
struct FloorPosition {
    static constexpr const char* kName = "VOsc";
    static float Whole(float position) { return std::floor(position); }
    static bool Rising(float diff) { return diff > 0.f; }
    static int Count(float r, float sweep, int done)
    {
        return al_float_to_int32_sat(std::floor(r * sweep + 0.5f)) - done;
    }
};

// VOsc3 truncates instead, so a negative position extrapolates from buffer 0 toward -1, and does
// its subtraction before the conversion.
struct TruncatedPosition {
    static constexpr const char* kName = "VOsc3";
    static float Whole(float position) { return std::trunc(position); }
    static bool Rising(float diff) { return diff >= 0.f; }
    static int Count(float r, float sweep, int done)
    {
        return al_float_to_int32_sat(std::floor(r * sweep + 0.5f) - static_cast<float>(done));
    }
};

// One calculation of the cross-fade. `voice` reads a table at the current sample (Value) and
// moves its phases on (Advance); it is a copy, stored back only when the block is played, so an
// unusable pair leaves the phases as they were.
template <class Rule, class Voice>
void RunCrossfade(Unit* u, Voice& voice, int32_t tableSize, float& bufferPosition, int n)
{
    float* out = u->mOutBuf[0];
    const float next = In0(u, 0);
    // A position that is not a number names no pair and no fraction: the block is silent and
    // the state kept, so the unit goes on from its last position once the input is finite again.
    if (!std::isfinite(next)) {
        Unit_ZeroOutputs(u, n);
        return;
    }
    const float prev = std::isfinite(bufferPosition) ? bufferPosition : next;
    const float diff = next - prev;
    const auto pairIndex = [](float position) { return al_float_to_int32_sat(Rule::Whole(position)); };
    Voice v = voice;
    TablePair pair;
    if (diff == 0.f) {
        if (!ReadablePair(u, tableSize, Rule::kName, pairIndex(prev), pair)) {
            Unit_ZeroOutputs(u, n);
            return;
        }
        const float level = prev - Rule::Whole(prev);
        for (int i = 0; i < n; ++i) {
            const float a = v.Value(pair.first, i);
            const float b = v.Value(pair.second, i);
            out[i] = a + level * (b - a);
            v.Advance();
        }
    } else if (n > 0) {
        const float r = static_cast<float>(n) / diff;
        const bool rising = Rule::Rising(diff);
        int remain = n;
        int done = 0;
        float cur = prev;
        while (remain > 0) {
            const float cut = rising ? std::min(next, Rule::Whole(cur + 1.f)) : std::max(next, std::ceil(cur - 1.f));
            const float sweep = cut - cur;
            const int count = cut == next ? remain : std::clamp(Rule::Count(r, sweep, done), 1, remain);
            if (!ReadablePair(u, tableSize, Rule::kName, pairIndex(cur), pair)) {
                Unit_ZeroOutputs(u, n);
                return;
            }
            float level = cur - Rule::Whole(cur);
            const float slope = sweep / static_cast<float>(count);
            for (int i = done; i < done + count; ++i) {
                const float a = v.Value(pair.first, i);
                const float b = v.Value(pair.second, i);
                out[i] = a + level * (b - a);
                level += slope;
                v.Advance();
            }
            done += count;
            remain -= count;
            cur = cut;
        }
    }
    bufferPosition = next;
    voice = v;
}

// VOsc's phase input folded into the running phase as a per-block extra increment.
struct SteppedPhaseVoice {
    int32_t phase;
    int32_t inc;
    int32_t loMask;
    float Value(const float* table, int) const { return wavetable::Lookup(table, phase, loMask); }
    void Advance() { phase = wavetable::Add(phase, inc); }
};

// VOsc's phase input read every sample as an offset to the running phase.
struct AudioPhaseVoice {
    int32_t phase;
    int32_t inc;
    int32_t loMask;
    double radToInc;
    const float* phaseInput;
    float Value(const float* table, int i) const
    {
        const int32_t offset = al_float_to_int32_sat(static_cast<double>(phaseInput[i]) * radToInc);
        return wavetable::Lookup(table, wavetable::Add(phase, offset), loMask);
    }
    void Advance() { phase = wavetable::Add(phase, inc); }
};

// VOsc3's three oscillators, summed in each table.
struct ThreeVoices {
    int32_t phase[3];
    int32_t inc[3];
    int32_t loMask;
    float Value(const float* table, int) const
    {
        return wavetable::Lookup(table, phase[0], loMask) + wavetable::Lookup(table, phase[1], loMask) +
               wavetable::Lookup(table, phase[2], loMask);
    }
    void Advance()
    {
        for (int k = 0; k < 3; ++k)
            phase[k] = wavetable::Add(phase[k], inc[k]);
    }
};

void VOsc_next_ikk(Unit* u, int n)
{
    auto* unit = static_cast<VOsc*>(u);
    const float p = In0(u, 2);
    const int32_t freqInc = al_float_to_int32_sat(unit->cpsToInc * static_cast<double>(In0(u, 1)));
    const int32_t phaseStep =
        al_float_to_int32_sat(unit->radToInc * static_cast<double>(SlopeFactor(u) * (p - unit->phaseIn)));
    unit->phaseIn = p;
    SteppedPhaseVoice voice{unit->phase, wavetable::Add(freqInc, phaseStep), unit->loMask};
    RunCrossfade<FloorPosition>(u, voice, unit->tableSize, unit->bufferPosition, n);
    unit->phase = voice.phase;
}

void VOsc_next_ika(Unit* u, int n)
{
    auto* unit = static_cast<VOsc*>(u);
    const int32_t inc = al_float_to_int32_sat(static_cast<double>(In0(u, 1)) * unit->cpsToInc);
    AudioPhaseVoice voice{unit->phase, inc, unit->loMask, unit->radToInc, u->mInBuf[2]};
    RunCrossfade<FloorPosition>(u, voice, unit->tableSize, unit->bufferPosition, n);
    unit->phase = voice.phase;
}

// The table size VOsc and VOsc3 keep for their life, from the first buffer of the pair the position
// names at construction, and the factors for it. No pair at all leaves size 0, which every
// calculation reports as a bad size.
struct CrossfadeTable {
    int32_t tableSize;
    int32_t loMask;
    double cpsToInc;
    double radToInc;
};

CrossfadeTable ConstructionTable(Unit* u, float position)
{
    SndBuf* first = nullptr;
    SndBuf* second = nullptr;
    const int64_t b = std::isfinite(position) ? al_float_to_int32_sat(std::floor(position)) : 0;
    const int32_t size = FindPair(u, b, first, second) ? first->samples : 0;
    const int32_t pairs = size >> 1;
    return {size, (pairs - 1) * 8, (u->mRate->mSampleDur * pairs) * 65536.0, pairs * wavetable::kRadToIncPerPoint};
}

void VOsc_Ctor(Unit* u)
{
    auto* unit = static_cast<VOsc*>(u);
    unit->bufferPosition = In0(u, 0);
    const CrossfadeTable table = ConstructionTable(u, unit->bufferPosition);
    unit->tableSize = table.tableSize;
    unit->loMask = table.loMask;
    unit->cpsToInc = table.cpsToInc;
    unit->radToInc = table.radToInc;
    unit->phaseIn = In0(u, 2);
    if (IsAudio(u, 2)) {
        u->mCalcFunc = VOsc_next_ika;
        unit->phase = 0;
    } else {
        u->mCalcFunc = VOsc_next_ikk;
        unit->phase = al_float_to_int32_sat(unit->radToInc * static_cast<double>(unit->phaseIn));
    }
    const int32_t start = unit->phase;
    u->mCalcFunc(u, 1);
    unit->phase = start;
}

void VOsc3_next_ik(Unit* u, int n)
{
    auto* unit = static_cast<VOsc3*>(u);
    ThreeVoices voices{{unit->phase1, unit->phase2, unit->phase3}, {}, unit->loMask};
    for (int k = 0; k < 3; ++k)
        voices.inc[k] = al_float_to_int32_sat(static_cast<double>(In0(u, k + 1)) * unit->cpsToInc);
    RunCrossfade<TruncatedPosition>(u, voices, unit->tableSize, unit->bufferPosition, n);
    unit->phase1 = voices.phase[0];
    unit->phase2 = voices.phase[1];
    unit->phase3 = voices.phase[2];
}

void VOsc3_Ctor(Unit* u)
{
    auto* unit = static_cast<VOsc3*>(u);
    unit->bufferPosition = In0(u, 0);
    // (P x sample duration) and (sample duration x P) are the same product.
    const CrossfadeTable table = ConstructionTable(u, unit->bufferPosition);
    unit->tableSize = table.tableSize;
    unit->loMask = table.loMask;
    unit->cpsToInc = table.cpsToInc;
    unit->phase1 = unit->phase2 = unit->phase3 = 0;
    u->mCalcFunc = VOsc3_next_ik;
    VOsc3_next_ik(u, 1);
    unit->phase1 = unit->phase2 = unit->phase3 = 0;
}
}  // namespace

void Osc_Load(InterfaceTable* table)
{
    ft = table;
    TableLookup_Load(table);
    DefineUnit(ft, "FSinOsc", sizeof(FSinOsc), FSinOsc_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "PSinGrain", sizeof(PSinGrain), PSinGrain_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "SinOsc", sizeof(SinOsc), SinOsc_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "SinOscFB", sizeof(SinOscFB), SinOscFB_Ctor, nullptr, {2, 1});
    DefineUnit(ft, "VOsc", sizeof(VOsc), VOsc_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "VOsc3", sizeof(VOsc3), VOsc3_Ctor, nullptr, {4, 1});
    DefineUnit(ft, "Osc", sizeof(Osc), Osc_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "OscN", sizeof(Osc), OscN_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "COsc", sizeof(COsc), COsc_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "Formant", sizeof(Formant), Formant_Ctor, nullptr, {3, 1});
    BandLimited_Load(table);
    PartialBank_Load(table);
    OscBufGen_Load(table);
}
