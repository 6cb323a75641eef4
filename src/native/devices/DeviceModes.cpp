// Device modes: the engine either follows the system default output or stays on a pinned
// device; and re-opening the system default devices while keeping the configured rate and
// buffer size where the device allows.

#include <cstdio>
#include <optional>
#include <string>

#include "native/devices/AggregateDeviceHelper.h"
#include "native/AuralithEngine.h"
#include "native/devices/DeviceNames.h"
#include "native/devices/DeviceTransport.h"
#include "native/devices/MessageThreadPause.h"
#include "native/devices/SwapPlanning.h"

namespace {

// Stores whether the engine is pinned to a device or follows the default, then moves the open
// device to match. Both public entries go through moveToDeviceMode, which hands a pinned device or
// a wired default to switchDevice and opens a wireless or unnamed default itself through
// reinitialiseWithDefaultsPreservingConfig. The mode is stored before the move, so the pinned path
// stores the previous one again when it fails. swapGate covers reads of the open device and the
// whole re-open; deviceModeMutex covers the stored mode.
constexpr const char* kRestartRequired = "device requires different sample rate \u2014 restart required";

}  // namespace

// An empty mode or "system" follows the default and any other text pins the device of that name;
// an empty return means success.
std::string AuralithEngine::setDeviceMode(const std::string& mode) {
    SwapResult result = moveToDeviceMode(mode);
    // A success may carry a note (a World rebuilt at safe defaults): only a failure has an error.
    return result.ok ? std::string() : std::move(result.error);
}

SwapResult AuralithEngine::followSystemDefault() { return moveToDeviceMode(""); }

// The result starts from the configured rate and buffer, so it still carries usable values when no
// device is open.
SwapResult AuralithEngine::outcomeOnOpenDevice() {
    SwapResult result;
    result.ok = true;
    result.sampleRate = config.sampleRate;
    result.bufferSize = config.hardwareBufferSize;
    const std::lock_guard<std::recursive_mutex> gate(swapGate);
    juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    if (device == nullptr) return result;
    // With an aggregate open, the remembered output name is reported instead of the name of the
    // open device.
    result.outputDevice = !aggregateOutputDevice.empty() ? aggregateOutputDevice : device->getName().toStdString();
    result.inputDevice = deviceManager->getAudioDeviceSetup().inputDeviceName.toStdString();
    result.sampleRate = device->getCurrentSampleRate();
    result.bufferSize = device->getCurrentBufferSizeSamples();
    return result;
}

SwapResult AuralithEngine::moveToDeviceMode(const std::string& mode) {
    SwapResult refused;
    // Without a device there is no output to pin or default to follow: the mode stays as it is.
    if (headless) {
        refused.error = kNoDeviceInHeadlessMode;
        return refused;
    }
    const bool pinning = !mode.empty() && mode != "system";
    // A name no driver lists (a "Driver : Device" label among them, or "__system__", which only a
    // switch takes for the default) is refused as such, as a switch refuses it, and changes
    // nothing: probing it would only find no rates and blame the rate.
    if (pinning && initialised.load() && deviceManager) {
        refused.error = corvel::device::refuseUnlistedDevice(mode, false, listedDeviceNames());
        if (!refused.error.empty()) {
            std::fprintf(stderr, "[device-setup] rejecting mode switch to %s: %s\n", mode.c_str(),
                         refused.error.c_str());
            std::fflush(stderr);
            return refused;
        }
    }
    // Taken before the mode is overwritten, since a refused pin has to go back to it.
    const std::string previous = deviceMode();
    {
        // Both strings change under one lock, so a reader holding it cannot see the new mode
        // beside the old preference.
        const std::lock_guard<std::mutex> lock(deviceModeMutex);
        if (pinning) {
            mDeviceMode = mode;
            preferredOutputDevice = mode;
        } else {
            mDeviceMode.clear();
            preferredOutputDevice.clear();
        }
    }
    // Before initialisation there is no device to move: the stored mode is all that changes.
    if (!initialised.load()) return outcomeOnOpenDevice();
    const std::string pinned = deviceMode();

    if (!pinned.empty()) {
        double currentRate = 0;
        bool check = false;
        {
            // The gate is held only to read the rate and is released before the probe and the
            // switch. Without an open device or a positive rate, the rate check is skipped and the
            // pin goes straight to switchDevice.
            const std::lock_guard<std::recursive_mutex> gate(swapGate);
            if (deviceManager) {
                if (juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice()) {
                    currentRate = device->getCurrentSampleRate();
                    check = currentRate > 0;
                }
            }
        }
        if (check) {
            bool acceptable = false;
            for (double r : probeDeviceSampleRates(pinned, false)) {
                // Rates are compared as whole hertz, so 44100.4 matches 44100. A probe that finds
                // no rates leaves the device unacceptable.
                if (static_cast<long long>(r) == static_cast<long long>(currentRate)) acceptable = true;
            }
            if (!acceptable) {
                std::fprintf(stderr,
                             "[device-setup] rejecting mode switch to %s: current rate %.0f not supported "
                             "\u2014 restart required\n",
                             mode.c_str(), currentRate);
                std::fflush(stderr);
                storeDeviceMode(previous);
                printDeviceList();
                refused.error = kRestartRequired;
                return refused;
            }
        }
        const SwapResult result = switchDevice(pinned, 0, 0, false, "", SwapOrigin::user);
        // The switch can still fail after the rate check has passed, and the mode was stored
        // before either.
        if (!result.ok) storeDeviceMode(previous);
        printDeviceList();
        return result;
    }

    if (!deviceManager) {
        printDeviceList();
        return outcomeOnOpenDevice();
    }
    std::fputs("[device-setup] switching to system default\n", stderr);
    std::fflush(stderr);
    uint32_t transport = 0;
    const std::string name = systemDeviceName(false, &transport);
    const bool wireless = !name.empty() && corvel::device::isWirelessTransport(transport);
    if (wireless) {
        std::fprintf(stderr, "[device-setup] system default '%s' is wireless; using JUCE default-device init\n",
                     name.c_str());
        std::fflush(stderr);
    }
    // An empty name also takes the default-device path below, as there is nothing to give to
    // switchDevice.
    if (!name.empty() && !wireless) {
        std::string input;
        {
            const std::lock_guard<std::recursive_mutex> gate(swapGate);
            // The switch would otherwise lose the input in use: the remembered aggregate input
            // comes first, then the input in the current setup, but only when the engine is
            // configured for inputs.
            if (!aggregateInputDevice.empty()) {
                input = aggregateInputDevice;
            } else if (config.numInputChannels > 0 && deviceManager) {
                input = deviceManager->getAudioDeviceSetup().inputDeviceName.toStdString();
            }
        }
        return switchDevice(name, 0, 0, false, input, SwapOrigin::user);
    }

    std::unique_lock<std::recursive_mutex> gate;
    if (!tryAcquireSwapGate(gate, 30, 100)) {
        std::fputs("[device-setup] system mode init refused: swap already in progress\n", stderr);
        std::fflush(stderr);
        refused.error = "swap already in progress";
        return refused;
    }
    // Held in an optional so that it can end before the method does. It is declared after the
    // gate, so on an early return it also ends before the gate is released, the same order as the
    // explicit resets below.
    std::optional<MessageThreadPause> pause(std::in_place);
    // As in a warm switch, closing the device in use and opening the default may wait for as long
    // as a JACK server is stopped, and the World takes every command in meanwhile.
    const bool onDevice = audioSource == 1;
    juce::String error;
    changeDeviceRenderingMeanwhile([&] { error = reinitialiseWithDefaultsPreservingConfig(); });
    if (error.isNotEmpty()) {
        std::fprintf(stderr, "[device-setup] system mode init failed: %s\n", error.toRawUTF8());
        std::fflush(stderr);
        // onDevice was read before the attempt because the change may alter audioSource. The
        // restart is only for a source that was not the device callback before.
        if (!onDevice && audioSource != 0) {
            stopAudioSource();
            startAudioSource();
        }
        refused.error = error.toStdString();
        return refused;
    }
    juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice();
    if (device == nullptr) {
        // The pause and the gate are given up before the device list is printed.
        pause.reset();
        gate.unlock();
        printDeviceList();
        return outcomeOnOpenDevice();
    }
    // An output count of zero is not stored, so the configured count survives; an input count of
    // zero is stored as it is.
    if (const int outs = device->getActiveOutputChannels().countNumberOfSetBits(); outs > 0) {
        config.numOutputChannels = outs;
    }
    config.numInputChannels = device->getActiveInputChannels().countNumberOfSetBits();
    // Rate and name are copied while the gate is held, because the device pointer may no longer be
    // valid once another thread can switch.
    const double rate = device->getCurrentSampleRate();
    const std::string deviceName = device->getName().toStdString();
    pause.reset();
    gate.unlock();
    // The re-open keeps the old rate where it can, so a difference means that the device runs at
    // another one. With 48000 configured and 44100 open, the World is rebuilt for 44100.
    if (rate > 0 && static_cast<int>(rate) != config.sampleRate) {
        std::fprintf(stderr, "[device-setup] system default has different rate (%d -> %.0f Hz) \u2014 performing cold swap\n",
                     config.sampleRate, rate);
        std::fflush(stderr);
        switchDevice(deviceName, rate, 0, true, "", SwapOrigin::user);
    }
    printDeviceList();
    return outcomeOnOpenDevice();
}

// Needs a device manager and the swap gate held by the caller. An empty string means success.
juce::String AuralithEngine::reinitialiseWithDefaultsPreservingConfig() {
    // Both values are read before the default is opened, since opening replaces the setup. The
    // rate comes from the configuration, the buffer from the device setup.
    const int previousRate = config.sampleRate;
    const int previousBuffer = deviceManager->getAudioDeviceSetup().bufferSize;
    // Called again right before each further open or setup in this method.
    stampDeviceChange();
    juce::String error = openResult(deviceManager->initialiseWithDefaultDevices(0, 2));
    if (error.isNotEmpty()) {
        stampDeviceChange();
        // A default that refuses two outputs gets a second try with no channels requested; only
        // when that fails too is the error returned.
        error = openResult(deviceManager->initialiseWithDefaultDevices(0, 0));
        if (error.isNotEmpty()) return error;
    }
    juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice();
    if (device == nullptr) return "system default init opened no device";
    auto setup = deviceManager->getAudioDeviceSetup();
    const std::string name = device->getName().toStdString();
    bool wireless = false;
    for (const DeviceInfo& d : listDevices(false)) {
        // The listing supplies the transport. Names match with or without a number suffix, so
        // "Headset" and "Headset (2)" count as the same device here.
        if (corvel::device::sameDeviceName(d.name, name) && corvel::device::isWirelessTransport(d.transportType)) {
            wireless = true;
        }
    }
    // A wired device is asked for the old rate and buffer together; the caller then reads the rate
    // it really runs at.
    if (!wireless) {
        setup.sampleRate = previousRate;
        setup.bufferSize = previousBuffer;
        stampDeviceChange();
        deviceManager->setAudioDeviceSetup(setup, true);
    } else {
        const double negotiated = device->getCurrentSampleRate();
        bool offersPrevious = false;
        for (double r : device->getAvailableSampleRates()) {
            if (static_cast<int>(r) == previousRate) offersPrevious = true;
        }
        bool kept = true;
        // A wireless device keeps its negotiated rate unless it lists the old one. With 48000
        // before, 16000 negotiated and both listed, 48000 is requested; the buffer size stays as
        // negotiated.
        if (offersPrevious && static_cast<int>(negotiated) != previousRate) {
            setup.sampleRate = previousRate;
            stampDeviceChange();
            // A refusal here is logged and the method still succeeds with the device that was
            // opened.
            const juce::String failed = deviceManager->setAudioDeviceSetup(setup, true);
            if (failed.isEmpty()) {
                std::fprintf(stderr, "[device-setup] reinit: wireless device supports prev rate %d \u2014 forcing it (was %.0f)\n",
                             previousRate, negotiated);
                kept = false;
            } else {
                std::fprintf(stderr,
                             "[device-setup] reinit: setAudioDeviceSetup at prev rate %d failed on wireless (%s), "
                             "keeping negotiated\n",
                             previousRate, failed.toRawUTF8());
            }
            std::fflush(stderr);
        }
        if (kept) {
            // Fetched again because the setup call above may have replaced the device object.
            juce::AudioIODevice* now = deviceManager->getCurrentAudioDevice();
            std::fprintf(stderr,
                         "[device-setup] reinit: keeping JUCE's negotiated rate=%.0f buf=%d for wireless device "
                         "(prev rate=%d buf=%d)\n",
                         now ? now->getCurrentSampleRate() : negotiated,
                         now ? now->getCurrentBufferSizeSamples() : 0, previousRate, previousBuffer);
            std::fflush(stderr);
        }
    }
    // Done only after the default has been opened, so that an aggregate is not destroyed while it
    // is still the device in use.
    aggregateOutputDevice.clear();
    aggregateInputDevice.clear();
    AggregateDeviceHelper::destroyPrevious();
    if (AggregateDeviceHelper::exists()) AggregateDeviceHelper::destroy();
    return {};
}
