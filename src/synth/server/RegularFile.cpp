#include "synth/server/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The descriptor, kNotRegular, or another negative number: minus the system's error code.
int OpenRegular(const char* path, FileAccess access)
{
    // A path that already names something else is not even opened: opening a device can have
    // effects of its own.
    struct stat info;
    if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode))
        return Refuse(-1);

    // O_NONBLOCK makes the open of a FIFO that took the path's place meanwhile return at once;
    // the type is checked again on what was really opened.
    const int flags = (access == FileAccess::Read ? O_RDONLY : O_WRONLY | O_CREAT) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(path, flags, 0666);
    if (fd < 0)
        return -errno;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return Refuse(fd);

    const int status = ::fcntl(fd, F_GETFL);
    const bool ready = status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0 &&
                       (access == FileAccess::Read || ::ftruncate(fd, 0) == 0);
    if (!ready) {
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

// The new file's name: hidden, beside the target, unique to this process and this replacement.
// False when no such name fits a path.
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

// As OpenRegular, for a file that replaces the one at path.
int OpenReplacement(FileReplacement* replacement, const char* path)
{
    replacement->target[0] = 0;
    replacement->temporary[0] = 0;
    struct stat existing;
    const bool exists = ::stat(path, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return kNotRegular;
    // A file this process may not write is not replaced either, as it could not be overwritten.
    if (exists && ::access(path, W_OK) != 0)
        return -errno;
    if (!exists || !::realpath(path, replacement->target)) {
        if (std::strlen(path) >= sizeof replacement->target)
            return -ENAMETOOLONG;
        std::strcpy(replacement->target, path);
    }
    if (!NameReplacement(replacement))
        return -ENAMETOOLONG;
    // O_EXCL: the new file is one this call made, never a file or FIFO someone else put there.
    const int fd = ::open(replacement->temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        replacement->temporary[0] = 0;
        // A folder that takes no new file may still hold a file this process may write.
        if (error == EACCES && exists)
            return OpenRegular(path, FileAccess::Write);
        return -error;
    }
    if (exists)
        TakeOwnerAndPermissions(fd, existing);
    return fd;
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

int RegularFile_OpenReplacement(FileReplacement* replacement, const char* path, char* why, size_t whyCapacity)
{
    return Answer(OpenReplacement(replacement, path), DescribeSystemError, why, whyCapacity);
}

int RegularFile_OpenReplacementForSound(FileReplacement* replacement, const char* path, char* why,
                                        size_t whyCapacity)
{
    return Answer(OpenReplacement(replacement, path), RegularFile_DescribeSoundError, why, whyCapacity);
}

bool RegularFile_PlaceReplacement(FileReplacement* replacement, char* why, size_t whyCapacity)
{
    if (!replacement->temporary[0])
        return true;
    if (::rename(replacement->temporary, replacement->target) == 0) {
        replacement->temporary[0] = 0;
        return true;
    }
    DescribeSystemError(errno, why, whyCapacity);
    RegularFile_DiscardReplacement(replacement);
    return false;
}

void RegularFile_DiscardReplacement(FileReplacement* replacement)
{
    if (!replacement->temporary[0])
        return;
    (void)::unlink(replacement->temporary);
    replacement->temporary[0] = 0;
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
