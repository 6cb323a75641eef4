#include "synth/server/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// OpenRegular's answer for a path that names something other than a regular file; no system
// error code is this large.
constexpr int kNotRegular = INT_MIN;

int Refuse(int fd)
{
    if (fd >= 0)
        ::close(fd);
    return kNotRegular;
}

// The descriptor, kNotRegular, or another negative number: minus the system's error code. A file
// written in place is opened for reading too where the system lets this process read it: its room
// is reserved by looking at its blocks (RegularFile_Reserve).
int OpenRegular(const char* path, FileAccess access, bool inPlace = false)
{
    // A path that already names something else is not even opened: opening a device can have
    // effects of its own.
    struct stat info;
    if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode))
        return Refuse(-1);

    // O_NONBLOCK makes the open of a FIFO that took the path's place meanwhile return at once;
    // the type is checked again on what was really opened.
    const int flags = (access == FileAccess::Read ? O_RDONLY : O_WRONLY | O_CREAT) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = inPlace ? ::open(path, (flags & ~O_WRONLY) | O_RDWR, 0666) : -1;
    if (fd < 0)
        fd = ::open(path, flags, 0666);
    if (fd < 0)
        return -errno;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return Refuse(fd);

    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// The text of a system error code.
const char* ErrorText(int error, char* buffer, size_t capacity)
{
    // The GNU form returns the text, which may or may not be the buffer.
    return strerror_r(error, buffer, capacity);
}

void SetReason(char* why, size_t capacity, const char* text)
{
    if (why && capacity > 0)
        std::snprintf(why, capacity, "%s", text);
}

// A file written beside the one it is to replace, or that file itself, written in place. Plain
// arrays: it is made where nothing may allocate.
struct FileReplacement {
    char target[PATH_MAX] = {};     // the file replaced: the path, or the file the symbolic links there lead to
    char temporary[PATH_MAX] = {};  // the new file beside it; empty when none is (left)
    bool inPlace = false;           // the target itself is written
};

// As many links as the system follows in one path (Linux's MAXSYMLINKS).
constexpr int kMaxLinksFollowed = 40;

// Sets target to the file a write to path writes: the path itself, or the file the symbolic link
// at it names, link after link, which need not exist yet (a write through a dangling link makes it
// where the link points). Only the last name is followed: the folders on the way are the system's
// to resolve, as they are for the rename. 0, or minus the system's error code (ELOOP for a loop).
int FollowLinks(FileReplacement* replacement, const char* path)
{
    char* target = replacement->target;
    if (std::strlen(path) >= sizeof replacement->target)
        return -ENAMETOOLONG;
    std::strcpy(target, path);
    for (int followed = 0;; ++followed) {
        struct stat info;
        if (::lstat(target, &info) != 0)
            return errno == ENOENT ? 0 : -errno;
        if (!S_ISLNK(info.st_mode))
            return 0;
        if (followed == kMaxLinksFollowed)
            return -ELOOP;
        char named[PATH_MAX];
        const ssize_t length = ::readlink(target, named, sizeof named - 1);
        if (length < 0)
            return -errno;
        named[length] = 0;
        // A relative link names a file from the link's own folder.
        const char* slash = named[0] == '/' ? nullptr : std::strrchr(target, '/');
        const size_t folderLength = slash ? static_cast<size_t>(slash - target + 1) : 0;
        if (folderLength + static_cast<size_t>(length) >= sizeof replacement->target)
            return -ENAMETOOLONG;
        std::memcpy(target + folderLength, named, static_cast<size_t>(length) + 1);
    }
}

// Names the new file: hidden, beside the target, unique to this process and this try. False when
// no such name fits a path.
bool NameReplacement(FileReplacement* replacement)
{
    static std::atomic<unsigned> made{0};
    const char* target = replacement->target;
    const char* slash = std::strrchr(target, '/');
    const int folderLength = slash ? static_cast<int>(slash - target + 1) : 0;
    // A long name keeps its start: the new file's name must stay within the system's limit.
    constexpr int kNameKept = NAME_MAX - 40;
    const int written =
        std::snprintf(replacement->temporary, sizeof replacement->temporary, "%.*s.%.*s.%ld-%u.part", folderLength,
                      target, kNameKept, target + folderLength, static_cast<long>(::getpid()), ++made);
    return written > 0 && static_cast<size_t>(written) < sizeof replacement->temporary;
}

// Gives the new file what the replaced one had: owner and group where the system lets this
// process give them (a file of another user stays at least in its group), then the permissions,
// which a change of owner may have cleared.
void TakeOwnerAndPermissions(int fd, const struct stat& replaced)
{
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    (void)::fchmod(fd, replaced.st_mode & 07777);
}

// Names already taken tried before the new file is given up: a part file a killed process left
// holds its name for good, and a later process may have the same id (a container's first).
constexpr int kNamesTried = 100;

// The target itself, opened for a write in place; its bytes are the writer's to write over.
int OpenInPlace(FileReplacement* replacement)
{
    replacement->temporary[0] = 0;
    replacement->inPlace = true;
    return OpenRegular(replacement->target, FileAccess::Write, true);
}

// As OpenRegular, for a file that replaces the one at path.
int OpenReplacement(FileReplacement* replacement, const char* path)
{
    replacement->target[0] = 0;
    replacement->temporary[0] = 0;
    replacement->inPlace = false;
    // No file has the empty name: refused before anything is made in the working folder.
    if (!path[0])
        return -ENOENT;
    if (const int error = FollowLinks(replacement, path))
        return error;
    struct stat existing;
    const bool exists = ::stat(replacement->target, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return kNotRegular;
    // A file this process may not write is not replaced either, as it could not be overwritten.
    if (exists && ::access(replacement->target, W_OK) != 0)
        return -errno;
    for (int tried = 0; tried < kNamesTried; ++tried) {
        if (!NameReplacement(replacement))
            return exists ? OpenInPlace(replacement) : -ENAMETOOLONG;
        // O_EXCL: the new file is one this call made, never a file, link or FIFO already there.
        const int fd = ::open(replacement->temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (exists)
                TakeOwnerAndPermissions(fd, existing);
            return fd;
        }
        const int error = errno;
        replacement->temporary[0] = 0;
        if (error == EEXIST)
            continue;
        // A folder that takes no new file (its permissions, a read-only file system under a file
        // mounted writable, a file system out of inodes) may still hold a file this process may
        // write: a write succeeds wherever the write in place did.
        if (exists)
            return OpenInPlace(replacement);
        return -error;
    }
    return exists ? OpenInPlace(replacement) : -EEXIST;
}

// Removes a new file that is not to take the file's place; nothing for a file written in place.
void DiscardReplacement(FileReplacement* replacement)
{
    if (!replacement->temporary[0])
        return;
    (void)::unlink(replacement->temporary);
    replacement->temporary[0] = 0;
}

// The system's refusals of a rename that a write in place is not refused: the file is a mount
// point (EBUSY), another user's in a sticky folder (EPERM), on another file system (EXDEV), or a
// security module's rule (EACCES).
bool WriteInPlaceInstead(int error)
{
    return error == EBUSY || error == EPERM || error == EXDEV || error == EACCES;
}

void DescribeSystemError(int error, char* why, size_t whyCapacity)
{
    char text[128];
    SetReason(why, whyCapacity, ErrorText(error, text, sizeof text));
}

// An open's result (a descriptor, kNotRegular or minus the system's error code) as the descriptor
// or -1, with the reason worded by `describe`.
int Answer(int fd, void (*describe)(int, char*, size_t), char* why, size_t whyCapacity)
{
    if (fd == kNotRegular)
        SetReason(why, whyCapacity, kNotARegularFile);
    else if (fd < 0)
        describe(-fd, why, whyCapacity);
    return fd < 0 ? -1 : fd;
}

// Whether the block of the file at `at` (within its length) is known to hold data: a byte there
// that reads as other than zero. A descriptor this process may not read from is asked where the
// file's data lies instead. False, with 0 in *error, for a block that reads as zeros (a hole, or
// zeros written): a zero written there changes nothing.
bool HoldsData(int fd, int64_t at, int* error)
{
    *error = 0;
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, &byte, 1, at);
        if (n == 1)
            return byte != 0;
        if (n == 0)
            return false;
        if (errno != EINTR)
            break;
    }
    if (errno != EBADF) {
        *error = errno;
        return false;
    }
    return ::lseek(fd, at, SEEK_DATA) == at;
}

// Takes the room for the first `bytes` bytes of the file by writing it, as glibc's posix_fallocate
// does where the system reserves nothing: one zero byte into each block that does not hold data
// yet (a hole, or past the file's end), so that no byte that reads changes. The file then reaches
// (nearly) `bytes` with zeros past its old end; when the disk lacks the room it is cut back to the
// length it had. 0, or the system's error code.
int ReserveByWriting(int fd, int64_t bytes)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return errno;
    const int64_t length = info.st_size;
    // A byte in every block of the file system: its block size, or a page where it says more (a
    // network file system's figure need not be its disk's).
    const int64_t block = std::clamp<int64_t>(info.st_blksize, 512, 4096);
    int error = 0;
    for (int64_t at = 0; at < bytes && error == 0; at += block) {
        if (at < length && (HoldsData(fd, at, &error) || error != 0))
            continue;
        static const char kZero = 0;
        ssize_t n;
        do
            n = ::pwrite(fd, &kZero, 1, at);
        while (n < 0 && errno == EINTR);
        if (n != 1)
            error = n < 0 ? errno : EIO;
    }
    if (error != 0 && ::fstat(fd, &info) == 0 && info.st_size > length)
        (void)::ftruncate(fd, length);
    return error;
}

} // namespace

void RegularFile_DescribeSoundError(int error, char* why, size_t whyCapacity)
{
    // Worded as libsndfile words a failed system call, as when it opened files itself.
    char text[128];
    if (why && whyCapacity > 0)
        std::snprintf(why, whyCapacity, "System error : %s.", ErrorText(error, text, sizeof text));
}

int RegularFile_Open(const char* path, FileAccess access, char* why, size_t whyCapacity)
{
    return Answer(OpenRegular(path, access), DescribeSystemError, why, whyCapacity);
}

int RegularFile_OpenForSound(const char* path, FileAccess access, char* why, size_t whyCapacity)
{
    return Answer(OpenRegular(path, access), RegularFile_DescribeSoundError, why, whyCapacity);
}

int RegularFile_Reserve(int fd, int64_t bytes)
{
    if (bytes <= 0)
        return 0;
    // The size is kept: a reservation that fails part of the way leaves the file as long as it
    // was (a plain posix_fallocate may have lengthened it by what it did take), and what a
    // reader sees changes only with the bytes written.
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // A file system that reserves nothing ahead (ext2, ext3, ext4 without extents) would
        // refuse a write into a block it has not given the file only once the file's old bytes
        // are written over: the room is taken by writing instead.
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return ReserveByWriting(fd, bytes);
        return errno;
    }
}

ReplacingWrite RegularFile_WriteReplacingWith(const char* path, ReasonWording wording, char* why, size_t whyCapacity,
                                              bool (*write)(void* context, int fd, bool inPlace),
                                              void (*abandon)(void* context), void* context)
{
    const auto describe = wording == ReasonWording::Sound ? RegularFile_DescribeSoundError : DescribeSystemError;
    FileReplacement replacement;
    int fd = Answer(OpenReplacement(&replacement, path), describe, why, whyCapacity);
    if (fd < 0)
        return ReplacingWrite::NotOpened;
    if (!write(context, fd, replacement.inPlace)) {
        DiscardReplacement(&replacement);
        return ReplacingWrite::NotWritten;
    }
    if (replacement.inPlace || ::rename(replacement.temporary, replacement.target) == 0)
        return ReplacingWrite::Written;
    const int refused = errno;
    DiscardReplacement(&replacement);
    abandon(context);
    if (!WriteInPlaceInstead(refused)) {
        // Said as a failed write says it: the file could be opened, it is its place that failed.
        DescribeSystemError(refused, why, whyCapacity);
        return ReplacingWrite::NotPlaced;
    }
    fd = Answer(OpenInPlace(&replacement), describe, why, whyCapacity);
    if (fd < 0)
        return ReplacingWrite::NotOpened;
    return write(context, fd, true) ? ReplacingWrite::Written : ReplacingWrite::NotWritten;
}

SNDFILE* RegularFile_OpenSound(const char* path, FileAccess access, SF_INFO* info, char* why, size_t whyCapacity)
{
    const int fd = RegularFile_OpenForSound(path, access, why, whyCapacity);
    if (fd < 0)
        return nullptr;
    // libsndfile takes the descriptor over, and closes it also when it can't open the file.
    SNDFILE* file = sf_open_fd(fd, access == FileAccess::Read ? SFM_READ : SFM_WRITE, info, SF_TRUE);
    if (!file)
        SetReason(why, whyCapacity, sf_strerror(nullptr));
    return file;
}
