#include "native/platform/GuardedJackDeviceType.h"

#include <atomic>
#include <mutex>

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
    return driver->getIndexOfDevice(device, asInput);
}

bool GuardedJackDeviceType::hasSeparateInputsAndOutputs() const { return driver->hasSeparateInputsAndOutputs(); }

juce::AudioIODevice* GuardedJackDeviceType::createDevice(const juce::String& outputDeviceName,
                                                         const juce::String& inputDeviceName) {
    checkBeforeOpening();
    jack_clients::OpeningTurn turn;
    if (!turn.allowed()) return nullptr;
    juce::AudioIODevice* device = driver->createDevice(outputDeviceName, inputDeviceName);
    // JUCE's device set libjack's error functions to its own as it opened its client: the
    // registry hears through them when libjack frees the process's clients.
    auralith_midi::device::silenceJackDiagnostics();
    // JUCE's JACK device without a client reads no sample rate.
    if (device != nullptr && device->getCurrentSampleRate() <= 0) turn.refused();
    return device;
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
