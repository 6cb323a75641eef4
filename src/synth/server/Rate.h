#pragma once

#include <cstdint>

// Timing constants of one calculation rate, precomputed so units never divide per sample.
struct Rate {
    double mSampleRate;
    double mSampleDur;        // 1 / sampleRate
    double mBlockDur;         // blockLength / sampleRate
    double mBlockRate;        // sampleRate / blockLength
    double mSlopeFactor;      // 1 / blockLength
    double mRadiansPerSample; // 2 pi / sampleRate
    int32_t mBlockLength;
    // Filters unrolled three samples at a time run mFilterLoops passes and mFilterRemain
    // leftover samples; mFilterSlope ramps a coefficient across the passes.
    int32_t mFilterLoops;
    int32_t mFilterRemain;
    double mFilterSlope;
};

void Rate_Init(Rate* rate, double sampleRate, int32_t blockLength);
