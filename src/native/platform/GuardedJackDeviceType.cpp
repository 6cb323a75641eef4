#include "native/platform/GuardedJackDeviceType.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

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

class NoticeSafeJackDevice;

// Every device of the guarded driver alive in the process, for the opening that frees the clients
// of a gone server (letJackDevicesGo). Changed only in the turn of the process's openings, in
// which that opening runs too.
std::mutex liveDevicesMutex;
std::vector<NoticeSafeJackDevice*> liveDevices;

// JUCE's devices whose clients libjack freed before they heard of it: never touched again, nor
// deleted (deleting one closes its client), also not as the process exits.
std::mutex keptDevicesMutex;
std::vector<juce::AudioIODevice*>& keptDevices = *new std::vector<juce::AudioIODevice*>;

using Clock = std::chrono::steady_clock;

// JUCE's JACK device, kept from every use of its client that libjack could free under it.
//
// libjack frees every client of the process at the first opening after it took their server for
// gone, and a server that stops cleanly is taken for gone as the first client hears of it, before
// any of the others has: an opening that comes between frees them unheard. JUCE's device hears of
// its server's shutdown only while it is open (it sets its handlers as it opens and removes them
// as it closes), and goes on using a client it has not heard of: so while it has a client and is
// not open (made and not opened yet, closing, closed) it holds the turn of the process's
// openings, and no opening runs (jack_clients::UnheardClient). An open device hears, and the
// opening that frees the clients waits for it to have dropped its client, and for the uses of it
// under way (letJackDevicesGo).
//
// JUCE's device lets go of its client when it hears that the server has gone, without closing
// it (the client's callbacks still name the device), and the client's notice thread may then still
// deliver the server's last notices (ports it disconnects) to the device, while JUCE's device
// manager deletes a device as soon as an open of it fails, or at any change of device. So the
// moment the client is dropped is noted (JUCE's device stops its callback then, on that thread),
// and a deletion before its last notices are in waits for them.
//
// libjack ends the device's thread by cancelling it asynchronously as the device closes, wherever
// the thread is: inside JUCE's own frames around the callback (its lock), a cancel unwinds through
// functions that may not throw, and the process aborts. So before JUCE's device closes, its thread
// ends itself from inside the device's callback, where only the callback's frames are left below
// it; libjack's cancel then finds it gone.
class NoticeSafeJackDevice final : public juce::AudioIODevice {
public:
    NoticeSafeJackDevice(std::unique_ptr<juce::AudioIODevice> device, jack_clients::OpeningTurn& made)
        : juce::AudioIODevice(device->getName(), device->getTypeName()),
          inner(std::move(device)),
          unheard(std::make_unique<jack_clients::UnheardClient>(made)) {
        relay.inner = inner.get();
        relay.outer = this;
        const std::lock_guard<std::mutex> lock(liveDevicesMutex);
        liveDevices.push_back(this);
    }

    ~NoticeSafeJackDevice() override {
        if (!unheard) unheard = std::make_unique<jack_clients::UnheardClient>();
        {
            const std::lock_guard<std::mutex> lock(liveDevicesMutex);
            std::erase(liveDevices, this);
        }
        if (freedUnheard) {
            const std::lock_guard<std::mutex> lock(keptDevicesMutex);
            keptDevices.push_back(inner.release());
        } else {
            endProcessThread();
            inner->close();
            if (const int64_t droppedAt = relay.droppedAtNs.load(); droppedAt != 0) {
                std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(droppedAt)) +
                                              jack_clients::kLastNoticesDelivered);
            }
            inner.reset();
        }
        unheard.reset();
    }

    juce::AudioIODevice& wrapped() { return *inner; }

    bool dropped() { return relay.droppedAtNs.load() != 0 || inner->getCurrentSampleRate() <= 0; }
    // Called by the opening that frees the clients, once this device has dropped its client or
    // the wait for it is over: no use of its client is under way any more, and none follows where
    // it has not dropped it. False when a use did not end in time.
    bool letGo(Clock::time_point until) {
        std::unique_lock<std::shared_timed_mutex> lock(useLock, std::defer_lock);
        if (!lock.try_lock_until(until)) return false;
        if (!dropped()) freedUnheard = true;
        return true;
    }

    juce::StringArray getOutputChannelNames() override {
        return use(juce::StringArray{}, [this] { return inner->getOutputChannelNames(); });
    }
    juce::StringArray getInputChannelNames() override {
        return use(juce::StringArray{}, [this] { return inner->getInputChannelNames(); });
    }
    juce::Array<double> getAvailableSampleRates() override {
        return use(juce::Array<double>{}, [this] { return inner->getAvailableSampleRates(); });
    }
    juce::Array<int> getAvailableBufferSizes() override {
        return use(juce::Array<int>{}, [this] { return inner->getAvailableBufferSizes(); });
    }
    int getDefaultBufferSize() override { return use(0, [this] { return inner->getDefaultBufferSize(); }); }
    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double sampleRate,
                      int bufferSize) override {
        if (freedUnheard) return "the JACK server has gone";
        // JUCE's device closes itself first when it is open (a new rate or buffer size on the
        // same device): its thread ends before, as at any closing.
        if (inner->isOpen()) close();
        // In the turn until JUCE's device has set its handlers: it hears from then on. One that
        // did not open keeps the turn while it keeps its client, until it is deleted.
        if (!unheard) unheard = std::make_unique<jack_clients::UnheardClient>();
        relay.endThread.store(false);
        relay.threadEnded.store(false);
        juce::String error = inner->open(inputs, outputs, sampleRate, bufferSize);
        if (inner->isOpen() || inner->getCurrentSampleRate() <= 0) unheard.reset();
        return error;
    }
    void close() override {
        if (freedUnheard) return;
        endProcessThread();
        // Closed, JUCE's device no longer hears: in the turn until it opens again or is deleted.
        if (!unheard) unheard = std::make_unique<jack_clients::UnheardClient>();
        inner->close();
    }
    bool isOpen() override { return !freedUnheard && inner->isOpen(); }
    void start(juce::AudioIODeviceCallback* callback) override {
        if (freedUnheard) return;
        // The device is started with the relay, which JUCE's device calls on: another callback
        // goes through a stop and a start, as JUCE's device itself would take it.
        if (callback != relay.target.load() && inner->isPlaying()) inner->stop();
        relay.target.store(callback);
        inner->start(callback != nullptr ? &relay : nullptr);
    }
    void stop() override {
        if (freedUnheard) return;
        inner->stop();
        relay.target.store(nullptr);
    }
    bool isPlaying() override { return !freedUnheard && relay.target.load() != nullptr && inner->isPlaying(); }
    juce::String getLastError() override { return inner->getLastError(); }
    int getCurrentBufferSizeSamples() override { return use(0, [this] { return inner->getCurrentBufferSizeSamples(); }); }
    double getCurrentSampleRate() override { return use(0.0, [this] { return inner->getCurrentSampleRate(); }); }
    int getCurrentBitDepth() override { return inner->getCurrentBitDepth(); }
    juce::BigInteger getActiveOutputChannels() const override { return inner->getActiveOutputChannels(); }
    juce::BigInteger getActiveInputChannels() const override { return inner->getActiveInputChannels(); }
    int getOutputLatencyInSamples() override { return use(0, [this] { return inner->getOutputLatencyInSamples(); }); }
    int getInputLatencyInSamples() override { return use(0, [this] { return inner->getInputLatencyInSamples(); }); }
    bool hasControlPanel() const override { return inner->hasControlPanel(); }
    bool showControlPanel() override { return inner->showControlPanel(); }
    bool setAudioPreprocessingEnabled(bool enabled) override { return inner->setAudioPreprocessingEnabled(enabled); }
    int getXRunCount() const noexcept override { return inner->getXRunCount(); }

private:
    // A query of JUCE's device that reads its client: not while the opening that frees the
    // clients lets go of this device, and never after, where it had not dropped its client.
    template <typename T, typename Query>
    T use(T fallback, Query query) {
        const std::shared_lock<std::shared_timed_mutex> lock(useLock);
        if (freedUnheard) return fallback;
        return query();
    }

    // Has the device's thread end itself in the device's callback before JUCE's device closes,
    // which has libjack cancel it. Not for a device that dropped its client (its closing does not
    // ask libjack), nor one that is not open. A thread that is not called back within a moment
    // waits in libjack, where a cancel ends it safely.
    void endProcessThread() {
        if (!inner->isOpen() || dropped()) return;
        if (!inner->isPlaying()) {
            relay.target.store(nullptr);
            inner->start(&relay);
        }
        relay.endThread.store(true);
        const Clock::time_point giveUpAt = Clock::now() + kThreadEndWithin;
        uint64_t seen = relay.entries.load();
        Clock::time_point lastEntry = Clock::now();
        while (!relay.threadEnded.load() && Clock::now() < giveUpAt && Clock::now() - lastEntry < kThreadIdleFor) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (const uint64_t now = relay.entries.load(); now != seen) {
                seen = now;
                lastEntry = Clock::now();
            }
        }
    }

    static constexpr std::chrono::milliseconds kThreadEndWithin{250};
    static constexpr std::chrono::milliseconds kThreadIdleFor{50};

    // Stands between JUCE's device and its callback: notes when the device stops because it has
    // dropped its client (it then reads no sample rate), on whatever thread tells it; and ends the
    // device's thread when asked to.
    struct Relay final : juce::AudioIODeviceCallback {
        juce::AudioIODevice* inner = nullptr;
        juce::AudioIODevice* outer = nullptr;  // the device its callback knows
        std::atomic<juce::AudioIODeviceCallback*> target{nullptr};
        std::atomic<int64_t> droppedAtNs{0};
        std::atomic<bool> endThread{false};
        std::atomic<bool> threadEnded{false};
        std::atomic<uint64_t> entries{0};

        void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                              int numOutputs, int numSamples,
                                              const juce::AudioIODeviceCallbackContext& context) override {
            if (endThread.load(std::memory_order_acquire)) {
                // No cancel is acted on as it ends: the cancel that comes with the closing finds
                // the thread ending, or gone.
                pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
                threadEnded.store(true);
                pthread_exit(nullptr);
            }
            entries.fetch_add(1, std::memory_order_relaxed);
            if (auto* t = target.load(std::memory_order_acquire)) {
                t->audioDeviceIOCallbackWithContext(inputs, numInputs, outputs, numOutputs, numSamples, context);
            } else {
                for (int c = 0; c < numOutputs; ++c) {
                    if (outputs[c] != nullptr && numSamples > 0) {
                        std::memset(outputs[c], 0, sizeof(float) * static_cast<size_t>(numSamples));
                    }
                }
            }
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {
            if (auto* t = target.load()) t->audioDeviceAboutToStart(outer);
        }
        void audioDeviceStopped() override {
            if (inner->getCurrentSampleRate() <= 0) {
                droppedAtNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      Clock::now().time_since_epoch())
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
    // Held while JUCE's device has a client and does not hear of its server's shutdown.
    std::unique_ptr<jack_clients::UnheardClient> unheard;
    std::shared_timed_mutex useLock;
    // libjack freed the client before JUCE's device dropped it: JUCE's device is not used again.
    // Set by the opening that frees the clients, on its own thread.
    std::atomic<bool> freedUnheard{false};
};

// Before libjack frees the clients of a gone server (on the opening's thread): every open device
// hears of the shutdown (a server that stops tells each client, one that ends closes their
// channels) and drops its client, which is waited for; then the queries of it under way.
void letJackDevicesGo() {
    const Clock::time_point until = Clock::now() + jack_clients::kLastNoticesDelivered;
    const std::lock_guard<std::mutex> lock(liveDevicesMutex);
    for (NoticeSafeJackDevice* device : liveDevices) {
        while (!device->dropped() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (NoticeSafeJackDevice* device : liveDevices) device->letGo(until);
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
    // It keeps the turn until it opens.
    return new NoticeSafeJackDevice(std::move(device), turn);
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
    static const bool told = [] {
        jack_clients::setBeforeFreeing(letJackDevicesGo);
        return true;
    }();
    (void)told;
    return std::make_unique<GuardedJackDeviceManager>();
}

}  // namespace auralith::platform
