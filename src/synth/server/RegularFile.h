#pragma once

// Opening the files that clients name by path ("/b_read", "/b_write", "/d_load", the sample
// loader). These are opened on threads that serve every client, so a path must never make them
// wait: a FIFO blocks open() until someone opens its other end, and a device or socket may block
// or misbehave when read. Only regular files are opened; any other kind of file is refused with a
// reason, without waiting and, for a path that already names one, without opening it at all.

#include <climits>
#include <cstddef>
#include <cstdint>

#include <sndfile.h>

enum class FileAccess {
    Read,
    Write,  // created when missing; a file present keeps its bytes until the writer writes over them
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

// How a replacing write ended (RegularFile_WriteReplacing).
enum class ReplacingWrite {
    Written,     // the file at the path holds what was written
    NotOpened,   // no file could be made or opened; what was at the path is as it was; why says why
    NotWritten,  // the write failed and said why itself: written beside, what was at the path is as it
                 // was; written in place, the file holds what the disk took
    NotPlaced,   // the new file was whole but could not take the path's place; it is removed, what was at
                 // the path is as it was; why says why
};

// How the reasons of RegularFile_WriteReplacing are worded: as the system words an error, or as
// RegularFile_OpenForSound words one, for a file libsndfile writes.
enum class ReasonWording { System, Sound };

// RegularFile_WriteReplacing with its steps as plain functions of `context`.
ReplacingWrite RegularFile_WriteReplacingWith(const char* path, ReasonWording wording, char* why, size_t whyCapacity,
                                              bool (*write)(void* context, int fd, bool inPlace),
                                              void (*abandon)(void* context), void* context);

// Writes the file at `path` so that a write that fails (a full disk, a format libsndfile refuses)
// leaves what was there as it was: `write` is handed a new regular file beside it, hidden
// (.NAME.PID-N.part), and that file takes the path's place by a rename once `write` returns true.
// - What is at the path is not touched before then: only a regular file may be replaced (anything
//   else is refused, as RegularFile_Open refuses it), nor one this process may not write. The new
//   file takes its permissions and, as far as the system lets it, its owner and group.
// - A symbolic link at the path stays a link: the file it names is written, and a missing one is
//   made where the link points, as a write through the link makes it; a link loop is refused.
// - Where the new file cannot be made beside it (the folder's permissions, a read-only file system
//   under a file mounted writable, a file system out of inodes), or the system refuses the rename
//   (a file mounted at the path, another user's file in a sticky folder, another file system), the
//   file itself is opened and handed to `write`, as a write in place always could be: it is
//   permitted. After a refused rename, `abandon` first closes what the first `write` left open.
// - `write` (int fd, bool inPlace) → bool takes the descriptor over: on false it has closed it and
//   said why itself; on true it may keep it open. inPlace tells it that it writes the file itself,
//   whose old bytes are still there: it reserves the room for what it writes first
//   (RegularFile_Reserve) before it touches one, so that a write the disk cannot take leaves the
//   file whole, then writes over them and cuts off what is left past its end.
// Runs where nothing may allocate: the names are plain arrays, `write` and `abandon` are called
// through plain pointers.
template <class Write, class Abandon>
ReplacingWrite RegularFile_WriteReplacing(const char* path, ReasonWording wording, char* why, size_t whyCapacity,
                                          Write&& write, Abandon&& abandon)
{
    struct Steps {
        Write& write;
        Abandon& abandon;
    } steps{write, abandon};
    return RegularFile_WriteReplacingWith(
        path, wording, why, whyCapacity,
        [](void* context, int fd, bool inPlace) { return static_cast<Steps*>(context)->write(fd, inPlace); },
        [](void* context) { static_cast<Steps*>(context)->abandon(); }, &steps);
}

// Reserves room on the disk for the first `bytes` bytes of the file open on `fd`, without changing
// a byte of it: writes within them then find room. 0, or the system's error code (ENOSPC: the
// disk lacks the room), and then the file is as it was. Where the file system reserves nothing
// ahead of a file's end (ext2, ext3, ext4 without extents) the room is taken by writing zeros
// where zeros read (holes, and past the end): the file may then be longer, with zeros past its old
// end, until the writer cuts it to its new length.
int RegularFile_Reserve(int fd, int64_t bytes);

// The reason given for a path that is not a regular file.
inline constexpr const char* kNotARegularFile = "not a regular file";
