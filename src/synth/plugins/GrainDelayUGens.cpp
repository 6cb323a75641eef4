// Grains read from delay lines and buffers: PitchShift (four overlapping grains from its own ring),
// GrainTap (up to 32 grains from a buffer another unit writes) and TGrains (up to 63 triggered
// grains from a mono buffer, panned over the outputs).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/DelayFamily.h"
#include "synth/plugins/DelayKernels.h"
#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/UnitBuffer.h"
#include "synth/server/World.h"

namespace {

using namespace delay_kernels;

// Turns stored sound into overlapping windowed grains. Each unit's constructor sets up the grain
// state and picks the calculation function, which then carries that state from block to block.
// PitchShift restarts its four grains in rotation and writes its own ring, while GrainTap and
// TGrains first continue the running grains, then start new ones at the sample where they are due
// and play them to the end of the block. The units share this table pointer, which
// DefineGrainDelayUnits sets before registering them; PitchShift and GrainTap also draw on the
// synth's random generator through Draws.
InterfaceTable* ft = nullptr;

// The synth's generator, copied for one calculation and stored back at its end, so that the draws
// of all units of a synth form one sequence.
class Draws {
public:
    // Two of these alive at once for one synth would lose draws, because the one destroyed last
    // overwrites the generator with its own copy.
    explicit Draws(Unit* u) : mSource(u->mParent->mRandGen), mGen(*mSource) {}
    ~Draws() { *mSource = mGen; }
    Draws(const Draws&) = delete;
    Draws& operator=(const Draws&) = delete;

    float Unipolar() { return mGen.frand(); }
    float Bipolar() { return mGen.frand2(); }

private:
    // Declared before mGen, which is initialised by reading through this pointer.
    RandGen* mSource;
    RandGen mGen;
};

// The ring slot `back` samples behind `pos`, wrapping as the ring does: a delay gone out of range
// (a saturated infinity) gives a slot all the same rather than an overflow.
int64_t SlotBehind(int64_t pos, int64_t back, int64_t mask)
{
    // The mask is a power of two less one, so unsigned wrap-around still gives the right slot:
    // with mask 7, 5 behind slot 2 is -3, which masks to slot 5.
    return static_cast<int64_t>((static_cast<uint64_t>(pos) - static_cast<uint64_t>(back)) & static_cast<uint64_t>(mask));
}

// ---------------------------------------------------------------------------------------------
// PitchShift: four grains, each rising for two stages of a quarter window and falling for two,
// read from the ring at a delay that moves by (1 - ratio) per sample.

struct ShiftGrain {
    float delay;
    // Added to the delay before each read: 0 keeps the pitch, and -0.5 moves the read 1.5 samples
    // per sample.
    float delaySlope;
    float level;
    float levelSlope;
};

struct PitchShift : Unit {
    float* ring;
    int64_t mask;
    int64_t writePos;
    // Counted while the ring fills, to tell when the write position has gone round once and reads
    // need no further check.
    int64_t written;
    ShiftGrain grains[4];
    float levelStep;  // 2 / frame length
    int64_t frameLength;
    // Samples left until StartStage restarts the next grain.
    int64_t stageCounter;
    int64_t stage;
};

// Restarts the grain whose turn it is at level 0 and turns the one started two stages earlier from
// rising to falling. A level moves by 2 / frameLength per sample, so it reaches 1 after two stages
// and is back at 0 when its grain comes round again.
void StartStage(PitchShift* unit, Draws& draws, float ratioIn, float dispersion, float timeDispersion)
{
    unit->stage = (unit->stage + 1) % 4;
    float ratio = ratioIn;
    if (dispersion != 0.f)
        ratio += dispersion * draws.Bipolar();
    ratio = Clip(ratio, 0.f, 4.f);
    const float q = ratio - 1.f;
    // A ratio above 1 shortens the delay by q per sample, so the grain starts far enough back to
    // end 2 samples behind the write position. With a frame of 400 and ratio 1.5 it starts at 202
    // and loses 200. At lower ratios the delay grows, so it can start at 2.
    float start = q < 0.f ? 2.f : static_cast<float>(unit->frameLength) * q + 2.f;
    start += draws.Unipolar() * timeDispersion;
    ShiftGrain& g = unit->grains[unit->stage];
    g.delay = start;
    g.delaySlope = -q;
    g.level = 0.f;
    g.levelSlope = unit->levelStep;
    unit->grains[(unit->stage + 2) % 4].levelSlope = -unit->levelStep;
    unit->stageCounter = unit->frameLength / 4;
}

// The filling version treats slots not yet written as silence; once the ring has been filled it
// replaces itself with the version that reads without that check.
template <bool kFilling>
void PitchShift_next(Unit* u, int n)
{
    auto* unit = static_cast<PitchShift*>(u);
    const float* in = u->mInBuf[0];
    const int stride = Stride(u, 0);
    float* out = u->mOutBuf[0];
    const float ratio = In0(u, 2);
    const float dispersion = In0(u, 3);
    // A later change of the window input moves only the limit on the time dispersion; the frame
    // length stays as the constructor set it.
    const float window = In0(u, 1);
    const auto sampleRate = static_cast<float>(u->mRate->mSampleRate);
    const float timeDispersion = Clip(In0(u, 4), 0.f, window) * sampleRate;
    float* ring = unit->ring;
    const int64_t mask = unit->mask;
    const int64_t ringSize = mask + 1;
    int64_t writePos = unit->writePos;
    Draws draws(u);

    int k = 0;
    int remain = n;
    while (remain > 0) {
        if (unit->stageCounter <= 0)
            StartStage(unit, draws, ratio, dispersion, timeDispersion);
        // The block is cut at stage boundaries so that a grain restarts on its exact sample: with
        // 20 samples left in the stage, a block of 64 plays 20, restarts a grain and goes on.
        const int segment = static_cast<int>(std::min<int64_t>(remain, unit->stageCounter));
        unit->stageCounter -= segment;
        remain -= segment;
        for (int end = k + segment; k < end; ++k) {
            const float x = in[k * stride];
            writePos = (writePos + 1) & mask;
            // While the ring fills, slots ahead of the write position hold nothing yet.
            const bool unwrittenAhead = kFilling && unit->written + k + 1 < ringSize;
            float sum = 0.f;
            for (ShiftGrain& g : unit->grains) {
                g.delay += g.delaySlope;
                // A delay of 5.25 splits into 5 and 0.25, and the value lies between the slot 5
                // behind and the one a sample older.
                const int64_t whole = al_float_to_int64_sat(g.delay);
                const float f = g.delay - static_cast<float>(whole);
                const int64_t slotA = SlotBehind(writePos, whole, mask);
                const int64_t slotB = SlotBehind(slotA, 1, mask);
                float value = 0.f;
                // The ring comes from the allocator uncleared, so slots above the write position
                // count as 0 until it has wrapped. The older neighbour is tested separately, since
                // behind slot 0 it wraps to the top of the ring.
                if (!(unwrittenAhead && slotA > writePos)) {
                    const float a = ring[slotA];
                    const float b = (unwrittenAhead && slotB > writePos) ? 0.f : ring[slotB];
                    value = linear_interp(f, a, b) * g.level;
                }
                sum += value;
            }
            for (ShiftGrain& g : unit->grains)
                g.level += g.levelSlope;
            // Written after the reads, so at this sample the slot still held the value from one
            // ring length ago while the grains were reading.
            ring[writePos] = x;
            // The triangular levels lie a quarter frame apart and add up to 2, for example 0.25 +
            // 0.75 + 0.75 + 0.25, so halving brings the sum to unity gain. The input sample was
            // taken before this write, so both may share a buffer.
            out[k] = 0.5f * sum;
        }
    }
    unit->writePos = writePos;
    if constexpr (kFilling) {
        unit->written += n;
        if (unit->written >= ringSize)
            u->mCalcFunc = PitchShift_next<false>;
    }
}

void PitchShift_Ctor(Unit* u)
{
    auto* unit = static_cast<PitchShift*>(u);
    const double sampleRate = u->mRate->mSampleRate;
    // Set before the early returns, because the destructor hands this pointer to the allocator's
    // free function.
    unit->ring = nullptr;
    const float shortest = 3.f * static_cast<float>(u->mRate->mSampleDur);
    const float windowIn = In0(u, 1);
    // The comparison is turned so that a window that is not a number gives the shortest one. With
    // a window of one sample the frame length would round to 0 and the stages would never use up
    // the block.
    const float window = shortest < windowIn ? windowIn : shortest;
    // The ring must hold about three windows, because at the highest ratio, 4, a grain starts
    // three frame lengths behind the write position.
    constexpr int64_t kLongestRing = int64_t{1} << 30;
    // Limited before the block is added, so that an endless window is refused rather than overflowing.
    const int64_t needed =
        std::min(al_float_to_int64_sat(std::ceil(sampleRate * window * 3.0 + 3.0)), kLongestRing) + u->mBlockLength;
    if (needed - 1 >= kLongestRing) {
        GiveUpForMemory(ft, u, "PitchShift_Ctor");
        return;
    }
    const int64_t size = PowerOfTwoAtLeast(needed);
    unit->ring = static_cast<float*>(ft->fRTAlloc(u->mWorld, sizeof(float) * static_cast<size_t>(size)));
    if (!unit->ring) {
        GiveUpForMemory(ft, u, "PitchShift_Ctor");
        return;
    }
    unit->ring[0] = In0(u, 0);
    u->mOutBuf[0][0] = 0.f;
    unit->ring[size - 1] = unit->ring[size - 2] = unit->ring[size - 3] = 0.f;
    unit->writePos = 0;
    unit->written = 0;
    unit->mask = size - 1;
    // Rounded to a multiple of 4 so that four equal stages fill the frame exactly: 882 samples
    // give 884, and 881 give 880.
    unit->frameLength = (al_float_to_int64_sat(static_cast<double>(window) * sampleRate) + 2) & ~int64_t{3};
    unit->levelStep = 2.f / static_cast<float>(unit->frameLength);
    unit->stage = 3;
    unit->stageCounter = unit->frameLength / 4;
    const float s = unit->levelStep;
    // The rotation as if already running: grain 3 has just started, and one stage later grain 0
    // will have fallen to 0, ready to be restarted. A delay growing by 1 per sample holds each
    // read at slot size - 2, cleared above, so these grains are silent until their turn.
    const ShiftGrain start[4] = {{2.f, 1.f, 0.5f, -s}, {2.f, 1.f, 1.f, -s}, {2.f, 1.f, 0.5f, s}, {2.f, 1.f, 0.f, s}};
    std::copy(start, start + 4, unit->grains);
    u->mCalcFunc = PitchShift_next<true>;
}

void PitchShift_Dtor(Unit* u) { ft->fRTFree(u->mWorld, static_cast<PitchShift*>(u)->ring); }

// ---------------------------------------------------------------------------------------------
// GrainTap: grains with a parabolic envelope read back from a buffer that another unit writes one
// sample per sample, from position 0 on.

constexpr int kTapGrains = 32;

// The envelope is kept as a level with its first and second differences, so each sample costs two
// additions. The grain sits in either the active or the free list through next.
struct TapGrain {
    float delay;  // samples behind the write position
    float rate;   // change of the delay per sample
    float level;
    float slope;
    float curve;
    int64_t remaining;
    TapGrain* next;
};

// Both lists link entries of the grains array inside the unit, so starting and ending grains
// allocates nothing.
struct GrainTap : Unit {
    float bufNum;
    SndBuf* buf;
    float usable;  // D: the longest delay a grain may start at
    int64_t samples;
    // Not read from the writing unit but counted here from 0, a block per call, so both must start
    // together to stay in step.
    int64_t writePos;
    int64_t nextStart;  // samples until the next grain starts
    TapGrain grains[kTapGrains];
    TapGrain* active;
    TapGrain* free;
};

// Plays `count` samples of grain g into out[offset ...], reading at write position `p0` for the
// first of them.
void PlayTapGrain(TapGrain& g, const float* data, int64_t mask, int64_t p0, float* out, int64_t count)
{
    for (int64_t k = 0; k < count; ++k) {
        g.delay += g.rate;
        const int64_t p = (p0 + k) & mask;
        const int64_t whole = al_float_to_int64_sat(g.delay);
        const float f = g.delay - static_cast<float>(whole);
        const int64_t slot = SlotBehind(p, whole, mask);
        out[k] += linear_interp(f, data[slot], data[SlotBehind(slot, 1, mask)]) * g.level;
        g.level += g.slope;
        g.slope += g.curve;
    }
    g.remaining -= count;
}

void GrainTap_next(Unit* u, int n)
{
    auto* unit = static_cast<GrainTap*>(u);
    const float duration = In0(u, 1);
    const float pitch = In0(u, 2);
    const float pitchDispersion = In0(u, 3);
    const float timeDispersion = In0(u, 4);
    float overlap = In0(u, 5);
    // The negated test also catches a value that is not a number. The floor keeps the division
    // that spaces the grains finite.
    if (!(overlap >= 0.0001f))
        overlap = 0.0001f;
    SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    // The mask and the usable delay were derived from the length seen by the constructor, so a
    // buffer of another length gives silence. Grains, start countdown and write position stand
    // still meanwhile.
    if (!HasSamples(buf) || buf->samples != unit->samples) {
        ft->fClearUnitOutputs(u, n);
        return;
    }
    float* out = u->mOutBuf[0];
    // Cleared only after the inputs have been read, since the output may share a buffer with one
    // of them.
    std::fill_n(out, n, 0.f);
    const float* data = buf->data;
    const int64_t mask = unit->samples - 1;
    const int blockLength = u->mBlockLength;
    const auto sampleRate = static_cast<float>(u->mRate->mSampleRate);

    // Holds the address of the pointer that leads to the current grain, so a finished one is
    // unlinked without tracking its predecessor. After a removal it stays put, as it already leads
    // to the next grain.
    TapGrain** link = &unit->active;
    while (TapGrain* g = *link) {
        PlayTapGrain(*g, data, mask, unit->writePos + 1, out, std::min<int64_t>(g->remaining, n));
        if (g->remaining <= 0) {
            *link = g->next;
            g->next = unit->free;
            unit->free = g;
        } else {
            link = &g->next;
        }
    }

    // A start due exactly at the block's end takes the other branch: the grain is set up at t = n,
    // plays no samples yet and begins with the next block.
    if (unit->nextStart > n) {
        unit->nextStart -= n;
    } else {
        Draws draws(u);
        int64_t rem = n;
        for (;;) {
            rem -= unit->nextStart;
            const int64_t t = n - rem;
            const float w = std::max(4.f, duration * sampleRate);
            // With all grains in use this start is dropped without drawing random numbers, but the
            // next one is still scheduled.
            if (TapGrain* g = unit->free) {
                unit->free = g->next;
                g->next = unit->active;
                unit->active = g;
                float r = draws.Unipolar() * std::max(timeDispersion, 0.f) * sampleRate;
                float p = pitch + draws.Bipolar() * pitchDispersion;
                const float d = unit->usable;
                // The pitch at which the delay shrinks by the whole usable length d during the
                // grain.
                const float most = d / w + 1.f;
                // The offset t cancels against the grain's own read position, so the start point
                // in the buffer does not depend on where in the block the grain begins. The block
                // length keeps the read a block behind the write position.
                const float base = static_cast<float>(blockLength + t + 2);
                if (p >= 1.f) {
                    p = std::min(p, most);
                    g->rate = 1.f - p;
                    // The change of the delay over the whole grain, negative here. Subtracting it
                    // at the start lets the delay shrink to base + r by the end instead of
                    // overtaking the write position.
                    const float span = w * g->rate;
                    r = std::min(r, d + span);
                    g->delay = base + r - span;
                } else {
                    p = std::max(p, -most);
                    g->rate = 1.f - p;
                    const float span = w * g->rate;
                    // Here the delay grows by span, so the random part gives way to keep its end
                    // within base + d.
                    r = std::min(r, d - span);
                    g->delay = base + r;
                }
                g->delay = std::min(g->delay, d);
                const float inv = 1.f / w;
                g->level = 0.f;
                // These differences trace 4x(1 - x) for x from 0 to 1. With w = 4 the slope starts
                // at 0.75 and the curve is -0.5, giving levels 0, 0.75, 1, 0.75 and then 0.
                g->slope = 4.f * (inv - inv * inv);
                g->curve = -8.f * inv * inv;
                // A grain shorter than the rest of the block ends with its envelope, not after it.
                const int64_t length = al_float_to_int64_sat(w);
                g->remaining = length;
                PlayTapGrain(*g, data, mask, unit->writePos + t + 1, out + t, std::min(rem, length));
                if (g->remaining <= 0) {
                    // The grain was just pushed, so it is the head of the active list and can be
                    // taken off directly.
                    unit->active = g->next;
                    g->next = unit->free;
                    unit->free = g;
                }
            }
            // A grain of 441 samples at overlap 4 is followed by the next after 110. The spacing
            // is at least 1, or this loop would never use up the block.
            int64_t next = al_float_to_int64_sat(w / overlap);
            if (next < 2)
                next = 1;
            unit->nextStart = next;
            if (next > rem) {
                // Carries the rest of the spacing into later blocks: 110 with 20 samples left
                // leaves 90.
                unit->nextStart = next - rem;
                break;
            }
        }
    }
    unit->writePos = (unit->writePos + blockLength) & mask;
}

void GrainTap_Ctor(Unit* u)
{
    auto* unit = static_cast<GrainTap*>(u);
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    const SndBuf* buf = Unit_GetBuffer(u, In0(u, 0), unit->bufNum, unit->buf);
    const int64_t samples = HasSamples(buf) ? buf->samples : 0;
    // Positions wrap by masking, which works only for a power of two. After this return the
    // remaining fields stay unset, which is harmless as GrainTap_next is not installed.
    if (samples < 1 || !std::has_single_bit(static_cast<uint64_t>(samples))) {
        ft->fPrint("GrainTap buffer size not a power of two.\n");
        u->mCalcFunc = ft->fClearUnitOutputs;
        return;
    }
    u->mCalcFunc = GrainTap_next;
    u->mOutBuf[0][0] = 0.f;
    unit->samples = samples;
    // The start offset can reach two blocks and 2 samples, so this much is held back to keep the
    // longest delay inside the buffer. With 1024 samples and blocks of 64, usable is 893, and 893
    // + 130 = 1023.
    unit->usable = static_cast<float>(samples - 2 * int64_t{u->mBlockLength} - 3);
    unit->writePos = 0;
    unit->nextStart = 0;
    unit->active = nullptr;
    unit->free = nullptr;
    for (int i = kTapGrains - 1; i >= 0; --i) {
        unit->grains[i].next = unit->free;
        unit->free = &unit->grains[i];
    }
}

// ---------------------------------------------------------------------------------------------
// TGrains: a triggered grain plays a mono buffer at a rate around a centre position, under a
// sine-squared window, panned between two neighbouring outputs.

constexpr int kMaxGrains = 63;

// The window comes from a sine recurrence over y1 and y2. The buffer is kept as a number, not a
// pointer, and looked up again for each block, so it may be replaced or freed while the grain
// runs.
struct TGrain {
    double phase;
    double rate;
    double windowCoef;
    double y1;
    double y2;
    float gain1;
    float gain2;
    int32_t remaining;
    int32_t bufNum;
    int32_t channel;
    int32_t interpolation;
};

// Running grains fill slots 0 to count - 1 without gaps, in no fixed order.
struct TGrains : Unit {
    float prevTrig;
    int32_t count;
    TGrain grains[kMaxGrains + 1];
};

enum TGrainsInput { kTrigger, kGrainBuf, kGrainRate, kCentre, kDuration, kPan, kAmp, kInterp };

// The mono buffer a grain's number names (World buffers, then the synth's local ones), or null.
const SndBuf* GrainBuffer(const Unit* u, int32_t bufNum)
{
    const World* world = u->mWorld;
    const SndBuf* buf = nullptr;
    if (bufNum >= 0 && static_cast<uint32_t>(bufNum) < world->mNumBuffers) {
        buf = &world->mBuffers[bufNum];
    } else if (bufNum >= 0) {
        // Numbers past the world's buffers index the synth's local ones: with 1024 world buffers,
        // 1026 is local buffer 2.
        const int64_t local = int64_t{bufNum} - world->mNumBuffers;
        const Graph* graph = u->mParent;
        if (local < graph->mNumLocalBufs)
            buf = &graph->mLocalSndBufs[local];
    }
    if (!buf || buf->channels != 1 || !HasSamples(buf))
        return nullptr;
    return buf;
}

// A grain's input at trigger sample i: audio-rate wires per sample, a demand-rate source pulled
// for its next value, anything else its one value.
float GrainInput(Unit* u, int input, int i)
{
    const Wire* wire = u->mInputs[input];
    if (wire->mCalcRate == kCalcAudio)
        return u->mInBuf[input][i];
    if (wire->mCalcRate == kCalcDemand && wire->mFromUnit && wire->mFromUnit->mCalcRate == kCalcDemand) {
        Unit* source = wire->mFromUnit;
        // Each call draws a new value from the source, so a caller must read an input once per
        // grain.
        source->mCalcFunc(source, i + 1);
    }
    return u->mInBuf[input][0];
}

// Plays up to n samples of grain g into the outputs from sample `from`.
void PlayTGrain(Unit* u, TGrain& g, const SndBuf& buf, int from, int n)
{
    const int count = std::min(g.remaining, n - from);
    const int64_t frames = buf.frames;
    const double framesD = static_cast<double>(frames);
    const float* data = buf.data;
    // The remainder of a negative number is negative in C++, hence the correction: with 10 frames,
    // -1 becomes 9.
    const auto at = [&](int64_t f) {
        f %= frames;
        return data[f < 0 ? f + frames : f];
    };
    const uint32_t outputs = u->mNumOutputs;
    float* first = outputs > 0 ? u->mOutBuf[g.channel] : nullptr;
    float* second = outputs > 1 ? u->mOutBuf[(static_cast<uint32_t>(g.channel) + 1) % outputs] : nullptr;
    for (int k = from; k < from + count; ++k) {
        // One step of wrapping covers ordinary rates, and the floor below handles larger jumps:
        // with 100 frames, 350 becomes 250 and then 50.
        double phase = g.phase;
        if (phase >= framesD)
            phase -= framesD;
        else if (phase < 0.0)
            phase += framesD;
        if (phase < 0.0 || phase >= framesD)
            phase -= std::floor(phase / framesD) * framesD;
        if (!std::isfinite(phase) || phase < 0.0 || phase >= framesD)
            phase = 0.0;  // a position that is not a number plays the first frame
        g.phase = phase;
        const auto window = static_cast<float>(g.y1 * g.y1);
        const auto i = static_cast<int64_t>(phase);
        const auto f = static_cast<float>(phase - static_cast<double>(i));
        // Neighbours beyond either end come from the other end; away from the ends, read directly.
        const bool inside = i >= 1 && i + 2 < frames;
        float value = 0.f;
        if (g.interpolation <= 1)
            value = data[i];
        else if (g.interpolation <= 3)
            value = linear_interp(f, data[i], inside ? data[i + 1] : at(i + 1));
        else if (inside)
            value = cubic_interp(f, data[i - 1], data[i], data[i + 1], data[i + 2]);
        else
            value = cubic_interp(f, at(i - 1), data[i], at(i + 1), at(i + 2));
        if (first)
            first[k] += value * window * g.gain1;
        if (second)
            second[k] += value * window * g.gain2;
        // Uses sin((k+1)w) = 2 cos(w) sin(kw) - sin((k-1)w), which avoids a sine call per sample.
        const double y0 = g.windowCoef * g.y1 - g.y2;
        g.y2 = g.y1;
        g.y1 = y0;
        g.phase += g.rate;
    }
    g.remaining -= count;
}

// The last grain moves into the freed slot, so a loop over the slots must look at the same slot
// again.
void RemoveGrain(TGrains* unit, int slot) { unit->grains[slot] = unit->grains[--unit->count]; }

bool StartGrain(Unit* u, TGrains* unit, int i, int n)
{
    // The buffer is checked before the other inputs are read, so a trigger without a usable buffer
    // draws no values from their demand-rate sources.
    const int32_t bufNum = al_float_to_int32_sat(GrainInput(u, kGrainBuf, i));
    const SndBuf* buf = GrainBuffer(u, bufNum);
    if (!buf)
        return false;
    const float duration = GrainInput(u, kDuration, i);
    const float rateIn = GrainInput(u, kGrainRate, i);
    const float centreIn = GrainInput(u, kCentre, i);
    const float pan = GrainInput(u, kPan, i);
    const float amp = GrainInput(u, kAmp, i);
    const float interpolation = GrainInput(u, kInterp, i);

    const int slot = unit->count++;
    TGrain& g = unit->grains[slot];
    g.bufNum = bufNum;
    const double sampleRate = u->mRate->mSampleRate;
    const double samples = std::floor(static_cast<double>(duration) * sampleRate);
    // At least 4 samples, also when the duration is not a number.
    g.remaining = al_float_to_int32_sat(4.0 < samples ? samples : 4.0);
    // Frames per output sample: a 22050 Hz buffer on a 44100 Hz server advances by 0.5 at rate 1.
    g.rate = static_cast<float>(buf->sampleRate * u->mRate->mSampleDur) * rateIn;
    const double centre = buf->sampleRate * static_cast<double>(centreIn);
    g.interpolation = al_float_to_int32_sat(interpolation);

    const uint32_t outputs = u->mNumOutputs;
    float x = 0.f;
    g.channel = 0;
    if (outputs == 1) {
        g.gain1 = amp;
        g.gain2 = 0.f;
    } else if (outputs >= 2) {
        if (outputs == 2) {
            x = Clip(pan * 0.5f + 0.5f, 0.f, 1.f);
        } else {
            x = pan * 0.5f;
            if (x < 0.f)
                x += 1.f;
            else if (x >= 1.f)
                x -= 1.f;
            x -= std::floor(x);
            // The outputs form a ring. With four of them, pan 0.5 gives 0.25 * 4 + 0.5 = 1.5:
            // channel 1, with the sound halfway to channel 2.
            x = x * static_cast<float>(outputs) + 0.5f;
            const float whole = std::floor(x);
            int64_t channel = al_float_to_int64_sat(whole);
            if (channel >= outputs)
                channel -= outputs;
            // Keeps the channel a valid index into the outputs whatever the pan input holds.
            g.channel = static_cast<int32_t>(std::clamp<int64_t>(channel, 0, outputs - 1));
            x -= whole;
        }
        const float angle = x * static_cast<float>(std::numbers::pi / 2);
        // Cosine and sine keep the summed power of the two outputs constant across the pan.
        g.gain1 = std::cos(angle) * amp;
        g.gain2 = std::sin(angle) * amp;
    }
    // Starts half a grain early so that the centre falls at the window's peak: centre 1000, 400
    // samples and rate 0.5 start at 900. A negative result is wrapped by PlayTGrain.
    g.phase = centre - 0.5 * static_cast<double>(g.remaining) * g.rate;
    const double w = std::numbers::pi / static_cast<double>(g.remaining);
    g.windowCoef = 2.0 * std::cos(w);
    // The window starts one step in and ends on 0: four samples give 0.5, 1, 0.5 and 0.
    g.y1 = std::sin(w);
    g.y2 = 0.0;
    PlayTGrain(u, g, *buf, i, n);
    if (g.remaining <= 0)
        RemoveGrain(unit, slot);
    return true;
}

void TGrains_next(Unit* u, int n)
{
    auto* unit = static_cast<TGrains*>(u);
    for (uint32_t o = 0; o < u->mNumOutputs; ++o)
        std::fill_n(u->mOutBuf[o], n, 0.f);

    // Running grains play before the triggers are examined, because StartGrain plays a new grain's
    // share of this block itself.
    for (int slot = 0; slot < unit->count;) {
        TGrain& g = unit->grains[slot];
        const SndBuf* buf = GrainBuffer(u, g.bufNum);
        if (!buf) {
            ++slot;  // skipped this time: the grain neither advances nor ends
            continue;
        }
        PlayTGrain(u, g, *buf, 0, n);
        if (g.remaining <= 0)
            RemoveGrain(unit, slot);
        else
            ++slot;
    }

    const float* trig = u->mInBuf[kTrigger];
    // A trigger that is not audio rate is examined once, so its grains start at the block's first
    // sample.
    const int examined = IsAudio(u, kTrigger) ? n : 1;
    float prev = unit->prevTrig;
    for (int i = 0; i < examined; ++i) {
        const float t = trig[i];
        if (t > 0.f && prev <= 0.f) {
            if (unit->count >= kMaxGrains)
                break;
            // On failure prev is left unchanged, so a trigger that stays positive tries again at
            // the next sample examined.
            if (!StartGrain(u, unit, i, n))
                continue;
        }
        prev = t;
    }
    unit->prevTrig = prev;
}

void TGrains_Ctor(Unit* u)
{
    auto* unit = static_cast<TGrains*>(u);
    u->mCalcFunc = TGrains_next;
    // A trigger that is already positive at the first sample therefore starts a grain.
    unit->prevTrig = 0.f;
    unit->count = 0;
    ft->fClearUnitOutputs(u, 1);
}

}  // namespace

void DefineGrainDelayUnits(InterfaceTable* table)
{
    ft = table;
    // TGrains clears and mixes its outputs before it reads the trigger and grain inputs, so a
    // shared buffer would wipe them.
    constexpr uint32_t kCantAlias = 1;
    DefineUnit(ft, "PitchShift", sizeof(PitchShift), PitchShift_Ctor, PitchShift_Dtor, {5, 1});
    // No destructor is needed, as the grains live inside the unit and the buffer is not its own.
    DefineUnit(ft, "GrainTap", sizeof(GrainTap), GrainTap_Ctor, nullptr, {6, 1});
    DefineUnit(ft, "TGrains", sizeof(TGrains), TGrains_Ctor, nullptr, {8, 0}, kCantAlias);
}
