/*
 * Computes a limiter's gain sample by sample and applies it to delayed audio. attach() has to come
 * first, since it carves the caller's block into delay lines, window and averages. The process
 * methods then derive coefficients once per call, pass each sample's peak to nextGain() and
 * multiply the result into the sample stored L samples earlier. Positions, sums and envelope
 * persist between calls, so at unchanged settings a block can be split into pieces without
 * changing the output.
 */
#include "synth/plugins/CvLimiterCore.h"

#include <algorithm>
#include <cmath>

namespace corvel::dsp {

namespace {

// Up to L + 1 targets stay in the window, and a new one is pushed before the expired one leaves,
// so L + 2 entries can be held for a moment.
int32_t WindowCapacity(int32_t delayLength) { return delayLength + 3; }
// Three averages of B samples span 3B - 2 <= L + 1 samples, the window the minimum covers.
int32_t RingLength(int32_t delayLength) { return (delayLength + 3) / 3; }

}  // namespace

int32_t CvLimiterCore::DelayLength(float lookAheadSeconds, double sampleRate)
{
    // The negated tests also catch a time or rate that is not a number.
    if (!(lookAheadSeconds > 0.f) || !(sampleRate > 0.0))
        return kMinDelay;
    const double samples = std::floor(static_cast<double>(lookAheadSeconds) * sampleRate + 0.5);
    // Tested before the cast, because a huge or infinite product would not fit an int32_t.
    if (!(samples < kMaxDelay))
        return kMaxDelay;
    return std::max(kMinDelay, static_cast<int32_t>(samples));
}

size_t CvLimiterCore::BlockElements(int32_t delayLength, int32_t channels)
{
    // For L = 480 and one channel, B is 161 and the total is 480 + 2 * 483 + 3 * 161 = 1929.
    return static_cast<size_t>(channels) * static_cast<size_t>(delayLength) +
           2 * static_cast<size_t>(WindowCapacity(delayLength)) + 3 * static_cast<size_t>(RingLength(delayLength));
}

// Drops the array pointers without freeing anything; the block stays the caller's to release.
void CvLimiterCore::reset() { *this = CvLimiterCore(); }

void CvLimiterCore::attach(void* block, int32_t delayLength, int32_t channels, double sampleRate)
{
    mDelayLength = delayLength;
    mChannels = channels;
    mWindowCapacity = WindowCapacity(delayLength);
    mRingLength = RingLength(delayLength);
    mSampleRate = sampleRate > 0.0 ? sampleRate : 44100.0;

    auto* floats = static_cast<float*>(block);
    mDelayL = floats;
    floats += delayLength;
    mDelayR = nullptr;
    if (channels == 2) {
        mDelayR = floats;
        floats += delayLength;
    }
    mWindowTargets = floats;
    floats += mWindowCapacity;
    for (float*& ring : mRings) {
        ring = floats;
        floats += mRingLength;
    }
    // The stamps can share the block because uint32_t is as wide as its four-byte elements.
    mWindowStamps = reinterpret_cast<uint32_t*>(floats);

    std::fill_n(mDelayL, static_cast<size_t>(channels) * static_cast<size_t>(delayLength), 0.f);
    std::fill_n(mWindowTargets, mWindowCapacity, 0.f);
    std::fill_n(mWindowStamps, mWindowCapacity, 0u);
    for (int r = 0; r < 3; ++r) {
        std::fill_n(mRings[r], mRingLength, 1.f);
        // Each sum has to equal its ring's contents, here B ones, because nextGain() only adjusts
        // it by differences.
        mSums[r] = mRingLength;
        mRingPos[r] = 0;
    }
    mDelayPos = 0;
    mWindowHead = mWindowTail = mWindowCount = 0;
    mSampleCounter = 0;
    mEnvelope = 1.f;
    mOutputGain = 1.f;
    mActivity = 0.f;
}

CvLimiterCore::Coefs CvLimiterCore::coefs(float level, float releaseSeconds) const
{
    Coefs c;
    c.level = level > 0.f ? level : 1e-6f;
    const float release = releaseSeconds > 0.f ? releaseSeconds : 1e-4f;
    const double r = static_cast<double>(release) * mSampleRate;
    // A release shorter than one sample gives 0, so the envelope jumps straight to the window
    // minimum.
    c.release = r >= 1.0 ? static_cast<float>(std::exp(-1.0 / r)) : 0.f;
    const double s = static_cast<double>(8.f * release) * mSampleRate;
    c.slowRelease = s >= 1.0 ? static_cast<float>(std::exp(-1.0 / s)) : 0.f;
    const double a = mSampleRate * static_cast<double>(0.15f);
    c.activityFactor = a >= 1.0 ? static_cast<float>(1.0 - std::exp(-1.0 / a)) : 1.f;
    return c;
}

float CvLimiterCore::nextGain(float peak, const Coefs& coefs)
{
    const float target = peak > coefs.level ? coefs.level / peak : 1.f;

    // The window keeps its targets increasing from head to tail: a new target drops every later
    // one that is not smaller, so the head is always the minimum of the samples still in it.
    const int32_t capacity = mWindowCapacity;
    while (mWindowCount > 0) {
        const int32_t last = mWindowTail == 0 ? capacity - 1 : mWindowTail - 1;
        if (mWindowTargets[last] < target)
            break;
        mWindowTail = last;
        --mWindowCount;
    }
    mWindowTargets[mWindowTail] = target;
    mWindowStamps[mWindowTail] = mSampleCounter;
    mWindowTail = mWindowTail + 1 == capacity ? 0 : mWindowTail + 1;
    ++mWindowCount;
    const uint32_t span = static_cast<uint32_t>(mDelayLength) + 1;
    // Unsigned subtraction keeps ages right when the counter wraps. With L = 4, stamp 10 still
    // counts at 14, when its sample leaves the delay, and goes at 15. The target just pushed has
    // age 0, so the loop stops before the window is empty.
    while (mSampleCounter - mWindowStamps[mWindowHead] >= span) {
        mWindowHead = mWindowHead + 1 == capacity ? 0 : mWindowHead + 1;
        --mWindowCount;
    }
    const float m = mWindowTargets[mWindowHead];

    mActivity = mActivity + (1.f - m - mActivity) * coefs.activityFactor;

    // Falling gain is taken at once; the averages below turn the step into a ramp.
    if (mEnvelope >= m) {
        mEnvelope = m;
    } else {
        // An average reduction of 0.25 already selects the slow release fully; 0.125 lies halfway
        // between the two coefficients.
        const float t = std::clamp(4.f * mActivity, 0.f, 1.f);
        const float c = coefs.release + (coefs.slowRelease - coefs.release) * t;
        mEnvelope = m + (mEnvelope - m) * c;
    }

    float v = mEnvelope;
    for (int r = 0; r < 3; ++r) {
        float* ring = mRings[r];
        int32_t& pos = mRingPos[r];
        // pos marks the oldest value, which leaves the sum as the new one enters, so the cost does
        // not grow with B. Each average then feeds the next.
        mSums[r] = mSums[r] + static_cast<double>(v) - static_cast<double>(ring[pos]);
        ring[pos] = v;
        pos = pos + 1 == mRingLength ? 0 : pos + 1;
        v = static_cast<float>(mSums[r] / mRingLength);
    }
    mOutputGain = v;
    ++mSampleCounter;
    return v;
}

void CvLimiterCore::processMono(const float* in, float* out, int n, float level, float releaseSeconds)
{
    const Coefs c = coefs(level, releaseSeconds);
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        const float g = nextGain(std::fabs(x), c);
        // The slot holds the input from L samples ago, so it is read before the new sample
        // overwrites it.
        const float y = g * mDelayL[mDelayPos];
        mDelayL[mDelayPos] = x;
        mDelayPos = mDelayPos + 1 == mDelayLength ? 0 : mDelayPos + 1;
        out[i] = y;
    }
}

// Needs a core attached with two channels, as mDelayR is null otherwise. Both inputs are read
// before either output is written at the same index, so the buffers may coincide.
void CvLimiterCore::process(const float* inL, const float* inR, float* outL, float* outR, int n, float level,
                            float releaseSeconds, float* gain)
{
    const Coefs c = coefs(level, releaseSeconds);
    for (int i = 0; i < n; ++i) {
        const float xL = inL[i];
        const float xR = inR[i];
        const float aL = std::fabs(xL);
        const float aR = std::fabs(xR);
        // The larger magnitude; a left sample that is not a number gives the right one.
        const float peak = aL >= aR ? aL : aR;
        const float g = nextGain(peak, c);
        const float yL = g * mDelayL[mDelayPos];
        const float yR = g * mDelayR[mDelayPos];
        mDelayL[mDelayPos] = xL;
        mDelayR[mDelayPos] = xR;
        mDelayPos = mDelayPos + 1 == mDelayLength ? 0 : mDelayPos + 1;
        outL[i] = yL;
        outR[i] = yR;
        if (gain)
            gain[i] = g;
    }
}

}  // namespace corvel::dsp
