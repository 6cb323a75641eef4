#pragma once

// A sound file written with every write checked ("/b_write", recordings). libsndfile does not
// report every write the disk refuses: FLAC's encoder writes its last block while the file is
// closed, and the closing then answers success although that block never reached the disk. Here
// libsndfile writes through callbacks of our own on our own descriptor, which keep the first
// write the system refused and its reason, so a file the disk did not hold is never taken for
// whole, whatever its format. Frames are written so that no sample can upset an encoder
// (SoundFile_WriteFrames).
//
// The file may hold older bytes (a file written in place): they are written over from the start,
// and what lies past the end of the new file is cut off when it is closed. Until then libsndfile
// sees the file as long as what it wrote, so that the sizes it puts in a header are the new
// file's. With no descriptor the output only measures: nothing is written, and `end` tells how
// long the file would be.

#include <cstddef>
#include <cstdint>

#include <sndfile.h>

struct SoundFileOutput {
    SNDFILE* file = nullptr;
    int format = 0;  // libsndfile's, as opened
    int channels = 0;
    int fd = -1;  // -1 while only measuring
    int64_t position = 0;  // where libsndfile reads or writes next
    int64_t end = 0;  // the end of what was written: the file's length as libsndfile sees it
    int systemError = 0;  // the system's error code of the first refused write; 0 while none was
    char failure[192] = {};  // why the file is not whole; empty while it is
    int64_t bytesKept = 0;  // the file's size once closed
};

// Takes over `fd` (a regular file opened for writing, e.g. by RegularFile_WriteReplacing; -1 to
// measure) and opens a sound file on it as `info` describes. False, with libsndfile's reason in
// `why`, when it refuses; the descriptor is closed then. The record is the callbacks' state: it
// must stay where it is until SoundFileOutput_Close.
bool SoundFileOutput_Open(SoundFileOutput* out, int fd, SF_INFO* info, char* why, size_t whyCapacity);

// Writes the file's header now, with the sizes of what was written so far: before any frame,
// since libsndfile writes a FLAC file's only with its first frames (a file of none would be left
// empty) and opens every file whatever its header write did; and again as a recording goes, so
// that a file the process does not live to close reads up to there. False when the disk refused
// it: SoundFileOutput_Failure says why, and the file takes no frames.
bool SoundFileOutput_WriteHeader(SoundFileOutput* out);

// Makes what was written so far reach the disk itself (not only the system's cache), so that a
// power cut keeps it. False when the disk did not take it: SoundFileOutput_Failure says why, and
// the file takes no more frames. A file that cannot be synchronised (no such thing on its file
// system) counts as taken; a measuring output has nothing to keep.
bool SoundFileOutput_Sync(SoundFileOutput* out);

// Keeps what lies past the end of what was written from reading as part of the file, in a file
// written in place (its older bytes lie there) that is not closed yet: a file the process does not
// live to close, or one a reader opens while it is kept open. Cut off past `room` (the length the
// file is still to reach, whose room was reserved for it), and written over with zeros up to
// there, which keeps that room the file's: zeros read as no frame in any format. False when the
// disk refused: SoundFileOutput_Failure says why, and the file takes no more frames.
bool SoundFileOutput_ClearPastEnd(SoundFileOutput* out, int64_t room);

// Writes interleaved frames (as SoundFile_WriteFrames); the frames the file took. Once a write fell
// short (a full disk), nothing more is written and every call returns 0: the file keeps what it
// took before.
int64_t SoundFileOutput_Write(SoundFileOutput* out, const float* frames, int64_t count);

// Why the file is not whole (the system's reason for a refused write, or libsndfile's), or null.
const char* SoundFileOutput_Failure(const SoundFileOutput* out);

// Closes the sound file, so that libsndfile writes what it still holds (a FLAC file's last block,
// a header's final sizes), cuts off older bytes past the new file's end, then closes the
// descriptor. True when the disk took every byte of the file; else SoundFileOutput_Failure says
// why. bytesKept tells how much the file holds.
bool SoundFileOutput_Close(SoundFileOutput* out);

// Writes interleaved frames to a file of the given libsndfile format with sf_writef_float; the
// frames written. libsndfile's A-law and µ-law encoders ignore its clipping flag and look their
// table up with the sample as it is: a sample past full scale encodes as another value, and a
// large or non-finite one reads outside the table and ends the process. For those encodings the
// samples are clipped to -1 .. 1 here first (not a number as 0), through a block on the stack.
int64_t SoundFile_WriteFrames(SNDFILE* file, int format, int channels, const float* frames, int64_t count);
