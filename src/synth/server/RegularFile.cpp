#include "synth/server/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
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

} // namespace

int RegularFile_Open(const char* path, FileAccess access, char* why, size_t whyCapacity)
{
    const int fd = OpenRegular(path, access);
    if (fd == kNotRegular) {
        SetReason(why, whyCapacity, kNotARegularFile);
    } else if (fd < 0) {
        char text[128];
        SetReason(why, whyCapacity, ErrorText(-fd, text, sizeof text));
    }
    return fd < 0 ? -1 : fd;
}

void RegularFile_DescribeSoundError(int error, char* why, size_t whyCapacity)
{
    // Worded as libsndfile words a failed system call, as when it opened files itself.
    char text[128];
    if (why && whyCapacity > 0)
        std::snprintf(why, whyCapacity, "System error : %s.", ErrorText(error, text, sizeof text));
}

int RegularFile_OpenForSound(const char* path, FileAccess access, char* why, size_t whyCapacity)
{
    const int fd = OpenRegular(path, access);
    if (fd == kNotRegular)
        SetReason(why, whyCapacity, kNotARegularFile);
    else if (fd < 0)
        RegularFile_DescribeSoundError(-fd, why, whyCapacity);
    return fd < 0 ? -1 : fd;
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
