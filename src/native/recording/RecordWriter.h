#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <string>

#include "native/recording/RecordFrameFifo.h"
#include "synth/server/SoundFileOutput.h"

// One recording file. The audio thread hands it device buffers (write), which only go into a
// frame FIFO; the time-slice thread it is registered with writes them to the file every 10 ms.
// Destroying the writer writes every frame still waiting and closes the file; by then no
// thread may be inside write().
class RecordWriter : public juce::TimeSliceClient {
public:
    // format "flac" takes 16 or 24 bits; any other format string means WAV with 16, 24 or 32
    // (float) bits. Another depth, a rate or channel count that is not positive, a path that
    // cannot be opened, a file a buffer holds open for writing (HeldFiles.h) or one that could not
    // be held (every slot taken), or a header the disk does not take (written in place: a header
    // and a first second of frames) leaves the writer without a file (isOpen false, and error()
    // says why) and what is at the path as it was. Only a regular file is written: a FIFO or device under the path is refused, never
    // waited on. The file is held until it is closed, so that no "/b_write" takes its place.
    RecordWriter(const std::string& path, const std::string& format, int bitDepth, double sampleRate, int channels,
                 juce::TimeSliceThread* thread, int fifoFrames);
    ~RecordWriter() override;

    bool isOpen() const { return output_.file != nullptr; }
    int channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    // Why no file is open; empty when one is.
    const std::string& error() const { return error_; }

    // The libsndfile format of a format name and bit depth, or 0 when the pair is not supported.
    static int fileFormatFor(const std::string& format, int bitDepth);
    // The kind of file a format name gives: "flac" or "wav".
    static const char* writtenFormat(const std::string& format);
    // Why a format name and bit depth are refused, naming the depths the file kind takes and
    // ending with the pair as given ("flac/32"); empty when they are supported.
    static std::string refusalFor(const std::string& format, int bitDepth);

    // Audio thread. Queues all frames, or drops the whole buffer when the FIFO lacks room for it
    // (false). Channels beyond numChannels, and null channels, are recorded as silence.
    bool write(const float* const* channelData, int numChannels, int frames) noexcept;

    // Writes what the FIFO holds to the file; with all, until the FIFO is empty, as the file is
    // closed. Until then the header takes the file's sizes again after each second of frames
    // (which reach the disk first), so that a file never closed (the process killed, the power
    // cut) reads up to its last second. Once a write fails (a full disk) nothing more is written:
    // the frames are taken and dropped, and the file keeps what was written before.
    void drain(bool all);

    // Writes every frame still waiting and closes the file; why the file is not whole (a write
    // failed, also one libsndfile makes while closing, as a FLAC file's last block), or empty
    // when it is. No thread may be inside write() any more.
    std::string close();

    int useTimeSlice() override;

private:
    // The frames written so far, as seconds of audio ("3.0").
    std::string secondsWritten() const;
    // Keeps the first failed write (or header write) with its reason, and logs it.
    void noteWriteFailure();

    // Every write checked, those of the closing included. Its address is libsndfile's handle on
    // it: the writer is never moved.
    SoundFileOutput output_;
    juce::TimeSliceThread* thread_;
    int channels_;
    std::unique_ptr<RecordFrameFifo> fifo_;
    std::string error_;
    std::string path_;
    std::string writeError_;  // the first failed write; set and read on the writing thread
    int heldSlot_ = -1;       // the file's slot in the held-files table (HeldFiles.h)
    int64_t framesWritten_ = 0;
    int64_t framesSinceHeader_ = 0;  // frames written since the header last took the file's sizes
    double sampleRate_ = 0.0;
};
