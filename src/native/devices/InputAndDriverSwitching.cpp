// Switching the input side on or off with a channel count, and moving to another driver.

#include <cstdio>
#include <cstring>
#include <string>

#include "StorageBlock.h"
#include "StorageLayout.h"
#include "native/AuralithEngine.h"
#include "native/devices/SwapPlanning.h"

namespace {

int32_t* worldInputsWord() {
    uint8_t* base = get_shared_memory_base();
    if (base == nullptr) return nullptr;
    return reinterpret_cast<int32_t*>(base + kWorldOptionsOffset + kWorldOptInputs);
}

}  // namespace

SwapResult AuralithEngine::enableInputChannels(int count) {
    SwapResult immediate;
    immediate.ok = true;
    immediate.sampleRate = config.sampleRate;
    immediate.bufferSize = config.hardwareBufferSize;

    // Without an open device there is no input to open, and the cold switch would empty the
    // World for nothing: refused before anything changes.
    SwapResult refused;
    if (headless) {
        refused.error = kNoDeviceInHeadlessMode;
        return refused;
    }
    {
        const std::lock_guard<std::recursive_mutex> gate(swapGate);
        if (!deviceManager || deviceManager->getCurrentAudioDevice() == nullptr) {
            refused.error = kNoDeviceOpened;
            return refused;
        }
    }

    std::string name;
    const char* source = "disable";
    int width = 0;
    if (count == 0) {
        if (config.numInputChannels == 0) return immediate;
    } else {
        {
            const std::lock_guard<std::recursive_mutex> gate(swapGate);
            name = mLastInputDeviceName;
        }
        if (!name.empty()) {
            source = "mLastInputDeviceName";
        } else {
            name = systemDeviceName(true, nullptr);
            source = name.empty() ? "none" : "kAudioHardwarePropertyDefaultInputDevice";
        }
        int probed = -1;
        int inputsOpen = 0;
        {
            const std::lock_guard<std::recursive_mutex> gate(swapGate);
            // With no input named, the switch opens the current driver's first input: its count
            // is the one that bounds the request.
            const std::string opened = name.empty() ? firstInputOfCurrentDriver() : name;
            probed = probeDeviceChannelCount(opened, true, probeDriverTypeName({}));
            if (juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr) {
                inputsOpen = device->getActiveInputChannels().countNumberOfSetBits();
            }
        }
        // An input whose channels cannot be counted would be opened with the count as asked,
        // however large, and a switch that finds no input rebuilds the World for nothing.
        if (probed <= 0) {
            refused.error = name.empty() ? std::string("no input device available")
                                         : "input device '" + name + "' not available";
            return refused;
        }
        width = corvel::device::resolveInputWidth(count, preferredInputCount, probed);
        // The World may have the buses while the device has not the inputs (one that came back
        // without them): those are opened.
        if (width == config.numInputChannels && width == inputsOpen) return immediate;
        if (width == 0) name.clear();
    }

    int32_t* word = worldInputsWord();
    const int previousConfig = config.numInputChannels;
    const int32_t previousWord = word != nullptr ? *word : 0;
    config.numInputChannels = width;
    if (word != nullptr) *word = width;
    std::fprintf(stderr, "[enable-inputs] resolved input='%s' (source=%s) channels=%d\n", name.c_str(), source, width);
    std::fflush(stderr);
    SwapResult result = switchDevice("", 0, 0, true, width >= 1 ? name : std::string("__none__"), SwapOrigin::user,
                                     corvel::device::kColdCauseInputChange);
    if (!result.ok) {
        config.numInputChannels = previousConfig;
        if (word != nullptr) *word = previousWord;
    }
    return result;
}

SwapResult AuralithEngine::switchDriver(const std::string& driver) {
    SwapResult result;
    if (!deviceManager) {
        result.error = kNoDeviceInHeadlessMode;
        return result;
    }
    std::string saved;
    {
        const std::lock_guard<std::recursive_mutex> gate(swapGate);
        const auto it = lastOutputPerDriver.find(driver);
        if (it != lastOutputPerDriver.end()) saved = it->second;
    }
    if (!saved.empty()) {
        std::fprintf(stderr, "[device-setup] switchDriver('%s'): delegating to switchDevice('%s') (saved preference)\n",
                     driver.c_str(), saved.c_str());
        std::fflush(stderr);
        {
            const std::lock_guard<std::recursive_mutex> gate(swapGate);
            pendingDriverIntent = driver;
        }
        return switchDevice(saved, 0, 0, false, "", SwapOrigin::user);
    }
    // The driver's default output, else its first. A driver that is not there or offers no output
    // device has nothing to open: the switch is refused, and no intent is kept that a later switch
    // would follow.
    std::string device;
    bool driverFound = false;
    {
        const std::lock_guard<std::recursive_mutex> gate(swapGate);
        const WaitingOnDevice waiting(*this);
        for (juce::AudioIODeviceType* type : deviceManager->getAvailableDeviceTypes()) {
            if (type->getTypeName().toStdString() != driver) continue;
            driverFound = true;
            type->scanForDevices();
            const juce::StringArray names = type->getDeviceNames(false);
            if (names.isEmpty()) break;
            int index = type->getDefaultDeviceIndex(false);
            if (index < 0 || index >= names.size()) index = 0;
            device = names[index].toStdString();
            break;
        }
    }
    if (device.empty()) {
        result.error = driverFound ? "driver '" + driver + "' offers no output device"
                                   : "no audio driver named '" + driver + "'";
        std::fprintf(stderr, "[device-setup] switchDriver('%s'): refused, nothing changed \u2014 %s\n", driver.c_str(),
                     result.error.c_str());
        std::fflush(stderr);
        return result;
    }
    {
        const std::lock_guard<std::recursive_mutex> gate(swapGate);
        pendingDriverIntent = driver;
    }
    std::fprintf(stderr, "[device-setup] switchDriver('%s'): no saved pref, auto-selecting default '%s'\n",
                 driver.c_str(), device.c_str());
    std::fflush(stderr);
    return switchDevice(device, 0, 0, false, "", SwapOrigin::user);
}
