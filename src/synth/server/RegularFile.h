#pragma once

// Opening the files that clients name by path ("/b_read", "/b_write", "/d_load", the sample
// loader). These are opened on threads that serve every client, so a path must never make them
// wait: a FIFO blocks open() until someone opens its other end, and a device or socket may block
// or misbehave when read. Only regular files are opened; any other kind of file is refused with a
// reason, without waiting and, for a path that already names one, without opening it at all.

#include <climits>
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

// A file written beside the one it is to replace, and renamed onto it once whole: a write that
// fails (a full disk, a format libsndfile refuses) leaves the file at the path as it was. Made by
// RegularFile_OpenReplacement, then either placed or discarded. Plain arrays: it is made where
// nothing may allocate.
struct FileReplacement {
    char target[PATH_MAX] = {};     // the file replaced: the path, or the file a symbolic link there names
    char temporary[PATH_MAX] = {};  // the new file beside it; empty when the file is written in place
};

// An open descriptor of a new regular file beside `path`, or -1 with the reason worded as
// RegularFile_Open words it. What is at the path is not touched: only a regular file may be
// replaced (anything else is refused, as RegularFile_Open refuses it), and the new file takes its
// permissions and, as far as the system lets it, its owner and group. A symbolic link at the path
// stays, the file it names is replaced. Where the folder takes no new file (its permissions) but the
// file there may be written, the file itself is opened and emptied, as a write always did.
int RegularFile_OpenReplacement(FileReplacement* replacement, const char* path, char* why, size_t whyCapacity);
// The same with the reason worded as RegularFile_OpenForSound words it.
int RegularFile_OpenReplacementForSound(FileReplacement* replacement, const char* path, char* why,
                                        size_t whyCapacity);

// Renames the new file onto the one it replaces, once its descriptor is done with or while it stays
// open; false with the system's reason, the new file removed, when the system refuses.
bool RegularFile_PlaceReplacement(FileReplacement* replacement, char* why, size_t whyCapacity);

// Removes a new file that is not to take the file's place (the write failed); nothing for a file
// written in place.
void RegularFile_DiscardReplacement(FileReplacement* replacement);

// The reason given for a path that is not a regular file.
inline constexpr const char* kNotARegularFile = "not a regular file";
