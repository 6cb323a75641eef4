#include "native/HeadlessDriver.h"

#include <algorithm>

#include "native/clock/AuralithClock.h"
#include "native/JuceAudioCallback.h"
#include "native/SampleLoader.h"
#include "native/ThreadStop.h"
#include "synth/common/AlLog.h"
#include "workers/ThreadName.h"

namespace {
constexpr int kDefaultSampleRate = 48000;
constexpr int kDefaultPeriodFrames = 128;
}  // namespace

HeadlessDriver::HeadlessDriver() : juce::Thread("Auralith-Headless") {}

// The engine stops the thread first, and does not destroy a driver whose thread did not end.
HeadlessDriver::~HeadlessDriver() { stopThreadWithoutKilling(*this, -1); }

void HeadlessDriver::stopAndWait(int reportAfterMs) {
    if (stopThreadWithoutKilling(*this, reportAfterMs)) return;
    // A very large buffer being zeroed, or a burst of commands, can hold one block for seconds.
    al_log("[auralith] the headless audio thread is still in a block after %d ms; waiting for it to end\n",
           reportAfterMs);
    stopThreadWithoutKilling(*this, -1);
}

void HeadlessDriver::configure(JuceAudioCallback* cb, SampleLoader* sampleLoader, int rate,
                               int period, int outputs, int inputs) {
    callback = cb;
    loader = sampleLoader;
    sampleRate = rate > 0 ? rate : kDefaultSampleRate;
    periodFrames = period > 0 ? period : kDefaultPeriodFrames;
    numOutputs = outputs;
    numInputs = inputs;
    recordChannels.assign(static_cast<size_t>(std::max(outputs, 0)), nullptr);
}

int64_t HeadlessDriver::cappedNextWake(int64_t plannedWake, int64_t now, int64_t period) {
    return now - plannedWake > kMaxLatePeriods * period ? now : plannedWake;
}

int64_t HeadlessDriver::periodNanos() const {
    return static_cast<int64_t>(periodFrames) * 1'000'000'000LL / sampleRate;
}

void HeadlessDriver::processBlock(int frames) {
    if (loader) loader->installPendingBuffers();
    double ntp = 0.0;
    uint64_t hostMicros = 0;
    if (clock) {
        ntp = clock->updateAudioThreadNTP(position, sampleRate);
        clock->publishSampleClock(position, sampleRate, ntp, 0);
        hostMicros = static_cast<uint64_t>(std::max<int64_t>(clock->linkClockMicros(), 0));
    }
    if (callback) {
        // No input reaches the World without a device: none of its input buses is written, so
        // each reads as silence, not as the last block a device that stopped gave it.
        renderAudioBlock(callback->bridge(), clock, frames, numOutputs, 0, sampleRate, ntp, hostMicros);
    }
    feedRecorder(frames);
    position += frames;
    if (clock) clock->advanceEngineFrames(position);
}

void HeadlessDriver::feedRecorder(int frames) noexcept {
    if (!callback) return;
    const RecorderFeed* feed = callback->recorder.load(std::memory_order_acquire);
    if (!feed) return;
    // The same channels the device callback would play: outputs the World also has buses for.
    // Without a World there is nothing to copy, and the block is recorded as the silence it is.
    const AudioBridgeOps& ops = callback->bridge();
    const float* buses = ops.audioOut ? ops.audioOut() : nullptr;
    const int active = buses ? std::min({numOutputs, callback->numOutputBuses,
                                         static_cast<int>(recordChannels.size())})
                             : 0;
    for (int c = 0; c < active; ++c) recordChannels[static_cast<size_t>(c)] = buses + static_cast<size_t>(c) * frames;
    feed->write(feed->context, recordChannels.data(), std::max(active, 0), frames);
}

void HeadlessDriver::processPeriod() {
    // The engine block may differ from the period (-Z other than the block size): render what the
    // elapsed frames call for, carrying the remainder to the next period.
    const int block = callback && callback->blockSize > 0 ? callback->blockSize : periodFrames;
    framesDue += periodFrames;
    bool rendered = false;
    while (framesDue >= block) {
        processBlock(block);
        framesDue -= block;
        rendered = true;
    }
    // Once per period that rendered, as a device rings once per buffer however many engine blocks
    // it holds: the gateway drains everything those blocks wrote in one pass, and is not woken
    // twice as often when the engine block is shorter than the period (nor at all when the blocks
    // left it nothing).
    if (rendered && callback) callback->finishRenderingCallback();
}

void HeadlessDriver::runTimer(const std::function<bool()>& shouldExit) {
    const int64_t period = std::max<int64_t>(periodNanos(), 1);
    position = 0.0;
    framesDue = 0;
    if (clock) clock->resetAudioThreadTime(0.0, sampleRate);
    int64_t plannedWake = host->nowNanos();
    while (!shouldExit()) {
        processPeriod();
        plannedWake += period;
        plannedWake = cappedNextWake(plannedWake, host->nowNanos(), period);
        host->sleepUntil(plannedWake);
    }
}

void HeadlessDriver::run() {
    // JUCE's own naming is refused for a name this long.
    ThreadName_SetCurrent(getThreadName().toRawUTF8());
    runTimer([this] { return threadShouldExit(); });
}
