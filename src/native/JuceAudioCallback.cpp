/*
 * Renders engine blocks of a fixed size into device callbacks of whatever length the device
 * chooses. Input samples gather in inputAccum until a block takes them, and the part of a block
 * that does not fit the callback waits in outputStage for the next one. initialiseWorld must size
 * these buffers before a device starts; audioDeviceAboutToStart then fits them to the device, and
 * resume restarts the counting. The engine is reached through AudioBridgeOps, so renderAudioBlock
 * can run the same block steps with no device. Waiters follow progress through the callback
 * counter and the count of running callbacks.
 */
#include "native/JuceAudioCallback.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <pthread.h>

#include "StorageLayout.h"
#include "native/clock/AuralithClock.h"
#include "native/SampleLoader.h"
#include "synth/common/AlLog.h"
#include "workers/Doorbell.h"

namespace {

constexpr int kDefaultBlockSize = 128;
// Two seconds from one callback start to the next. A longer gap is treated as a wake from sleep, a
// shorter one as a stall at most.
constexpr int64_t kWakeGapNs = 2'000'000'000;
constexpr double kMinStallMs = 150.0;
constexpr double kStallBudgetFactor = 2.5;
constexpr double kLinkQuantum = 4.0;

// Monotonic, so a change of the wall clock cannot look like a gap or an overrun.
int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A view into the storage block, not a copy; null as long as no storage was given.
PerformanceMetrics* metricsOf(uint8_t* storage) {
    return storage ? reinterpret_cast<PerformanceMetrics*>(storage + kMetricsOffset) : nullptr;
}

}  // namespace

JuceAudioCallback::JuceAudioCallback() : JuceAudioCallback(realAudioBridgeOps()) {}

JuceAudioCallback::JuceAudioCallback(const AudioBridgeOps& bridgeOps) : ops(bridgeOps) {}

JuceAudioCallback::~JuceAudioCallback() = default;

// Zero and negative requests get the default of 128, while a positive one is moved to the nearest
// allowed size. Buffer strides and the engine options both use the result, so they agree.
int JuceAudioCallback::heldBlockSize(int requested) {
    return requested <= 0 ? kDefaultBlockSize : std::clamp(requested, kSmallestBlock, kLargestBlock);
}

void JuceAudioCallback::initialiseWorld(uint8_t* storageBlock, int rate, int outputs, int inputs,
                                        int numBuffers, int maxNodes, int maxSynthDefs,
                                        int maxWireBufs, int numAudioBusChannels,
                                        int numControlBusChannels, int realTimeMemoryKB,
                                        int numRandomGenerators, int udpPort, int requestedBlock) {
    storage = storageBlock;
    sampleRate = rate;
    numOutputs = outputs;
    numInputs = inputs;
    numInputBuses = inputs;
    numOutputBuses = outputs;
    blockSize = heldBlockSize(requestedBlock);

    // One run of blockSize samples per output, channel after channel: 2 outputs at 128 make 256
    // floats. That is enough because less than one block is ever left over.
    outputStage.assign(static_cast<size_t>(blockSize) * std::max(numOutputs, 0), 0.0f);
    accumCapacity = 2 * blockSize;
    // Also laid out channel after channel, with accumCapacity as the stride. At least one channel
    // is allocated even when there are no inputs.
    inputAccum.assign(static_cast<size_t>(std::max(numInputs, 1)) * accumCapacity, 0.0f);
    accumFill = 0;

    // The engine gets a bare array, so a value's position is its only meaning: the order and the
    // count of 14 must match what ops.init reads.
    const uint32_t options[14] = {
        static_cast<uint32_t>(numBuffers),          static_cast<uint32_t>(maxNodes),
        static_cast<uint32_t>(maxSynthDefs),        static_cast<uint32_t>(maxWireBufs),
        static_cast<uint32_t>(numAudioBusChannels), static_cast<uint32_t>(numInputs),
        static_cast<uint32_t>(numOutputs),          static_cast<uint32_t>(numControlBusChannels),
        static_cast<uint32_t>(blockSize),           static_cast<uint32_t>(realTimeMemoryKB),
        static_cast<uint32_t>(numRandomGenerators), 1u /* load SynthDefs */,
        0u /* verbosity */,                         static_cast<uint32_t>(udpPort),
    };
    if (ops.init) ops.init(options, static_cast<double>(sampleRate));
}

// Prepares for the first callback of a device: positions and fills go back to zero first, so that
// the buffers can then change size or stride without samples of an earlier device being read in
// the new layout.
void JuceAudioCallback::audioDeviceAboutToStart(juce::AudioIODevice* device) {
    sampleRate = static_cast<int>(device->getCurrentSampleRate());
    deviceSampleRate = sampleRate;
    engineFrames = 0.0;
    stageFill = 0;
    accumFill = 0;
    if (clock) clock->resetAudioThreadTime(0.0, sampleRate);
    std::fill(outputStage.begin(), outputStage.end(), 0.0f);
    // A new device may call from a new thread, so the elevation and the first-callback log line
    // are due once more.
    elevated = false;
    firstCallbackLogged = false;

    const juce::BigInteger activeOut = device->getActiveOutputChannels();
    const juce::BigInteger activeIn = device->getActiveInputChannels();
    const int activeOutputs = activeOut.countNumberOfSetBits();
    const int activeInputs = activeIn.countNumberOfSetBits();
    // A device with no active channels in a direction leaves the configured count as it is; render
    // limits itself to the channels really passed in.
    if (activeInputs > 0) numInputs = activeInputs;
    if (activeOutputs > 0) numOutputs = activeOutputs;
    const size_t stageNeeded = static_cast<size_t>(numOutputs) * blockSize;
    if (outputStage.size() < stageNeeded) outputStage.resize(stageNeeded, 0.0f);

    const int hardwareBuffer = device->getCurrentBufferSizeSamples();
    // Room for one block still waiting plus a whole hardware buffer. With blocks of 128 and a
    // buffer of 1024 this is max(256, 1152) = 1152 samples per channel. The capacity never shrinks
    // here, and as it is also the channel stride, accumFill has to be zero when it changes.
    accumCapacity = std::max(accumCapacity, std::max(2 * blockSize, blockSize + hardwareBuffer));
    const size_t accumNeeded =
        static_cast<size_t>(std::max(1, std::max(activeInputs, numInputs))) * accumCapacity;
    if (inputAccum.size() < accumNeeded) {
        std::fprintf(stderr,
                     "[juce] resizing input accum: %zu -> %zu floats (perChanCap=%d chans=%d "
                     "hwBuf=%d activeIn=%d mNumIn=%d)\n",
                     inputAccum.size(), accumNeeded, accumCapacity,
                     std::max(1, std::max(activeInputs, numInputs)), hardwareBuffer, activeInputs,
                     numInputs);
        inputAccum.assign(accumNeeded, 0.0f);
    }

    const juce::StringArray names = device->getOutputChannelNames();
    std::fprintf(stderr, "[juce] output channels (%d total):\n", names.size());
    for (int i = 0; i < names.size(); ++i) {
        std::fprintf(stderr, "[juce]   [%d] %s%s\n", i, names[i].toRawUTF8(),
                     activeOut[i] ? " (active)" : "");
    }
    std::fflush(stderr);
    std::fprintf(stderr,
                 "[juce] aboutToStart: device='%s' type='%s' sr=%d bs=%d activeOut=%d activeIn=%d "
                 "outLat=%d inLat=%d\n",
                 device->getName().toRawUTF8(), device->getTypeName().toRawUTF8(), sampleRate,
                 hardwareBuffer, activeOutputs, activeInputs, device->getOutputLatencyInSamples(),
                 device->getInputLatencyInSamples());
    std::fflush(stderr);

    outputLatency = device->getOutputLatencyInSamples();
    if (storage) {
        // Clears the start time and drift in shared storage, so that values from the previous
        // device run are not applied to this one.
        std::memset(storage + kNtpStartTimeOffset, 0, kNtpStartTimeSize);
        std::memset(storage + kDriftOffsetOffset, 0, kDriftOffsetSize);
    }
    // Stored before the hook runs, and taken back by audioDeviceStopped to pair each stop with a
    // start.
    runningDevice.store(device);
    if (onDeviceStarted) onDeviceStarted(device);
}

void JuceAudioCallback::audioDeviceStopped() {
    std::fprintf(stderr, "[juce] audioDeviceStopped (callbackCount=%u)\n", callbackCount);
    std::fflush(stderr);
    engineFrames = 0.0;
    stageFill = 0;
    // The exchange hands the pointer to one stop only: a repeated stop, or one without a start,
    // finds null and does not call the hook again.
    if (juce::AudioIODevice* device = runningDevice.exchange(nullptr)) {
        if (onDeviceStopped) onDeviceStopped(device);
    }
}

// Starts the engine position and the statistics afresh after a pause. A zero callbackCount makes
// render begin with its silent callbacks again, and a zero lastCallbackNs keeps checkWakeGap from
// reporting the pause itself as a gap.
void JuceAudioCallback::resume() {
    engineFrames = 0.0;
    stageFill = 0;
    accumFill = 0;
    if (clock) clock->resetAudioThreadTime(0.0, sampleRate);
    callbackCount = 0;
    overrunCount = 0;
    lastCallbackNs = 0;
    totalRenderMicros = 0.0;
    maxRenderMicros = 0.0;
    // A non-null bus pool means there are engine buses to ask about; their counts then replace the
    // ones kept here, which limit what render copies.
    if (ops.busPool && ops.busPool() != nullptr) {
        numOutputBuses = ops.numOutputBuses();
        numInputBuses = ops.numInputBuses();
    }
    // Comes last: while paused, render returns before it touches the positions, fills and counters
    // reset above.
    paused = false;
}

// Returns the calling thread's former settings, which the same thread must pass to
// restoreThreadCancellation. A cancel request that arrives in between stays pending instead of
// ending the thread halfway through a callback. The type becomes deferred first, so an
// asynchronous cancel cannot strike between the two calls.
CancellationHeldOff holdOffThreadCancellation() {
    CancellationHeldOff previous{PTHREAD_CANCEL_ASYNCHRONOUS, PTHREAD_CANCEL_ENABLE};
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &previous.type);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous.state);
    return previous;
}

// Undoes the two changes in reverse order. Enabling comes while the type is still deferred, so a
// pending request can act at once only after the former type is back, if that was asynchronous.
void restoreThreadCancellation(CancellationHeldOff previous) {
    pthread_setcancelstate(previous.state, nullptr);
    pthread_setcanceltype(previous.type, nullptr);
}

// Plays silence and counts the call, which shows whether a device really delivers callbacks.
// Output buffers may hold old data, so they are cleared; null channels are skipped.
void DeviceProbe::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputChannelData,
                                                   int numOutputChannels, int numSamples,
                                                   const juce::AudioIODeviceCallbackContext&) {
    const CancellationHeldOff cancellation = holdOffThreadCancellation();
    for (int c = 0; c < numOutputChannels; ++c) {
        if (outputChannelData[c] != nullptr && numSamples > 0) {
            std::memset(outputChannelData[c], 0, sizeof(float) * static_cast<size_t>(numSamples));
        }
    }
    callbacks.fetch_add(1, std::memory_order_release);
    restoreThreadCancellation(cancellation);
}

// Rings both bells without asking for work. The paused and silent paths of render use it, so
// waiters see callbacks go by even when nothing is rendered.
void JuceAudioCallback::ringCallbackCounter() {
    Doorbell_Ring(callbackCounter);
    Doorbell_Ring(gatewayBell);
}

// The counter rings every time, but the gateway is woken only if the gatewayWorkPending hook
// reports work. Without a hook the gateway is rung as well, since nothing can tell that it has
// none.
void JuceAudioCallback::finishRenderingCallback() {
    Doorbell_Ring(callbackCounter);
    if (!gatewayWorkPending || gatewayWorkPending()) Doorbell_Ring(gatewayBell);
}

// Returns false on timeout. True describes one moment only: another callback may enter right
// after, so a caller that needs render to stay out has to stop it by other means, such as paused.
bool JuceAudioCallback::waitUntilOutsideCallback(int timeoutMs) const {
    // Callbacks come one after another with a gap between them; polling finds a gap unless one
    // callback stays in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (callbacksRunning.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The caller reads the counter before the action it wants to see take effect and passes that value
// as `seen`. If the counter has moved on already, this returns at once. The loop checks again
// after each wake, since a wait may end early, and waits only for the time left.
bool JuceAudioCallback::waitForCallbackCounterChange(uint32_t seen, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (callbackCounter.load(std::memory_order_acquire) == seen) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return false;
        Doorbell_Wait(callbackCounter, seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
    return true;
}

// Compares the starts of successive rendered callbacks, so the gap includes the time the previous
// one spent rendering. A lastCallbackNs of zero means there is no earlier start to compare with.
void JuceAudioCallback::checkWakeGap(int64_t nowNs, int numSamples) {
    if (lastCallbackNs != 0) {
        const int64_t gapNs = nowNs - lastCallbackNs;
        if (gapNs > kWakeGapNs) {
            std::fprintf(stderr,
                         "  [wake] gap=%.0fs \u2014 re-anchoring NTP, purging stale messages\n",
                         gapNs / 1e9);
            std::fflush(stderr);
            // The clock is anchored again before the purge and before render asks for this
            // callback's NTP time, so the coming blocks are not dated from before the sleep.
            if (clock) clock->resetAudioThreadTime(engineFrames, sampleRate);
            if (wakePurge) wakePurge();
            callbackStops.fetch_add(1, std::memory_order_relaxed);
        } else {
            double thresholdMs = kMinStallMs;
            if (sampleRate > 0 && numSamples > 0) {
                const double callbackMs = 1000.0 * numSamples / sampleRate;
                // Long buffers naturally leave long gaps, so the limit grows with them. At 48000
                // Hz, 4096 samples last 85.3 ms and allow 213.3 ms, while 128 samples last 2.7 ms
                // and stay at the 150 ms floor.
                thresholdMs = std::max(kMinStallMs, kStallBudgetFactor * callbackMs);
            }
            stopThresholdMs.store(static_cast<int32_t>(thresholdMs), std::memory_order_relaxed);
            const double gapMs = gapNs / 1e6;
            if (gapMs > thresholdMs) {
                callbackStops.fetch_add(1, std::memory_order_relaxed);
                std::fprintf(stderr, "  [gap] audio callback stalled %.0fms\n", gapMs);
                std::fflush(stderr);
            }
        }
    }
    lastCallbackNs = nowNs;
}

// Adds one callback of input behind the samples still waiting. All active channels share
// accumFill, so each of them must grow by the same n samples.
void JuceAudioCallback::appendInput(const float* const* input, int deviceInputs, int activeInputs,
                                    int numSamples) {
    const int n = std::min(accumCapacity, numSamples);
    const int free = accumCapacity - accumFill;
    // With a capacity of 256, 200 waiting and 128 arriving, 56 are free: the oldest 72 go, 128
    // stay, and the fill ends at 256. As n never exceeds the capacity, the shortfall never exceeds
    // accumFill.
    if (free < n) {
        // Keep the newest input: drop the oldest samples of every channel.
        const int shortfall = n - free;
        for (int c = 0; c < activeInputs; ++c) {
            float* channel = inputAccum.data() + static_cast<size_t>(c) * accumCapacity;
            std::memmove(channel, channel + shortfall, sizeof(float) * (accumFill - shortfall));
        }
        accumFill -= shortfall;
    }
    for (int c = 0; c < activeInputs; ++c) {
        float* dest = inputAccum.data() + static_cast<size_t>(c) * accumCapacity + accumFill;
        // A missing channel is filled with zeros, which keeps it in step with the others. Where a
        // callback is longer than the capacity, the copy takes its last n samples.
        const float* src = c < deviceInputs ? input[c] : nullptr;
        if (src)
            std::memcpy(dest, src + (numSamples - n), sizeof(float) * n);
        else
            std::memset(dest, 0, sizeof(float) * n);
    }
    accumFill += n;
}

// Feeds one engine block from the waiting input and returns how many buses were written, which
// render passes to the tick. Without active inputs or input buses it returns 0 and leaves the
// waiting samples alone.
int JuceAudioCallback::moveInputToBuses(int activeInputs) {
    float* inputBuses = ops.audioIn ? ops.audioIn() : nullptr;
    if (activeInputs <= 0 || inputBuses == nullptr || numInputBuses <= 0) return 0;
    // Too little input gives a short copy and a silent tail: with 100 samples waiting and a block
    // of 128, the last 28 are zeroed. Bus memory still holds the previous block, which would
    // otherwise be heard again.
    const int m = std::min(blockSize, accumFill);
    const int channels = std::min(numInputBuses, activeInputs);
    for (int c = 0; c < channels; ++c) {
        float* bus = inputBuses + static_cast<size_t>(c) * blockSize;
        std::memcpy(bus, inputAccum.data() + static_cast<size_t>(c) * accumCapacity,
                    sizeof(float) * m);
        std::memset(bus + m, 0, sizeof(float) * (blockSize - m));
    }
    // Every active channel moves up, even one without a bus, because the single accumFill has to
    // hold for all of them.
    for (int c = 0; c < activeInputs; ++c) {
        float* channel = inputAccum.data() + static_cast<size_t>(c) * accumCapacity;
        std::memmove(channel, channel + m, sizeof(float) * (accumFill - m));
    }
    accumFill -= m;
    return channels;
}

// Compares the render time with the playing time of the buffer: 480 samples at 48000 Hz give a
// budget of 10000 us, so 2500 us is a load of 25 percent. Also counts the callback, which paused
// callbacks are not.
void JuceAudioCallback::measureLoad(int64_t startNs, int numSamples) {
    const double elapsedUs = (steadyNanos() - startNs) / 1000.0;
    ++callbackCount;
    totalRenderMicros += elapsedUs;
    maxRenderMicros = std::max(maxRenderMicros, elapsedUs);
    const double budgetUs = sampleRate > 0 ? 1e6 * numSamples / sampleRate : 0.0;
    if (elapsedUs > budgetUs) {
        ++overrunCount;
        const double nowSeconds = steadyNanos() / 1e9;
        // At most one log line a second, since under overload nearly each callback could overrun;
        // the running total still shows those in between.
        if (nowSeconds - lastOverrunLogSeconds >= 1.0) {
            lastOverrunLogSeconds = nowSeconds;
            al_log("[overrun] render took %.1fms of %.1fms budget (total overruns: %u)",
                   elapsedUs / 1000.0, budgetUs / 1000.0, overrunCount);
        }
    }
    if (budgetUs > 0.0) {
        const double load = elapsedUs / budgetUs * 100.0;
        // The average moves a tenth of the way to each new load, while the peak jumps up at once
        // and then loses 5 percent per callback. Both are published in hundredths of a percent,
        // rounded: 25.0 becomes 2500.
        loadEma += (load - loadEma) * 0.1;
        loadPeak = std::max(loadPeak * 0.95, load);
        if (ops.publishLoad) {
            ops.publishLoad(static_cast<int>(loadEma * 100.0 + 0.5),
                            static_cast<int>(loadPeak * 100.0 + 0.5), overrunCount);
        }
    }
}

// Keeps cancellation off for the whole of render, including its early returns.
void JuceAudioCallback::audioDeviceIOCallbackWithContext(
    const float* const* input, int deviceInputs, float* const* output, int deviceOutputs,
    int numSamples, const juce::AudioIODeviceCallbackContext& context) {
    const CancellationHeldOff cancellation = holdOffThreadCancellation();
    render(input, deviceInputs, output, deviceOutputs, numSamples, context);
    restoreThreadCancellation(cancellation);
}

void JuceAudioCallback::render(const float* const* input, int deviceInputs, float* const* output,
                               int deviceOutputs, int numSamples,
                               const juce::AudioIODeviceCallbackContext& context) {
    // Counts this call as running until the function is left by whichever return, so
    // waitUntilOutsideCallback cannot be held up by a forgotten decrement.
    struct Running {
        std::atomic<int>& count;
        explicit Running(std::atomic<int>& c) : count(c) { count.fetch_add(1, std::memory_order_acq_rel); }
        ~Running() { count.fetch_sub(1, std::memory_order_acq_rel); }
    } running(callbacksRunning);
    lastCallbackAtNs.store(steadyNanos(), std::memory_order_relaxed);
    if (!firstCallbackLogged.exchange(true)) {
        std::fprintf(stderr, "[juce] first audio callback: numSamples=%d out=%d in=%d\n",
                     numSamples, deviceOutputs, deviceInputs);
        std::fflush(stderr);
    }
    if (!elevated.exchange(true)) {
        const RealtimeElevation e = auralith::elevateCurrentThreadToRealtime();
        al_log("[juce] audio thread realtime: status=%d policy=%d prio=%d err=%d", e.status,
               e.policy, e.priority, e.error);
    }
    const juce::ScopedNoDenormals noDenormals;

    // Silences channels `from` up to but not including `to`, from sample `start` to the end of the
    // buffer. Null channels are skipped.
    auto zeroChannels = [&](int from, int to, int start) {
        for (int c = std::max(from, 0); c < to; ++c) {
            if (output[c]) std::memset(output[c] + start, 0, sizeof(float) * (numSamples - start));
        }
    };

    if (paused || numSamples <= 0) {
        zeroChannels(0, deviceOutputs, 0);
        ringCallbackCounter();
        return;
    }

    const int activeInputs = std::min(numInputs, deviceInputs);
    // The smallest of three limits: the outputs wanted, the buses the engine has and the channels
    // the device passed.
    const int activeOutputs = std::min({numOutputs, numOutputBuses, deviceOutputs});
    uint64_t hostMicros = 0;
    // The device's own timestamp is preferred, converted from nanoseconds; otherwise the clock
    // derives a time from the engine position.
    if (context.hostTimeNs != nullptr)
        hostMicros = *context.hostTimeNs / 1000;
    else if (clock)
        hostMicros = clock->linkAudioHostMicros(engineFrames, sampleRate);
    // Truncated to whole microseconds: 128 frames at 48000 Hz give 2666. The loss does not build
    // up over time, as hostMicros is taken anew in each callback.
    const uint64_t blockMicros =
        sampleRate > 0 ? static_cast<uint64_t>(blockSize * 1'000'000.0 / sampleRate) : 0;

    // Device channels beyond the engine's outputs are never written below, so they are silenced
    // here.
    zeroChannels(std::min(numOutputs, numOutputBuses), deviceOutputs, 0);

    // These callbacks return before measureLoad, so they must count themselves or the silence
    // would not end.
    if (callbackCount < kSilentCallbacksAfterStart) {
        zeroChannels(0, std::max(activeOutputs, 0), 0);
        ++callbackCount;
        ringCallbackCounter();
        return;
    }

    const int64_t startNs = steadyNanos();
    checkWakeGap(startNs, numSamples);
    if (loader) loader->installPendingBuffers();

    if (activeInputs > 0) appendInput(input, deviceInputs, activeInputs, numSamples);

    int position = 0;
    // Plays what the last block left over before anything new is rendered. With blocks of 128 and
    // callbacks of 192, the first callback renders two blocks and stages 64 samples; the second
    // plays those 64 and needs just one more block.
    if (stageFill > 0) {
        const int carried = std::min(numSamples, stageFill);
        for (int c = 0; c < activeOutputs; ++c) {
            float* stage = outputStage.data() + static_cast<size_t>(c) * blockSize;
            std::memcpy(output[c], stage, sizeof(float) * carried);
            std::memmove(stage, stage + carried, sizeof(float) * (stageFill - carried));
        }
        stageFill -= carried;
        position = carried;
    }

    PerformanceMetrics* m = metricsOf(storage);
    double ntp = 0.0;
    // The time is asked for once per callback and belongs to the next block to be rendered, not to
    // the staged samples already copied. The loop then advances it block by block.
    if (clock) {
        ntp = clock->updateAudioThreadNTP(engineFrames, sampleRate);
        clock->publishSampleClock(engineFrames, sampleRate, ntp,
                                  static_cast<uint32_t>(std::max(outputLatency, 0)));
        clock->publishLinkMetrics(m, kLinkQuantum);
        clock->publishClockMetrics(m, ntp, kLinkQuantum);
    }

    // Runs only when the stage has been emptied, so the leftover stored below overwrites nothing.
    // A callback shorter than the staged samples renders no block at all.
    while (position < numSamples) {
        // Only the input buses written here count as written in this block: one the device does
        // not feed (it opened fewer inputs than the World has) reads as silence, not as the last
        // block it was given, replayed for good.
        const int inputsWritten = moveInputToBuses(activeInputs);
        float* pool = ops.busPool ? ops.busPool() : nullptr;
        const int busCount = ops.busCount ? ops.busCount() : 0;
        // Link audio has to be in the buses before the tick, which is when the engine processes
        // them.
        if (pool && clock)
            clock->drainLinkAudioInputsToBuses(pool, blockSize, busCount, sampleRate, hostMicros);
        if (ops.tick) ops.tick(numOutputs, inputsWritten, ntp);
        engineFrames += blockSize;
        if (clock) clock->advanceEngineFrames(engineFrames);

        const float* outBuses = ops.audioOut ? ops.audioOut() : nullptr;
        // With no output buses there is nothing to copy: the rest of the buffer is silenced, and
        // leaving the loop still lets the recorder and the bells run.
        if (outBuses == nullptr) {
            zeroChannels(0, std::max(activeOutputs, 0), position);
            break;
        }
        if (clock && activeOutputs >= 1) {
            // Gets the whole block, even if only part of it fits this callback. A null second
            // channel stands for mono.
            clock->publishAudioBlock(outBuses, activeOutputs >= 2 ? outBuses + blockSize : nullptr,
                                     blockSize, sampleRate, hostMicros, kLinkQuantum);
        }
        if (pool && clock)
            clock->publishAuxSinks(pool, blockSize, busCount, sampleRate, hostMicros, kLinkQuantum);

        const int k = std::min(blockSize, numSamples - position);
        for (int c = 0; c < activeOutputs; ++c) {
            const float* bus = outBuses + static_cast<size_t>(c) * blockSize;
            std::memcpy(output[c] + position, bus, sizeof(float) * k);
            // The samples past the end of this buffer go to the start of the channel's stage,
            // where the next callback looks for them.
            if (k < blockSize) {
                std::memcpy(outputStage.data() + static_cast<size_t>(c) * blockSize, bus + k,
                            sizeof(float) * (blockSize - k));
            }
        }
        if (k < blockSize) stageFill = blockSize - k;
        position += k;
        if (sampleRate > 0) ntp += static_cast<double>(blockSize) / sampleRate;
        hostMicros += blockMicros;
    }

    // Takes the finished device buffers, staged samples and silenced channels included. Paused and
    // start-up callbacks return earlier and are not recorded.
    if (const RecorderFeed* feed = recorder.load(std::memory_order_acquire)) {
        feed->write(feed->context, output, deviceOutputs, numSamples);
    }
    measureLoad(startNs, numSamples);
    finishRenderingCallback();
}

namespace auralith {
// Makes no system call: the thread keeps the scheduling it has, and render merely logs the fixed
// result.
RealtimeElevation elevateCurrentThreadToRealtime() { return {3, 0, 0, 0}; }
}  // namespace auralith

// One engine block without device buffers, staging or input copying, in the same order as the loop
// in render. `frames` is also the distance between channels in the buses, so it must equal the
// engine's block size. The caller advances the position and the time between calls.
void renderAudioBlock(const AudioBridgeOps& ops, AuralithClock* clock, int frames, int numOutputs,
                      int numInputs, int sampleRate, double ntpSeconds, uint64_t hostMicros) {
    float* pool = ops.busPool ? ops.busPool() : nullptr;
    const int busCount = ops.busCount ? ops.busCount() : 0;
    if (pool && clock)
        clock->drainLinkAudioInputsToBuses(pool, frames, busCount, sampleRate, hostMicros);
    if (ops.tick) ops.tick(numOutputs, numInputs, ntpSeconds);
    const float* outBuses = ops.audioOut ? ops.audioOut() : nullptr;
    if (outBuses && clock && numOutputs >= 1) {
        clock->publishAudioBlock(outBuses, numOutputs >= 2 ? outBuses + frames : nullptr, frames,
                                 sampleRate, hostMicros, kLinkQuantum);
    }
    if (pool && clock)
        clock->publishAuxSinks(pool, frames, busCount, sampleRate, hostMicros, kLinkQuantum);
}
