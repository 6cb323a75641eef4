/*
 * Gives sound buffers their zeroed sample memory and the sizes and index masks that go with it,
 * and turns header and sample format names into a libsndfile format code. Both jobs return 0 on
 * success and 1 on refusal.
 */
#include "synth/server/SndBuf.h"

#include "EngineHeap.h"

#include <bit>
#include <cstring>
#include <strings.h>

// The masks come from the largest power of two that fits in the sample count, so that an index can
// be wrapped with a bitwise and. For 1000 samples that is 512, giving mask 511 and mask1 510.
void SndBuf_SetMasks(SndBuf* buf, int32_t samples)
{
    buf->mask = static_cast<int32_t>(std::bit_floor(static_cast<uint32_t>(samples))) - 1;
    buf->mask1 = buf->mask - 1;
}

int32_t bufAlloc(SndBuf* buf, int32_t channels, int32_t frames, double sampleRate)
{
    if (channels <= 0 || frames <= 0)
        return 1;
    // Multiplied in 64 bits, because two valid int32 counts can overflow: 65536 channels by 65536
    // frames is 2^32. The limit is checked before the product is narrowed to int32 below.
    const int64_t samples = int64_t{channels} * frames;
    if (samples > kMaxSndBufSamples)
        return 1;

    const size_t bytes = static_cast<size_t>(samples) * sizeof(float);
    auto* data = static_cast<float*>(auralith_heap_alloc(bytes));
    if (!data) {
        // A failed allocation clears the data pointer but leaves the other fields as they were,
        // whereas refused sizes touch nothing. The previous pointer is overwritten here and on
        // success without being freed, so releasing it is up to the caller.
        buf->data = nullptr;
        return 1;
    }
    std::memset(data, 0, bytes);
    buf->data = data;
    buf->channels = channels;
    buf->frames = frames;
    buf->samples = static_cast<int32_t>(samples);
    SndBuf_SetMasks(buf, buf->samples);
    buf->sampleRate = sampleRate;
    buf->sampleDur = 1.0 / sampleRate;
    return 0;
}

namespace {

struct FormatName {
    const char* name;
    int format;
};

constexpr FormatName kHeaderFormats[] = {
    {"AIFF", SF_FORMAT_AIFF}, {"AIFC", SF_FORMAT_AIFF},   {"RIFF", SF_FORMAT_WAV},  {"WAVE", SF_FORMAT_WAV},
    {"WAV", SF_FORMAT_WAV},   {"WAVEX", SF_FORMAT_WAVEX}, {"Sun", SF_FORMAT_AU},    {"NeXT", SF_FORMAT_AU},
    {"IRCAM", SF_FORMAT_IRCAM}, {"raw", SF_FORMAT_RAW},   {"MAT4", SF_FORMAT_MAT4}, {"MAT5", SF_FORMAT_MAT5},
    {"PAF", SF_FORMAT_PAF},   {"SVX", SF_FORMAT_SVX},     {"NIST", SF_FORMAT_NIST}, {"VOC", SF_FORMAT_VOC},
    {"W64", SF_FORMAT_W64},   {"PVF", SF_FORMAT_PVF},     {"XI", SF_FORMAT_XI},     {"HTK", SF_FORMAT_HTK},
    {"SDS", SF_FORMAT_SDS},   {"AVR", SF_FORMAT_AVR},     {"SD2", SF_FORMAT_SD2},   {"FLAC", SF_FORMAT_FLAC},
    {"CAF", SF_FORMAT_CAF},   {"RF64", SF_FORMAT_RF64},
};

constexpr FormatName kSampleFormats[] = {
    {"uint8", SF_FORMAT_PCM_U8}, {"int8", SF_FORMAT_PCM_S8}, {"int16", SF_FORMAT_PCM_16},
    {"int24", SF_FORMAT_PCM_24}, {"int32", SF_FORMAT_PCM_32}, {"float", SF_FORMAT_FLOAT},
    {"double", SF_FORMAT_DOUBLE}, {"mulaw", SF_FORMAT_ULAW}, {"ulaw", SF_FORMAT_ULAW},
    {"alaw", SF_FORMAT_ALAW},
};

template <size_t N>
bool LookUpFormat(const FormatName (&table)[N], const char* name, int* format)
{
    for (const FormatName& entry : table) {
        // Whole names are compared without regard to case: "wav" finds WAV, and "wavex" is not
        // taken for it.
        if (strcasecmp(entry.name, name) == 0) {
            *format = entry.format;
            return true;
        }
    }
    return false;
}

} // namespace

int32_t sndfileFormatInfoFromStrings(SF_INFO* info, const char* headerFormat, const char* sampleFormat)
{
    int major = 0;
    if (!LookUpFormat(kHeaderFormats, headerFormat ? headerFormat : "AIFF", &major))
        return 1;
    int subtype = 0;
    // An empty name matches no entry and is refused with the unknown ones.
    if (!LookUpFormat(kSampleFormats, sampleFormat ? sampleFormat : "int16", &subtype))
        return 1;
    // The container and the sample encoding occupy separate bits, so they combine with an or. The
    // format is written only once both names are known; whether the container accepts that
    // encoding is not checked here.
    info->format = major | subtype;
    return 0;
}
