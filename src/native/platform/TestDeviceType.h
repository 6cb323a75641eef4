#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <vector>

namespace auralith::platform {

// A sound card that does not exist: the device runs its callback on a thread of its own at a
// chosen buffer size and sample rate, paced by the monotonic clock, with input channels that
// carry a known ramp. It lets the engine's device path (attach, callbacks, detach) run where no
// hardware is present, as here, and lets tests drive callbacks one by one (`pumpOnce`).
class TestAudioDevice final : public juce::AudioIODevice {
public:
    struct Shape {
        int outputChannels = 2;
        int inputChannels = 2;
        double sampleRate = 48000.0;
        int bufferSize = 512;
        int outputLatency = 0;
        bool runThread = true;  // false: callbacks only through pumpOnce
    };

    TestAudioDevice(const juce::String& name, const juce::String& typeName, Shape shape);
    ~TestAudioDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override { return shape_.bufferSize; }
    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                      double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return open_; }
    void start(juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return callback_.load() != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return shape_.bufferSize; }
    double getCurrentSampleRate() override { return shape_.sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs_; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs_; }
    int getOutputLatencyInSamples() override { return shape_.outputLatency; }
    int getInputLatencyInSamples() override { return 0; }

    // Runs one callback on the calling thread (only while started and not threaded).
    void pumpOnce();
    // The output of the last callback, channel by channel.
    std::vector<std::vector<float>> lastOutput() const;
    int callbacksRun() const { return callbacks_.load(); }

private:
    class Runner;
    void runCallback();

    Shape shape_;
    bool open_ = false;
    juce::BigInteger activeOutputs_;
    juce::BigInteger activeInputs_;
    std::atomic<juce::AudioIODeviceCallback*> callback_{nullptr};
    std::vector<std::vector<float>> inputs_;
    std::vector<std::vector<float>> outputs_;
    std::vector<const float*> inputPointers_;
    std::vector<float*> outputPointers_;
    std::atomic<int> callbacks_{0};
    juce::CriticalSection outputLock_;
    std::unique_ptr<Runner> runner_;
};

// The device type offering one TestAudioDevice by name.
class TestDeviceType final : public juce::AudioIODeviceType {
public:
    static constexpr const char* kTypeName = "Test";
    explicit TestDeviceType(juce::String deviceName = "Test Device",
                            TestAudioDevice::Shape shape = {});

    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames = false) const override;
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override;

private:
    juce::String deviceName_;
    TestAudioDevice::Shape shape_;
};

// A device manager holding only the test device type, with that device opened at its shape.
std::unique_ptr<juce::AudioDeviceManager> makeTestDeviceManager(juce::String deviceName = "Test Device",
                                                                TestAudioDevice::Shape shape = {});

}  // namespace auralith::platform
