#include "synth/common/SynthTables.h"

#include <cmath>

float gSine[kSineTableSize + 1];
float gInvSine[kSineTableSize + 1];
float gSineWavetable[2 * kSineTableSize];

namespace {

bool gSynthTablesFilled = false;

// Near a zero of the sine the reciprocal would overflow; readers get this finite stand-in.
constexpr float kInvSinePole = 1e20f;

bool IsInvSinePole(int32_t i)
{
    return i <= 8 || (i >= 4088 && i <= 4104) || i >= 8184;
}

// Units may be constructed from static initialisers of other files, so the tables are filled
// before main as well as by the first World.
struct FillAtStartup {
    FillAtStartup() { InitializeSynthTables(); }
} gFillAtStartup;

} // namespace

void InitializeSynthTables()
{
    if (gSynthTablesFilled)
        return;
    gSynthTablesFilled = true;

    const double twoPi = 2.0 * std::acos(-1.0);
    for (int32_t i = 0; i < kSineTableSize; ++i) {
        gSine[i] = static_cast<float>(std::sin(twoPi * i / kSineTableSize));
        // The poles are overwritten below; skipping them avoids dividing by an exact zero.
        gInvSine[i] = IsInvSinePole(i) ? kInvSinePole : 1.f / gSine[i];
    }
    gSine[kSineTableSize] = static_cast<float>(std::sin(twoPi * kSineTableSize / kSineTableSize));
    gInvSine[kSineTableSize] = kInvSinePole;

    SignalAsWavetable(gSine, gSineWavetable, kSineTableSize);
}

void SignalAsWavetable(const float* signal, float* wavetable, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        const float a = signal[i];
        const float b = signal[(i + 1) % n];
        wavetable[2 * i] = 2.f * a - b;
        wavetable[2 * i + 1] = b - a;
    }
}

void WavetableAsSignal(const float* wavetable, float* signal, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        signal[i] = wavetable[2 * i] + wavetable[2 * i + 1];
}
