#pragma once

// The look-ahead peak limiter shared by CvLimiter and CvLimiter2. The signal is delayed by L
// samples; the gain for each delayed sample is the smallest gain any of the last L + 1 input
// samples asks for (a monotonic window minimum), released with a speed that slows while much
// reduction is asked for, and smoothed by three moving averages in series whose total span stays
// within the look-ahead, so the gain is down before a peak leaves the delay line.
//
// The core owns no memory: its arrays live in one block the unit allocates (BlockFloats()
// four-byte elements) and hands to attach().

#include <cstddef>
#include <cstdint>

namespace corvel::dsp {

class CvLimiterCore {
public:
    struct Coefs {
        float level;           // the limit, a linear amplitude
        float release;         // per-sample release coefficient
        float slowRelease;     // the same for eight times the release time
        float activityFactor;  // smoothing of the activity measure (0.15 s)
    };

    static constexpr int32_t kMinDelay = 4;
    static constexpr int32_t kMaxDelay = 65536;

    // L for a look-ahead time: rounded to whole samples, 4 .. 65536; 4 when the time or the rate
    // is not above 0.
    static int32_t DelayLength(float lookAheadSeconds, double sampleRate);
    // Four-byte elements of the block for L and a channel count: channels L + 2 C + 3 B.
    static size_t BlockElements(int32_t delayLength, int32_t channels);

    // The state before a block is attached.
    void reset();
    // Lays the arrays out in `block` (BlockElements() elements) and clears the state: delay lines
    // silent, window empty, averages and gain at 1.
    void attach(void* block, int32_t delayLength, int32_t channels, double sampleRate);

    Coefs coefs(float level, float releaseSeconds) const;

    // The gain for one sample of peak magnitude `peak`; advances the gain computer by one sample.
    float nextGain(float peak, const Coefs& coefs);

    // n samples of one channel: out = gain * input delayed by L.
    void processMono(const float* in, float* out, int n, float level, float releaseSeconds);
    // n samples of two linked channels; `gain` may be null.
    void process(const float* inL, const float* inR, float* outL, float* outR, int n, float level,
                 float releaseSeconds, float* gain);

    int32_t delayLength() const { return mDelayLength; }

private:
    float* mDelayL = nullptr;
    float* mDelayR = nullptr;
    float* mWindowTargets = nullptr;
    uint32_t* mWindowStamps = nullptr;
    float* mRings[3] = {nullptr, nullptr, nullptr};
    double mSums[3] = {0.0, 0.0, 0.0};
    int32_t mRingPos[3] = {0, 0, 0};
    int32_t mRingLength = 1;  // B
    double mSampleRate = 44100.0;
    int32_t mDelayLength = 1;  // L
    int32_t mChannels = 1;
    int32_t mWindowCapacity = 4;  // C
    int32_t mDelayPos = 0;
    int32_t mWindowHead = 0;
    int32_t mWindowTail = 0;
    int32_t mWindowCount = 0;
    uint32_t mSampleCounter = 0;
    float mEnvelope = 1.f;
    float mOutputGain = 1.f;
    float mActivity = 0.f;
};

}  // namespace corvel::dsp
