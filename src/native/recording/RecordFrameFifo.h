#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// Frames on their way from the audio thread to the recording's writer thread: the producer hands
// in one pointer per channel, the FIFO keeps the frames interleaved as the sound file wants them.
// One producer and one consumer; pushing never allocates, locks or waits.
class RecordFrameFifo {
public:
    // capacityFrames - 1 frames can wait at once.
    RecordFrameFifo(int channels, int capacityFrames);

    int channels() const { return channels_; }
    int framesReady() const { return fifo_.getNumReady(); }

    // Producer. Appends all frames, or nothing when they do not all fit. Channel c of a frame
    // comes from channelData[c]; channels at or beyond numChannels, and null channel pointers,
    // give zeros.
    bool push(const float* const* channelData, int numChannels, int frames) noexcept;

    // Consumer. Hands every waiting frame to sink(const float* interleaved, int frames), in at
    // most two runs, then releases them to the producer. Returns the number of frames taken.
    template <typename Sink>
    int pop(Sink&& sink) {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        fifo_.prepareToRead(fifo_.getNumReady(), start1, size1, start2, size2);
        if (size1 > 0) sink(samples_.data() + static_cast<size_t>(start1) * static_cast<size_t>(channels_), size1);
        if (size2 > 0) sink(samples_.data() + static_cast<size_t>(start2) * static_cast<size_t>(channels_), size2);
        fifo_.finishedRead(size1 + size2);
        return size1 + size2;
    }

private:
    void copyIn(int fifoStart, const float* const* channelData, int numChannels, int firstFrame, int frames) noexcept;

    const int channels_;
    juce::AbstractFifo fifo_;
    std::vector<float> samples_;
};
