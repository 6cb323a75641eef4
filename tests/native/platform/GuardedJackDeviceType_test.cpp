// JUCE's JACK driver behind the process's turn for JACK clients. A stand-in driver plays JUCE's:
// it lists the server's clients when a server answers, and its device tells the driver's
// listeners of its channels from inside its own opening, as JUCE's JACK device does when it
// connects its ports.
#include "native/platform/GuardedJackDeviceType.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "auralith-midi/JackClients.h"

namespace {

using namespace std::chrono_literals;
namespace jack_clients = auralith_midi::device::jack_clients;
using auralith::platform::GuardedJackDeviceType;

class StandInDriver;

// Devices that exist, and how many were deleted from inside their own opening.
std::set<const void*> devicesAlive;
int deletedWhileOpening = 0;
// Blocks a device's thread ran without a callback once the device's closing began: where
// libjack's cancel could find it inside the device's own frames.
std::atomic<int> blocksAfterClosing{0};

class StandInDevice final : public juce::AudioIODevice {
public:
    explicit StandInDevice(StandInDriver& driver) : juce::AudioIODevice("system", "JACK"), driver(driver) {
        devicesAlive.insert(this);
    }
    ~StandInDevice() override {
        if (opening) ++deletedWhileOpening;
        devicesAlive.erase(this);
    }
    juce::String open(const juce::BigInteger&, const juce::BigInteger& outputs, double, int) override;
    // As JUCE's device closes: its callback stopped, then its client deactivated, where libjack
    // waits for the server's next cycle, then cancels the device's thread wherever it is and
    // waits for it to end.
    void close() override {
        if (threadRunning) {
            closing = true;
            stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pthread_cancel(thread);
            pthread_join(thread, nullptr);
            threadRunning = false;
        }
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
    // As JUCE's device does when it hears that its server has gone: it lets go of its client,
    // reads no sample rate from then on, and stops its callback.
    void dropClient() {
        dropped = true;
        stop();
    }
    juce::String getLastError() override { return {}; }
    juce::StringArray getOutputChannelNames() override { return {"playback_1", "playback_2"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {128}; }
    int getDefaultBufferSize() override { return 128; }
    int getCurrentBufferSizeSamples() override { return 128; }
    double getCurrentSampleRate() override { return dropped ? 0.0 : 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return active; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    friend class StandInDriver;
    // libjack's process thread of an open client, as JUCE's device has it call back: every block
    // inside the device's lock, silence inside a function that may not throw when no callback is
    // set. The thread cancels asynchronously, as libjack's do.
    static void* runProcessThread(void* self) {
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        auto& device = *static_cast<StandInDevice*>(self);
        for (;;) {
            device.processBlock();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return nullptr;
    }
    void processBlock() {
        const std::lock_guard<std::mutex> lock(callbackLock);
        if (callback != nullptr) {
            float left[128] = {}, right[128] = {};
            float* outputs[2] = {left, right};
            callback->audioDeviceIOCallbackWithContext(nullptr, 0, outputs, 2, 128, {});
        } else {
            if (closing) ++blocksAfterClosing;
            playSilence();
        }
    }
    // A cancel acted on in here unwinds out of a function that may not throw: the process aborts.
    static void playSilence() noexcept {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
        while (std::chrono::steady_clock::now() < until) {
        }
    }

    StandInDriver& driver;
    bool opening = false;
    bool isOpenNow = false;
    bool dropped = false;
    std::mutex callbackLock;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::BigInteger active;
    pthread_t thread{};
    bool threadRunning = false;
    std::atomic<bool> closing{false};
};

class StandInDriver final : public juce::AudioIODeviceType {
public:
    StandInDriver() : juce::AudioIODeviceType("JACK") {}
    bool serverAnswers = true;
    // Its devices call back on a thread of their own, as libjack's process thread.
    bool processThreads = false;
    int devicesMade = 0;
    StandInDevice* lastMade = nullptr;

    void scanForDevices() override { names = serverAnswers ? juce::StringArray("system") : juce::StringArray(); }
    juce::StringArray getDeviceNames(bool) const override { return names; }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool) const override {
        return device != nullptr ? names.indexOf(device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& out, const juce::String&) override {
        if (!names.contains(out)) return nullptr;
        ++devicesMade;
        lastMade = new StandInDevice(*this);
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
    closing = false;
    if (driver.processThreads) threadRunning = pthread_create(&thread, nullptr, runProcessThread, this) == 0;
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

// JUCE's JACK device lets go of its client when it hears that its server has gone, without closing
// it, and the client's notice thread may still hand the device the server's last notices: however
// soon the device manager deletes it, the device goes only once they are in. One that kept its
// client goes at once.
TEST_F(GuardedJackDriver, ADeviceThatDroppedItsClientIsDeletedOnlyOnceItsLastNoticesAreIn) {
    ASSERT_EQ(openSystem(), "");
    StandInDevice* device = driver->lastMade;
    ASSERT_NE(device, nullptr);
    device->dropClient();
    const auto dropped = std::chrono::steady_clock::now();
    manager.closeAudioDevice();
    EXPECT_EQ(devicesAlive.count(device), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - dropped, jack_clients::kLastNoticesDelivered);

    ASSERT_EQ(openSystem(), "");
    const auto closing = std::chrono::steady_clock::now();
    manager.closeAudioDevice();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, jack_clients::kLastNoticesDelivered);
}

// libjack ends a device's thread by cancelling it asynchronously as the device's client is
// deactivated, wherever the thread is: in JUCE's own frames around the callback (its lock, or
// silence played once the callback has stopped) the cancel unwinds out of a function that may not
// throw, and the process aborts. The thread ends itself inside the device's callback before JUCE's
// device closes, whether the device plays (a watchdog's cold switch, the stop) or was stopped
// first, and when it is opened again at another rate, which has JUCE's device close itself first.
TEST_F(GuardedJackDriver, ADeviceClosedUnderARunningCallbackHasItsThreadEndInsideTheCallback) {
    driver->processThreads = true;
    enum class Closing { whilePlaying, afterAStop, byAnotherOpening };
    for (const Closing closing : {Closing::whilePlaying, Closing::afterAStop, Closing::byAnotherOpening}) {
        SCOPED_TRACE(static_cast<int>(closing));
        ASSERT_EQ(openSystem(), "");
        StandInDevice* device = driver->lastMade;
        ASSERT_NE(device, nullptr);
        juce::AudioIODevice* outer = manager.getCurrentAudioDevice();
        std::this_thread::sleep_for(20ms);  // the callback runs
        switch (closing) {
            case Closing::whilePlaying:
                manager.closeAudioDevice();
                break;
            case Closing::afterAStop:
                outer->stop();
                std::this_thread::sleep_for(20ms);
                manager.closeAudioDevice();
                break;
            case Closing::byAnotherOpening:
                outer->stop();
                ASSERT_EQ(outer->open({}, juce::BigInteger(3), 44100.0, 128), "");
                std::this_thread::sleep_for(20ms);
                manager.closeAudioDevice();
                break;
        }
        EXPECT_EQ(devicesAlive.count(device), 0u);
        EXPECT_EQ(blocksAfterClosing.exchange(0), 0) << "the thread was still running as its callback stopped";
    }
    driver->processThreads = false;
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
