// Pitch: the fundamental frequency of a signal by time-domain autocorrelation, smoothed by a
// running median, with a confidence.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/DelayFamily.h"
#include "synth/plugins/DelayKernels.h"
#include "synth/server/Graph.h"

namespace {

using namespace delay_kernels;

InterfaceTable* ft = nullptr;

constexpr int kMaxMedian = 32;

enum PitchInput {
    kSignal,
    kInitFreq,
    kMinFreq,
    kMaxFreq,
    kExecFreq,
    kMaxBinsPerOctave,
    kMedian,
    kAmpThreshold,
    kPeakThreshold,
    kDownSample,
    kClarity
};

struct Pitch : Unit {
    float values[kMaxMedian];  // sorted ascending
    int32_t ages[kMaxMedian];  // 0 = newest
    float* buffer;             // the latest collected samples
    float freq;
    float minFreq;
    float maxFreq;
    float confidence;
    float rate;  // samples collected per second
    float ampThreshold;
    float peakThreshold;
    int32_t minPeriod;
    int32_t maxPeriod;
    int32_t execPeriod;
    int32_t index;
    int32_t readPos;
    int32_t size;
    int32_t downSample;
    int32_t octaveBits;
    int32_t medianSize;
    bool clarity;
};

// Replaces the oldest of the last n frequencies by f and returns their median.
float InsertMedian(Pitch* unit, float f)
{
    const int n = unit->medianSize;
    float* values = unit->values;
    int32_t* ages = unit->ages;
    int p = 0;
    for (int i = 0; i < n; ++i) {
        if (ages[i] == n - 1)
            p = i;
        else
            ages[i]++;
    }
    while (p > 0 && f < values[p - 1]) {
        values[p] = values[p - 1];
        ages[p] = ages[p - 1];
        --p;
    }
    while (p < n - 1 && f > values[p + 1]) {
        values[p] = values[p + 1];
        ages[p] = ages[p + 1];
        ++p;
    }
    values[p] = f;
    ages[p] = 0;
    return values[n / 2];
}

int BitLength(uint32_t x) { return static_cast<int>(std::bit_width(x)); }

// The lag after `lag`: single steps while the lag is short, then steps that keep the number of
// lags per octave at 2^octaveBits.
int32_t NextLag(int32_t lag, int octaveBits)
{
    const int bits = BitLength(static_cast<uint32_t>(lag - 1));
    return bits <= octaveBits ? lag + 1 : lag + (int32_t{1} << (bits - octaveBits));
}

// The analysis of the latest `size` samples; updates the frequency and the confidence.
template <bool kWideDenominator>
void Analyse(Pitch* unit)
{
    const float* buf = unit->buffer;
    const int32_t window = unit->maxPeriod;
    unit->confidence = 0.f;
    if (window <= 0)
        return;
    const auto corr = [&](int32_t lag) {
        float sum = 0.f;
        for (int32_t j = 0; j < window; ++j)
            sum += buf[j + lag] * buf[j];
        return sum;
    };

    bool loud = false;
    for (int32_t j = 0; j < window && !loud; ++j)
        loud = std::fabs(buf[j]) >= unit->ampThreshold;
    if (!loud)
        return;

    const float energy = corr(0);
    const float threshold = unit->peakThreshold * energy;
    // The zero-lag lobe ends where the correlation first falls below the threshold.
    int32_t lag = 1;
    for (;;) {
        if (lag > window)
            return;
        if (corr(lag) < threshold)
            break;
        lag = NextLag(lag, unit->octaveBits);
    }
    float best = threshold;
    int32_t peak = 0;
    bool found = false;
    for (; lag <= window; lag = NextLag(lag, unit->octaveBits)) {
        if (lag < unit->minPeriod)
            continue;
        const float c = corr(lag);
        if (c > threshold && c > best) {
            best = c;
            peak = lag;
            found = true;
        } else if (c <= threshold && found) {
            break;
        }
    }
    if (!found)
        return;

    // Climb to the local maximum, then fit a parabola through it and its neighbours.
    float max = best;
    float prev = peak > 0 ? corr(peak - 1) : 0.f;
    float next = peak < window ? corr(peak + 1) : 0.f;
    while (prev > max && peak > 0) {
        --peak;
        next = max;
        max = prev;
        prev = peak > 0 ? corr(peak - 1) : 0.f;
    }
    while (next > max && peak < window) {
        ++peak;
        prev = max;
        max = next;
        next = peak + 1 > window ? 0.f : corr(peak + 1);
    }
    float denominator = 0.f;
    if constexpr (kWideDenominator)
        denominator = static_cast<float>(2.0 * double{max} - double{next} - double{prev});
    else
        denominator = 2.f * max - next - prev;
    const float period = static_cast<float>(peak) + 0.5f * (next - prev) / denominator;
    const float candidate = unit->rate / period;
    if (!(candidate >= unit->minFreq && candidate <= unit->maxFreq))
        return;
    unit->freq = unit->medianSize >= 2 ? InsertMedian(unit, candidate) : candidate;
    unit->confidence = unit->clarity ? max / energy : 1.f;
}

template <bool kWideDenominator>
void Collect(Pitch* unit, float sample)
{
    unit->buffer[unit->index++] = sample;
    if (unit->index < unit->size)
        return;
    Analyse<kWideDenominator>(unit);
    // Keep the latest size - execPeriod samples: the next analysis comes execPeriod samples later.
    const int32_t keep = unit->size - unit->execPeriod;
    if (keep > 0)
        std::memmove(unit->buffer, unit->buffer + unit->execPeriod, sizeof(float) * static_cast<size_t>(keep));
    unit->index = keep > 0 ? keep : 0;
}

void WriteOutputs(Unit* u, const Pitch* unit, int n)
{
    std::fill_n(u->mOutBuf[0], n, unit->freq);
    std::fill_n(u->mOutBuf[1], n, unit->confidence);
}

void Pitch_next_a(Unit* u, int n)
{
    auto* unit = static_cast<Pitch*>(u);
    const float* in = u->mInBuf[kSignal];
    const int32_t blockLength = u->mParent->mFullRate->mBlockLength;
    int32_t r = unit->readPos;
    for (; r < blockLength; r += unit->downSample)
        Collect<false>(unit, in[r]);
    unit->readPos = r - blockLength;
    WriteOutputs(u, unit, n);
}

void Pitch_next_k(Unit* u, int n)
{
    auto* unit = static_cast<Pitch*>(u);
    if (++unit->readPos >= unit->downSample) {
        Collect<true>(unit, In0(u, kSignal));
        unit->readPos = 0;
    }
    WriteOutputs(u, unit, n);
}

int32_t Truncated(float x) { return al_float_to_int32_sat(x); }

void Pitch_Ctor(Unit* u)
{
    auto* unit = static_cast<Pitch*>(u);
    const Rate& full = *u->mParent->mFullRate;
    const int32_t blockLength = full.mBlockLength;
    unit->buffer = nullptr;
    unit->freq = In0(u, kInitFreq);
    unit->minFreq = In0(u, kMinFreq);
    unit->maxFreq = In0(u, kMaxFreq);
    unit->ampThreshold = In0(u, kAmpThreshold);
    unit->peakThreshold = In0(u, kPeakThreshold);
    const float lo = std::min(unit->minFreq, unit->maxFreq);
    const float hi = std::max(unit->minFreq, unit->maxFreq);
    const float execFreq = std::max(lo, std::min(hi, In0(u, kExecFreq)));
    // Wide enough that the lowest count, minus one, wraps as an unsigned count rather than overflowing.
    const uint32_t bins = static_cast<uint32_t>(int64_t{Truncated(In0(u, kMaxBinsPerOctave))} - 1);
    unit->octaveBits = BitLength(bins);
    unit->medianSize = std::clamp(Truncated(In0(u, kMedian)), 0, kMaxMedian);

    const int32_t d = Truncated(In0(u, kDownSample));
    int64_t divisor = 0;
    if (IsAudio(u, kSignal)) {
        unit->downSample = std::clamp(d, 1, blockLength);
        divisor = unit->downSample;
        u->mCalcFunc = Pitch_next_a;
    } else {
        unit->downSample = std::max(d, 1);
        divisor = int64_t{unit->downSample} * blockLength;
        u->mCalcFunc = Pitch_next_k;
    }
    unit->rate = static_cast<float>(full.mSampleRate / static_cast<double>(divisor));
    unit->minPeriod = Truncated(unit->rate / unit->maxFreq);
    unit->maxPeriod = Truncated(unit->rate / unit->minFreq);
    unit->execPeriod = std::max(Truncated(unit->rate / execFreq), blockLength);

    // Periods from a minimum frequency of 0 (or an execution frequency of 0) are unbounded: such a
    // buffer cannot be had, like any other the pool cannot give.
    const int64_t size = std::max(2 * int64_t{unit->maxPeriod}, int64_t{unit->execPeriod});
    constexpr int64_t kLargest = int64_t{1} << 28;
    if (size > kLargest || !(unit->buffer = static_cast<float*>(
                                 ft->fRTAlloc(u->mWorld, sizeof(float) * static_cast<size_t>(size))))) {
        GiveUpForMemory(ft, u, "Pitch_Ctor");
        return;
    }
    unit->size = static_cast<int32_t>(size);
    unit->index = 0;
    unit->readPos = 0;
    unit->confidence = 0.f;
    for (int i = 0; i < kMaxMedian; ++i) {
        unit->values[i] = unit->freq;
        unit->ages[i] = i;
    }
    unit->clarity = In0(u, kClarity) > 0.f;
    u->mOutBuf[0][0] = 0.f;
    u->mOutBuf[1][0] = 0.f;
}

void Pitch_Dtor(Unit* u) { ft->fRTFree(u->mWorld, static_cast<Pitch*>(u)->buffer); }

}  // namespace

void DefinePitchUnit(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "Pitch", sizeof(Pitch), Pitch_Ctor, Pitch_Dtor, {11, 2});
}
