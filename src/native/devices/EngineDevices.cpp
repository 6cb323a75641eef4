// What the engine knows of the audio hardware: every device of every driver with its rates,
// buffer sizes, channel counts and transport kind; the open device; the drivers; and the
// one-shot probes a switch uses.

#include <chrono>
#include <map>
#include <mutex>

#include "auralith-midi/JackClients.h"
#include "native/devices/AggregateDeviceHelper.h"
#include "native/AuralithEngine.h"
#include "native/devices/DeviceNames.h"
#include "native/platform/RunLoop.h"

using corvel::device::sameDeviceName;

namespace jack_clients = auralith_midi::device::jack_clients;

namespace {

constexpr auto kDriverListLifetime = std::chrono::seconds(3);

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A map's exact entry for the name, else its first key (in key order) naming the same device.
template <class Value>
const Value* lookupSameDevice(const std::map<std::string, Value>& map, const std::string& name) {
    if (const auto it = map.find(name); it != map.end()) return &it->second;
    for (const auto& [key, value] : map) {
        if (sameDeviceName(key, name)) return &value;
    }
    return nullptr;
}

void fillRatesAndSizes(DeviceInfo& info, juce::AudioIODevice& device) {
    if (!info.sampleRates.empty() || !info.bufferSizes.empty()) return;
    for (double rate : device.getAvailableSampleRates()) info.sampleRates.push_back(rate);
    for (int size : device.getAvailableBufferSizes()) info.bufferSizes.push_back(size);
}

void fillChannels(DeviceInfo& info, juce::AudioIODevice& device, bool input) {
    if (input) {
        info.inputChannels = device.getInputChannelNames().size();
        info.isInput = info.inputChannels > 0;
    } else {
        info.outputChannels = device.getOutputChannelNames().size();
        info.isOutput = info.outputChannels > 0;
    }
}

void fillFromProbe(DeviceInfo& info, juce::AudioIODevice& device) {
    fillRatesAndSizes(info, device);
    fillChannels(info, device, false);
    fillChannels(info, device, true);
}

}  // namespace

void AuralithEngine::setDevicePlatform(std::shared_ptr<auralith::platform::DevicePlatform> platform) {
    if (platform) devicePlatform = std::move(platform);
}

void AuralithEngine::stampDeviceChange() { lastDeviceChangeTime.store(steadyNanos()); }

std::string AuralithEngine::deviceMode() const {
    const std::lock_guard<std::mutex> lock(deviceModeMutex);
    return mDeviceMode;
}

void AuralithEngine::storeDeviceMode(const std::string& mode) {
    const std::lock_guard<std::mutex> lock(deviceModeMutex);
    mDeviceMode = mode;
}

std::unique_ptr<juce::AudioDeviceManager> AuralithEngine::makeDeviceManager() {
    // JUCE changes the manager and its devices on the message thread by itself (a JACK device's
    // notices, the manager's list notices): the main loop handles those under the gate that every
    // other use of them holds.
    auralith::platform::setMessageGate(&swapGate);
    // Held before the manager opens its first JACK client (its first scan).
    holdJackClients();
    if (config.deviceManagerFactory) return config.deviceManagerFactory();
    return devicePlatform->makeDeviceManager();
}

std::vector<DeviceInfo> AuralithEngine::listDevices(bool fresh) {
    const std::lock_guard<std::recursive_mutex> gate(swapGate);
    return readDeviceList(fresh);
}

std::vector<DeviceInfo> AuralithEngine::readDeviceList(bool fresh) {
    std::vector<DeviceInfo> list;
    if (!deviceManager) return list;
    // Listing opens JACK clients (to scan, and to read each device), which must wait while the
    // clients of a JACK server that has gone are let go, and would wait for good on a libjack that
    // does not answer; the last list stands for the new one. So it does once the stop has begun:
    // the listings still queued then start nothing the stop would wait for.
    const bool mayOpenDevices =
        !stopping.load() && jack_clients::mayOpen() && (!fresh || jack_clients::libraryAnswers());
    if (!fresh || !mayOpenDevices) {
        const std::lock_guard<std::mutex> lock(deviceListCacheMutex);
        if ((!deviceListCache.empty() && deviceListCacheTime != 0) || !mayOpenDevices) return deviceListCache;
    }
    const WaitingOnDevice waiting(*this);

    // The system's own view of each name: transport kind and device number (the later of two
    // devices of one name wins, as in the system's list order).
    std::map<std::string, uint32_t> transports;
    std::map<std::string, auralith::platform::AudioObjectId> ids;
    auralith::platform::DevicePlatform& platform = *devicePlatform;
    for (auralith::platform::AudioObjectId id : platform.devices()) {
        const auto name = platform.deviceName(id);
        if (!name) continue;
        transports[*name] = platform.transportType(id).value_or(0);
        ids[*name] = id;
    }
    const auto systemChannels = [&](const std::string& name, bool input) {
        const auto* id = lookupSameDevice(ids, name);
        return id ? platform.channelCount(*id, input) : 0;
    };
    const bool aggregateExists = AggregateDeviceHelper::exists();
    juce::AudioIODevice* open = deviceManager->getCurrentAudioDevice();
    const std::string openName = open ? open->getName().toStdString() : std::string();
    const std::string openType = open ? open->getTypeName().toStdString() : std::string();
    const std::string openInput = open ? deviceManager->getAudioDeviceSetup().inputDeviceName.toStdString() : std::string();

    for (juce::AudioIODeviceType* type : deviceManager->getAvailableDeviceTypes()) {
        if (fresh) type->scanForDevices();
        const std::string typeName = type->getTypeName().toStdString();
        const auto newEntry = [&](const std::string& name) {
            DeviceInfo info;
            info.name = name;
            info.typeName = typeName;
            const uint32_t* transport = lookupSameDevice(transports, name);
            info.transportType = transport ? *transport : 0;
            return info;
        };
        // The open device runs this name in this direction: it answers for it itself.
        const auto runsOpen = [&](const std::string& name, bool input) {
            return open != nullptr && typeName == openType && name == (input ? openInput : openName);
        };
        // Creating a device object reads its capabilities without opening it. The open device is
        // never created a second time: under its driver, the input side it does not run is read
        // from an input-only device of its name (the capture ports of a JACK client it plays on);
        // the same name under another driver is left alone. While our aggregate exists, no device
        // is created.
        const auto probe = [&](const std::string& name, bool input) -> std::unique_ptr<juce::AudioIODevice> {
            if (aggregateExists || (name == openName && !(input && typeName == openType))) return nullptr;
            return std::unique_ptr<juce::AudioIODevice>(
                input ? type->createDevice({}, juce::String(name)) : type->createDevice(juce::String(name), {}));
        };
        // One direction of an entry: from the open device when it runs it, else from a probe.
        const auto read = [&](DeviceInfo& info, bool input, bool whole) {
            if (runsOpen(info.name, input)) {
                fillRatesAndSizes(info, *open);
                fillChannels(info, *open, input);
            } else if (auto device = probe(info.name, input)) {
                if (whole) {
                    fillFromProbe(info, *device);
                } else {
                    fillChannels(info, *device, input);
                }
            }
        };
        for (const juce::String& n : type->getDeviceNames(false)) {
            DeviceInfo info = newEntry(n.toStdString());
            read(info, false, true);
            if (info.outputChannels == 0) {
                info.outputChannels = systemChannels(info.name, false);
                info.isOutput = info.outputChannels > 0;
            }
            list.push_back(std::move(info));
        }
        for (const juce::String& n : type->getDeviceNames(true)) {
            const std::string name = n.toStdString();
            // A device of both directions has its one entry, made by the output pass.
            DeviceInfo* entry = nullptr;
            for (DeviceInfo& d : list) {
                if (d.name == name && d.typeName == typeName) {
                    entry = &d;
                    break;
                }
            }
            const bool inputOnly = entry == nullptr;
            if (inputOnly) {
                list.push_back(newEntry(name));
                entry = &list.back();
            }
            read(*entry, true, inputOnly);
            if (entry->inputChannels == 0) {
                entry->inputChannels = systemChannels(name, true);
                entry->isInput = entry->inputChannels > 0;
            }
        }
    }
    if (aggregateExists) {
        const std::string aggregate = AggregateDeviceHelper::currentName();
        std::erase_if(list, [&](const DeviceInfo& d) { return d.name == aggregate; });
    }
    const std::lock_guard<std::mutex> lock(deviceListCacheMutex);
    deviceListCache = list;
    deviceListCacheTime = steadyNanos();
    return list;
}

std::vector<DeviceInfo> AuralithEngine::cachedDeviceList() {
    {
        const std::lock_guard<std::mutex> lock(deviceListCacheMutex);
        if (!deviceListCache.empty() && deviceListCacheTime != 0) return deviceListCache;
    }
    return listDevices(false);
}

void AuralithEngine::notePlayingDevice(juce::AudioIODevice* device) {
    DeviceInfo playing;
    if (device != nullptr) {
        playing.name = device->getName().toStdString();
        playing.typeName = device->getTypeName().toStdString();
        fillRatesAndSizes(playing, *device);
    }
    const std::lock_guard<std::mutex> lock(playingDeviceMutex);
    playingDevice = std::move(playing);
}

CurrentDeviceInfo AuralithEngine::currentDeviceAtOnce() {
    // Reading the open device asks nothing of its server (JUCE's JACK device reads its rate,
    // period, ports and latencies from libjack's shared memory), so it answers also while the
    // server is stopped; only the gate may be held for long, by a switch or recovery that waits
    // on a device. Until that is over the device is told as it was before it began.
    std::unique_lock<std::recursive_mutex> gate(swapGate, std::try_to_lock);
    if (gate.owns_lock()) return currentDevice();
    const std::lock_guard<std::mutex> lock(lastCurrentDeviceMutex);
    return lastCurrentDevice;
}

CurrentDeviceInfo AuralithEngine::currentDevice() {
    const std::lock_guard<std::recursive_mutex> gate(swapGate);
    CurrentDeviceInfo info = readCurrentDevice();
    const std::lock_guard<std::mutex> lock(lastCurrentDeviceMutex);
    lastCurrentDevice = info;
    return info;
}

CurrentDeviceInfo AuralithEngine::readCurrentDevice() {
    CurrentDeviceInfo info;
    juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    if (device == nullptr) return info;
    info.outputName = device->getName().toStdString();
    info.typeName = device->getTypeName().toStdString();
    info.sampleRate = device->getCurrentSampleRate();
    info.bufferSize = device->getCurrentBufferSizeSamples();
    info.blockSize = audioCallback.blockSize;
    info.activeOutputChannels = device->getActiveOutputChannels().countNumberOfSetBits();
    info.activeInputChannels = device->getActiveInputChannels().countNumberOfSetBits();
    info.outputLatency = device->getOutputLatencyInSamples();
    info.inputLatency = device->getInputLatencyInSamples();
    info.inputName = deviceManager->getAudioDeviceSetup().inputDeviceName.toStdString();
    if (info.activeInputChannels == 0) info.inputName.clear();
    // Clients see the real devices behind our aggregate, never the aggregate.
    if (!aggregateOutputDevice.empty()) info.outputName = aggregateOutputDevice;
    if (!aggregateInputDevice.empty()) info.inputName = aggregateInputDevice;
    for (double rate : device->getAvailableSampleRates()) info.sampleRates.push_back(rate);
    for (int size : device->getAvailableBufferSizes()) info.bufferSizes.push_back(size);
    info.outputChannels = device->getOutputChannelNames().size();
    info.inputChannels = device->getInputChannelNames().size();
    const auto systemCount = [this](const std::string& name, bool input) {
        const auto id = AggregateDeviceHelper::findDeviceByName(name);
        return id != 0 ? devicePlatform->channelCount(id, input) : 0;
    };
    if (!aggregateOutputDevice.empty()) {
        if (const int n = systemCount(aggregateOutputDevice, false); n > 0) info.outputChannels = n;
    }
    if (!aggregateInputDevice.empty()) {
        if (const int n = systemCount(aggregateInputDevice, true); n > 0) info.inputChannels = n;
    }
    return info;
}

std::string AuralithEngine::currentDriver() {
    const std::lock_guard<std::recursive_mutex> gate(swapGate);
    return readCurrentDriver();
}

std::string AuralithEngine::readCurrentDriver() {
    if (!deviceManager) return {};
    if (juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice()) {
        return device->getTypeName().toStdString();
    }
    return deviceManager->getCurrentAudioDeviceType().toStdString();
}

std::vector<std::string> AuralithEngine::listDrivers() {
    const std::lock_guard<std::recursive_mutex> gate(swapGate);
    return readDriverList();
}

std::vector<std::string> AuralithEngine::readDriverList() {
    if (!deviceManager) return {};
    {
        // Once the stop has begun the last list stands, as for the devices.
        const std::lock_guard<std::mutex> lock(driverListCacheMutex);
        if (stopping.load() || (!driverListCache.empty() &&
                                steadyNanos() - driverListCacheTime <
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(kDriverListLifetime).count())) {
            return driverListCache;
        }
    }
    const WaitingOnDevice waiting(*this);
    std::vector<std::string> drivers;
    for (juce::AudioIODeviceType* type : deviceManager->getAvailableDeviceTypes()) {
        type->scanForDevices();
        if (type->getDeviceNames(false).isEmpty()) continue;
        drivers.push_back(type->getTypeName().toStdString());
    }
    const std::lock_guard<std::mutex> lock(driverListCacheMutex);
    driverListCache = drivers;
    driverListCacheTime = steadyNanos();
    return drivers;
}

bool AuralithEngine::isInputKnownBadFor(const std::string& output, const std::string& input) {
    if (output.empty() || input.empty()) return false;
    const std::lock_guard<std::mutex> lock(knownBadInputPairsMutex);
    return knownBadInputPairs.count({output, input}) != 0;
}

bool AuralithEngine::isSyntheticDefaultPick(const std::string& name) {
    if (name != "System Default") return false;
    const std::string driver = currentDriver();
    for (const DeviceInfo& d : listDevices(false)) {
        if (d.name == "System Default" && d.typeName == driver) return false;
    }
    return true;
}

std::string AuralithEngine::firstInputOfCurrentDriver() {
    const std::lock_guard<std::recursive_mutex> gate(swapGate);
    if (!deviceManager) return {};
    juce::AudioIODeviceType* type = deviceManager->getCurrentDeviceTypeObject();
    if (type == nullptr) return {};
    const juce::StringArray inputs = type->getDeviceNames(true);
    return inputs.isEmpty() ? std::string() : inputs[0].toStdString();
}

std::string AuralithEngine::inputToOpen() {
    return !mLastInputDeviceName.empty() ? mLastInputDeviceName : firstInputOfCurrentDriver();
}

std::string AuralithEngine::probeDriverTypeName(const corvel::device::SwapScope& scope) {
    if (scope.crossDriver) return scope.targetDriver;
    if (!deviceManager) return {};
    if (juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice()) {
        return device->getTypeName().toStdString();
    }
    return deviceManager->getCurrentAudioDeviceType().toStdString();
}

int32_t AuralithEngine::probeDeviceChannelCount(const std::string& name, bool input,
                                                const std::string& driver) {
    if (name.empty() || name == "__none__" || !deviceManager) return -1;
    if (juce::AudioIODevice* open = deviceManager->getCurrentAudioDevice()) {
        if (sameDeviceName(open->getName().toStdString(), name) &&
            (driver.empty() || driver == open->getTypeName().toStdString())) {
            const int n = input ? open->getInputChannelNames().size() : open->getOutputChannelNames().size();
            if (n > 0) return n;
        }
    }
    if (!driver.empty()) {
        for (const DeviceInfo& d : listDevices(false)) {
            if (d.typeName != driver || !sameDeviceName(d.name, name)) continue;
            if (input ? (d.isInput && d.inputChannels > 0) : (d.isOutput && d.outputChannels > 0)) {
                return input ? d.inputChannels : d.outputChannels;
            }
        }
    }
    const WaitingOnDevice waiting(*this);
    for (juce::AudioIODeviceType* type : deviceManager->getAvailableDeviceTypes()) {
        for (const juce::String& n : type->getDeviceNames(input)) {
            if (!sameDeviceName(n.toStdString(), name)) continue;
            std::unique_ptr<juce::AudioIODevice> device(input ? type->createDevice({}, n)
                                                              : type->createDevice(n, {}));
            if (!device) continue;
            return input ? device->getInputChannelNames().size() : device->getOutputChannelNames().size();
        }
    }
    return -1;
}

std::vector<double> AuralithEngine::probeDeviceSampleRates(const std::string& name, bool input) {
    const std::lock_guard<std::recursive_mutex> gate(swapGate);
    std::vector<double> rates;
    if (name.empty() || !deviceManager) return rates;
    const WaitingOnDevice waiting(*this);
    for (juce::AudioIODeviceType* type : deviceManager->getAvailableDeviceTypes()) {
        type->scanForDevices();
        for (const juce::String& n : type->getDeviceNames(input)) {
            if (!sameDeviceName(n.toStdString(), name)) continue;
            std::unique_ptr<juce::AudioIODevice> device(input ? type->createDevice({}, n)
                                                              : type->createDevice(n, {}));
            if (device) {
                for (double r : device->getAvailableSampleRates()) rates.push_back(r);
            }
            return rates;
        }
    }
    return rates;
}
