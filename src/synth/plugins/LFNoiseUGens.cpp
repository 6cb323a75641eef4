// Low-frequency noise that steps, ramps or curves between random values (LFNoise0, LFClipNoise,
// LFNoise1, LFNoise2). Each segment's length is fixed in whole samples when it starts, so a change
// of frequency takes effect at the next segment.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/NoiseFamily.h"
#include "synth/plugins/RandomDraws.h"
#include "synth/plugins/SafeConvert.h"
#include "synth/plugins/UnitInputs.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace {

using namespace unit_inputs;

InterfaceTable* ft = nullptr;

// Samples per segment at `freq`: the sample rate over the frequency (at least 0.001 Hz), at
// least `shortest`.
int32_t SegmentLength(const Unit* unit, float freq, int32_t shortest)
{
    const float limited = std::fmax(freq, 0.001f);
    const int32_t length = al_float_to_int32_sat(unit->mRate->mSampleRate / static_cast<double>(limited));
    return length > shortest ? length : shortest;
}

// The segment courses: First gives the state to start from, Begin starts a segment of `length`
// samples (drawing what it needs) and Write writes `run` samples of it, moving the state on.
// kShortest: the fewest samples a segment lasts.
//
// LFNoise0 and LFClipNoise: a random value held (any value in [-1, 1), or -1 or +1).
template <bool kClip>
struct Step {
    static constexpr int32_t kShortest = 1;
    float level;

    static Step First(RandomDraws&) { return {0.f}; }
    void Begin(RandomDraws& rgen, int32_t) { level = kClip ? rgen.coin() : rgen.bipolar(); }
    void Write(float* out, int run) const { std::fill(out, out + run, level); }
};

// LFNoise1: straight ramps from one random value to the next.
struct Ramp {
    static constexpr int32_t kShortest = 1;
    float level;
    float slope;

    static Ramp First(RandomDraws& rgen) { return {rgen.bipolar(), 0.f}; }
    void Begin(RandomDraws& rgen, int32_t length)
    {
        const float target = rgen.bipolar();
        slope = (target - level) / static_cast<float>(length);
    }
    void Write(float* out, int run)
    {
        for (int k = 0; k < run; ++k) {
            out[k] = level;
            level += slope;
        }
    }
};

// LFNoise2: parabolas through the midpoints of successive random values, continuous in value and
// slope.
struct Curve {
    static constexpr int32_t kShortest = 2;
    float level;
    float slope;
    float curve;
    float nextValue;
    float nextMidpoint;

    static Curve First(RandomDraws& rgen)
    {
        const float next = rgen.bipolar();
        return {0.f, 0.f, 0.f, next, next * 0.5f};
    }
    void Begin(RandomDraws& rgen, int32_t samples)
    {
        const float previous = nextValue;
        nextValue = rgen.bipolar();
        level = nextMidpoint;
        nextMidpoint = (nextValue + previous) * 0.5f;
        const auto length = static_cast<float>(samples);
        curve = ((nextMidpoint - level) - length * slope) * 2.f / (length * length + length);
    }
    void Write(float* out, int run)
    {
        for (int k = 0; k < run; ++k) {
            out[k] = level;
            slope += curve;
            level += slope;
        }
    }
};

template <class Course>
struct SegmentNoise : Unit {
    int32_t counter;  // samples left in the current segment
    Course course;
};

template <class Course>
void SegmentNoise_next(Unit* base, int n)
{
    auto* unit = static_cast<SegmentNoise<Course>*>(base);
    float* out = unit->mOutBuf[0];
    const float freq = In0(unit, 0);
    Course course = unit->course;
    int32_t counter = unit->counter;
    RandomDraws rgen(unit);
    for (int i = 0; i < n;) {
        if (counter <= 0) {
            counter = SegmentLength(unit, freq, Course::kShortest);
            course.Begin(rgen, counter);
        }
        const int run = std::min(n - i, counter);
        course.Write(out + i, run);
        i += run;
        counter -= run;
    }
    unit->course = course;
    unit->counter = counter;
}

using LFNoise0 = SegmentNoise<Step<false>>;

// LFNoise0 one sample at a time, for block length 1.
void LFNoise0_next_1(Unit* base, int /*n*/)
{
    auto* unit = static_cast<LFNoise0*>(base);
    if (unit->counter <= 0) {
        RandomDraws rgen(unit);
        unit->course.level = rgen.bipolar();
        unit->counter = SegmentLength(unit, In0(unit, 0), 1);
    }
    unit->mOutBuf[0][0] = unit->course.level;
    unit->counter -= 1;
}

template <class Course>
void SegmentNoise_Ctor(Unit* base)
{
    auto* unit = static_cast<SegmentNoise<Course>*>(base);
    if (SilentAtDemandRate(unit))
        return;
    constexpr bool kLFNoise0 = std::is_same_v<Course, Step<false>>;
    unit->mCalcFunc = kLFNoise0 && unit->mBlockLength == 1 ? LFNoise0_next_1 : SegmentNoise_next<Course>;
    unit->counter = 0;
    {
        RandomDraws rgen(unit);
        unit->course = Course::First(rgen);
    }
    SegmentNoise_next<Course>(unit, 1);
}

}  // namespace

void SteppedNoise_Define(InterfaceTable* table)
{
    ft = table;
    using LFClipNoise = SegmentNoise<Step<true>>;
    using LFNoise1 = SegmentNoise<Ramp>;
    using LFNoise2 = SegmentNoise<Curve>;
    DefineUnit(ft, "LFClipNoise", sizeof(LFClipNoise), SegmentNoise_Ctor<Step<true>>, nullptr, {1, 1});
    DefineUnit(ft, "LFNoise0", sizeof(LFNoise0), SegmentNoise_Ctor<Step<false>>, nullptr, {1, 1});
    DefineUnit(ft, "LFNoise1", sizeof(LFNoise1), SegmentNoise_Ctor<Ramp>, nullptr, {1, 1});
    DefineUnit(ft, "LFNoise2", sizeof(LFNoise2), SegmentNoise_Ctor<Curve>, nullptr, {1, 1});
}
