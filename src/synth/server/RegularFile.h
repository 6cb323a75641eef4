#pragma once

// Opening the files that clients name by path ("/b_read", "/b_write", "/d_load", the sample
// loader). These are opened on threads that serve every client, so a path must never make them
// wait: a FIFO blocks open() until someone opens its other end, and a device or socket may block
// or misbehave when read. Only regular files are opened; any other kind of file is refused with a
// reason, without waiting and, for a path that already names one, without opening it at all.

#include <cstddef>

#include <sndfile.h>

enum class FileAccess {
    Read,
    Write,  // created when missing, emptied when present
};

// An open descriptor of the regular file at path, or -1 with the reason written to why (at most
// whyCapacity bytes, always terminated).
int RegularFile_Open(const char* path, FileAccess access, char* why, size_t whyCapacity);

// As RegularFile_Open, with the reason worded as RegularFile_OpenSound words it: a system error as
// libsndfile words one. For a descriptor the caller hands to libsndfile itself.
int RegularFile_OpenForSound(const char* path, FileAccess access, char* why, size_t whyCapacity);

// A system error code worded as RegularFile_OpenSound words the failure of an open with it, for a
// path that is refused without trying (one longer than any the system opens).
void RegularFile_DescribeSoundError(int error, char* why, size_t whyCapacity);

// A sound file opened through RegularFile_Open and libsndfile; null with the reason in why (the
// refusal, the system's error text or libsndfile's). For Write, info describes the file to make.
SNDFILE* RegularFile_OpenSound(const char* path, FileAccess access, SF_INFO* info, char* why, size_t whyCapacity);

// The reason given for a path that is not a regular file.
inline constexpr const char* kNotARegularFile = "not a regular file";
