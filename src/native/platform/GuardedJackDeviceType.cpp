#include "native/platform/GuardedJackDeviceType.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "auralith-midi/JackClients.h"
#include "native/platform/JuceJackLibrary.h"

namespace auralith::platform {

namespace jack_clients = auralith_midi::device::jack_clients;

struct GuardedJackDeviceType::Shared {
    std::mutex madeMutex;
    std::vector<juce::String> made;  // the name of each device made and not deleted
    // Held while a notice handed over reaches the manager: the driver goes only after it.
    std::mutex forwarding;
    GuardedJackDeviceType* type = nullptr;  // none once the driver has gone
};

GuardedJackDeviceType::GuardedJackDeviceType(std::unique_ptr<juce::AudioIODeviceType> driverType)
    : juce::AudioIODeviceType(driverType->getTypeName()),
      driver(std::move(driverType)),
      shared(std::make_shared<Shared>()) {
    shared->type = this;
    driver->addListener(this);
}

GuardedJackDeviceType::~GuardedJackDeviceType() {
    {
        const std::lock_guard<std::mutex> lock(shared->forwarding);
        shared->type = nullptr;
    }
    driver->removeListener(this);
}

namespace {

// Whether the last scan, of any device manager of the process, found a JACK server: the engine
// makes a new manager for every recovery, and its first scan is the one most likely refused.
std::atomic<bool> lastScanFoundServer{false};

std::mutex beforeOpeningMutex;
std::function<void()> beforeOpening;

std::mutex handoverMutex;
DeviceReplacingNoticeHandover deviceReplacingHandover;

void checkBeforeOpening() {
    std::function<void()> check;
    {
        const std::lock_guard<std::mutex> lock(beforeOpeningMutex);
        check = beforeOpening;
    }
    if (check) check();
}

// JUCE's JACK device, used only by whoever holds the engine's swap gate.
//
// What libjack's threads do to JUCE's device goes through the table of JuceJackLibrary.h: its
// shutdown and port notices reach it on the message thread, under the gate, and its process
// callback runs only while the device is not changing what that callback reads. This wrapper keeps
// the process thread out of JUCE's callback while JUCE's device opens and from its closing on,
// tells JUCE's device of its server's shutdown before it changes it, and detaches it from the table
// before deleting it: nothing of libjack's reaches it after, so it goes at once.
//
// libjack frees every client of the process at the first opening after it took their server for
// gone, and a server that stops cleanly is taken for gone as the first client hears of it, before
// any of the others has. JUCE's device hears of its server's shutdown only while it is open (it
// sets its handlers as it opens and removes them as it closes): so while it has a client and is
// not open (made and not opened yet, closing, closed) it holds the turn of the process's openings,
// and no opening runs (jack_clients::UnheardClient). A client libjack freed all the same is never
// reached again through the table.
//
// libjack ends the device's thread by cancelling it asynchronously as the device closes, wherever
// the thread is: inside JUCE's own frames around the callback (its lock), a cancel unwinds through
// functions that may not throw, and the process aborts. Held out of JUCE's callback from before
// the closing, the thread is in the table's silence or in libjack when the cancel comes.
class NoticeSafeJackDevice final : public juce::AudioIODevice {
public:
    NoticeSafeJackDevice(std::unique_ptr<juce::AudioIODevice> device, jack_clients::OpeningTurn& made,
                         juce_jack::Client jackClient, std::shared_ptr<void> madeEntry)
        : juce::AudioIODevice(device->getName(), device->getTypeName()),
          inner(std::move(device)),
          client(std::move(jackClient)),
          unheard(std::make_unique<jack_clients::UnheardClient>(made)),
          madeEntry(std::move(madeEntry)) {
        relay.outer = this;
    }

    ~NoticeSafeJackDevice() override {
        // In the turn while JUCE's device closes its client, as at any closing.
        if (!unheard) unheard = std::make_unique<jack_clients::UnheardClient>();
        client.tellShutdown();
        client.detach();
        inner.reset();
        unheard.reset();
    }

    juce::AudioIODevice& wrapped() { return *inner; }

    juce::StringArray getOutputChannelNames() override { return inner->getOutputChannelNames(); }
    juce::StringArray getInputChannelNames() override { return inner->getInputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override { return inner->getAvailableSampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override { return inner->getAvailableBufferSizes(); }
    int getDefaultBufferSize() override { return inner->getDefaultBufferSize(); }
    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double sampleRate,
                      int bufferSize) override {
        client.tellShutdown();
        if (client.serverGone()) return "the JACK server has gone";
        // JUCE's device closes itself first when it is open (a new rate or buffer size on the
        // same device): as at any closing.
        if (inner->isOpen()) close();
        // In the turn until JUCE's device has set its handlers: it hears from then on. One that
        // did not open keeps the turn while it keeps its client, until it is deleted.
        if (!unheard) unheard = std::make_unique<jack_clients::UnheardClient>();
        // JUCE's device sets the channels its callback reads after it has started the client.
        client.holdProcess();
        juce::String error = inner->open(inputs, outputs, sampleRate, bufferSize);
        client.releaseProcess();
        if (heldSinceClosing) {
            client.releaseProcess();
            heldSinceClosing = false;
        }
        if (inner->isOpen() || inner->getCurrentSampleRate() <= 0) unheard.reset();
        return error;
    }
    void close() override {
        client.tellShutdown();
        if (!heldSinceClosing) {
            client.holdProcess();
            heldSinceClosing = true;
        }
        // Closed, JUCE's device no longer hears: in the turn until it opens again or is deleted.
        if (!unheard) unheard = std::make_unique<jack_clients::UnheardClient>();
        inner->close();
    }
    bool isOpen() override { return !client.serverGone() && inner->isOpen(); }
    void start(juce::AudioIODeviceCallback* callback) override {
        client.tellShutdown();
        // The device is started with the relay, which JUCE's device calls on: another callback
        // goes through a stop and a start, as JUCE's device itself would take it.
        if (callback != relay.target.load() && inner->isPlaying()) inner->stop();
        relay.target.store(callback);
        inner->start(callback != nullptr ? &relay : nullptr);
    }
    void stop() override {
        inner->stop();
        relay.target.store(nullptr);
    }
    bool isPlaying() override {
        return !client.serverGone() && relay.target.load() != nullptr && inner->isPlaying();
    }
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
    int getXRunCount() const noexcept override {
        return client ? static_cast<int>(client.xruns()) : inner->getXRunCount();
    }

private:
    // Stands between JUCE's device and its callback, so that the callback is told of this device,
    // and another callback takes the device's place without JUCE's device stopping.
    struct Relay final : juce::AudioIODeviceCallback {
        juce::AudioIODevice* outer = nullptr;  // the device its callback knows
        std::atomic<juce::AudioIODeviceCallback*> target{nullptr};

        void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                              int numOutputs, int numSamples,
                                              const juce::AudioIODeviceCallbackContext& context) override {
            if (auto* t = target.load(std::memory_order_acquire)) {
                t->audioDeviceIOCallbackWithContext(inputs, numInputs, outputs, numOutputs, numSamples, context);
                return;
            }
            for (int c = 0; c < numOutputs; ++c) {
                if (outputs[c] != nullptr && numSamples > 0) {
                    std::memset(outputs[c], 0, sizeof(float) * static_cast<size_t>(numSamples));
                }
            }
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {
            if (auto* t = target.load()) t->audioDeviceAboutToStart(outer);
        }
        void audioDeviceStopped() override {
            if (auto* t = target.load()) t->audioDeviceStopped();
        }
        void audioDeviceError(const juce::String& message) override {
            if (auto* t = target.load()) t->audioDeviceError(message);
        }
    };

    // The relay outlives JUCE's device, which tells it of its stop as it is deleted.
    Relay relay;
    std::unique_ptr<juce::AudioIODevice> inner;
    juce_jack::Client client;  // empty for a driver other than JUCE's (tests)
    // Held while JUCE's device has a client and does not hear of its server's shutdown.
    std::unique_ptr<jack_clients::UnheardClient> unheard;
    // The process thread is held out of JUCE's callback from the closing until the next opening.
    bool heldSinceClosing = false;
    // Its driver counts it as made until it is deleted.
    std::shared_ptr<void> madeEntry;
};

}  // namespace

void setBeforeJackOpening(std::function<void()> check) {
    const std::lock_guard<std::mutex> lock(beforeOpeningMutex);
    beforeOpening = std::move(check);
}

void setDeviceReplacingNoticeHandover(DeviceReplacingNoticeHandover handover) {
    const std::lock_guard<std::mutex> lock(handoverMutex);
    deviceReplacingHandover = std::move(handover);
}

void GuardedJackDeviceType::audioDeviceListChanged() {
    const auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    DeviceReplacingNoticeHandover handover;
    if (messages != nullptr && messages->isThisTheMessageThread() && madeDeviceUnlisted()) {
        const std::lock_guard<std::mutex> lock(handoverMutex);
        handover = deviceReplacingHandover;
    }
    if (!handover) {
        callDeviceChangeListeners();
        return;
    }
    handover(*this, [weak = std::weak_ptr<Shared>(shared)] {
        const std::shared_ptr<Shared> alive = weak.lock();
        if (!alive) return;
        const std::lock_guard<std::mutex> lock(alive->forwarding);
        if (alive->type != nullptr) alive->type->callDeviceChangeListeners();
    });
}

std::shared_ptr<void> GuardedJackDeviceType::noteMade(const juce::String& name) {
    struct Entry {
        std::shared_ptr<Shared> kept;
        juce::String name;
        ~Entry() {
            const std::lock_guard<std::mutex> lock(kept->madeMutex);
            const auto it = std::find(kept->made.begin(), kept->made.end(), name);
            if (it != kept->made.end()) kept->made.erase(it);
        }
    };
    {
        const std::lock_guard<std::mutex> lock(shared->madeMutex);
        shared->made.push_back(name);
    }
    return std::shared_ptr<Entry>(new Entry{shared, name});
}

bool GuardedJackDeviceType::madeDeviceUnlisted() const {
    std::vector<juce::String> made;
    {
        const std::lock_guard<std::mutex> lock(shared->madeMutex);
        made = shared->made;
    }
    const std::lock_guard<std::mutex> lock(listsMutex);
    return std::any_of(made.begin(), made.end(),
                       [&](const juce::String& name) { return !inputs.contains(name) && !outputs.contains(name); });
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
    // The message thread reads them as JUCE's device manager hears of a change of channels.
    const std::lock_guard<std::mutex> lock(listsMutex);
    inputs = newInputs;
    outputs = newOutputs;
}

juce::StringArray GuardedJackDeviceType::getDeviceNames(bool wantInputNames) const {
    const std::lock_guard<std::mutex> lock(listsMutex);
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
    juce_jack::takeClientOpenedHere();
    std::unique_ptr<juce::AudioIODevice> device(driver->createDevice(outputDeviceName, inputDeviceName));
    juce_jack::Client client = juce_jack::takeClientOpenedHere();
    if (device == nullptr) return nullptr;
    // JUCE's JACK device without a client reads no sample rate.
    if (device->getCurrentSampleRate() <= 0) turn.refused();
    // It keeps the turn until it opens.
    std::shared_ptr<void> made = noteMade(device->getName());
    return new NoticeSafeJackDevice(std::move(device), turn, std::move(client), std::move(made));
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
    juce_jack::watchFreeing();
    return std::make_unique<GuardedJackDeviceManager>();
}

}  // namespace auralith::platform
