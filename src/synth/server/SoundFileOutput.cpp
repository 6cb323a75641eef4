#include "synth/server/SoundFileOutput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

SoundFileOutput* Output(void* user) { return static_cast<SoundFileOutput*>(user); }

// The file as long as what was written: older bytes past it (a file written in place) are not
// the new file's, and libsndfile takes a header's sizes from the length.
sf_count_t OutputLength(void* user) { return Output(user)->end; }

sf_count_t OutputSeek(sf_count_t offset, int whence, void* user)
{
    SoundFileOutput* out = Output(user);
    const int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? out->position : out->end;
    if (offset < -from)
        return -1;
    out->position = from + offset;
    return out->position;
}

sf_count_t OutputTell(void* user) { return Output(user)->position; }

sf_count_t OutputRead(void* bytes, sf_count_t count, void* user)
{
    SoundFileOutput* out = Output(user);
    if (out->fd < 0)
        return 0;
    // Nothing is read past what was written: older bytes there (a file written in place) are not
    // the new file's.
    count = std::max<sf_count_t>(0, std::min<sf_count_t>(count, out->end - out->position));
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(out->fd, static_cast<char*>(bytes) + done, static_cast<size_t>(count - done),
                                  out->position + done);
        if (n > 0)
            done += n;
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    out->position += done;
    return done;
}

// Every byte libsndfile writes passes here; a write the system refuses is kept with its reason.
sf_count_t OutputWrite(const void* bytes, sf_count_t count, void* user)
{
    SoundFileOutput* out = Output(user);
    sf_count_t done = out->fd < 0 ? count : 0;
    while (done < count) {
        const ssize_t n = ::pwrite(out->fd, static_cast<const char*>(bytes) + done, static_cast<size_t>(count - done),
                                   out->position + done);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (out->systemError == 0)
            out->systemError = n < 0 ? errno : EIO;
        break;
    }
    out->position += done;
    out->end = std::max(out->end, out->position);
    return done;
}

const SF_VIRTUAL_IO kOutputIo = {OutputLength, OutputSeek, OutputRead, OutputWrite, OutputTell};

// libsndfile's words for an SD2 file it is asked to write on a bare descriptor.
constexpr const char* kSd2NeedsAName = "Error : cannot open SD2 file without a file name.";

void NoteFailure(SoundFileOutput* out, const char* libraryText)
{
    if (out->failure[0])
        return;
    if (out->systemError != 0) {
        char text[128];
        // The GNU form returns the text, which may or may not be the buffer.
        std::snprintf(out->failure, sizeof out->failure, "%s", strerror_r(out->systemError, text, sizeof text));
    } else {
        std::snprintf(out->failure, sizeof out->failure, "%s", libraryText);
    }
}

} // namespace

bool SoundFileOutput_Open(SoundFileOutput* out, int fd, SF_INFO* info, char* why, size_t whyCapacity)
{
    *out = SoundFileOutput{};
    out->fd = fd;
    // Through callbacks libsndfile would write an SD2 file's data without the resource fork that
    // it writes only beside a named file: refused as it refuses one on a bare descriptor.
    if ((info->format & SF_FORMAT_TYPEMASK) != SF_FORMAT_SD2) {
        SF_VIRTUAL_IO io = kOutputIo;
        out->file = sf_open_virtual(&io, SFM_WRITE, info, out);
    }
    out->format = info->format;
    out->channels = info->channels;
    if (!out->file) {
        std::snprintf(why, whyCapacity, "%s",
                      (info->format & SF_FORMAT_TYPEMASK) == SF_FORMAT_SD2 ? kSd2NeedsAName : sf_strerror(nullptr));
        if (fd >= 0)
            ::close(fd);
        out->fd = -1;
        return false;
    }
    return true;
}

bool SoundFileOutput_WriteHeader(SoundFileOutput* out)
{
    if (!out->file || out->failure[0])
        return false;
    sf_command(out->file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (out->systemError != 0)
        NoteFailure(out, sf_strerror(out->file));
    return !out->failure[0];
}

bool SoundFileOutput_Sync(SoundFileOutput* out)
{
    if (out->fd < 0 || out->failure[0])
        return !out->failure[0];
    if (::fdatasync(out->fd) == 0 || errno == EINVAL || errno == EROFS)
        return true;
    if (out->systemError == 0)
        out->systemError = errno;
    NoteFailure(out, "");
    return false;
}

bool SoundFileOutput_ClearPastEnd(SoundFileOutput* out, int64_t room)
{
    struct stat info;
    if (out->fd < 0 || out->failure[0] || ::fstat(out->fd, &info) != 0 || info.st_size <= out->end)
        return !out->failure[0];
    const int64_t kept = std::max(room, out->end);
    if (info.st_size > kept && ::ftruncate(out->fd, kept) != 0 && out->systemError == 0)
        out->systemError = errno;
    static const char kZeros[64 * 1024] = {};
    for (int64_t at = out->end; at < std::min<int64_t>(info.st_size, kept) && out->systemError == 0;) {
        const auto piece = static_cast<size_t>(std::min<int64_t>(sizeof kZeros, std::min<int64_t>(info.st_size, kept) - at));
        const ssize_t n = ::pwrite(out->fd, kZeros, piece, at);
        if (n > 0)
            at += n;
        else if (!(n < 0 && errno == EINTR))
            out->systemError = n < 0 ? errno : EIO;
    }
    if (out->systemError != 0)
        NoteFailure(out, "");
    return !out->failure[0];
}

int64_t SoundFileOutput_Write(SoundFileOutput* out, const float* frames, int64_t count)
{
    if (!out->file || out->failure[0] || count <= 0)
        return 0;
    const int64_t written = SoundFile_WriteFrames(out->file, out->format, out->channels, frames, count);
    if (written != count)
        NoteFailure(out, sf_strerror(out->file));
    return written > 0 ? written : 0;
}

const char* SoundFileOutput_Failure(const SoundFileOutput* out) { return out->failure[0] ? out->failure : nullptr; }

bool SoundFileOutput_Close(SoundFileOutput* out)
{
    if (out->file) {
        const int closed = sf_close(out->file);
        out->file = nullptr;
        // The closing's own writes (FLAC's last block) fail without its result saying so.
        if (out->systemError != 0 || closed != 0)
            NoteFailure(out, sf_error_number(closed));
    }
    if (out->fd >= 0) {
        // A file written in place keeps no older bytes past the new file's end.
        struct stat info;
        if (::fstat(out->fd, &info) == 0 && info.st_size > out->end && ::ftruncate(out->fd, out->end) != 0 &&
            out->systemError == 0) {
            out->systemError = errno;
            NoteFailure(out, "");
        }
        out->bytesKept = ::fstat(out->fd, &info) == 0 ? info.st_size : 0;
        ::close(out->fd);
        out->fd = -1;
    } else {
        out->bytesKept = out->end;
    }
    return !out->failure[0];
}

int64_t SoundFile_WriteFrames(SNDFILE* file, int format, int channels, const float* frames, int64_t count)
{
    const int encoding = format & SF_FORMAT_SUBMASK;
    if (encoding != SF_FORMAT_ULAW && encoding != SF_FORMAT_ALAW) {
        const sf_count_t written = sf_writef_float(file, frames, count);
        return written > 0 ? written : 0;
    }
    // libsndfile opens no file of more than 1024 channels: a frame always fits the block.
    float clipped[4096];
    if (channels <= 0 || static_cast<size_t>(channels) > std::size(clipped))
        return 0;
    const int64_t perBlock = static_cast<int64_t>(std::size(clipped)) / channels;
    int64_t done = 0;
    while (done < count) {
        const int64_t n = std::min(perBlock, count - done);
        const float* in = frames + done * channels;
        for (int64_t i = 0; i < n * channels; ++i)
            clipped[i] = std::isnan(in[i]) ? 0.f : std::clamp(in[i], -1.f, 1.f);
        const sf_count_t written = sf_writef_float(file, clipped, n);
        if (written > 0)
            done += written;
        if (written != n)
            break;
    }
    return done;
}
