/*
 * Provides a fake JUCE audio device of one fixed shape, with the device type that lists it and a
 * helper that returns a manager already running it. The manager gets the device from the type,
 * opens it, which builds the buffers, then starts it with its callback. Blocks then come from the
 * device's own thread when the shape asks for one, and otherwise one per `pumpOnce` call; both
 * paths go through `runCallback`. What the callback wrote stays in the output buffers, where
 * `lastOutput` reads it under the same lock.
 */
#include "native/platform/TestDeviceType.h"

#include <chrono>
#include <thread>

namespace auralith::platform {

class TestAudioDevice::Runner final : public juce::Thread {
public:
    explicit Runner(TestAudioDevice& device) : juce::Thread("TestAudioDevice"), device_(device) {}
    void run() override {
        using clock = std::chrono::steady_clock;
        // Length of one block in nanoseconds: 512 frames at 48000 Hz give 10,666,666 ns, the
        // fraction being cut off.
        const auto period = std::chrono::nanoseconds(static_cast<int64_t>(
            1e9 * device_.shape_.bufferSize / device_.shape_.sampleRate));
        auto next = clock::now();
        while (!threadShouldExit()) {
            device_.runCallback();
            // Steps from the previous deadline, not from the present time, so the time a callback
            // takes does not stretch the period. After a late block the sleep returns at once
            // until the schedule has caught up.
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

private:
    TestAudioDevice& device_;
};

TestAudioDevice::TestAudioDevice(const juce::String& name, const juce::String& typeName, Shape shape)
    : juce::AudioIODevice(name, typeName), shape_(shape) {}

TestAudioDevice::~TestAudioDevice() { close(); }

juce::StringArray TestAudioDevice::getOutputChannelNames() {
    juce::StringArray names;
    for (int i = 0; i < shape_.outputChannels; ++i) names.add("Out " + juce::String(i + 1));
    return names;
}

juce::StringArray TestAudioDevice::getInputChannelNames() {
    juce::StringArray names;
    for (int i = 0; i < shape_.inputChannels; ++i) names.add("In " + juce::String(i + 1));
    return names;
}

juce::Array<double> TestAudioDevice::getAvailableSampleRates() { return {shape_.sampleRate}; }
juce::Array<int> TestAudioDevice::getAvailableBufferSizes() { return {shape_.bufferSize}; }

juce::String TestAudioDevice::open(const juce::BigInteger& inputChannels,
                                   const juce::BigInteger& outputChannels, double, int) {
    activeInputs_ = inputChannels;
    // Drops requested channels the shape lacks. With 2 inputs and a mask of bits 0 to 3, the
    // clearing starts at bit 2 and leaves bits 0 and 1. An empty mask has highest bit -1, so
    // nothing is cleared.
    activeInputs_.setRange(shape_.inputChannels, juce::jmax(0, activeInputs_.getHighestBit() + 1), false);
    activeOutputs_ = outputChannels;
    activeOutputs_.setRange(shape_.outputChannels, juce::jmax(0, activeOutputs_.getHighestBit() + 1),
                            false);
    inputs_.assign(static_cast<size_t>(shape_.inputChannels),
                   std::vector<float>(static_cast<size_t>(shape_.bufferSize)));
    for (int c = 0; c < shape_.inputChannels; ++c) {
        // Each input channel holds its own constant, 0.125 for the first and 0.25 for the second,
        // so a test can tell which channel it received.
        for (int i = 0; i < shape_.bufferSize; ++i) inputs_[c][i] = static_cast<float>(c + 1) / 8.0f;
    }
    outputs_.assign(static_cast<size_t>(shape_.outputChannels),
                    std::vector<float>(static_cast<size_t>(shape_.bufferSize)));
    // The pointers refer to storage that the assignments above may have replaced, so they are
    // rebuilt on every open.
    inputPointers_.clear();
    for (auto& in : inputs_) inputPointers_.push_back(in.data());
    outputPointers_.clear();
    for (auto& out : outputs_) outputPointers_.push_back(out.data());
    open_ = true;
    return {};
}

void TestAudioDevice::close() {
    stop();
    open_ = false;
}

void TestAudioDevice::start(juce::AudioIODeviceCallback* callback) {
    // A second start while a callback is installed is ignored; `stop` must come first.
    if (!open_ || callback == nullptr || callback_.load() != nullptr) return;
    // The callback prepares itself before it is published, and is published before the thread
    // starts, so no block reaches it unprepared.
    callback->audioDeviceAboutToStart(this);
    callback_.store(callback);
    if (shape_.runThread) {
        runner_ = std::make_unique<Runner>(*this);
        runner_->startThread();
    }
}

void TestAudioDevice::stop() {
    juce::AudioIODeviceCallback* callback = callback_.load();
    if (callback == nullptr) return;
    if (runner_) {
        // The thread ends before `audioDeviceStopped` is called, so it delivers no block after
        // that notice. It checks for exit once per period.
        runner_->stopThread(2000);
        runner_.reset();
    }
    callback_.store(nullptr);
    callback->audioDeviceStopped();
}

void TestAudioDevice::pumpOnce() {
    // Does nothing when the device has its own thread, which keeps blocks from being run by two
    // threads at once.
    if (!shape_.runThread) runCallback();
}

void TestAudioDevice::runCallback() {
    juce::AudioIODeviceCallback* callback = callback_.load();
    if (callback == nullptr) return;
    // Held for the whole callback, so `lastOutput` copies a finished block, never a half-written
    // one.
    const juce::ScopedLock lock(outputLock_);
    callback->audioDeviceIOCallbackWithContext(
        inputPointers_.data(), static_cast<int>(inputPointers_.size()), outputPointers_.data(),
        static_cast<int>(outputPointers_.size()), shape_.bufferSize, {});
    callbacks_.fetch_add(1);
}

std::vector<std::vector<float>> TestAudioDevice::lastOutput() const {
    const juce::ScopedLock lock(outputLock_);
    return outputs_;
}

TestDeviceType::TestDeviceType(juce::String deviceName, TestAudioDevice::Shape shape)
    : juce::AudioIODeviceType(kTypeName), deviceName_(std::move(deviceName)), shape_(shape) {}

juce::StringArray TestDeviceType::getDeviceNames(bool) const { return {deviceName_}; }

int TestDeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool) const {
    return device != nullptr && device->getName() == deviceName_ ? 0 : -1;
}

juce::AudioIODevice* TestDeviceType::createDevice(const juce::String& outputDeviceName,
                                                  const juce::String& inputDeviceName) {
    // The output name decides when both are given; with both empty, the type's single device is
    // created.
    const juce::String wanted = outputDeviceName.isNotEmpty() ? outputDeviceName : inputDeviceName;
    if (wanted.isNotEmpty() && wanted != deviceName_) return nullptr;
    return new TestAudioDevice(deviceName_, kTypeName, shape_);
}

std::unique_ptr<juce::AudioDeviceManager> makeTestDeviceManager(juce::String deviceName,
                                                                TestAudioDevice::Shape shape) {
    auto manager = std::make_unique<juce::AudioDeviceManager>();
    manager->addAudioDeviceType(std::make_unique<TestDeviceType>(deviceName, shape));
    manager->setCurrentAudioDeviceType(TestDeviceType::kTypeName, true);
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = deviceName;
    setup.inputDeviceName = shape.inputChannels > 0 ? deviceName : juce::String();
    setup.sampleRate = shape.sampleRate;
    setup.bufferSize = shape.bufferSize;
    setup.useDefaultInputChannels = true;
    setup.useDefaultOutputChannels = true;
    const juce::String error = manager->setAudioDeviceSetup(setup, true);
    // Null tells the caller that the device did not open; the manager is destroyed on the way out.
    if (error.isNotEmpty() || manager->getCurrentAudioDevice() == nullptr) return nullptr;
    return manager;
}

}  // namespace auralith::platform
