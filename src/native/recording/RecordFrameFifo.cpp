/*
 * Turns per-channel buffers into interleaved frames in a ring: push reserves room, copyIn fills up
 * to two runs around the wrap, and finishedWrite then makes them visible to pop.
 */
#include "native/recording/RecordFrameFifo.h"

RecordFrameFifo::RecordFrameFifo(int channels, int capacityFrames)
    : channels_(channels),
      fifo_(capacityFrames),
      samples_(static_cast<size_t>(channels) * static_cast<size_t>(capacityFrames), 0.0f) {}

bool RecordFrameFifo::push(const float* const* channelData, int numChannels, int frames) noexcept {
    if (frames <= 0) return false;
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo_.prepareToWrite(frames, start1, size1, start2, size2);
    // Returning before finishedWrite leaves the FIFO as it was.
    if (size1 + size2 < frames) return false;
    copyIn(start1, channelData, numChannels, 0, size1);
    // With capacity 1024 and the write position at 1000, 100 frames split into 24 at 1000 and 76
    // at 0, read from source frame 24.
    copyIn(start2, channelData, numChannels, size1, size2);
    fifo_.finishedWrite(frames);
    return true;
}

void RecordFrameFifo::copyIn(int fifoStart, const float* const* channelData, int numChannels, int firstFrame,
                             int frames) noexcept {
    float* out = samples_.data() + static_cast<size_t>(fifoStart) * static_cast<size_t>(channels_);
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels_; ++c) {
            const float* in = (c < numChannels && channelData) ? channelData[c] : nullptr;
            *out++ = in ? in[firstFrame + f] : 0.0f;
        }
    }
}
