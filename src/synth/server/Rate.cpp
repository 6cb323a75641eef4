/*
 * Fills a Rate from the sample rate and block length; both serve as divisors, so neither may be
 * zero.
 */
#include "synth/server/Rate.h"

#include <cmath>

void Rate_Init(Rate* rate, double sampleRate, int32_t blockLength)
{
    rate->mSampleRate = sampleRate;
    rate->mSampleDur = 1.0 / sampleRate;
    rate->mBlockDur = blockLength / sampleRate;
    rate->mBlockRate = sampleRate / blockLength;
    rate->mSlopeFactor = 1.0 / blockLength;
    rate->mRadiansPerSample = 2.0 * std::acos(-1.0) / sampleRate;
    rate->mBlockLength = blockLength;
    rate->mFilterLoops = blockLength / 3;
    // A block of 64 gives 21 passes and 1 leftover sample.
    rate->mFilterRemain = blockLength - 3 * rate->mFilterLoops;
    // Blocks of 1 or 2 samples make no pass; 0 avoids dividing by zero.
    rate->mFilterSlope = blockLength <= 2 ? 0.0 : 1.0 / rate->mFilterLoops;
}
