#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/platform/DefaultOutputNotifier.h"

namespace auralith::platform {

// A device as the host audio system numbers it (0: none).
using AudioObjectId = uint32_t;

// What the host audio system tells about its devices beyond what JUCE's drivers list: names,
// unique ids, transport kinds, channel counts, nominal rates and clock domains; its default input
// and output device; and the aggregate devices it can build from two devices. Every call is a
// plain query or command that may fail: a failed read says so, a failed command returns a
// non-zero status.
class DevicePlatform {
public:
    virtual ~DevicePlatform() = default;

    // A device manager holding this platform's drivers, with no device opened.
    virtual std::unique_ptr<juce::AudioDeviceManager> makeDeviceManager() = 0;
    // Before the first device is opened: arranges for notifications to arrive on a thread of the
    // platform's own.
    virtual void prepare() {}

    // Every device, in the system's order; empty when the list cannot be read.
    virtual std::vector<AudioObjectId> devices() = 0;
    virtual std::optional<std::string> deviceName(AudioObjectId id) = 0;
    virtual std::string deviceUid(AudioObjectId id) = 0;                 // empty on failure
    virtual std::optional<uint32_t> transportType(AudioObjectId id) = 0;
    virtual int channelCount(AudioObjectId id, bool input) = 0;          // 0 on failure
    virtual AudioObjectId defaultOutputDevice() = 0;                      // 0: none readable
    virtual AudioObjectId defaultInputDevice() = 0;
    virtual std::optional<double> nominalRate(AudioObjectId id, bool input) = 0;
    virtual int setNominalRate(AudioObjectId id, bool input, double rate) = 0;
    virtual std::optional<uint32_t> clockDomain(AudioObjectId id) = 0;

    virtual int createAggregate(const std::string& uid, const std::string& name,
                                AudioObjectId& created) = 0;
    // The sub-devices by unique id, output device first.
    virtual int setAggregateSubDevices(AudioObjectId aggregate, const std::vector<std::string>& uids) = 0;
    virtual int setAggregateMaster(AudioObjectId aggregate, const std::string& uid) = 0;
    // The sub-devices the aggregate exposes so far (may be empty while it is being built).
    virtual int aggregateSubDevices(AudioObjectId aggregate, std::vector<AudioObjectId>& subs) = 0;
    virtual int setDriftCompensation(AudioObjectId subDevice, bool on) = 0;
    virtual int destroyAggregate(AudioObjectId aggregate) = 0;
    // Lets the system apply what was just set (a short wait on the platform's terms).
    virtual void settle(std::chrono::milliseconds wait) = 0;

    // Tells of changes of the system default output device.
    virtual DefaultOutputNotifier& defaultOutputNotifier() = 0;
};

// The status of a command the platform does not offer.
constexpr int kUnsupportedOperation = 0x756E6F70;  // 'unop'

// Linux: JUCE's ALSA and JACK drivers. The system keeps no device object model of its own here,
// so there is no device list beyond the drivers' names, no transport kind, no system default
// device, and no aggregate device; callers fall back as they do when such a read fails.
class LinuxDevicePlatform final : public DevicePlatform {
public:
    std::unique_ptr<juce::AudioDeviceManager> makeDeviceManager() override;
    std::vector<AudioObjectId> devices() override { return {}; }
    std::optional<std::string> deviceName(AudioObjectId) override { return std::nullopt; }
    std::string deviceUid(AudioObjectId) override { return {}; }
    std::optional<uint32_t> transportType(AudioObjectId) override { return std::nullopt; }
    int channelCount(AudioObjectId, bool) override { return 0; }
    AudioObjectId defaultOutputDevice() override { return 0; }
    AudioObjectId defaultInputDevice() override { return 0; }
    std::optional<double> nominalRate(AudioObjectId, bool) override { return std::nullopt; }
    int setNominalRate(AudioObjectId, bool, double) override { return kUnsupportedOperation; }
    std::optional<uint32_t> clockDomain(AudioObjectId) override { return std::nullopt; }
    int createAggregate(const std::string&, const std::string&, AudioObjectId&) override {
        return kUnsupportedOperation;
    }
    int setAggregateSubDevices(AudioObjectId, const std::vector<std::string>&) override {
        return kUnsupportedOperation;
    }
    int setAggregateMaster(AudioObjectId, const std::string&) override { return kUnsupportedOperation; }
    int aggregateSubDevices(AudioObjectId, std::vector<AudioObjectId>&) override {
        return kUnsupportedOperation;
    }
    int setDriftCompensation(AudioObjectId, bool) override { return kUnsupportedOperation; }
    int destroyAggregate(AudioObjectId) override { return kUnsupportedOperation; }
    void settle(std::chrono::milliseconds wait) override;
    DefaultOutputNotifier& defaultOutputNotifier() override { return notifier_; }

private:
    LinuxDefaultOutputNotifier notifier_;
};

}  // namespace auralith::platform
