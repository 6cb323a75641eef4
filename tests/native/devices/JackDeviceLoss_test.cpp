// The engine's JACK device as libjack gives up the process's clients: a MIDI client the server
// refuses loses the device only where libjack takes the refusal for its server's shutdown, and a
// device that is lost is closed on the device-task worker, never on the main thread, which ends
// the program and may not wait on a server that does not answer. The device stands in for JUCE's
// JACK device (it carries the driver's name) and plays on a thread of its own; libjack's openings
// are a stand-in that refuses every client.
#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "auralith-midi/FakeMidiBackend.h"
#include "auralith-midi/JackClients.h"
#include "auralith-midi/JackMidiBackend.h"
#include "auralith-midi/MidiBridge.h"
#include "native/platform/RunLoop.h"
#include "native/platform/TestDeviceType.h"
#include "tests/native/devices/SimulatedDeviceRig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace jack_clients = auralith_midi::device::jack_clients;

// Where the device was deleted (its client closed), each time.
struct Deletions {
    std::atomic<int> count{0};
    std::atomic<int> onTheMessageThread{0};
};

// The test device under JACK's name: the engine takes it for a JACK device.
class JackNamedDevice final : public juce::AudioIODevice {
public:
    explicit JackNamedDevice(Deletions& deletions)
        : juce::AudioIODevice("system", "JACK"), inner("system", "JACK", shape()), deletions(deletions) {}
    ~JackNamedDevice() override {
        ++deletions.count;
        if (juce::MessageManager::getInstance()->isThisTheMessageThread()) ++deletions.onTheMessageThread;
    }

    static auralith::platform::TestAudioDevice::Shape shape() {
        auralith::platform::TestAudioDevice::Shape s;
        s.inputChannels = 0;
        s.bufferSize = 256;
        return s;
    }

    juce::StringArray getOutputChannelNames() override { return inner.getOutputChannelNames(); }
    juce::StringArray getInputChannelNames() override { return inner.getInputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override { return inner.getAvailableSampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override { return inner.getAvailableBufferSizes(); }
    int getDefaultBufferSize() override { return inner.getDefaultBufferSize(); }
    juce::String open(const juce::BigInteger& ins, const juce::BigInteger& outs, double rate, int size) override {
        return inner.open(ins, outs, rate, size);
    }
    void close() override { inner.close(); }
    bool isOpen() override { return inner.isOpen(); }
    void start(juce::AudioIODeviceCallback* callback) override { inner.start(callback); }
    void stop() override { inner.stop(); }
    bool isPlaying() override { return inner.isPlaying(); }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return inner.getCurrentBufferSizeSamples(); }
    double getCurrentSampleRate() override { return inner.getCurrentSampleRate(); }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return inner.getActiveOutputChannels(); }
    juce::BigInteger getActiveInputChannels() const override { return inner.getActiveInputChannels(); }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    auralith::platform::TestAudioDevice inner;
    Deletions& deletions;
};

class JackNamedType final : public juce::AudioIODeviceType {
public:
    explicit JackNamedType(Deletions& deletions) : juce::AudioIODeviceType("JACK"), deletions(deletions) {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool) const override { return {"system"}; }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool) const override {
        return device != nullptr && device->getName() == "system" ? 0 : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice(const juce::String&, const juce::String&) override {
        return new JackNamedDevice(deletions);
    }

private:
    Deletions& deletions;
};

// A server that refuses every client; `gaveUp`: libjack takes the refusal for its server's
// shutdown, and says so during the opening (its word that the refused client gave up its server,
// on a thread of that opening).
struct RefusingServer {
    static inline std::atomic<bool> gaveUp{false};
    static jack_client_t* open(const char*, jack_options_t, jack_status_t* status, ...) {
        *status = static_cast<jack_status_t>(JackFailure | JackServerError);
        if (gaveUp.load()) jack_clients::clientGaveUpItsServer();
        return nullptr;
    }
    static int close(jack_client_t*) { return 0; }
};

class JackDeviceLoss : public ::testing::Test {
protected:
    void SetUp() override {
        auralith_midi::setDefaultBackend(std::make_shared<auralith_midi::device::FakeMidiBackend>());
        jack_clients::useLibraryForTesting({&RefusingServer::open, &RefusingServer::close, 2s});
        RefusingServer::gaveUp = false;
        rig.config.deviceManagerFactory = [this] {
            auto manager = std::make_unique<juce::AudioDeviceManager>();
            manager->addAudioDeviceType(std::make_unique<JackNamedType>(deletions));
            manager->setCurrentAudioDeviceType("JACK", true);
            juce::AudioDeviceManager::AudioDeviceSetup setup;
            setup.outputDeviceName = "system";
            setup.sampleRate = 48000;
            setup.bufferSize = 256;
            setup.useDefaultOutputChannels = true;
            manager->setAudioDeviceSetup(setup, true);
            return manager;
        };
        rig.start();
        // The start may have opened the device more than once.
        deletions.count = 0;
        deletions.onTheMessageThread = 0;
    }
    void TearDown() override {
        rig.engine.shutdown();
        jack_clients::useLibraryForTesting({&jack_client_open, &jack_client_close, jack_clients::kOpenAnswerTimeout});
        auralith_midi::setDefaultBackend(nullptr);
        // The registry is the process's: what a test lost must not hold back the next one.
        const auto until = Clock::now() + 5s;
        while (!jack_clients::mayOpen() && Clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(jack_clients::mayOpen());
    }

    // The main loop's turn, as the program's main thread runs it, until what was posted to it and
    // to the device-task worker so far has run.
    void runWhatWasPosted() {
        auto handled = std::make_shared<std::atomic<bool>>(false);
        juce::MessageManager::callAsync([handled] { handled->store(true); });
        const auto until = Clock::now() + 10s;
        while (!handled->load() && Clock::now() < until) loop.runFor(20ms);
        EXPECT_TRUE(handled->load()) << "the main loop handled nothing for 10 s";
        auto ran = std::make_shared<std::atomic<bool>>(false);
        rig.engine.postDeviceTask([ran] { ran->store(true); });
        while (!ran->load() && Clock::now() < until + 20s) loop.runFor(20ms);
        EXPECT_TRUE(ran->load()) << "the device-task worker ran nothing for 20 s";
    }

    // This thread is JUCE's message thread, and runs the main loop.
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    auralith::platform::LinuxRunLoop loop;
    Deletions deletions;
    al_device_test::SimulatedDeviceRig rig;
};

TEST_F(JackDeviceLoss, AMidiClientTheServerRefusesLeavesTheDevicePlayingUnlessLibjackTookItForTheServersEnd) {
    ASSERT_EQ(rig.engine.currentDevice().outputName, "system");
    ASSERT_EQ(rig.engine.audioSourceKind(), 1);
    const auto midi = auralith_midi::device::makeJackMidiBackend();

    EXPECT_EQ(midi->createClient("auralith"), nullptr);
    runWhatWasPosted();
    EXPECT_EQ(deletions.count.load(), 0) << "a refused MIDI client was taken for the device's loss";
    EXPECT_EQ(rig.engine.currentDevice().outputName, "system");
    EXPECT_EQ(rig.engine.audioSourceKind(), 1);
    EXPECT_TRUE(jack_clients::mayOpen()) << "nothing was lost: clients may be opened";

    // libjack says the refused client gave up its server: it takes the server for gone for the
    // whole process, and frees the device's client at the next opening.
    RefusingServer::gaveUp = true;
    EXPECT_EQ(midi->createClient("auralith"), nullptr);
    const auto until = Clock::now() + 20s;
    while (deletions.count.load() == 0 && Clock::now() < until) loop.runFor(20ms);
    EXPECT_EQ(deletions.count.load(), 1) << "the device was not retired";
    EXPECT_EQ(deletions.onTheMessageThread.load(), 0) << "the main thread closed the lost device";
    runWhatWasPosted();
    EXPECT_EQ(rig.engine.currentDevice().outputName, "");
    EXPECT_EQ(rig.engine.audioSourceKind(), 2) << "the World renders without the device";
}

}  // namespace
