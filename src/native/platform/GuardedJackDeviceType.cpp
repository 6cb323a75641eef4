#include "native/platform/GuardedJackDeviceType.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "auralith-midi/JackClients.h"
#include "auralith-midi/JackMidiBackend.h"

namespace auralith::platform {

namespace jack_clients = auralith_midi::device::jack_clients;

GuardedJackDeviceType::GuardedJackDeviceType(std::unique_ptr<juce::AudioIODeviceType> driverType)
    : juce::AudioIODeviceType(driverType->getTypeName()), driver(std::move(driverType)) {
    driver->addListener(this);
}

GuardedJackDeviceType::~GuardedJackDeviceType() { driver->removeListener(this); }

namespace {

// Whether the last scan, of any device manager of the process, found a JACK server: the engine
// makes a new manager for every recovery, and its first scan is the one most likely refused.
std::atomic<bool> lastScanFoundServer{false};

std::mutex beforeOpeningMutex;
std::function<void()> beforeOpening;

void checkBeforeOpening() {
    std::function<void()> check;
    {
        const std::lock_guard<std::mutex> lock(beforeOpeningMutex);
        check = beforeOpening;
    }
    if (check) check();
}

}  // namespace

namespace {

// JUCE's JACK device, deleted only once the last notices of a server that dropped its client are
// in. JUCE's device lets go of its client when it hears that the server has gone, without closing
// it (the client's callbacks still name the device), and the client's notice thread may then still
// deliver the server's last notices (ports it disconnects) to the device, while JUCE's device
// manager deletes a device as soon as an open of it fails, or at any change of device. So the
// moment the client is dropped is noted (JUCE's device stops its callback then, on that thread),
// and a deletion before its last notices are in waits for them.
class NoticeSafeJackDevice final : public juce::AudioIODevice {
public:
    explicit NoticeSafeJackDevice(std::unique_ptr<juce::AudioIODevice> device)
        : juce::AudioIODevice(device->getName(), device->getTypeName()), inner(std::move(device)) {
        relay.inner = inner.get();
        relay.outer = this;
    }

    ~NoticeSafeJackDevice() override {
        inner->close();
        if (const int64_t droppedAt = relay.droppedAtNs.load(); droppedAt != 0) {
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(droppedAt)) +
                                          jack_clients::kLastNoticesDelivered);
        }
    }

    juce::AudioIODevice& wrapped() { return *inner; }

    juce::StringArray getOutputChannelNames() override { return inner->getOutputChannelNames(); }
    juce::StringArray getInputChannelNames() override { return inner->getInputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override { return inner->getAvailableSampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override { return inner->getAvailableBufferSizes(); }
    int getDefaultBufferSize() override { return inner->getDefaultBufferSize(); }
    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double sampleRate,
                      int bufferSize) override {
        return inner->open(inputs, outputs, sampleRate, bufferSize);
    }
    void close() override { inner->close(); }
    bool isOpen() override { return inner->isOpen(); }
    void start(juce::AudioIODeviceCallback* callback) override {
        // The device is started with the relay, which JUCE's device calls on: another callback
        // goes through a stop and a start, as JUCE's device itself would take it.
        if (callback != relay.target.load() && inner->isPlaying()) inner->stop();
        relay.target.store(callback);
        inner->start(callback != nullptr ? &relay : nullptr);
    }
    void stop() override { inner->stop(); }
    bool isPlaying() override { return inner->isPlaying(); }
    juce::String getLastError() override { return inner->getLastError(); }
    int getCurrentBufferSizeSamples() override { return inner->getCurrentBufferSizeSamples(); }
    double getCurrentSampleRate() override { return inner->getCurrentSampleRate(); }
    int getCurrentBitDepth() override { return inner->getCurrentBitDepth(); }
    juce::BigInteger getActiveOutputChannels() const override { return inner->getActiveOutputChannels(); }
    juce::BigInteger getActiveInputChannels() const override { return inner->getActiveInputChannels(); }
    int getOutputLatencyInSamples() override { return inner->getOutputLatencyInSamples(); }
    int getInputLatencyInSamples() override { return inner->getInputLatencyInSamples(); }
    bool hasControlPanel() const override { return inner->hasControlPanel(); }
    bool showControlPanel() override { return inner->showControlPanel(); }
    bool setAudioPreprocessingEnabled(bool enabled) override { return inner->setAudioPreprocessingEnabled(enabled); }
    int getXRunCount() const noexcept override { return inner->getXRunCount(); }

private:
    // Stands between JUCE's device and its callback: notes when the device stops because it has
    // dropped its client (it then reads no sample rate), on whatever thread tells it.
    struct Relay final : juce::AudioIODeviceCallback {
        juce::AudioIODevice* inner = nullptr;
        juce::AudioIODevice* outer = nullptr;  // the device its callback knows
        std::atomic<juce::AudioIODeviceCallback*> target{nullptr};
        std::atomic<int64_t> droppedAtNs{0};

        void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                              int numOutputs, int numSamples,
                                              const juce::AudioIODeviceCallbackContext& context) override {
            if (auto* t = target.load(std::memory_order_acquire)) {
                t->audioDeviceIOCallbackWithContext(inputs, numInputs, outputs, numOutputs, numSamples, context);
            }
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {
            if (auto* t = target.load()) t->audioDeviceAboutToStart(outer);
        }
        void audioDeviceStopped() override {
            if (inner->getCurrentSampleRate() <= 0) {
                droppedAtNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
                // Told at once, whoever holds the device: libjack took the server for gone for
                // the whole process as it told the device, and the next opening anywhere would
                // free every client of the process.
                jack_clients::serverTakenForGone();
            }
            if (auto* t = target.load()) t->audioDeviceStopped();
        }
        void audioDeviceError(const juce::String& message) override {
            if (auto* t = target.load()) t->audioDeviceError(message);
        }
    };

    // The relay outlives JUCE's device, which tells it of its stop as it is deleted.
    Relay relay;
    std::unique_ptr<juce::AudioIODevice> inner;
};

}  // namespace

void setBeforeJackOpening(std::function<void()> check) {
    const std::lock_guard<std::mutex> lock(beforeOpeningMutex);
    beforeOpening = std::move(check);
}

void GuardedJackDeviceType::scanForDevices() {
    checkBeforeOpening();
    jack_clients::OpeningTurn turn;
    if (!turn.allowed()) return;
    // JUCE's scan lists nothing both where no server runs and where the server refuses the scan's
    // client, which libjack takes for the loss of every client of the process: the next opening
    // frees them all, the device's and the MIDI bridge's, wherever they are in use. A server that
    // a scan found is there for the next one; after a scan that found none, clients may have been
    // opened on a server that came back since, and whether one is there is asked first, in a way
    // that tells a refusal from no server.
    const bool serverThere = lastScanFoundServer.load() || turn.serverAnswers();
    if (!jack_clients::mayOpen()) return;  // the server refused that question's client
    driver->scanForDevices();
    const juce::StringArray newInputs = driver->getDeviceNames(true);
    const juce::StringArray newOutputs = driver->getDeviceNames(false);
    const bool found = !newInputs.isEmpty() || !newOutputs.isEmpty();
    lastScanFoundServer.store(found);
    if (serverThere && !found) {
        // Gone, or it refused the scan's client. A later scan that finds none where no server
        // answers is believed. While the clients are let go the lists are kept.
        turn.refused();
        if (!jack_clients::mayOpen()) return;
    }
    inputs = newInputs;
    outputs = newOutputs;
}

juce::StringArray GuardedJackDeviceType::getDeviceNames(bool wantInputNames) const {
    return wantInputNames ? inputs : outputs;
}

int GuardedJackDeviceType::getDefaultDeviceIndex(bool forInput) const { return driver->getDefaultDeviceIndex(forInput); }

int GuardedJackDeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const {
    if (auto* safe = dynamic_cast<NoticeSafeJackDevice*>(device)) device = &safe->wrapped();
    return driver->getIndexOfDevice(device, asInput);
}

bool GuardedJackDeviceType::hasSeparateInputsAndOutputs() const { return driver->hasSeparateInputsAndOutputs(); }

juce::AudioIODevice* GuardedJackDeviceType::createDevice(const juce::String& outputDeviceName,
                                                         const juce::String& inputDeviceName) {
    checkBeforeOpening();
    jack_clients::OpeningTurn turn;
    if (!turn.allowed()) return nullptr;
    std::unique_ptr<juce::AudioIODevice> device(driver->createDevice(outputDeviceName, inputDeviceName));
    // JUCE's device set libjack's error functions to its own as it opened its client: the
    // registry hears through them when libjack frees the process's clients.
    auralith_midi::device::silenceJackDiagnostics();
    if (device == nullptr) return nullptr;
    // JUCE's JACK device without a client reads no sample rate.
    if (device->getCurrentSampleRate() <= 0) turn.refused();
    return new NoticeSafeJackDevice(std::move(device));
}

namespace {

class GuardedJackDeviceManager final : public juce::AudioDeviceManager {
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override {
        if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA()) types.add(alsa);
        if (auto* jack = juce::AudioIODeviceType::createAudioIODeviceType_JACK()) {
            types.add(new GuardedJackDeviceType(std::unique_ptr<juce::AudioIODeviceType>(jack)));
        }
    }
};

}  // namespace

std::unique_ptr<juce::AudioDeviceManager> makeGuardedJackDeviceManager() {
    return std::make_unique<GuardedJackDeviceManager>();
}

}  // namespace auralith::platform
