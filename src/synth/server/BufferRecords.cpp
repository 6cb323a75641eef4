/*
 * Resolves buffer numbers to records, publishes finished records, closes their sound files and
 * reports failures. Each number has two records at one index, one in mBuffersNrt and one in
 * mBuffers. World_InstallBuffer overwrites only the second, so callers keep the first in step
 * themselves.
 */
#include "synth/server/BufferRecords.h"

#include <cstdarg>
#include <cstdio>

#include "EngineHeapBlocks.h"
#include "synth/common/AlLog.h"
#include "synth/server/KeptSoundFiles.h"
#include "synth/server/Replies.h"
#include "synth/server/World.h"

bool World_HasBuffers(const World* world)
{
    return world->mNumBuffers > 0 && world->mBuffers && world->mBuffersNrt && world->mBufferUpdates;
}

uint32_t World_BufferIndex(const World* world, int32_t bufnum)
{
    // A negative number wraps to a huge unsigned one: -1 becomes 4294967295, fails the comparison
    // and falls back to record 0.
    const auto index = static_cast<uint32_t>(bufnum);
    return index < world->mNumBuffers ? index : 0;
}

SndBuf* World_NrtBuffer(World* world, int32_t bufnum) { return &world->mBuffersNrt[World_BufferIndex(world, bufnum)]; }

SndBuf* World_RtBuffer(World* world, int32_t bufnum) { return &world->mBuffers[World_BufferIndex(world, bufnum)]; }

void World_InstallBuffer(World* world, int32_t bufnum, const SndBuf& record)
{
    const uint32_t index = World_BufferIndex(world, bufnum);
    // The replaced record's samples are not released here; a caller that wants them freed must
    // still hold their pointer.
    world->mBuffers[index] = record;
    world->mBufferUpdates[index].writes++;
}

int32_t SndBuf_UsableSamples(const SndBuf* buf) { return buf->data && buf->samples > 0 ? buf->samples : 0; }

void SndBuf_ReleaseSamples(float* samples, int32_t channels)
{
    zfree(auralith_heap_block_of_samples(samples, channels));
}

void Buffer_SendFailure(ReplyAddress* reply, const char* command, int32_t bufnum, const char* format, ...)
{
    // Room for a path as long as a message can carry; a longer text is cut, not overrun.
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The text may hold percent signs from a path, so it is passed as an argument, never as the
    // format.
    al_log("%s", text);
    SendFailureWithIntValue(reply, command, text, bufnum);
}

void SndBuf_CloseFile(SNDFILE* file)
{
    // False leaves the handle to sf_close; calling both after a success would close it twice.
    if (!KeptSoundFile_Close(file))
        sf_close(file);
}

void World_CloseBufferFile(World* world, int32_t bufnum)
{
    SndBuf* nrt = World_NrtBuffer(world, bufnum);
    SNDFILE* file = nrt->sndFile;
    if (!file)
        return;
    SndBuf_CloseFile(file);
    nrt->sndFile = nullptr;
    // A record installed while the file was open carries the same handle.
    SndBuf* rt = World_RtBuffer(world, bufnum);
    // A different handle in this record is left alone.
    if (rt->sndFile == file)
        rt->sndFile = nullptr;
}
