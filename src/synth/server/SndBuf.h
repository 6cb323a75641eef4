#pragma once

#include <sndfile.h>

#include <cstdint>

// A sound buffer as units and commands see it. Frames are interleaved: frame f, channel c is at
// data[f * channels + c].
struct SndBuf {
    double sampleRate;
    double sampleDur;   // 1 / sampleRate
    float* data;        // engine-heap memory, or null when the buffer holds nothing
    int32_t channels;
    int32_t samples;    // channels * frames
    int32_t frames;
    int32_t mask;       // largest power of two not above samples, minus 1
    int32_t mask1;      // mask - 1
    int32_t coord;      // coordinate form of spectral data
    SNDFILE* sndFile;   // a file left open by a buffer command, else null
};

// Counts the replacements of a buffer's record.
struct SndBufUpdateCounter {
    uint32_t reads;
    uint32_t writes;
};

// Most samples one buffer may hold, so that every count fits the 32-bit fields above.
constexpr int64_t kMaxSndBufSamples = 0x1FFFFFFF;

// Index masks of a buffer of the given (positive) sample count.
void SndBuf_SetMasks(SndBuf* buf, int32_t samples);

// Gives the buffer a new zeroed sample block from the engine heap and fills its fields.
// Returns 0, or 1 for a non-positive or too large size (record unchanged) or when the heap
// has no room (data set to null). The previous block is not freed: the caller owns it.
int32_t bufAlloc(SndBuf* buf, int32_t channels, int32_t frames, double sampleRate);

// Sets info->format from a header-format name and a sample-format name (both compared without
// regard to case; null means "AIFF" and "int16"). Returns 1 for an unknown name.
int32_t sndfileFormatInfoFromStrings(SF_INFO* info, const char* headerFormat, const char* sampleFormat);
