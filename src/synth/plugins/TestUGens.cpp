// Diagnostic units that guard synths against non-finite and denormal values: CheckBadValues
// outputs a code for each sample and can report bad values to the server log; Sanitize replaces
// them. Zero of either sign counts as a normal value.

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/server/Graph.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace {

InterfaceTable* ft = nullptr;

constexpr int kAudioRate = 2;
constexpr uint32_t kInfinityBits = 0x7F800000u;
constexpr uint32_t kSmallestNormalBits = 0x00800000u;  // 2^-126

// The kinds a sample can be, numbered as the log lines name them.
enum Kind : int32_t { kNaN = 1, kInfinity = 2, kZero = 3, kNormal = 4, kDenormal = 5 };

// Zero is never reported as a kind of its own: it counts as normal. The kind is read from the
// bits, so a denormal is seen as one even where the processor treats denormal operands as zero.
Kind Classify(float x)
{
    const uint32_t magnitude = std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu;
    if (magnitude > kInfinityBits)
        return kNaN;
    if (magnitude == kInfinityBits)
        return kInfinity;
    if (magnitude != 0 && magnitude < kSmallestNormalBits)
        return kDenormal;
    return kNormal;
}

float CodeOf(Kind kind)
{
    switch (kind) {
    case kNaN: return 1.f;
    case kInfinity: return 2.f;
    case kDenormal: return 3.f;
    default: return 0.f;
    }
}

const char* NameOf(int32_t kind)
{
    switch (kind) {
    case kNaN: return "NaN";
    case kInfinity: return "infinity";
    case kZero: return "zero";
    case kNormal: return "normal";
    case kDenormal: return "denormal";
    default: return "unknown";
    }
}

bool IsBad(float x) { return Classify(x) != kNormal; }

// ---- CheckBadValues: inputs 0 signal, 1 id, 2 post mode -------------------------------------
// Mode 1 reports every bad sample, mode 2 every change of kind; any other mode only outputs codes.

struct CheckBadValues : Unit {
    int64_t sampleCount;  // samples since the last change of kind
    int32_t lastKind;
};

void CheckBadValues_next(Unit* u, int n)
{
    auto* unit = static_cast<CheckBadValues*>(u);
    const float* in = u->mInBuf[0];
    float* out = u->mOutBuf[0];
    const int32_t id = al_float_to_int32_sat(u->mInBuf[1][0]);
    const int32_t mode = al_float_to_int32_sat(u->mInBuf[2][0]);
    const int32_t node = u->mParent->mNode.mID;
    const bool perSample = u->mInputs[0]->mCalcRate == kAudioRate;
    for (int i = 0; i < n; ++i) {
        const Kind kind = Classify(perSample ? in[i] : in[0]);
        if (mode == 1) {
            if (kind == kNaN)
                ft->fPrint("NaN found in Synth %d, ID: %d\n", node, id);
            else if (kind == kInfinity)
                ft->fPrint("Infinite number found in Synth %d, ID: %d\n", node, id);
            else if (kind == kDenormal)
                ft->fPrint("Denormal found in Synth %d, ID: %d\n", node, id);
        } else if (mode == 2) {
            if (kind != unit->lastKind) {
                if (unit->sampleCount == 0)
                    ft->fPrint("CheckBadValues: %s found in Synth %d, ID %d\n", NameOf(kind), node, id);
                else
                    ft->fPrint("CheckBadValues: %s found in Synth %d, ID %d (previous %d values were %s)\n",
                               NameOf(kind), node, id, static_cast<int>(std::min<int64_t>(unit->sampleCount, INT_MAX)),
                               NameOf(unit->lastKind));
                unit->sampleCount = 0;
            }
            ++unit->sampleCount;
            unit->lastKind = kind;
        }
        out[i] = CodeOf(kind);
    }
}

void CheckBadValues_Ctor(Unit* u)
{
    auto* unit = static_cast<CheckBadValues*>(u);
    unit->sampleCount = 0;
    unit->lastKind = kNormal;
    u->mCalcFunc = CheckBadValues_next;
    CheckBadValues_next(u, 1);
}

// ---- Sanitize: inputs 0 signal, 1 replacement -------------------------------------------------

template <bool kReplacementAudio>
void Sanitize_next_a(Unit* u, int n)
{
    const float* in = u->mInBuf[0];
    const float* replacement = u->mInBuf[1];
    float* out = u->mOutBuf[0];
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        out[i] = IsBad(x) ? (kReplacementAudio ? replacement[i] : replacement[0]) : x;
    }
}

// A signal that is not audio-rate is one value per calculation; an audio-rate unit holds the
// result over its block.
void Sanitize_next_kk(Unit* u, int n)
{
    const float x = u->mInBuf[0][0];
    std::fill_n(u->mOutBuf[0], n, IsBad(x) ? u->mInBuf[1][0] : x);
}

void Sanitize_Ctor(Unit* u)
{
    if (u->mInputs[0]->mCalcRate != kAudioRate)
        u->mCalcFunc = Sanitize_next_kk;
    else if (u->mInputs[1]->mCalcRate == kAudioRate)
        u->mCalcFunc = Sanitize_next_a<true>;
    else
        u->mCalcFunc = Sanitize_next_a<false>;
    u->mCalcFunc(u, 1);
}

}  // namespace

void Test_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "CheckBadValues", sizeof(CheckBadValues), CheckBadValues_Ctor, nullptr, {3, 1});
    DefineUnit(ft, "Sanitize", sizeof(Unit), Sanitize_Ctor, nullptr, {2, 1});
}
