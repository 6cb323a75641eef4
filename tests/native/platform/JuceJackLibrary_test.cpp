// JUCE's own JACK device, over a stand-in libjack, as the engine owns it: its notices reach it
// on the message thread only, libjack's process thread stays out of its code while it opens,
// changes its channels and closes, it may be deleted at once whatever libjack's threads still
// deliver, and no call of it reaches a client libjack has freed. The stand-in plays a server with
// two playback ports: a client's process thread calls back about every half millisecond and is
// cancelled asynchronously at the deactivation, and its notices come on threads of their own.
#include "native/platform/JuceJackLibrary.h"

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auralith-midi/JackClients.h"
#include "native/platform/GuardedJackDeviceType.h"
#include "native/platform/RunLoop.h"

namespace juce_jack_device_test {

using namespace std::chrono_literals;
namespace jack_clients = auralith_midi::device::jack_clients;
namespace juce_jack = auralith::platform::juce_jack;
using Clock = std::chrono::steady_clock;

constexpr jack_nframes_t kFrames = 128;

struct StandInPort {
    std::string name;
    unsigned long flags = 0;
    std::atomic<bool> connected{false};
    std::vector<float> buffer = std::vector<float>(kFrames);
};

struct StandInClient {
    std::string name;
    std::vector<std::unique_ptr<StandInPort>> ports;
    JackProcessCallback process = nullptr;
    void* processArg = nullptr;
    JackShutdownCallback shutdown = nullptr;
    void* shutdownArg = nullptr;
    JackInfoShutdownCallback infoShutdown = nullptr;
    void* infoShutdownArg = nullptr;
    JackPortConnectCallback portsChanged = nullptr;
    void* portsChangedArg = nullptr;
    pthread_t thread{};
    bool threadRunning = false;
    std::atomic<bool> threadEnds{false};  // where the thread is not cancelled (below)
    std::atomic<bool> serverGone{false};
    // Cycles the process thread completed, and whether the last one ran JUCE's process (which
    // leaves an inactive output as it found it, where the table's silence clears every output).
    std::atomic<uint64_t> cycles{0};
    std::atomic<bool> lastCycleRanJuce{false};
    std::atomic<uint64_t> juceCycles{0};
    // JUCE's cycles when the client was activated, until its device first read its channels.
    uint64_t juceCyclesAtActivation = 0;
    bool channelsRead = false;
};

// The server and what the test saw of it.
struct StandInServer {
    std::mutex mutex;
    std::set<StandInClient*> clients;
    std::set<const void*> freed;  // clients libjack freed: nothing may reach them any more
    std::atomic<int> callsOnFreedClients{0};
    // Times JUCE's process ran where it must not have: while JUCE's device read its ports, or
    // when it was deactivated.
    std::atomic<int> juceCyclesWhereHeldOut{0};
    std::atomic<int> juceCyclesBeforeTheChannelsWereRead{0};

    bool reachable(const void* client) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (freed.count(client) == 0) return true;
        ++callsOnFreedClients;
        return false;
    }
};

StandInServer* server = nullptr;

StandInClient* clientOf(jack_client_t* client) { return reinterpret_cast<StandInClient*>(client); }
StandInPort* portOf(const jack_port_t* port) { return reinterpret_cast<StandInPort*>(const_cast<jack_port_t*>(port)); }

// One cycle: every output filled with NaN first, so that what JUCE leaves alone shows.
void* runProcessThread(void* arg) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    auto& client = *static_cast<StandInClient*>(arg);
    while (!client.threadEnds.load()) {
        if (!client.serverGone.load()) {
            for (auto& port : client.ports) {
                if ((port->flags & JackPortIsOutput) != 0) {
                    std::fill(port->buffer.begin(), port->buffer.end(), std::numeric_limits<float>::quiet_NaN());
                }
            }
            client.process(kFrames, client.processArg);
            // out_2 is never active in these tests.
            const bool ranJuce = client.ports.size() > 1 && std::isnan(client.ports[1]->buffer[0]);
            if (ranJuce) ++client.juceCycles;
            client.lastCycleRanJuce = ranJuce;
            ++client.cycles;
        }
        std::this_thread::sleep_for(500us);
    }
    return nullptr;
}

// libjack waits for the server's cycle, then cancels the thread wherever it is. AddressSanitizer
// misreports the end of a thread cancelled so, and a thread cancelled inside ThreadSanitizer's
// runtime (every atomic access goes through it) cannot be unwound and ends the process in
// std::terminate: under either the thread ends at its next cycle.
void endProcessThread(StandInClient& client) {
    std::this_thread::sleep_for(1ms);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    client.threadEnds = true;
#else
    pthread_cancel(client.thread);
#endif
    pthread_join(client.thread, nullptr);
    client.threadRunning = false;
}

// Whether the next cycle, whole, ran JUCE's process.
bool nextCycleRanJuce(StandInClient& client) {
    const uint64_t seen = client.cycles.load();
    const auto until = Clock::now() + 2s;
    while (client.cycles.load() < seen + 2 && Clock::now() < until) std::this_thread::sleep_for(100us);
    return client.lastCycleRanJuce.load();
}

jack_client_t* open(const char* name, jack_options_t, jack_status_t* status, ...) {
    *status = static_cast<jack_status_t>(0);
    auto* client = new StandInClient;
    client->name = name;
    const std::lock_guard<std::mutex> lock(server->mutex);
    server->clients.insert(client);
    return reinterpret_cast<jack_client_t*>(client);
}

int deactivate(jack_client_t* handle) {
    if (!server->reachable(handle)) return -1;
    StandInClient& client = *clientOf(handle);
    if (!client.threadRunning) return 0;
    if (!client.serverGone.load() && nextCycleRanJuce(client)) ++server->juceCyclesWhereHeldOut;
    endProcessThread(client);
    return 0;
}

int close(jack_client_t* handle) {
    if (!server->reachable(handle)) return -1;
    deactivate(handle);
    {
        const std::lock_guard<std::mutex> lock(server->mutex);
        server->clients.erase(clientOf(handle));
    }
    delete clientOf(handle);
    return 0;
}

int activate(jack_client_t* handle) {
    if (!server->reachable(handle)) return -1;
    StandInClient& client = *clientOf(handle);
    client.juceCyclesAtActivation = client.juceCycles.load();
    client.channelsRead = false;
    client.threadEnds = false;
    client.threadRunning = pthread_create(&client.thread, nullptr, runProcessThread, &client) == 0;
    return 0;
}

jack_nframes_t bufferSize(jack_client_t* handle) { return server->reachable(handle) ? kFrames : 0; }
jack_nframes_t sampleRate(jack_client_t* handle) { return server->reachable(handle) ? 48000 : 0; }

void onShutdown(jack_client_t* handle, JackShutdownCallback shutdown, void* arg) {
    if (!server->reachable(handle)) return;
    clientOf(handle)->shutdown = shutdown;
    clientOf(handle)->shutdownArg = arg;
}

void onInfoShutdown(jack_client_t* handle, JackInfoShutdownCallback shutdown, void* arg) {
    if (!server->reachable(handle)) return;
    clientOf(handle)->infoShutdown = shutdown;
    clientOf(handle)->infoShutdownArg = arg;
}

int setProcess(jack_client_t* handle, JackProcessCallback process, void* arg) {
    if (!server->reachable(handle)) return -1;
    clientOf(handle)->process = process;
    clientOf(handle)->processArg = arg;
    return 0;
}

int setPortsChanged(jack_client_t* handle, JackPortConnectCallback changed, void* arg) {
    if (!server->reachable(handle)) return -1;
    clientOf(handle)->portsChanged = changed;
    clientOf(handle)->portsChangedArg = arg;
    return 0;
}

int setXrun(jack_client_t* handle, JackXRunCallback, void*) { return server->reachable(handle) ? 0 : -1; }

jack_port_t* registerPort(jack_client_t* handle, const char* name, const char*, unsigned long flags, unsigned long) {
    if (!server->reachable(handle)) return nullptr;
    auto port = std::make_unique<StandInPort>();
    port->name = clientOf(handle)->name + ":" + name;
    port->flags = flags;
    StandInPort* made = port.get();
    clientOf(handle)->ports.push_back(std::move(port));
    return reinterpret_cast<jack_port_t*>(made);
}

void* portBuffer(jack_port_t* port, jack_nframes_t) { return portOf(port)->buffer.data(); }

jack_nframes_t latency(jack_client_t* handle, jack_port_t*) { return server->reachable(handle) ? 128 : 0; }

// The server's own ports: two playback ports (inputs to the server).
const char** ports(jack_client_t* handle, const char*, const char*, unsigned long flags) {
    if (!server->reachable(handle) || (flags & JackPortIsInput) == 0) return nullptr;
    auto** names = static_cast<const char**>(std::calloc(3, sizeof(const char*)));
    names[0] = "system:playback_1";
    names[1] = "system:playback_2";
    return names;
}

int connect(jack_client_t* handle, const char* source, const char*) {
    if (!server->reachable(handle)) return -1;
    for (auto& port : clientOf(handle)->ports) {
        if (port->name == source) port->connected = true;
    }
    return 0;
}

const char* portName(const jack_port_t* port) { return portOf(port)->name.c_str(); }

// JUCE's device reads its ports' connections as it opens and when they change, and sets the
// channels its process callback reads: meanwhile the process thread must stay out of JUCE's code.
int portConnected(const jack_port_t* port) {
    for (StandInClient* client : server->clients) {
        for (auto& own : client->ports) {
            if (own.get() != portOf(port) || !client->threadRunning) continue;
            if (!std::exchange(client->channelsRead, true) &&
                client->juceCycles.load() != client->juceCyclesAtActivation) {
                ++server->juceCyclesBeforeTheChannelsWereRead;
            }
            if (nextCycleRanJuce(*client)) ++server->juceCyclesWhereHeldOut;
        }
    }
    return portOf(port)->connected.load() ? 1 : 0;
}

int portConnectedTo(const jack_port_t*, const char*) { return 0; }
int portFlags(const jack_port_t* port) { return static_cast<int>(portOf(port)->flags); }
void freeMemory(void* memory) { std::free(memory); }

juce_jack::Library standInLibrary() {
    juce_jack::Library l;
    l.clientOpen = open;
    l.clientClose = close;
    l.activate = activate;
    l.deactivate = deactivate;
    l.getBufferSize = bufferSize;
    l.getSampleRate = sampleRate;
    l.onShutdown = onShutdown;
    l.onInfoShutdown = onInfoShutdown;
    l.setProcessCallback = setProcess;
    l.setPortConnectCallback = setPortsChanged;
    l.setXrunCallback = setXrun;
    l.portRegister = registerPort;
    l.portGetBuffer = portBuffer;
    l.portGetTotalLatency = latency;
    l.getPorts = ports;
    l.connect = connect;
    l.portName = portName;
    l.portConnected = portConnected;
    l.portConnectedTo = portConnectedTo;
    l.portFlags = portFlags;
    l.free = freeMemory;
    return l;
}

// The registry's own question whether a server is there: one is.
struct ServerThereLibrary {
    static inline int clientStandIn = 0;
    static jack_client_t* open(const char*, jack_options_t, jack_status_t* status, ...) {
        *status = static_cast<jack_status_t>(0);
        return reinterpret_cast<jack_client_t*>(&clientStandIn);
    }
    static int close(jack_client_t*) { return 0; }
};

// What the engine's callback hears of the device, and on which thread.
struct Listener final : juce::AudioIODeviceCallback {
    std::atomic<int> blocks{0};
    std::atomic<int> stops{0};
    std::atomic<bool> stoppedOffTheMessageThread{false};
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                          int numSamples, const juce::AudioIODeviceCallbackContext&) override {
        for (int c = 0; c < numOutputs; ++c) std::fill(outputs[c], outputs[c] + numSamples, 0.5f);
        ++blocks;
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {
        ++stops;
        if (!juce::MessageManager::getInstance()->isThisTheMessageThread()) stoppedOffTheMessageThread = true;
    }
};

class JuceJackDevice : public ::testing::Test {
protected:
    void SetUp() override {
        server = &standIn;
        juce_jack::useLibraryForTesting(standInLibrary());
        jack_clients::useLibraryForTesting({&ServerThereLibrary::open, &ServerThereLibrary::close, 1s});
        juce_jack::watchFreeing();
        auralith::platform::setMessageGate(&gate);
        manager = std::make_unique<juce::AudioDeviceManager>();
        manager->addAudioDeviceType(std::make_unique<auralith::platform::GuardedJackDeviceType>(
            std::unique_ptr<juce::AudioIODeviceType>(juce::AudioIODeviceType::createAudioIODeviceType_JACK())));
        manager->setCurrentAudioDeviceType("JACK", true);
    }
    void TearDown() override {
        manager.reset();
        handleMessages();
        auralith::platform::clearMessageGate(&gate);
        juce_jack::useLibraryForTesting(juce_jack::systemLibrary());
        jack_clients::useLibraryForTesting({&jack_client_open, &jack_client_close, jack_clients::kOpenAnswerTimeout});
        // The registry is the process's: what a test lost must not hold back the next one.
        const auto until = Clock::now() + 5s;
        while (!jack_clients::mayOpen() && Clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(jack_clients::mayOpen());
        server = nullptr;
    }

    // One output played, the second left inactive.
    juce::String openSystem() {
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.outputDeviceName = "system";
        setup.useDefaultOutputChannels = false;
        setup.outputChannels.setBit(0);
        return manager->setAudioDeviceSetup(setup, true);
    }
    StandInClient& deviceClient() {
        for (StandInClient* client : standIn.clients) {
            if (client->name == "JUCEJack") return *client;
        }
        throw std::runtime_error("no device client");
    }
    void handleMessages() { auralith::platform::LinuxRunLoop().runFor(50ms); }
    // As libjack tells a client of its server's shutdown: on a notice thread of its own.
    void shutDownServer() {
        for (StandInClient* client : standIn.clients) {
            client->serverGone = true;
            std::thread notice([client] {
                if (client->infoShutdown != nullptr) {
                    client->infoShutdown(static_cast<jack_status_t>(JackFailure | JackServerError), "stopped",
                                         client->infoShutdownArg);
                } else if (client->shutdown != nullptr) {
                    client->shutdown(client->shutdownArg);
                }
            });
            notice.join();
        }
    }
    void tellPortsChanged(StandInClient& client) {
        std::thread notice([&client] {
            if (client.portsChanged != nullptr) client.portsChanged(1, 2, 1, client.portsChangedArg);
        });
        notice.join();
    }

    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    StandInServer standIn;
    std::recursive_mutex gate;
    std::unique_ptr<juce::AudioDeviceManager> manager;
    Listener listener;
};

// A client's shutdown notice, on libjack's notice thread, loses every client of the process and
// has the device read no rate at once; JUCE's device hears of it, and stops its callback, only on
// the message thread, and only while the gate is free.
TEST_F(JuceJackDevice, AShutdownReachesJucesDeviceOnlyOnTheMessageThreadUnderTheGate) {
    ASSERT_EQ(openSystem(), "");
    juce::AudioIODevice* device = manager->getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    manager->addAudioCallback(&listener);
    jack_clients::Hold engineClients;

    // Device work holds the gate on a thread of its own meanwhile.
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::thread deviceWork([&] {
        const std::lock_guard<std::recursive_mutex> lock(gate);
        held = true;
        while (!done.load()) std::this_thread::sleep_for(1ms);
    });
    while (!held.load()) std::this_thread::sleep_for(1ms);
    shutDownServer();
    EXPECT_TRUE(engineClients.lost());
    EXPECT_EQ(device->getCurrentSampleRate(), 0.0);
    EXPECT_FALSE(device->isPlaying());
    handleMessages();
    EXPECT_EQ(listener.stops.load(), 0)
        << "JUCE's device was told on a thread of libjack's, or while device work held the gate";
    done = true;
    deviceWork.join();
    handleMessages();
    EXPECT_EQ(listener.stops.load(), 1);
    EXPECT_FALSE(listener.stoppedOffTheMessageThread.load());
    manager->removeAudioCallback(&listener);
    engineClients.release();
}

// The device is deleted as soon as its server went, while libjack's threads of its client still
// run: later notices, and the process thread, reach nothing of JUCE's device (the sanitizers see
// any access to it).
TEST_F(JuceJackDevice, ADeviceGoesAtOnceWhateverLibjackStillDeliversForItsClient) {
    ASSERT_EQ(openSystem(), "");
    StandInClient& client = deviceClient();
    manager->addAudioCallback(&listener);
    jack_clients::Hold engineClients;
    shutDownServer();
    manager->closeAudioDevice();
    client.serverGone = false;  // the process thread calls back again
    const int blocks = listener.blocks.load();
    tellPortsChanged(client);
    shutDownServer();
    std::this_thread::sleep_for(20ms);
    handleMessages();
    EXPECT_EQ(listener.blocks.load(), blocks);
    manager->removeAudioCallback(&listener);
    engineClients.release();
    manager.reset();
    if (standIn.clients.count(&client) != 0) close(reinterpret_cast<jack_client_t*>(&client));
}

// libjack cancels the process thread asynchronously as the device is deactivated, wherever it is:
// in JUCE's frames the process aborts. From the closing on, and while JUCE's device opens and sets
// the channels its callback reads (also when a port notice changes them), the thread plays the
// table's silence instead of entering JUCE's code.
TEST_F(JuceJackDevice, TheProcessThreadStaysOutOfJuceWhileItsDeviceOpensChangesItsChannelsOrCloses) {
    enum class Closing { whilePlaying, afterAStop, byAnotherOpening };
    for (const Closing closing : {Closing::whilePlaying, Closing::afterAStop, Closing::byAnotherOpening}) {
        SCOPED_TRACE(static_cast<int>(closing));
        ASSERT_EQ(openSystem(), "");
        juce::AudioIODevice* device = manager->getCurrentAudioDevice();
        ASSERT_NE(device, nullptr);
        manager->addAudioCallback(&listener);
        StandInClient& client = deviceClient();
        ASSERT_TRUE(nextCycleRanJuce(client)) << "the device plays through JUCE's process";
        tellPortsChanged(client);
        handleMessages();
        switch (closing) {
            case Closing::whilePlaying:
                manager->closeAudioDevice();
                break;
            case Closing::afterAStop:
                device->stop();
                manager->closeAudioDevice();
                break;
            case Closing::byAnotherOpening:
                device->stop();
                ASSERT_EQ(device->open({}, juce::BigInteger(1), 44100.0, 128), "");
                ASSERT_TRUE(nextCycleRanJuce(deviceClient()));
                manager->closeAudioDevice();
                break;
        }
        manager->removeAudioCallback(&listener);
    }
    EXPECT_EQ(standIn.juceCyclesBeforeTheChannelsWereRead.load(), 0);
    EXPECT_EQ(standIn.juceCyclesWhereHeldOut.load(), 0);
}

// libjack's cancel at the deactivation comes wherever the process thread is, also inside a cycle:
// the cycle runs whole with the cancel held off (cut inside JUCE's process it would leave JUCE's
// callback lock held, or abort the program where JUCE's frames cannot be unwound), and the cancel
// is acted on as the cycle returns.
TEST_F(JuceJackDevice, ACancelThatComesInsideACycleIsActedOnAsTheCycleReturns) {
    struct HeldInsideTheCycle final : juce::AudioIODeviceCallback {
        std::atomic<bool> inside{false};
        std::atomic<bool> letGo{false};
        std::atomic<bool> cancelHeldOff{false};
        std::atomic<int> finished{0};
        void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                              const juce::AudioIODeviceCallbackContext&) override {
            if (inside.load()) return;
            int state = PTHREAD_CANCEL_ENABLE;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
            pthread_setcancelstate(state, nullptr);
            cancelHeldOff = state == PTHREAD_CANCEL_DISABLE;
            inside = true;
            while (!letGo.load()) {
                // Busy, with no cancellation point: only an asynchronous cancel stops it here.
            }
            ++finished;
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } callback;

    ASSERT_EQ(openSystem(), "");
    StandInClient& client = deviceClient();
    manager->addAudioCallback(&callback);
    const auto until = Clock::now() + 5s;
    while (!callback.inside.load() && Clock::now() < until) std::this_thread::sleep_for(100us);
    ASSERT_TRUE(callback.inside.load());
    EXPECT_TRUE(callback.cancelHeldOff.load()) << "libjack's cancel may cut the cycle inside JUCE's process";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Where a cancelled thread's end is reported truly: the cancel itself, while the cycle runs.
    pthread_cancel(client.thread);
    std::this_thread::sleep_for(5ms);
    callback.letGo = true;
    pthread_join(client.thread, nullptr);
    client.threadRunning = false;
    EXPECT_EQ(callback.finished.load(), 1);
#endif
    callback.letGo = true;
    manager->removeAudioCallback(&callback);
    manager->closeAudioDevice();
}

// libjack frees every client of the process at the first opening after their server went, and
// says so first: from then on no call of JUCE's device reaches its client, neither its readings
// nor its closing and deletion, and it reads no rate.
TEST_F(JuceJackDevice, NoCallReachesAClientLibjackFreed) {
    ASSERT_EQ(openSystem(), "");
    juce::AudioIODevice* device = manager->getCurrentAudioDevice();
    StandInClient& client = deviceClient();
    jack_clients::libraryFreesItsClients();
    {
        const std::lock_guard<std::mutex> lock(standIn.mutex);
        standIn.freed.insert(&client);
    }
    EXPECT_EQ(device->getCurrentSampleRate(), 0.0);
    EXPECT_TRUE(device->getOutputChannelNames().isEmpty());
    device->getOutputLatencyInSamples();
    EXPECT_NE(device->open({}, juce::BigInteger(1), 48000.0, 128), "");
    handleMessages();
    manager->closeAudioDevice();
    EXPECT_EQ(standIn.callsOnFreedClients.load(), 0);
    // libjack freed it: its thread ended with it.
    endProcessThread(client);
    {
        const std::lock_guard<std::mutex> lock(standIn.mutex);
        standIn.freed.erase(&client);
    }
    close(reinterpret_cast<jack_client_t*>(&client));
}

}  // namespace juce_jack_device_test
