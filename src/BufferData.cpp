/*
 * Installs, fills and describes sound buffers by working directly on the World's two arrays of
 * buffer records. The non-real-time record leads: installing completes it first and then copies it
 * whole to the real-time array, while filling and reporting look at the non-real-time record
 * alone. Filling needs a buffer that already has sample memory, so something must have installed
 * or allocated it before. Each entry point finishes its checks before its first write.
 */
#include "BufferData.h"

#include "synth/common/AlLog.h"
#include "synth/server/BufferRecords.h"
#include "synth/server/SndBuf.h"
#include "synth/server/World.h"

#include <cstring>

#include <sndfile.h>

namespace {

// The sign is tested before the cast, because -1 as an unsigned number would be 4294967295.
bool IsBufferNumber(const World* world, int bufnum)
{
    return bufnum >= 0 && static_cast<uint32_t>(bufnum) < world->mNumBuffers;
}

// The checks that reading into a buffer and reporting on one share; null after logging why.
SndBuf* NrtBufferFor(const char* entry, const char* pointerName, World* world, int bufnum, const void* pointer)
{
    if (!world || !pointer) {
        al_log("[%s] Error: NULL world or %s pointer\n", entry, pointerName);
        return nullptr;
    }
    if (!IsBufferNumber(world, bufnum)) {
        al_log("[%s] Error: Invalid buffer number %d\n", entry, bufnum);
        return nullptr;
    }
    if (!world->mBuffersNrt) {
        al_log("[%s] Error: Failed to get buffer %d\n", entry, bufnum);
        return nullptr;
    }
    return &world->mBuffersNrt[bufnum];
}

} // namespace

int buffer_set_data(World* world, int bufnum, float* data, int frames, int channels, double sampleRate,
                    bool skipGuardFrames)
{
    if (!world || !data) {
        al_log("[buffer_set_data] Error: NULL world or data pointer\n");
        return -1;
    }
    if (!IsBufferNumber(world, bufnum)) {
        al_log("[buffer_set_data] Error: Invalid buffer number %d (max: %d)\n", bufnum,
               static_cast<int>(world->mNumBuffers) - 1);
        return -1;
    }
    // The sample count must fit the buffer's 32-bit fields, as for buffers the core allocates.
    if (frames <= 0 || channels <= 0 || int64_t{frames} * channels > kMaxSndBufSamples) {
        al_log("[buffer_set_data] Error: Invalid dimensions (frames: %d, channels: %d)\n", frames, channels);
        return -1;
    }
    if (!world->mBuffersNrt) {
        al_log("[buffer_set_data] Error: Failed to get NRT buffer %d\n", bufnum);
        return -1;
    }

    // From here on nothing can fail, so the old record may be overwritten field by field.
    SndBuf* nrt = &world->mBuffersNrt[bufnum];
    // A file that a read left open belongs to the contents being replaced; once the record forgets
    // it nothing would ever close it.
    if (nrt->sndFile)
        SndBuf_CloseFile(nrt->sndFile);
    // The offset counts floats, so it grows with the channels: a stereo buffer starts 6 floats
    // after data. The frames argument does not include those 3 guard frames.
    nrt->data = skipGuardFrames ? data + 3 * channels : data;
    nrt->channels = channels;
    nrt->frames = frames;
    // The product fits an int because the 64-bit check above has already bounded it.
    nrt->samples = frames * channels;
    SndBuf_SetMasks(nrt, nrt->samples);
    nrt->sampleRate = sampleRate;
    nrt->sampleDur = 1.0 / sampleRate;
    nrt->coord = 0;
    nrt->sndFile = nullptr;

    // Without a real-time array the call still succeeds, and the new non-real-time record stays in
    // place.
    if (!world->mBuffers) {
        al_log("[buffer_set_data] Warning: Could not get RT buffer %d\n", bufnum);
        return 0;
    }
    world->mBuffers[bufnum] = *nrt;
    if (world->mBufferUpdates)
        world->mBufferUpdates[bufnum].writes++;
    return 0;
}

// The unnamed last parameter is the source's sample rate; it is ignored, so frames are copied one
// for one without resampling.
int buffer_read_data(World* world, int bufnum, const float* data, int frames, int channels, int startFrame,
                     double)
{
    SndBuf* buf = NrtBufferFor("buffer_read_data", "data", world, bufnum, data);
    if (!buf)
        return -1;
    if (!buf->data) {
        al_log("[buffer_read_data] Error: Buffer %d has no data allocated\n", bufnum);
        return -1;
    }
    if (startFrame < 0 || startFrame >= buf->frames) {
        al_log("[buffer_read_data] Error: bufStartFrame %d out of range (0-%d)\n", startFrame, buf->frames - 1);
        return -1;
    }
    if (channels != buf->channels) {
        al_log("[buffer_read_data] Error: Channel mismatch (source: %d, buffer: %d)\n", channels, buf->channels);
        return -1;
    }
    // A negative count would turn into a huge copy.
    if (frames < 0) {
        al_log("[buffer_read_data] Error: Invalid frame count %d\n", frames);
        return -1;
    }
    // With 100 frames in the buffer and startFrame 90, 10 are left, so a request for 20 is cut to
    // 10. The range check above keeps this at 1 or more.
    const int framesLeft = buf->frames - startFrame;
    if (frames > framesLeft) {
        al_log("[buffer_read_data] Warning: Truncating write from %d to %d frames\n", frames, framesLeft);
        frames = framesLeft;
    }
    // Widening to size_t before multiplying keeps the offset and byte count out of int arithmetic.
    // The source must not overlap the buffer, as memcpy requires.
    std::memcpy(buf->data + static_cast<size_t>(startFrame) * channels, data,
                static_cast<size_t>(frames) * channels * sizeof(float));
    return 0;
}

int buffer_get_info(World* world, int bufnum, buffer_info_t* info)
{
    const SndBuf* buf = NrtBufferFor("buffer_get_info", "info", world, bufnum, info);
    if (!buf)
        return -1;
    info->bufnum = static_cast<uint32_t>(bufnum);
    info->frames = buf->frames;
    info->channels = buf->channels;
    info->sampleRate = buf->sampleRate;
    return 0;
}
