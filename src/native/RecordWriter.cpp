#include "native/RecordWriter.h"

#include <sndfile.h>

#include <algorithm>

namespace {

constexpr int kMinFifoFrames = 1024;
constexpr int kSliceIntervalMs = 10;
constexpr double kMaxSampleRate = 2147483647.0;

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

RecordWriter::RecordWriter(const std::string& path, const std::string& format, int bitDepth, double sampleRate,
                           int channels, juce::TimeSliceThread* thread, int fifoFrames)
    : thread_(thread), channels_(channels) {
    const int fileFormat = fileFormatFor(format, bitDepth);
    // The negated test also refuses a NaN rate.
    if (fileFormat == 0 || !(sampleRate >= 1.0 && sampleRate <= kMaxSampleRate) || channels <= 0) return;

    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = channels;
    info.format = fileFormat;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) return;
    // Without clipping, libsndfile wraps a float at or past full scale to the opposite sign in
    // integer files: a loud mix would turn into clicks instead of being limited.
    if ((fileFormat & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    fifo_ = std::make_unique<RecordFrameFifo>(channels, std::max(fifoFrames, kMinFifoFrames));
    if (thread_) thread_->addTimeSliceClient(this);
}

RecordWriter::~RecordWriter() {
    if (!file_) return;
    // Waits for a time slice in progress, so the drain below is the FIFO's only reader.
    if (thread_) thread_->removeTimeSliceClient(this);
    drain(true);
    sf_close(file_);
}

bool RecordWriter::write(const float* const* channelData, int numChannels, int frames) noexcept {
    if (frames <= 0 || !file_) return false;
    return fifo_->push(channelData, numChannels, frames);
}

void RecordWriter::drain(bool all) {
    if (!file_) return;
    int taken = 0;
    do {
        taken = fifo_->pop([this](const float* interleaved, int frames) { sf_writef_float(file_, interleaved, frames); });
    } while (all && taken > 0);
}

int RecordWriter::useTimeSlice() {
    drain(false);
    return kSliceIntervalMs;
}
