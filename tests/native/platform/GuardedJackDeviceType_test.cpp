// JUCE's JACK driver behind the process's turn for JACK clients. A stand-in driver plays JUCE's:
// it lists the server's clients when a server answers, and its device tells the driver's
// listeners of its channels from inside its own opening, as JUCE's JACK device does when it
// connects its ports.
#include "native/platform/GuardedJackDeviceType.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "auralith-midi/JackClients.h"

namespace {

using namespace std::chrono_literals;
namespace jack_clients = auralith_midi::device::jack_clients;
using auralith::platform::GuardedJackDeviceType;

class StandInDriver;

// Devices that exist, and how many were deleted from inside their own opening.
std::set<const void*> devicesAlive;
int deletedWhileOpening = 0;

class StandInDevice final : public juce::AudioIODevice {
public:
    StandInDevice(StandInDriver& driver, const juce::String& name) : juce::AudioIODevice(name, "JACK"), driver(driver) {
        devicesAlive.insert(this);
    }
    ~StandInDevice() override {
        if (opening) ++deletedWhileOpening;
        devicesAlive.erase(this);
    }
    juce::String open(const juce::BigInteger&, const juce::BigInteger& outputs, double, int) override;
    void close() override {
        stop();
        isOpenNow = false;
    }
    bool isOpen() override { return isOpenNow; }
    void start(juce::AudioIODeviceCallback* newCallback) override {
        const std::lock_guard<std::mutex> lock(callbackLock);
        callback = newCallback;
    }
    void stop() override {
        juce::AudioIODeviceCallback* stopped = nullptr;
        {
            const std::lock_guard<std::mutex> lock(callbackLock);
            stopped = std::exchange(callback, nullptr);
        }
        if (stopped != nullptr) stopped->audioDeviceStopped();
    }
    bool isPlaying() override {
        const std::lock_guard<std::mutex> lock(callbackLock);
        return callback != nullptr;
    }
    juce::String getLastError() override { return {}; }
    juce::StringArray getOutputChannelNames() override { return {"playback_1", "playback_2"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {128}; }
    int getDefaultBufferSize() override { return 128; }
    int getCurrentBufferSizeSamples() override { return 128; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return active; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    friend class StandInDriver;

    StandInDriver& driver;
    bool opening = false;
    bool isOpenNow = false;
    std::mutex callbackLock;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::BigInteger active;
};

class StandInDriver final : public juce::AudioIODeviceType {
public:
    StandInDriver() : juce::AudioIODeviceType("JACK") {}
    std::atomic<bool> serverAnswers{true};
    std::atomic<bool> secondClient{false};  // the server lists another client's ports as well
    std::atomic<bool> systemGone{false};    // it lists only the other client's
    int devicesMade = 0;
    StandInDevice* lastMade = nullptr;

    void scanForDevices() override {
        names = !serverAnswers ? juce::StringArray()
                : systemGone   ? juce::StringArray("other")
                : secondClient ? juce::StringArray("system", "other")
                               : juce::StringArray("system");
    }
    juce::StringArray getDeviceNames(bool) const override { return names; }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool) const override {
        return device != nullptr ? names.indexOf(device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& out, const juce::String&) override {
        if (!names.contains(out)) return nullptr;
        ++devicesMade;
        lastMade = new StandInDevice(*this, out);
        return lastMade;
    }
    void tellChannelsChanged() { callDeviceChangeListeners(); }

private:
    juce::StringArray names;
};

juce::String StandInDevice::open(const juce::BigInteger&, const juce::BigInteger& outputs, double, int) {
    close();
    opening = true;
    isOpenNow = true;
    active = outputs;
    driver.tellChannelsChanged();
    if (devicesAlive.count(this) == 0) return {};  // deleted meanwhile: nothing of it is touched
    opening = false;
    return {};
}

class GuardedJackDriver : public ::testing::Test {
protected:
    void SetUp() override {
        juce::MessageManager::getInstance();
        auto standIn = std::make_unique<StandInDriver>();
        driver = standIn.get();
        auto guarded = std::make_unique<GuardedJackDeviceType>(std::move(standIn));
        type = guarded.get();
        manager.addAudioDeviceType(std::move(guarded));
        manager.setCurrentAudioDeviceType("JACK", false);
    }
    // The registry is the process's: what a test lost must not hold back the next one.
    void TearDown() override {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!jack_clients::mayOpen() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(jack_clients::mayOpen());
    }

    juce::String openSystem() {
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.outputDeviceName = "system";
        setup.useDefaultOutputChannels = false;
        setup.outputChannels.setRange(0, 2, true);
        return manager.setAudioDeviceSetup(setup, true);
    }

    juce::AudioDeviceManager manager;
    StandInDriver* driver = nullptr;
    GuardedJackDeviceType* type = nullptr;
};

// The server refuses a client of the process (or drops one) while the engine holds its device:
// the scan that found no server loses every client, keeps the device listed, and the device,
// opened again as a cold switch does, is not deleted from inside its own opening.
TEST_F(GuardedJackDriver, ARefusedScanLosesTheClientsAndKeepsTheOpenDeviceListed) {
    jack_clients::Hold engineClients;
    ASSERT_EQ(openSystem(), "");
    juce::AudioIODevice* device = manager.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);

    driver->serverAnswers = false;
    type->scanForDevices();
    EXPECT_TRUE(engineClients.lost()) << "a scan that reached no server after one that did is a refused opening";
    EXPECT_TRUE(type->getDeviceNames(false).contains("system"));

    device->open({}, juce::BigInteger(3), 48000.0, 128);
    EXPECT_EQ(deletedWhileOpening, 0);
    EXPECT_EQ(manager.getCurrentAudioDevice(), device) << "the device stays until the engine lets it go";

    const int made = driver->devicesMade;
    EXPECT_EQ(type->createDevice("system", {}), nullptr) << "no client is opened while the clients are let go";
    EXPECT_EQ(driver->devicesMade, made);

    manager.closeAudioDevice();
    engineClients.release();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!jack_clients::mayOpen() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    type->scanForDevices();
    EXPECT_TRUE(type->getDeviceNames(false).isEmpty()) << "once nothing is held, a server that is gone is listed as gone";
}

// JUCE's device manager reads the driver's lists on the message thread when a device's channels
// change, while device work scans on its own thread: each reader gets a whole list, the last one
// or the one before, never one being replaced.
TEST_F(GuardedJackDriver, AListReadWhileAScanReplacesItIsWhole) {
    type->scanForDevices();
    std::atomic<bool> scanning{true};
    std::thread scanner([&] {
        for (int i = 0; i < 2000; ++i) {
            driver->secondClient = (i % 2) == 0;
            type->scanForDevices();
        }
        scanning = false;
    });
    const juce::StringArray one("system");
    const juce::StringArray two("system", "other");
    int reads = 0;
    while (scanning.load()) {
        const juce::StringArray outputs = type->getDeviceNames(false);
        ASSERT_TRUE(outputs == one || outputs == two) << outputs.joinIntoString(",");
        ++reads;
    }
    scanner.join();
    EXPECT_GT(reads, 0);
    driver->secondClient = false;
}

// A device the driver no longer lists whose channels change: JUCE's device manager, told on the
// message thread, would close it and open the default device there, each of which waits on the
// JACK server. The notice goes to the hand-over instead, and the manager keeps its device until
// the notice handed over is forwarded; one whose device is listed reaches the manager at once,
// and one forwarded after its driver has gone reaches nothing.
TEST_F(GuardedJackDriver, ANoticeThatWouldReplaceAnUnlistedDeviceWaitsForItsHandover) {
    std::vector<std::function<void()>> handedOver;
    auralith::platform::setDeviceReplacingNoticeHandover(
        [&](const juce::AudioIODeviceType& from, std::function<void()> forward) {
            EXPECT_EQ(&from, type);
            handedOver.push_back(std::move(forward));
        });
    ASSERT_EQ(openSystem(), "");
    juce::AudioIODevice* system = manager.getCurrentAudioDevice();
    ASSERT_NE(system, nullptr);
    const void* systemOfTheDriver = driver->lastMade;
    driver->tellChannelsChanged();
    EXPECT_TRUE(handedOver.empty()) << "a listed device's notice reaches the manager at once";

    driver->systemGone = true;
    type->scanForDevices();
    driver->tellChannelsChanged();
    driver->tellChannelsChanged();
    ASSERT_EQ(handedOver.size(), 2u);
    EXPECT_EQ(manager.getCurrentAudioDevice(), system) << "kept until the notice is forwarded";
    EXPECT_EQ(devicesAlive.count(systemOfTheDriver), 1u);

    handedOver[0]();
    ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(manager.getCurrentAudioDevice()->getName(), "other") << "the manager opened the default device";

    manager.closeAudioDevice();
    manager.removeAudioDeviceType(type);
    type = nullptr;
    driver = nullptr;
    handedOver[1]();
    auralith::platform::setDeviceReplacingNoticeHandover({});
}

// A libjack with a server that is there and answers the registry's own client, taking it or
// refusing it (as a running server does while one of its other clients is broken), or with none.
struct AnsweringLibrary {
    static inline jack_status_t answer{};
    static inline int clientStandIn = 0;
    static jack_client_t* open(const char*, jack_options_t, jack_status_t* status, ...) {
        *status = answer;
        return answer == 0 ? reinterpret_cast<jack_client_t*>(&clientStandIn) : nullptr;
    }
    static int close(jack_client_t*) { return 0; }
};

void waitUntilClientsMayOpen() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!jack_clients::mayOpen() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

// The server refuses the scan's client, the clients are let go, others are opened on the server
// (the MIDI bridge's), and the server refuses a scan's client again: JUCE's scan lists nothing each
// time, and libjack takes each refusal for the loss of every client of the process, freeing them
// at the next opening. The second is no more a server that has gone than the first, whether the
// server refuses the registry's own client too or takes it. Where no server answers at all, a scan
// that finds nothing is believed.
TEST_F(GuardedJackDriver, AScanThatFindsNothingWhereAServerAnswersLosesTheClientsEveryTime) {
    jack_clients::useLibraryForTesting({&AnsweringLibrary::open, &AnsweringLibrary::close, 1s});
    struct Case {
        const char* server;
        jack_status_t answer;
    };
    const Case cases[] = {
        {"refuses every client", static_cast<jack_status_t>(JackFailure | JackServerError)},
        {"takes the registry's client, refuses the scan's", static_cast<jack_status_t>(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        driver->serverAnswers = true;
        type->scanForDevices();
        driver->serverAnswers = false;
        {
            jack_clients::Hold device;
            type->scanForDevices();
            ASSERT_TRUE(device.lost()) << "the first scan that finds nothing";
        }
        waitUntilClientsMayOpen();

        jack_clients::Hold midi;
        AnsweringLibrary::answer = c.answer;
        type->scanForDevices();
        EXPECT_TRUE(midi.lost()) << "the next scan that finds nothing, on a server that is there";
        midi.release();
        waitUntilClientsMayOpen();
    }

    AnsweringLibrary::answer = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    jack_clients::Hold kept;
    type->scanForDevices();
    EXPECT_FALSE(kept.lost()) << "no server answers: it has gone, and so have the clients it had";
    EXPECT_TRUE(type->getDeviceNames(false).isEmpty());
    kept.release();
    jack_clients::useLibraryForTesting({&jack_client_open, &jack_client_close, jack_clients::kOpenAnswerTimeout});
}

}  // namespace
