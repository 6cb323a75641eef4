#include "native/recording/RecordWriter.h"

#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "synth/server/HeldFiles.h"
#include "synth/server/RegularFile.h"

namespace {

constexpr int kMinFifoFrames = 1024;
constexpr int kSliceIntervalMs = 10;
constexpr double kMaxSampleRate = 2147483647.0;

// Bytes a sample of the file format takes at most: its PCM width, which FLAC does not exceed by
// more than its frame headers.
int bytesPerSample(int fileFormat) {
    switch (fileFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    default: return 4;
    }
}

// The room a recording written in place needs before it may touch the file's old bytes: its
// header (measured by writing it to nowhere) and a first second of frames, with a little over for
// FLAC's frame headers.
int64_t roomToStart(const SF_INFO& info) {
    SoundFileOutput header;
    SF_INFO measured = info;
    char why[256];
    int64_t bytes = 0;
    if (SoundFileOutput_Open(&header, -1, &measured, why, sizeof why)) {
        SoundFileOutput_WriteHeader(&header);
        SoundFileOutput_Close(&header);
        bytes = header.bytesKept;
    }
    const int64_t second = int64_t{info.samplerate} * info.channels * bytesPerSample(info.format);
    return bytes + second + second / 64;
}

}  // namespace

int RecordWriter::fileFormatFor(const std::string& format, int bitDepth) {
    if (format == "flac") {
        if (bitDepth == 16) return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        if (bitDepth == 24) return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
        return 0;
    }
    if (bitDepth == 16) return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (bitDepth == 24) return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    if (bitDepth == 32) return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    return 0;
}

const char* RecordWriter::writtenFormat(const std::string& format) { return format == "flac" ? "flac" : "wav"; }

std::string RecordWriter::refusalFor(const std::string& format, int bitDepth) {
    if (fileFormatFor(format, bitDepth) != 0) return {};
    const char* depths = format == "flac" ? "flac takes 16 or 24" : "wav takes 16, 24 or 32";
    return std::string("unsupported bitDepth (") + depths + "): " + format + "/" + std::to_string(bitDepth);
}

RecordWriter::RecordWriter(const std::string& path, const std::string& format, int bitDepth, double sampleRate,
                           int channels, juce::TimeSliceThread* thread, int fifoFrames)
    : thread_(thread), channels_(channels), path_(path), sampleRate_(sampleRate) {
    const int fileFormat = fileFormatFor(format, bitDepth);
    if (fileFormat == 0) {
        error_ = refusalFor(format, bitDepth);
        return;
    }
    // The negated test also refuses a NaN rate.
    if (!(sampleRate >= 1.0 && sampleRate <= kMaxSampleRate)) {
        error_ = "no sample rate to record at";
        return;
    }
    if (channels <= 0) {
        error_ = "no output channels to record";
        return;
    }

    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = channels;
    info.format = fileFormat;
    // Put in its place, or written over, the file another write holds open (a buffer's "/b_write"
    // left open) would go on into a file no longer at the path, lost at its "/b_close", or break.
    char why[256];
    int32_t holder = 0;
    if (HeldFiles_HolderOf(path.c_str(), &holder)) {
        HeldFiles_DescribeHolder(holder, why, sizeof why);
        error_ = "File '" + path + "' could not be opened for writing: " + why;
        return;
    }
    // A file that could not be held is not written.
    heldSlot_ = HeldFiles_Claim(kHeldByRecording);
    if (heldSlot_ < 0) {
        error_ = "File '" + path + "' could not be opened for writing: " + kHeldFilesFull;
        return;
    }

    // The recording is started from the gateway thread, which a FIFO's open would hold. The file
    // is made beside the one at the path and takes its place once libsndfile has opened it and the
    // disk has taken its header, so a start that is refused leaves a file already there as it was.
    // A file written in place keeps its bytes until the room to start is reserved; once its header
    // is written, its older bytes past it are cut off or written over with zeros up to that room
    // (the room stays the file's), so that a file the process does not live to close never reads
    // on into the take it held before.
    const auto write = [&](int fd, bool inPlace) {
        const int64_t room = inPlace ? roomToStart(info) : 0;
        if (const int refused = RegularFile_Reserve(fd, room)) {
            std::snprintf(why, sizeof why, "%s", std::strerror(refused));
            ::close(fd);
            return false;
        }
        // The output takes the descriptor over, and closes it also when libsndfile can't open the file.
        if (!SoundFileOutput_Open(&output_, fd, &info, why, sizeof why)) return false;
        if (SoundFileOutput_WriteHeader(&output_) && SoundFileOutput_ClearPastEnd(&output_, room)) return true;
        std::snprintf(why, sizeof why, "%s", SoundFileOutput_Failure(&output_));
        SoundFileOutput_Close(&output_);
        return false;
    };
    const auto abandon = [&] { SoundFileOutput_Close(&output_); };
    if (RegularFile_WriteReplacing(path.c_str(), ReasonWording::System, why, sizeof why, write, abandon) !=
        ReplacingWrite::Written) {
        error_ = "File '" + path + "' could not be opened for writing: " + why;
        HeldFiles_Release(heldSlot_);
        heldSlot_ = -1;
        return;
    }
    HeldFiles_Hold(heldSlot_, this, output_.fd);
    // Without clipping, libsndfile wraps a float at or past full scale to the opposite sign in
    // integer files: a loud mix would turn into clicks instead of being limited.
    if ((fileFormat & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT)
        sf_command(output_.file, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    fifo_ = std::make_unique<RecordFrameFifo>(channels, std::max(fifoFrames, kMinFifoFrames));
    if (thread_) thread_->addTimeSliceClient(this);
}

RecordWriter::~RecordWriter() { close(); }

std::string RecordWriter::close() {
    if (!isOpen()) return {};
    // Waits for a time slice in progress, so the drain below is the FIFO's only reader.
    if (thread_) thread_->removeTimeSliceClient(this);
    drain(true);
    // Closing writes what libsndfile still holds: a FLAC file's last block, a header's final
    // sizes (a header left unwritten makes the file unreadable).
    const bool whole = SoundFileOutput_Close(&output_);
    HeldFiles_Release(heldSlot_);
    heldSlot_ = -1;
    if (!whole && writeError_.empty()) {
        writeError_ = "writing '" + path_ + "' failed while closing it, after " + secondsWritten() + " s: " +
                      SoundFileOutput_Failure(&output_);
        std::fprintf(stderr, "[recording] %s; the file keeps the %lld bytes written before\n", writeError_.c_str(),
                     static_cast<long long>(output_.bytesKept));
        std::fflush(stderr);
    }
    return writeError_;
}

bool RecordWriter::write(const float* const* channelData, int numChannels, int frames) noexcept {
    if (frames <= 0 || !isOpen()) return false;
    return fifo_->push(channelData, numChannels, frames);
}

std::string RecordWriter::secondsWritten() const {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(framesWritten_) / sampleRate_);
    return seconds;
}

void RecordWriter::drain(bool all) {
    if (!isOpen()) return;
    // The header is written again each time another second of frames has reached the file, so
    // that a recording the process does not live to stop (a kill, a crash, a power cut) reads up
    // to its last second. Regions are written in pieces that end where one is due. For a power
    // cut the frames reach the disk before the header that counts them, and the header after.
    // The last drain, as the file is closed, leaves it to the closing's header.
    const int64_t headerEvery =
        all ? std::numeric_limits<int64_t>::max() : std::max<int64_t>(1, static_cast<int64_t>(sampleRate_));
    int taken = 0;
    do {
        taken = fifo_->pop([this, headerEvery](const float* interleaved, int frames) {
            while (frames > 0 && writeError_.empty()) {
                const int piece = static_cast<int>(std::min<int64_t>(frames, headerEvery - framesSinceHeader_));
                const int64_t written = SoundFileOutput_Write(&output_, interleaved, piece);
                framesWritten_ += written;
                framesSinceHeader_ += written;
                if (written != piece) return noteWriteFailure();
                interleaved += static_cast<size_t>(piece) * static_cast<size_t>(channels_);
                frames -= piece;
                if (framesSinceHeader_ < headerEvery) continue;
                if (!SoundFileOutput_Sync(&output_) || !SoundFileOutput_WriteHeader(&output_) ||
                    !SoundFileOutput_Sync(&output_))
                    return noteWriteFailure();
                framesSinceHeader_ = 0;
            }
        });
    } while (all && taken > 0);
}

void RecordWriter::noteWriteFailure() {
    writeError_ = "writing '" + path_ + "' failed after " + secondsWritten() + " s: " +
                  SoundFileOutput_Failure(&output_);
    std::fprintf(stderr, "[recording] %s; the file keeps what was written before\n", writeError_.c_str());
    std::fflush(stderr);
}

int RecordWriter::useTimeSlice() {
    drain(false);
    return kSliceIntervalMs;
}
