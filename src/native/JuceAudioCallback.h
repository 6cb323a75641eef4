#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "native/AudioBridgeOps.h"
#include "workers/Doorbell.h"

class AuralithClock;
class SampleLoader;

// Where the rendered device output goes while a recording runs; called on the audio thread, so
// `write` must not allocate, lock or block.
struct RecorderFeed {
    void* context;
    void (*write)(void* context, const float* const* channels, int numChannels, int numSamples);
};

// The audio thread of the server when a device runs: cuts every device buffer into engine
// blocks, moves device input into the input buses and the output buses to the device (keeping
// what does not fit for the next buffer), keeps the clock's NTP anchor and sample clock current,
// installs finished sample loads, feeds the recorder, measures the load, and moves the callback
// counter that start-up and the watchdog watch. It rings the NRT gateway's bell only after a
// callback that left the gateway work, so an idle server wakes once per period, not twice.
class JuceAudioCallback : public juce::AudioIODeviceCallback {
public:
    static constexpr int kSilentCallbacksAfterStart = 4;
    // The engine block lengths the World runs with; any length in between is valid (units pick
    // plain loops where a length is no multiple of 16).
    static constexpr int kSmallestBlock = 32;
    static constexpr int kLargestBlock = 1024;

    // The block length `initialiseWorld` holds for a requested one: 128 for 0 or less, else the
    // request held to kSmallestBlock..kLargestBlock.
    static int heldBlockSize(int requested);

    JuceAudioCallback();
    explicit JuceAudioCallback(const AudioBridgeOps& ops);
    ~JuceAudioCallback() override;

    // Sizes the stage and accumulator and brings the World up through the bridge.
    void initialiseWorld(uint8_t* storage, int sampleRate, int numOutputs, int numInputs,
                         int numBuffers, int maxNodes, int maxSynthDefs, int maxWireBufs,
                         int numAudioBusChannels, int numControlBusChannels, int realTimeMemoryKB,
                         int numRandomGenerators, int udpPort, int blockSize);

    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                          float* const* outputChannelData, int numOutputChannels,
                                          int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceStopped() override;

    // Around a World rebuild: the device keeps running while the callback outputs silence.
    void pause() { paused.store(true); }
    void resume();
    bool isPaused() const { return paused.load(); }

    // Increments the counter and wakes everyone waiting on it, the gateway included: for callers
    // outside the audio thread that need a gateway pass whatever the rings hold.
    void ringCallbackCounter();
    // The end of a callback (or headless period) that rendered: increments the counter and wakes
    // its waiters, and rings the gateway's bell when `gatewayWorkPending` says the blocks left it
    // something to do (always, when no test is installed). Never blocks.
    void finishRenderingCallback();
    // Waits until no device callback is running (between two, or after the last); false when one
    // is still running after timeoutMs, which means it is stuck.
    bool waitUntilOutsideCallback(int timeoutMs) const;
    // Waits until the counter differs from `seen` or the time is up; true when it moved.
    bool waitForCallbackCounterChange(uint32_t seen, int timeoutMs) const;

    void setLoader(SampleLoader* l) { loader = l; }
    void setClock(AuralithClock* c) { clock = c; }
    void setRecorder(const RecorderFeed* r) { recorder.store(r, std::memory_order_release); }
    const AudioBridgeOps& bridge() const { return ops; }

    Doorbell callbackCounter;
    // The NRT gateway sleeps on this bell. Rung by `ringCallbackCounter`, and by
    // `finishRenderingCallback` when there is work.
    Doorbell gatewayBell;
    // Whether the gateway has records to drain (or a task waiting); called on the audio thread,
    // so it must not allocate, lock or block. Installed by the engine before the audio starts.
    std::function<bool()> gatewayWorkPending;
    // Device callbacks running now (0 or 1).
    std::atomic<int> callbacksRunning{0};
    std::function<void()> wakePurge;
    // Told, never on the audio thread, when a device starts calling this callback and when it
    // stops (also when it stops by itself, on the thread of its driver that noticed).
    std::function<void(juce::AudioIODevice*)> onDeviceStarted;
    std::function<void(juce::AudioIODevice*)> onDeviceStopped;
    // The device calling this callback, between its start and its stop.
    std::atomic<juce::AudioIODevice*> runningDevice{nullptr};
    std::atomic<const RecorderFeed*> recorder{nullptr};
    int blockSize = 128;
    SampleLoader* loader = nullptr;
    AuralithClock* clock = nullptr;
    uint8_t* storage = nullptr;
    int sampleRate = 48000;
    int numOutputs = 2;
    int numInputs = 2;
    int numInputBuses = 0;
    int numOutputBuses = 0;
    double engineFrames = 0.0;
    int outputLatency = 0;
    std::vector<float> outputStage;
    int stageFill = 0;
    std::vector<float> inputAccum;
    int accumFill = 0;
    int accumCapacity = 0;
    // Written by the thread that switches the device, read by the audio thread and the watchdog.
    std::atomic<bool> paused{false};
    std::atomic<int> deviceSampleRate{0};
    // For the watchdog: when a device last called back (steady-clock nanoseconds; stamped too
    // when the callback is put on a device, which then has not called yet), how many times it
    // has stopped between two callbacks for longer than `stopThresholdMs` (a stop, not a late
    // buffer: a JACK server stopped for a moment), and that threshold for its period.
    std::atomic<int64_t> lastCallbackAtNs{0};
    std::atomic<uint32_t> callbackStops{0};
    std::atomic<int32_t> stopThresholdMs{150};
    std::atomic<bool> elevated{false};
    std::atomic<bool> firstCallbackLogged{false};
    uint32_t callbackCount = 0;
    uint32_t overrunCount = 0;
    double totalRenderMicros = 0.0;
    double maxRenderMicros = 0.0;
    double lastOverrunLogSeconds = 0.0;
    double loadEma = 0.0;
    double loadPeak = 0.0;
    int64_t lastCallbackNs = 0;

private:
    void render(const float* const* input, int deviceInputs, float* const* output, int deviceOutputs,
                int numSamples, const juce::AudioIODeviceCallbackContext& context);
    void checkWakeGap(int64_t nowNs, int numSamples);
    void appendInput(const float* const* input, int deviceInputs, int activeInputs, int numSamples);
    // Returns how many input buses it wrote.
    int moveInputToBuses(int activeInputs);
    void measureLoad(int64_t startNs, int numSamples);

    AudioBridgeOps ops;
};

// libjack ends the thread of a JACK device by cancelling it asynchronously, wherever it is: when
// the device's client is deactivated or freed (a device closed, or every client of the process
// freed at once after libjack took their server for gone). A cancel that lands inside a callback's
// work unwinds through code that does not expect it: a block half rendered, a noexcept function
// (the process aborts). The JACK driver has a device's thread end itself before the device closes
// (GuardedJackDeviceType.cpp), for JUCE's frames around the callback are no safer; a cancel that
// still comes (clients freed at once, a thread that was not called back in time) finds a device
// callback holding cancellation off for its span (deferred as well as disabled: glibc acts on a
// cancel already on its way to an asynchronous thread whatever its state) and restoring it as it
// returns, where a cancel asked meanwhile is acted on with only its callers' frames left. The
// restore is a plain call, never a destructor: a cancel acted on inside a destructor (noexcept)
// would abort. Deferred is never left in place: libjack waits for the next cycle in a call that is
// no cancellation point, where a deferred cancel would leave its join waiting for ever.
struct CancellationHeldOff {
    int type;
    int state;
};
CancellationHeldOff holdOffThreadCancellation();
void restoreThreadCancellation(CancellationHeldOff previous);

// Stands on a device in place of the engine's callback while the headless driver renders for
// it (the device went silent): plays silence and counts the device's callbacks, so that the
// watchdog sees the device call back again, or stay silent, without the engine on it.
class DeviceProbe final : public juce::AudioIODeviceCallback {
public:
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputChannelData,
                                          int numOutputChannels, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceStopped() override {}

    std::atomic<uint32_t> callbacks{0};
};

// What raising the audio thread's priority achieved. This platform has no real-time scheduling
// class for it, so the call changes nothing and reports status 3.
struct RealtimeElevation {
    int status;
    int policy;
    int priority;
    int error;
};

namespace auralith {
RealtimeElevation elevateCurrentThreadToRealtime();
}

// One engine block without a device (the headless driver and an outside pump): Link Audio in,
// the block, Link Audio out.
void renderAudioBlock(const AudioBridgeOps& ops, AuralithClock* clock, int frames, int numOutputs,
                      int numInputs, int sampleRate, double ntpSeconds, uint64_t hostMicros);
