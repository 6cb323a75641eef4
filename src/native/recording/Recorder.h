#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "native/recording/RecordResult.h"

class RecordWriter;

// What the engine's running audio source would hand to the recorder.
struct RecordSource {
    double sampleRate = 0.0;
    int channels = 0;          // output channels; a recording keeps at most 2
    bool feedsRecorder = false;  // whether that source calls Recorder::feed at all
};

// Records the engine's output to one sound file at a time. The audio thread calls feed() with
// every device buffer; a writer thread named "Auralith-RecordIO" writes the frames to the file.
// start and stop may come from different control threads; feed never waits for them.
class Recorder {
public:
    static constexpr int kMaxChannels = 2;
    static constexpr int kFifoSeconds = 10;

    Recorder();
    // Stops a running recording (keeping its frames), then the writer thread.
    ~Recorder();

    RecordResult start(const std::string& path, const std::string& format, int bitDepth, const RecordSource& source);
    // Every frame fed before stop() returns ends up in the file.
    RecordResult stop();

    bool isRecording() const { return writer_.load() != nullptr; }

    // Ends a running recording made at another rate than `sampleRate`, that of the audio about
    // to be fed: a file has one rate, and frames of another would play at the wrong pitch and
    // speed. The file is closed whole, the log says so, and the next stop() answers that the
    // recording had ended. Not on the audio thread.
    void endIfRateIsNot(double sampleRate);

    // Audio thread. Hands numChannels channel buffers of frames samples to the running
    // recording, if any. Never allocates, locks or blocks.
    void feed(const float* const* channelData, int numChannels, int frames) noexcept;
    // feed() as a plain function, for audio sources that take a context pointer and a function.
    static void feedThunk(void* recorder, const float* const* channelData, int numChannels, int frames) noexcept {
        static_cast<Recorder*>(recorder)->feed(channelData, numChannels, frames);
    }

private:
    // Detaches the writer and returns once the audio thread can no longer be inside it.
    RecordWriter* detachWriter();

    juce::TimeSliceThread thread_{"Auralith-RecordIO"};
    std::atomic<RecordWriter*> writer_{nullptr};
    // Odd while the audio thread is inside feed(); it lets stop() wait for that one call only.
    std::atomic<uint32_t> feedEpoch_{0};
    std::mutex control_;  // serialises start and stop
    std::string path_;    // of the running recording, or of the one a rate change ended
    std::string ended_;   // why the recording ended before stop() was asked; empty: it did not
};
