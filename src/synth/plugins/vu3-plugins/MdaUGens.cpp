// MdaPiano: a one-voice sampled piano. A rising gate starts a note whose keygroup, pitch,
// loudness, brightness and decay come from the inputs at that moment; the voice loops a 16-bit
// sample of the piano table under an exponential envelope, through a one-pole low-pass, panned
// by pitch and widened by a short comb.

#include "synth/plugins/vu3-plugins/MdaUGens.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

InterfaceTable* ft = nullptr;

// Written by the engine host before synths run, read by the audio thread at every calculation.
std::atomic<const int16_t*> gPianoTable{nullptr};

// One keygroup of the table: the notes up to `highest` play the sample recorded at `root`,
// which starts at `start` and loops back by `loopLength` once it passes `loopEnd`.
struct Keygroup {
    int32_t root;
    int32_t highest;
    int32_t start;
    int32_t loopEnd;
    int32_t loopLength;
};

constexpr Keygroup kKeygroups[] = {
    {36, 37, 0, 36275, 14774},         {40, 41, 36278, 83135, 16268},     {43, 45, 83137, 146756, 33541},
    {48, 49, 146758, 204997, 21156},   {52, 53, 204999, 244908, 17191},   {55, 57, 244910, 290978, 23286},
    {60, 61, 290980, 342948, 18002},   {64, 65, 342950, 391750, 19746},   {67, 69, 391752, 436915, 22253},
    {72, 73, 436917, 468807, 8852},    {76, 77, 468809, 492772, 9693},    {79, 81, 492774, 532293, 10596},
    {84, 85, 532295, 560192, 6011},    {88, 89, 560194, 574121, 3414},    {93, 999, 574123, 586343, 2399},
};

static_assert(kKeygroups[14].loopEnd + 1 < static_cast<int32_t>(kPianoTableSamples),
              "the last interpolation point lies inside the table");

constexpr int32_t kCombFloats = 256;
constexpr float kTableRate = 22050.f;
// The playback step stays below 32767 table samples per output sample, so that adding it to the
// 16-bit fraction cannot overflow.
constexpr int32_t kMaxDelta = 0x7FFF0000;

enum Input : uint32_t {
    kFreq, kGate, kVelocity, kDecay, kRelease, kHardness, kVelToHardness, kMuffle, kVelToMuffle, kVelCurve,
    kStereo, kTune, kRandom, kStretch, kSustain
};

struct MdaPiano : Unit {
    float previousGate;
    int32_t note;
    int32_t combPos;
    int32_t delta;  // 16.16 fixed point table samples per output sample
    int32_t frac;
    int32_t samplePos;
    int32_t loopEnd;
    int32_t loopLength;
    float env;
    float decay;  // per-sample envelope factor
    float filterState;
    float filterPrev;
    float filterCoef;
    float gainLeft;
    float gainRight;
    float* combBuffer;
    float combDepth;
    int32_t combMask;
    float muff;
    float volume;
};

float In0(const Unit* u, uint32_t input) { return u->mInBuf[input][0]; }

float DecayFactor(double sampleDur, double exponent)
{
    return static_cast<float>(std::exp(-sampleDur * std::exp(exponent)));
}

const Keygroup& KeygroupFor(int32_t note, int64_t shift)
{
    for (const Keygroup& k : kKeygroups)
        if (note <= k.highest + shift)
            return k;
    return kKeygroups[std::size(kKeygroups) - 1];
}

void NoteOn(MdaPiano* unit)
{
    const Unit* u = unit;
    const double sampleDur = u->mRate->mSampleDur;
    const float curve = In0(u, kVelCurve);
    const int32_t vel = al_float_to_int32_sat(In0(u, kVelocity));

    const int32_t note =
        std::max(0, al_float_to_int32_sat(12.f * std::log2(In0(u, kFreq) * 0.0022727272f) + 69.f + 0.5f));
    unit->note = note;

    // Hardness moves the keygroup boundaries (in 64 bits: both terms may be any int32).
    int64_t shift = al_float_to_int32_sat(12.f * In0(u, kHardness) - 6.f);
    if (vel > 40)
        shift += al_float_to_int32_sat(static_cast<float>(vel - 40) * (0.12f * In0(u, kVelToHardness)));

    float q = 1.f + curve + curve;
    if (curve < 0.25f)
        q -= 0.75f - 3.f * curve;

    // Tuning in semitones: random detuning by the note's square modulo 13, stretch above middle C.
    const int64_t k = static_cast<int64_t>(note - 60) * (note - 60);
    const float random = In0(u, kRandom);
    float t = (static_cast<float>(k % 13) - 6.5f) * (0.077f * random * random) + (In0(u, kTune) - 0.5f);
    if (note > 60)
        t += (In0(u, kStretch) - 0.5f) * 0.000434f * static_cast<float>(k);

    const Keygroup& group = KeygroupFor(note, shift);
    t += static_cast<float>(note - group.root);
    const auto ratio = static_cast<float>(std::exp(0.05776226505 * static_cast<double>(t)));
    const auto step = static_cast<float>(static_cast<double>(kTableRate) * sampleDur * static_cast<double>(ratio));
    unit->delta = std::clamp(al_float_to_int32_sat(65536.f * step), 0, kMaxDelta);
    unit->frac = 0;
    unit->samplePos = group.start;
    unit->loopEnd = group.loopEnd;
    unit->loopLength = group.loopLength;

    unit->env = std::pow(static_cast<float>(vel) * 0.0078f, q) * (0.5f + q);

    const float muffle = In0(u, kMuffle);
    const float velToMuffle = In0(u, kVelToMuffle);
    float cutoff = 5.f * (velToMuffle * velToMuffle) * static_cast<float>(vel - 64) + (muffle * muffle * unit->muff + 50.f);
    cutoff = std::max(55.f + 0.25f * static_cast<float>(note), cutoff);
    cutoff = std::min(210.f, cutoff);
    unit->filterCoef = static_cast<float>(static_cast<double>(cutoff * cutoff) * sampleDur);
    unit->filterState = 0.f;
    unit->filterPrev = 0.f;

    // Pan by pitch, the comb's depth taken from the stereo width.
    const float stereo = In0(u, kStereo);
    unit->combDepth = stereo * stereo;
    const float trim = 1.5f - 0.79f * unit->combDepth;
    const float width = std::min(0.03f, stereo * 0.04f);
    const int32_t p = std::clamp(note, 12, 108);
    const float level = trim * unit->volume;
    unit->gainRight = static_cast<float>(p - 60) * (width * level) + level;
    unit->gainLeft = level + level - unit->gainRight;

    const float decayIn = In0(u, kDecay);
    float d = 2.f * decayIn;
    if (d < 1.f)
        d += 0.25f - 0.5f * decayIn;
    unit->decay = DecayFactor(sampleDur, 0.033 * std::max(44, p) - 0.6 - static_cast<double>(d));
}

void NoteOff(MdaPiano* unit)
{
    const Unit* u = unit;
    if (In0(u, kSustain) > 0.f || unit->note > 93)
        return;
    unit->decay = DecayFactor(u->mRate->mSampleDur,
                              2.0 + 0.017 * unit->note - 2.0 * static_cast<double>(In0(u, kRelease)));
}

void Render(MdaPiano* unit, const int16_t* table, int n)
{
    float* left = unit->mOutBuf[0];
    float* right = unit->mOutBuf[1];
    float* comb = unit->combBuffer;
    const int32_t combMask = unit->combMask;
    const int32_t delta = unit->delta;
    const int32_t loopEnd = unit->loopEnd;
    const int32_t loopLength = unit->loopLength;
    const float decay = unit->decay;
    const float coef = unit->filterCoef;
    const float gainLeft = unit->gainLeft;
    const float gainRight = unit->gainRight;
    const float depth = unit->combDepth;
    int32_t frac = unit->frac;
    int32_t pos = unit->samplePos;
    int32_t combPos = unit->combPos;
    float env = unit->env;
    float state = unit->filterState;
    float prev = unit->filterPrev;
    for (int i = 0; i < n; ++i) {
        frac += delta;
        pos += frac >> 16;
        frac &= 0xFFFF;
        if (pos > loopEnd) {
            pos -= loopLength;
            // A step longer than the loop would leave it: the position goes round it again.
            if (pos > loopEnd)
                pos = loopEnd - loopLength + 1 + (pos - loopEnd - 1) % loopLength;
        }
        const int32_t a = table[pos];
        const int32_t b = table[pos + 1];
        // In 64 bits: neighbours that differ by more than 32768 overflow the product in 32.
        const auto x = static_cast<int32_t>(a + ((static_cast<int64_t>(b - a) * frac) >> 16));
        const float y = static_cast<float>(x) * env * 3.0517578125e-05f;
        env *= decay;
        state = ((prev + y) - state) * coef + state;
        prev = y;
        const float l = gainLeft * state;
        const float r = gainRight * state;
        comb[combPos] = l + r;
        combPos = (combPos + 1) & combMask;
        const float w = comb[combPos] * depth;
        left[i] = l + w;
        right[i] = r - w;
    }
    unit->frac = frac;
    unit->samplePos = pos;
    unit->combPos = combPos;
    unit->env = env;
    unit->filterState = state;
    unit->filterPrev = prev;
}

void MdaPiano_next(Unit* u, int n)
{
    auto* unit = static_cast<MdaPiano*>(u);
    // Every input is read before an output is written: the outputs may share the inputs' buffers.
    const float gate = In0(u, kGate);
    const int16_t* table = gPianoTable.load(std::memory_order_acquire);
    if (!table) {
        ft->fClearUnitOutputs(u, n);
        unit->previousGate = gate;
        return;
    }
    if (unit->previousGate <= 0.f && gate > 0.f)
        NoteOn(unit);
    else if (unit->previousGate > 0.f && gate <= 0.f)
        NoteOff(unit);
    Render(unit, table, n);
    unit->previousGate = gate;
}

void MdaPiano_Ctor(Unit* u)
{
    auto* unit = static_cast<MdaPiano*>(u);
    // Until the first note the voice reads the start of the table at rest, silent under an
    // envelope of 0.
    unit->previousGate = 0.f;
    unit->note = 0;
    unit->delta = 0;
    unit->frac = 0;
    unit->samplePos = 0;
    unit->loopEnd = kKeygroups[0].loopEnd;
    unit->loopLength = kKeygroups[0].loopLength;
    unit->env = 0.f;
    unit->decay = 0.99f;
    unit->filterState = unit->filterPrev = unit->filterCoef = 0.f;
    unit->gainLeft = unit->gainRight = 0.f;
    unit->combDepth = 0.f;
    unit->volume = 0.2f;
    unit->muff = 160.f;
    unit->combPos = 0;
    unit->combMask = u->mRate->mSampleRate > 64000.0 ? 255 : 127;
    unit->combBuffer = static_cast<float*>(ft->fRTAlloc(u->mWorld, kCombFloats * sizeof(float)));
    if (!unit->combBuffer) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", "MdaPiano_Ctor");
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    std::fill_n(unit->combBuffer, kCombFloats, 0.f);
    u->mCalcFunc = MdaPiano_next;
    MdaPiano_next(u, 1);
}

void MdaPiano_Dtor(Unit* u)
{
    auto* unit = static_cast<MdaPiano*>(u);
    if (unit->combBuffer)
        ft->fRTFree(u->mWorld, unit->combBuffer);
}

}  // namespace

void auralith_set_piano_wavetable(const int16_t* samples, size_t count)
{
    gPianoTable.store(samples && count >= kPianoTableSamples ? samples : nullptr, std::memory_order_release);
}

const int16_t* auralith_piano_wavetable() { return gPianoTable.load(std::memory_order_acquire); }

void Mda_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "MdaPiano", sizeof(MdaPiano), MdaPiano_Ctor, MdaPiano_Dtor, {15, 2});
}
