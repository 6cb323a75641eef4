#pragma once

// What the buffer commands share about the World's buffers: which record a buffer number
// addresses, how a finished record becomes visible to the units, how sample memory goes back
// to the engine heap, and how a command reports a failure of its own.

#include <cstdint>

#include "synth/server/SndBuf.h"

struct World;
struct ReplyAddress;

// Whether the World has buffer records to address at all.
bool World_HasBuffers(const World* world);

// The record index a client's buffer number addresses: the number itself when it is a buffer of
// the World (compared as unsigned), else 0. Only meaningful when World_HasBuffers.
uint32_t World_BufferIndex(const World* world, int32_t bufnum);

SndBuf* World_NrtBuffer(World* world, int32_t bufnum);
SndBuf* World_RtBuffer(World* world, int32_t bufnum);

// Makes the record what the units see and counts the replacement.
void World_InstallBuffer(World* world, int32_t bufnum, const SndBuf& record);

// Samples a buffer record may be read or written at: none when it has no sample block.
int32_t SndBuf_UsableSamples(const SndBuf* buf);

// Gives a buffer's sample block back to the engine heap by the block's start, also when the
// samples sit behind guard frames. Memory the heap did not hand out is left alone.
void SndBuf_ReleaseSamples(float* samples, int32_t channels);

// "/fail" command text bufnum, with the text formatted and written to the log exactly as sent.
void Buffer_SendFailure(ReplyAddress* reply, const char* command, int32_t bufnum, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Closes a sound file that a buffer command left open in a buffer's record: one written is closed
// as KeptSoundFile_Close closes it, which lets go of its hold on the file (HeldFiles.h).
void SndBuf_CloseFile(SNDFILE* file);

// Closes the sound file that the buffer's non-real-time record holds open, if any, and forgets
// it in both records, so that no record is left naming a closed file.
void World_CloseBufferFile(World* world, int32_t bufnum);

// The reply text of a buffer command that could not give a buffer its sample memory.
constexpr const char* kBufferAllocationFailed = "Buffer allocation failed";
// The reply text of a buffer command whose sound file could not be opened: the path, then the
// reason (the system's or libsndfile's).
constexpr const char* kBufferFileOpenFailed = "File '%s' could not be opened: %s\n";
// The reply text of a "/b_write" whose file could not be written whole (a full disk): the path,
// then the system's reason. The file keeps what was written.
constexpr const char* kBufferFileWriteFailed = "File '%s' could not be written: %s\n";
