// Devices that come and go, and the system default output: the engine switches back to a
// preferred device that returns, follows a new default output in system mode, and ignores the
// notifications its own device work causes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "auralith-midi/JackClients.h"
#include "native/AuralithEngine.h"
#include "native/devices/DeviceSelectionPolicy.h"
#include "native/devices/DeviceTransport.h"
#include "native/devices/MessageThreadPause.h"

namespace {

constexpr int64_t kListQuietNs = 1'000'000'000;
constexpr int64_t kDefaultQuietNs = 2'000'000'000;

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool devLogEnabled() {
    const char* value = std::getenv("CORVEL_DEV_LOG");
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

std::string signatureOf(const std::vector<DeviceInfo>& list) {
    std::string signature;
    for (const DeviceInfo& d : list) {
        signature += d.name;
        signature += '\x1F' + std::to_string(d.outputChannels);
        signature += '\x1F' + std::to_string(d.inputChannels);
        signature += '\x1F' + std::to_string(d.transportType);
        signature += '\x1E';
    }
    return signature;
}

}  // namespace

void AuralithEngine::changeListenerCallback(juce::ChangeBroadcaster*) {
    if (!initialised.load()) return;
    // A notice within the quiet time after the engine's own device work, or after the last look,
    // is one that work caused. Judged as it comes: the look may run after device work queued
    // before it.
    const int64_t now = steadyNanos();
    if (now - lastDeviceChangeTime.load() < kListQuietNs || now - lastHotplugTime.load() < kListQuietNs) return;
    // The listing asks every device, and a JACK server that has stopped may never answer it: the
    // message thread, which ends the program at a stop, never waits on it. The device-task worker
    // looks, once for the notices that came while a look was queued.
    if (hotplugLookQueued.exchange(true)) return;
    postDeviceTask([this] {
        hotplugLookQueued.store(false);
        lookAtChangedDeviceList();
    });
}

void AuralithEngine::lookAtChangedDeviceList() {
    if (!initialised.load() || stopping.load()) return;
    // A JACK server has gone and the clients of the process are being let go: listing would open
    // one. The list is looked at again once the lost device is closed.
    if (!auralith_midi::device::jack_clients::mayOpen()) return;
    // The list is read without the swap gate: reading it opens JACK clients, and a JACK server
    // that stalls as the connections change keeps an opening for as long as it is stopped. The
    // stand-in for the device it silences, and the way back onto the device, take the gate.
    // Only device work changes the device manager, and it runs here; JUCE changes its devices by
    // itself on the message thread, held meanwhile.
    std::vector<DeviceInfo> list;
    {
        const MessageThreadPause pause;
        if (!deviceManager) return;
        // The device manager tells of a device that stopped because its JACK server has gone (it
        // then reads no sample rate) before the engine hears of it.
        if (juce::AudioIODevice* open = deviceManager->getCurrentAudioDevice();
            open != nullptr && open->getCurrentSampleRate() <= 0) {
            return;
        }
        lastHotplugTime.store(steadyNanos());
        list = readDeviceList(true);
    }
    // The gate only to act on what was read: held briefly by every query of the device (a client
    // asking for the current one), for long only by device work.
    std::unique_lock<std::recursive_mutex> gate;
    if (!tryAcquireSwapGate(gate, 100, 10)) {
        if (devLogEnabled()) {
            std::fputs("[hotplug] device list change skipped \u2014 swap in progress\n", stderr);
            std::fflush(stderr);
        }
        return;
    }
    if (!deviceManager || stopping.load()) return;
    juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice();
    if (deviceMode().empty() && device != nullptr) {
        // Not while it plays no output (every port disconnected): the World keeps its outputs.
        if (const int outs = device->getActiveOutputChannels().countNumberOfSetBits(); outs > 0) {
            config.numOutputChannels = outs;
        }
        config.numInputChannels = device->getActiveInputChannels().countNumberOfSetBits();
    }
    const std::string signature = signatureOf(list);
    if (signature == deviceListSignature) {
        gate.unlock();
        lastHotplugTime.store(steadyNanos());
        return;
    }
    deviceListSignature = signature;
    const std::string currentOutput = !aggregateOutputDevice.empty() ? aggregateOutputDevice
                                      : device != nullptr           ? device->getName().toStdString()
                                                                    : std::string();
    const int activeInputs = device != nullptr ? device->getActiveInputChannels().countNumberOfSetBits() : 0;
    std::vector<std::string> names;
    for (const DeviceInfo& d : list) names.push_back(d.name);
    std::string preferredOut, preferredIn;
    {
        const std::lock_guard<std::mutex> lock(deviceModeMutex);
        preferredOut = preferredOutputDevice;
        preferredIn = preferredInputDevice;
    }
    const corvel::device::HotplugDecision decision =
        corvel::device::decideHotplugAction(preferredOut, preferredIn, currentOutput, activeInputs, names);
    printDeviceList();
    // Already on the device worker: the switch follows here, with the gate still held (it is
    // recursive), so that no query of the device that takes the gate meanwhile turns it away.
    if (decision.switchOutput) {
        std::fprintf(stderr, "[hotplug] preferred output '%s' returned \u2014 scheduling switch (preferred input='%s')\n",
                     decision.output.c_str(), decision.input.c_str());
        std::fflush(stderr);
        switchDevice(decision.output, 0, 0, false, decision.input, SwapOrigin::automatic);
    } else if (decision.reattachInput) {
        std::fprintf(stderr, "[hotplug] preferred input '%s' returned \u2014 scheduling input re-attach\n",
                     decision.input.c_str());
        std::fflush(stderr);
        switchDevice("", 0, 0, false, decision.input, SwapOrigin::automatic);
    }
    gate.unlock();
    lastHotplugTime.store(steadyNanos());
}

void AuralithEngine::forwardDeviceReplacingNotice(const juce::AudioIODeviceType* driver,
                                                  const std::function<void()>& forward) {
    // Once the stop has begun no device is opened.
    if (stopping.load()) return;
    std::unique_lock<std::recursive_mutex> gate;
    if (!tryAcquireSwapGate(gate, 20, 50)) {
        // Held by a query of the device or by the shutdown: handed on once that is over.
        postDeviceTask([this, driver, forward] { forwardDeviceReplacingNotice(driver, forward); });
        return;
    }
    // A manager set aside since (a recovery made another) closes by itself; only its device
    // sends notices, and those go to it alone.
    if (!deviceManager || stopping.load() || deviceManager->getCurrentDeviceTypeObject() != driver) return;
    juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice();
    const auto listed = [&](const juce::String& name) {
        return driver->getDeviceNames(false).contains(name) || driver->getDeviceNames(true).contains(name);
    };
    if (device == nullptr || listed(device->getName())) {
        // The manager reads its setup again, from libjack's shared memory.
        forward();
        return;
    }
    std::fprintf(stderr,
                 "[device-setup] '%s' is listed no more and its channels changed: JUCE's device manager closes it "
                 "and opens the default device\n",
                 device->getName().toRawUTF8());
    std::fflush(stderr);
    changeDeviceRenderingMeanwhile(forward);
    rememberCurrentDevice();
}

void AuralithEngine::defaultOutputChanged() {
    std::fputs("[default-output-listener] fired\n", stderr);
    std::fflush(stderr);
    postDeviceTask([this] {
        std::fputs("[default-output-listener] dispatched to handler\n", stderr);
        std::fflush(stderr);
        handleSystemDefaultOutputChanged();
    });
}

void AuralithEngine::handleSystemDefaultOutputChanged() {
    const std::string mode = deviceMode();
    if (!mode.empty()) {
        std::fprintf(stderr, "[default-output-handler] bail: mDeviceMode='%s' (not empty \u2014 not in system mode)\n",
                     mode.c_str());
        std::fflush(stderr);
        return;
    }
    if (!initialised.load()) {
        std::fputs("[default-output-handler] bail: not running\n", stderr);
        std::fflush(stderr);
        return;
    }
    const int64_t elapsed = steadyNanos() - lastDeviceChangeTime.load();
    if (elapsed < kDefaultQuietNs) {
        std::fprintf(stderr, "[default-output-handler] bail: %lld ms since last self-triggered change (< 2 s)\n",
                     static_cast<long long>(elapsed / 1'000'000));
        std::fflush(stderr);
        return;
    }
    const auralith::platform::AudioObjectId id = devicePlatform->defaultOutputDevice();
    if (id == 0) return;
    const auto name = devicePlatform->deviceName(id);
    if (!name || name->empty()) return;
    const std::string newDefault = name->substr(0, 255);
    std::unique_lock<std::recursive_mutex> gate;
    if (!tryAcquireSwapGate(gate, 30, 100)) {
        std::fputs("[default-output-handler] bail: gate busy for 3s\n", stderr);
        std::fflush(stderr);
        return;
    }
    if (!deviceManager) return;
    juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice();
    const std::string currentOutput = !aggregateOutputDevice.empty() ? aggregateOutputDevice
                                      : device != nullptr           ? device->getName().toStdString()
                                                                    : std::string();
    gate.unlock();
    const bool isVirtual = devicePlatform->transportType(id).value_or(0) == corvel::device::kTransportVirtual;
    std::string pinned;
    {
        const std::lock_guard<std::mutex> lock(deviceModeMutex);
        pinned = preferredOutputDevice;
    }
    if (corvel::device::shouldFollowDefaultOutputChange(newDefault, currentOutput, isVirtual, al_app_name(), pinned)) {
        std::fprintf(stderr, "[device-setup] system default output changed: '%s' -> '%s'\n",
                     currentOutput.c_str(), newDefault.c_str());
        std::fflush(stderr);
        setDeviceMode("");
    } else {
        std::fprintf(stderr,
                     "[device-setup] system default \u2192 '%s' (virtual=%d, pinned='%s'); not following "
                     "(staying on '%s')\n",
                     newDefault.c_str(), isVirtual ? 1 : 0, pinned.c_str(), currentOutput.c_str());
        std::fflush(stderr);
    }
}
