// Reverberators: FreeVerb (eight damped combs into four all-passes), FreeVerb2 (the same network
// twice for a stereo pair) and GVerb (input low-pass and diffuser, tapped early reflections, a
// four-line feedback delay network and three diffusers per side), and their registration.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/DelayKernels.h"
#include "synth/plugins/PluginLoaders.h"

namespace {

using namespace delay_kernels;

// Reverb_Load stores the host's function table here. The pool helpers and the constructors call
// through it, so it has to be set before a unit is built.
InterfaceTable* ft = nullptr;

// Limited to [0, 1]: values above 1 become 1, then those below 0 become 0.
float UnitRange(float x)
{
    x = x > 1.f ? 1.f : x;
    return x < 0.f ? 0.f : x;
}

// ---------------------------------------------------------------------------------------------
// FreeVerb: one network per channel, its lines held in the unit. kSpread lengthens every line of
// the right-hand network of FreeVerb2.

constexpr int kCombs = 8;
constexpr int kAllpasses = 4;
// The first entry must stay the largest, because every comb row is sized from kCombLengths[0]. A
// longer entry elsewhere would let Run index past its row.
constexpr int kCombLengths[kCombs] = {1617, 1557, 1491, 1422, 1277, 1116, 1188, 1356};
// Here the last entry must be the largest, since it sizes the all-pass rows.
constexpr int kAllpassLengths[kAllpasses] = {225, 341, 441, 556};

// The combs run in parallel on the same input and their sum goes through the all-passes in series.
// Everything is held in plain arrays, so the owner can clear it with one memset, which must happen
// before the first Run.
template <int kSpread>
struct FreeVerbNetwork {
    // The point where a line wraps, not the row size. With a kSpread of 23 the comb lengths go
    // from 1139 to 1640 samples.
    static constexpr int CombLength(int j) { return kCombLengths[j] + kSpread; }
    static constexpr int AllpassLength(int j) { return kAllpassLengths[j] + kSpread; }
    // Rows as long as the longest line of each kind.
    float combs[kCombs][kCombLengths[0] + kSpread];
    float allpasses[kAllpasses][kAllpassLengths[kAllpasses - 1] + kSpread];
    // Index of the cell used last. Run steps it before use, so a cleared network starts at cell 1.
    int32_t combPos[kCombs];
    int32_t allpassPos[kAllpasses];
    float combPrev[kCombs];  // the sample each comb line gave at the previous sample
    // Memory of the one-pole low-pass inside each comb's feedback path.
    float combState[kCombs];
    // The sample each all-pass line gave at the previous sample; half of it is fed back into the
    // line.
    float allpassPrev[kAllpasses];

    // One sample: `input` is what every comb line takes in (0.015 of the signal), g the comb
    // feedback and a the damping. Returns the output of the last all-pass stage.
    float Run(float input, float g, float a)
    {
        float sum = 0.f;
        for (int j = 0; j < kCombs; ++j) {
            int32_t pos = combPos[j] + 1;
            if (pos == CombLength(j))
                pos = 0;
            combPos[j] = pos;
            // Read before the cell is overwritten below, so c was stored one full line length ago.
            // Feedback uses combPrev, not c, which makes the loop one sample longer than the line:
            // 1618 samples for a length of 1617.
            const float c = combs[j][pos];
            // The two weights add up to 1, so the filter never raises the loop gain above g. With
            // g at most 0.98 the combs die away.
            combState[j] = (1.f - a) * combPrev[j] + a * combState[j];
            combs[j][pos] = g * combState[j] + input;
            combPrev[j] = c;
            sum += c;
        }
        float v = sum;
        // The stages run from the longest line (556) down to the shortest (225).
        for (int j = kAllpasses - 1; j >= 0; --j) {
            int32_t pos = allpassPos[j] + 1;
            if (pos == AllpassLength(j))
                pos = 0;
            allpassPos[j] = pos;
            const float r = allpasses[j][pos];
            // Must use allpassPrev before the next line replaces it. For a single 1 into an empty
            // stage, 1 is stored and -1 comes out at once; the stored 1 comes out a line length
            // later, and half of it re-enters the line one sample after that.
            allpasses[j][pos] = v + 0.5f * allpassPrev[j];
            allpassPrev[j] = r;
            v = r - v;
        }
        return v;
    }
};

struct FreeVerbParams {
    float mix;
    float feedback;
    float damping;
};

// `first` is the index of the mix input, with the feedback and damping controls right after it.
// Controls of 0.5 give a feedback of 0.84 and a damping of 0.2. The values are read once per block
// and apply to all of it without a ramp.
FreeVerbParams ReadFreeVerbParams(const Unit* u, int first)
{
    return {UnitRange(In0(u, first)), 0.7f + 0.28f * UnitRange(In0(u, first + 1)),
            0.4f * UnitRange(In0(u, first + 2))};
}

// The lines are part of the unit itself, so nothing is allocated and no destructor is registered.
struct FreeVerb : Unit {
    FreeVerbNetwork<0> net;
};

void FreeVerb_next(Unit* u, int n)
{
    auto* unit = static_cast<FreeVerb*>(u);
    const FreeVerbParams p = ReadFreeVerbParams(u, 1);
    const float* in = u->mInBuf[0];
    const int stride = Stride(u, 0);
    float* out = u->mOutBuf[0];
    for (int k = 0; k < n; ++k) {
        // The input is read before out[k] is written, so the loop still works on an audio input
        // that shares memory with the output.
        const float x = in[k * stride];
        const float wet = unit->net.Run(0.015f * x, p.feedback, p.damping);
        out[k] = (1.f - p.mix) * x + p.mix * wet;
    }
}

void FreeVerb_Ctor(Unit* u)
{
    auto* unit = static_cast<FreeVerb*>(u);
    u->mCalcFunc = FreeVerb_next;
    // Clears positions as well as samples. It has to come before the call below, which already
    // runs the network.
    std::memset(&unit->net, 0, sizeof(unit->net));
    // Computes one sample so that the output holds a value from the start; this also moves the
    // network on by one sample.
    FreeVerb_next(u, 1);
}

// Both networks get the same mono sum. The stereo width comes only from the right-hand lines being
// 23 samples longer.
struct FreeVerb2 : Unit {
    FreeVerbNetwork<0> left;
    FreeVerbNetwork<23> right;
};

void FreeVerb2_next(Unit* u, int n)
{
    auto* unit = static_cast<FreeVerb2*>(u);
    const FreeVerbParams p = ReadFreeVerbParams(u, 2);
    const float* inL = u->mInBuf[0];
    const float* inR = u->mInBuf[1];
    const int strideL = Stride(u, 0);
    const int strideR = Stride(u, 1);
    float* outL = u->mOutBuf[0];
    float* outR = u->mOutBuf[1];
    for (int k = 0; k < n; ++k) {
        // Both inputs are read before either output is written, in case an output shares memory
        // with an input.
        const float xl = inL[k * strideL];
        const float xr = inR[k * strideR];
        const float input = 0.015f * (xl + xr);
        const float wetL = unit->left.Run(input, p.feedback, p.damping);
        const float wetR = unit->right.Run(input, p.feedback, p.damping);
        outL[k] = (1.f - p.mix) * xl + p.mix * wetL;
        outR[k] = (1.f - p.mix) * xr + p.mix * wetR;
    }
}

void FreeVerb2_Ctor(Unit* u)
{
    auto* unit = static_cast<FreeVerb2*>(u);
    u->mCalcFunc = FreeVerb2_next;
    std::memset(&unit->left, 0, sizeof(unit->left));
    std::memset(&unit->right, 0, sizeof(unit->right));
    FreeVerb2_next(u, 1);
}

// ---------------------------------------------------------------------------------------------
// GVerb's building blocks, each a record in the real-time pool.

struct g_damper {
    float damping;
    float state;
};

// An all-pass stage that owns `buf`, a ring of `length` samples; `pos` is both the oldest sample
// and the next to be overwritten.
struct g_diffuser {
    int32_t length;
    float coef;
    int32_t pos;
    float* buf;
};

// A ring that owns `buf` and wraps at `length`; `pos` is the next cell to write.
struct g_fixeddelay {
    int32_t length;
    int32_t pos;
    float* buf;
};

g_damper* make_damper(World* world, float damping)
{
    auto* d = static_cast<g_damper*>(ft->fRTAlloc(world, sizeof(g_damper)));
    if (d)
        *d = {damping, 0.f};
    return d;
}

void free_damper(World* world, g_damper* d) { ft->fRTFree(world, d); }

// Returns a complete record or null: if the buffer cannot be had, the record is given back first.
// The buffer is zeroed because Diffuse reads a cell before it has ever written it.
g_diffuser* make_diffuser(World* world, int32_t length, float coef)
{
    auto* d = static_cast<g_diffuser*>(ft->fRTAlloc(world, sizeof(g_diffuser)));
    if (!d)
        return nullptr;
    d->buf = static_cast<float*>(ft->fRTAlloc(world, sizeof(float) * static_cast<size_t>(length)));
    if (!d->buf) {
        ft->fRTFree(world, d);
        return nullptr;
    }
    std::fill_n(d->buf, length, 0.f);
    d->length = length;
    d->coef = coef;
    d->pos = 0;
    return d;
}

// Accepts null, as left by a constructor that stopped half-way. The buffer goes first because its
// pointer is read from the record.
void free_diffuser(World* world, g_diffuser* d)
{
    if (!d)
        return;
    ft->fRTFree(world, d->buf);
    ft->fRTFree(world, d);
}

// `length` must not exceed `capacity`; this is not checked here, and reads and writes wrap at
// `length`.
g_fixeddelay* make_fixeddelay(World* world, int32_t length, int32_t capacity)
{
    auto* d = static_cast<g_fixeddelay*>(ft->fRTAlloc(world, sizeof(g_fixeddelay)));
    if (!d)
        return nullptr;
    d->buf = static_cast<float*>(ft->fRTAlloc(world, sizeof(float) * static_cast<size_t>(capacity)));
    if (!d->buf) {
        ft->fRTFree(world, d);
        return nullptr;
    }
    std::fill_n(d->buf, capacity, 0.f);
    d->length = length;
    d->pos = 0;
    return d;
}

void free_fixeddelay(World* world, g_fixeddelay* d)
{
    if (!d)
        return;
    ft->fRTFree(world, d->buf);
    ft->fRTFree(world, d);
}

// With a damping of 0.25 and a steady input of 1 from a zero state, it gives 0.75 and then 0.9375.
float Damp(g_damper* d, float x)
{
    const float y = (1.f - d->damping) * x + d->damping * d->state;
    d->state = FlushTinyF(y);
    return y;
}

// With a coef of 0.75, a single 1 into an empty buffer returns 0.75 at once and 0.4375 (1 - 0.75 *
// 0.75) when it comes round after `length` calls.
float Diffuse(g_diffuser* d, float x)
{
    const float y = d->buf[d->pos];
    float w = x - d->coef * y;
    if (((std::bit_cast<uint32_t>(w) >> 23) & 0xFF) < 16)
        w = 0.f;  // zero, subnormal or below 2^-111
    d->buf[d->pos] = FlushTinyF(w);
    if (++d->pos >= d->length)
        d->pos = 0;
    return d->coef * w + y;
}

// The sample written `back` samples ago; `back` is kept within the line (1 .. length).
float ReadBack(const g_fixeddelay* d, int32_t back)
{
    back = std::clamp(back, 1, d->length);
    // With a length of 10, a pos of 3 and a back of 5, the index is -2 and wraps to 8. A back
    // equal to the length gives pos itself, the cell the next WriteLine overwrites, so a sample's
    // reads must come before its write.
    int32_t at = d->pos - back;
    if (at < 0)
        at += d->length;
    return d->buf[at];
}

void WriteLine(g_fixeddelay* d, float v)
{
    d->buf[d->pos] = v;
    if (++d->pos >= d->length)
        d->pos = 0;
}

bool IsPrime(int64_t n)
{
    if (n == 2)
        return true;
    if (n % 2 == 0)
        return false;
    // The limit is included in the loop so that squares of primes are caught: 49 gives 7, and 7
    // divides it.
    const auto limit = static_cast<int64_t>(std::sqrt(static_cast<float>(n)));
    for (int64_t i = 3; i <= limit; i += 2)
        if (n % i == 0)
            return false;
    return true;
}

// n itself when prime, else the first prime found at distance 1, 2, ... (upward first) within half
// of n; -1 when there is none.
int64_t NearestPrime(int64_t n)
{
    if (IsPrime(n))
        return n;
    // For 8 the range is 4; 9 fails and 7 is returned. For 0 the range is empty and the result is
    // -1, which the caller's FitLength turns into 1.
    const auto range = static_cast<int64_t>(static_cast<double>(n) * 0.5);
    for (int64_t k = 1; k <= range; ++k) {
        if (IsPrime(n + k))
            return n + k;
        if (IsPrime(n - k))
            return n - k;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// GVerb

enum GVerbInput { kIn, kRoomSize, kRevTime, kDamping, kBandwidth, kSpread, kDry, kEarly, kTail, kMaxRoomSize };

// Also the number of early taps and of diffusers per side. The feedback mix in GVerb_next is
// written out for exactly four lines.
constexpr int kLines = 4;
constexpr int32_t kTapLineLength = 44000;
// Diffuser and line lengths come from room sizes and spreads a client chooses; beyond this the
// lengths are refused like memory the pool cannot give.
constexpr int64_t kLongestLine = int64_t{1} << 26;

// The constructor fixes the spread, the largest room, the capacity and the diffuser lengths. The
// remaining controls are followed block by block in GVerb_next, which compares its inputs with the
// values kept here.
struct GVerb : Unit {
    float roomSize;
    float revTime;
    float damping;
    float spread;
    float bandwidth;
    float dry;
    float early;
    float tail;
    float maxRoomSize;
    float maxDelay;
    float largestDelay;
    g_damper* inputDamper;
    g_fixeddelay* lines[kLines];
    // The gain each line is heading for, and the start of the next block's ramp. It is negative,
    // so a line's signal changes sign on each pass.
    float lineGain[kLines];
    // How far back each line is read, between 1 and `capacity`; the line itself wraps at
    // `capacity`.
    int32_t lineLength[kLines];
    g_damper* lineDamper[kLines];
    // Decay factor per sample, chosen so that a signal falls to 0.001 after revTime seconds.
    double alpha;
    g_diffuser* left[kLines];
    g_diffuser* right[kLines];
    g_fixeddelay* tapLine;
    int32_t taps[kLines];
    float tapGain[kLines];
    int32_t capacity;  // of each feedback line
};

// A room size the lines can hold: at least 1, below the largest room.
float LimitRoom(float room, float maxRoom)
{
    // The test is negated so that NaN also ends up at 1.
    if (!(room > 1.f))
        return 1.f;
    if (room >= maxRoom)
        return maxRoom - 1.f;
    return room;
}

// Clamps in 64 bits before narrowing, so `most` must be at least 1 and fit in 32 bits. Zero and
// negative lengths become 1.
int32_t FitLength(int64_t length, int64_t most) { return static_cast<int32_t>(std::clamp<int64_t>(length, 1, most)); }

// With the default rounding mode, halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int64_t NearestEven(float x) { return al_float_to_int64_sat(std::nearbyint(x)); }

// Tap positions for a largest delay (the last one is fixed at 5 samples).
void SetTaps(GVerb* unit, float largestDelay)
{
    // A largest delay of 1001 gives taps at 415, 305, 160 and 5 samples. For very large rooms the
    // clamp keeps the taps inside the tap line.
    const double ld = largestDelay;
    const double share[3] = {0.41, 0.3, 0.155};
    for (int j = 0; j < 3; ++j)
        unit->taps[j] = FitLength(5 + al_float_to_int64_sat(share[j] * ld), kTapLineLength);
    unit->taps[3] = 5;
}

float Decayed(double alpha, int32_t samples) { return static_cast<float>(std::pow(alpha, samples)); }

// Changed controls first become new lengths, targets and per-sample steps. Each sample is then
// filtered and diffused into the tap line, the taps feed the four feedback lines, and taps and
// lines together pass through the diffusers of each side.
void GVerb_next(Unit* u, int n)
{
    auto* unit = static_cast<GVerb*>(u);
    const float roomIn = In0(u, kRoomSize);
    const float revIn = In0(u, kRevTime);
    const float dampIn = In0(u, kDamping);
    const float bandIn = In0(u, kBandwidth);
    const float dryIn = In0(u, kDry);
    const float earlyIn = In0(u, kEarly);
    const float tailIn = In0(u, kTail);

    float gain[kLines];
    float tapGain[kLines];
    float gainStep[kLines] = {};
    float tapStep[kLines] = {};
    float dry = unit->dry;
    float early = unit->early;
    float tail = unit->tail;
    float dryStep = 0.f;
    float earlyStep = 0.f;
    float tailStep = 0.f;
    // The ramps work on local copies that start from the last block's targets. With no change the
    // steps stay 0 and the gains stand still.
    std::copy(unit->lineGain, unit->lineGain + kLines, gain);
    std::copy(unit->tapGain, unit->tapGain + kLines, tapGain);

    // Equality is negated, rather than using a difference, so that a NaN control counts as a
    // change.
    const bool changed = !(roomIn == unit->roomSize) || !(revIn == unit->revTime) || !(dampIn == unit->damping) ||
                         !(bandIn == unit->bandwidth) || !(dryIn == unit->dry) || !(earlyIn == unit->early) ||
                         !(tailIn == unit->tail);
    if (changed) {
        const float slope = SlopeFactor(u);
        const double sampleRate = u->mRate->mSampleRate;
        unit->roomSize = LimitRoom(roomIn, unit->maxRoomSize);
        unit->largestDelay = static_cast<float>(unit->roomSize * sampleRate / 340.0);
        const double ld = unit->largestDelay;
        const double share[3] = {0.81649, 0.7071, 0.63245};
        for (int j = 1; j < kLines; ++j)
            unit->lineLength[j] = FitLength(al_float_to_int64_sat(ld * share[j - 1]), unit->capacity);
        // Kept because alpha is replaced below. The ramp starts from the old decay at the new
        // lengths and moves to the new decay.
        const double oldAlpha = unit->alpha;
        for (int j = 0; j < kLines; ++j)
            gain[j] = -Decayed(oldAlpha, unit->lineLength[j]);
        SetTaps(unit, unit->largestDelay);
        float newTapGain[kLines];
        for (int j = 0; j < kLines; ++j) {
            newTapGain[j] = Decayed(oldAlpha, unit->taps[j]);
            tapStep[j] = (newTapGain[j] - tapGain[j]) * slope;
        }
        unit->revTime = revIn;
        // For 2 seconds at 48000 Hz alpha is about 0.999928, and a line of 4800 samples gets a
        // gain of about -0.708.
        unit->alpha = std::pow(0.001, 1.0 / (static_cast<double>(revIn) * sampleRate));
        for (int j = 0; j < kLines; ++j) {
            const float target = -Decayed(unit->alpha, unit->lineLength[j]);
            gainStep[j] = (target - gain[j]) * slope;
            unit->lineGain[j] = target;
            unit->tapGain[j] = newTapGain[j];
            // The damping takes effect at once, unlike the gains, which move in steps.
            unit->lineDamper[j]->damping = dampIn;
        }
        unit->damping = dampIn;
        unit->bandwidth = bandIn;
        // A bandwidth of 1 gives a damping of 0, which lets the whole input through.
        unit->inputDamper->damping = 1.f - bandIn;
        dryStep = (dryIn - dry) * slope;
        earlyStep = (earlyIn - early) * slope;
        tailStep = (tailIn - tail) * slope;
        unit->dry = dryIn;
        unit->early = earlyIn;
        unit->tail = tailIn;
    }

    const float* in = u->mInBuf[kIn];
    const int stride = Stride(u, kIn);
    float* outL = u->mOutBuf[0];
    float* outR = u->mOutBuf[1];
    for (int k = 0; k < n; ++k) {
        float x = in[k * stride];
        // Only NaN differs from itself. It has to be stopped here, since one NaN would keep
        // circulating in the filters and feedback lines.
        if (x != x)
            x = 0.f;
        float z = Damp(unit->inputDamper, x);
        z = Diffuse(unit->left[0], z);
        float taps[kLines];
        // The taps are read before this sample is written, so a tap of 5 is the sample from
        // exactly five samples ago.
        for (int j = 0; j < kLines; ++j)
            taps[j] = tapGain[j] * ReadBack(unit->tapLine, unit->taps[j]);
        WriteLine(unit->tapLine, FlushTinyF(z));
        float d[kLines];
        // All four lines are read before any is written, because each new line input mixes all
        // four outputs.
        for (int j = 0; j < kLines; ++j)
            d[j] = Damp(unit->lineDamper[j], gain[j] * ReadBack(unit->lines[j], unit->lineLength[j]));
        const float f[kLines] = {0.5f * (d[0] + d[1] - d[2] - d[3]), 0.5f * (d[0] - d[1] - d[2] + d[3]),
                                 0.5f * (-d[0] + d[1] - d[2] + d[3]), 0.5f * (d[0] + d[1] + d[2] + d[3])};
        for (int j = 0; j < kLines; ++j)
            WriteLine(unit->lines[j], FlushTinyF(taps[j] + f[j]));
        // Lines and taps enter with alternating signs, and the early level also adds the input
        // itself ahead of the diffusers.
        const float sum = (tail * d[0] + early * taps[0]) - (tail * d[1] + early * taps[1]) +
                          (tail * d[2] + early * taps[2]) - (tail * d[3] + early * taps[3]) + early * x;
        // Both sides get the same sum and differ only through their diffuser lengths. left[0] is
        // absent because it already diffused the input.
        const float l = Diffuse(unit->left[3], Diffuse(unit->left[2], Diffuse(unit->left[1], sum)));
        const float r = Diffuse(unit->right[3], Diffuse(unit->right[2], Diffuse(unit->right[1], sum)));
        outL[k] = l + dry * x;
        outR[k] = r + dry * x;
        for (int j = 0; j < kLines; ++j) {
            gain[j] += gainStep[j];
            tapGain[j] += tapStep[j];
        }
        dry += dryStep;
        early += earlyStep;
        tail += tailStep;
    }
}

void GVerb_Ctor(Unit* u)
{
    auto* unit = static_cast<GVerb*>(u);
    World* world = u->mWorld;
    u->mCalcFunc = GVerb_next;
    // Cleared before anything can fail, so that GVerb_Dtor never meets an unset pointer, even
    // after an early return.
    unit->inputDamper = nullptr;
    unit->tapLine = nullptr;
    for (int j = 0; j < kLines; ++j) {
        unit->lines[j] = nullptr;
        unit->lineDamper[j] = nullptr;
        unit->left[j] = nullptr;
        unit->right[j] = nullptr;
    }
    unit->roomSize = In0(u, kRoomSize);
    unit->revTime = In0(u, kRevTime);
    unit->damping = In0(u, kDamping);
    unit->spread = In0(u, kSpread);
    // Starting from zero makes the first block see the real controls as changes, so dry, early and
    // tail ramp up from silence.
    unit->bandwidth = unit->dry = unit->early = unit->tail = 0.f;

    const double sampleRate = u->mRate->mSampleRate;
    const float maxRoomIn = In0(u, kMaxRoomSize);
    // Written so that NaN takes the minimum as well. The limit stays above 1, the smallest room.
    unit->maxRoomSize = maxRoomIn >= 1.0001f ? maxRoomIn : 1.0001f;
    unit->maxDelay = static_cast<float>(unit->maxRoomSize * sampleRate / 340.0);
    // The lengths follow the room size as the later blocks limit it, so that every line, diffuser
    // and tap stays inside what is allocated for it.
    const float room = LimitRoom(unit->roomSize, unit->maxRoomSize);
    unit->largestDelay = static_cast<float>(room * sampleRate / 340.0);
    // Limiting before adding 1000 keeps the sum from overflowing. A largest room of 300 at 48000
    // Hz gives 42352 + 1000 = 43352 samples per line.
    const int64_t capacity = std::min(al_float_to_int64_sat(unit->maxDelay), kLongestLine) + 1000;
    if (capacity > kLongestLine) {
        GiveUpForMemory(ft, u, "GVerb_Ctor");
        return;
    }
    unit->capacity = static_cast<int32_t>(capacity);

    unit->alpha = std::pow(0.001, 1.0 / (static_cast<double>(unit->revTime) * sampleRate));
    const float ld = unit->largestDelay;
    unit->lineLength[0] = FitLength(NearestPrime(al_float_to_int64_sat(ld)), capacity);
    unit->lineLength[1] = FitLength(NearestEven(ld * 0.81649f), capacity);
    unit->lineLength[2] = FitLength(NearestEven(ld * 0.7071f), capacity);
    unit->lineLength[3] = FitLength(NearestEven(ld * 0.63245f), capacity);
    for (int j = 0; j < kLines; ++j)
        unit->lineGain[j] = -Decayed(unit->alpha, unit->lineLength[j]);

    // Scales the diffuser lengths below to the shortest line: at 1341 samples they are used as
    // they stand, at 2682 they double.
    const float q = static_cast<float>(unit->lineLength[3]) / 1341.f;
    const double spread = unit->spread;
    // Offsets within 32 bits, so that their sums below stay exact in 64.
    const int64_t p1 = al_float_to_int32_sat(0.125541 * spread);
    const int64_t p2 = al_float_to_int32_sat(0.854046 * 3.0 * spread);
    const int64_t h1 = al_float_to_int32_sat(-0.568366 * spread);
    const int64_t h2 = al_float_to_int32_sat(-0.126815 * 3.0 * spread);
    // A spread of 15 gives 210, 160, 599, 372 on the left and 210, 151, 565, 415 on the right. The
    // offsets cancel, so the last three add up to 1131 on both sides before scaling. A spread of 0
    // makes the sides identical.
    const int64_t leftLengths[kLines] = {210, 159 + p1, 562 + p2 - p1, 410 - p2};
    const int64_t rightLengths[kLines] = {210, 159 + h1, 562 + h2 - h1, 410 - h2};
    const float coefs[kLines] = {0.75f, 0.75f, 0.625f, 0.625f};
    // A large spread can make a length negative; FitLength raises it to 1, so make_diffuser always
    // gets a usable size.
    const auto diffuserLength = [&](int64_t units) {
        return FitLength(NearestEven(q * static_cast<float>(units)), kLongestLine);
    };
    SetTaps(unit, ld);
    for (int j = 0; j < kLines; ++j)
        unit->tapGain[j] = Decayed(unit->alpha, unit->taps[j]);

    // A damping of 1 matches the stored bandwidth of 0 until the first change arrives. From here
    // on `ok` stops all further allocation after the first failure, leaving the remaining pointers
    // null.
    bool ok = (unit->inputDamper = make_damper(world, 1.f)) != nullptr;
    for (int j = 0; j < kLines && ok; ++j) {
        // Each feedback line wraps at its whole capacity, so that a later, longer feedback length
        // still reads the sample written that long ago.
        ok = (unit->lines[j] = make_fixeddelay(world, unit->capacity, unit->capacity)) != nullptr &&
             (unit->lineDamper[j] = make_damper(world, unit->damping)) != nullptr;
    }
    for (int j = 0; j < kLines && ok; ++j)
        ok = (unit->left[j] = make_diffuser(world, diffuserLength(leftLengths[j]), coefs[j])) != nullptr;
    for (int j = 0; j < kLines && ok; ++j)
        ok = (unit->right[j] = make_diffuser(world, diffuserLength(rightLengths[j]), coefs[j])) != nullptr;
    ok = ok && (unit->tapLine = make_fixeddelay(world, kTapLineLength, kTapLineLength)) != nullptr;
    if (!ok) {
        GiveUpForMemory(ft, u, "GVerb_Ctor");
        return;
    }
    // Unlike the FreeVerb constructors, this one clears the first output sample and does not run
    // the network, so the delay lines stay untouched until the first block.
    ft->fClearUnitOutputs(u, 1);
}

// Gives back every record taken from the pool, including those of a constructor that stopped
// part-way.
void GVerb_Dtor(Unit* u)
{
    auto* unit = static_cast<GVerb*>(u);
    World* world = u->mWorld;
    free_damper(world, unit->inputDamper);
    free_fixeddelay(world, unit->tapLine);
    for (int j = 0; j < kLines; ++j) {
        free_fixeddelay(world, unit->lines[j]);
        free_damper(world, unit->lineDamper[j]);
        free_diffuser(world, unit->left[j]);
        free_diffuser(world, unit->right[j]);
    }
}

}  // namespace

void Reverb_Load(InterfaceTable* table)
{
    // Must come first, because DefineUnit and later the constructors use the table.
    ft = table;
    // The pairs match the inputs read and outputs written: FreeVerb reads inputs 0 to 3, FreeVerb2
    // 0 to 4 and GVerb 0 to 9. They must change together with the indexes used above.
    DefineUnit(ft, "FreeVerb", sizeof(FreeVerb), FreeVerb_Ctor, nullptr, {4, 1});
    DefineUnit(ft, "FreeVerb2", sizeof(FreeVerb2), FreeVerb2_Ctor, nullptr, {5, 2});
    DefineUnit(ft, "GVerb", sizeof(GVerb), GVerb_Ctor, GVerb_Dtor, {10, 2});
}
