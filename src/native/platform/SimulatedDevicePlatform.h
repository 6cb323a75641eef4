#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/platform/DevicePlatform.h"
#include "native/platform/FakeDefaultOutputNotifier.h"

namespace auralith::platform {

// One scripted device.
struct SimulatedDevice {
    std::string name;
    std::string driver = "Simulated";  // the JUCE device type that lists it
    std::string uid;                   // made from the name when empty
    uint32_t transportType = 0;
    int outputChannels = 2;
    int inputChannels = 0;
    std::vector<double> sampleRates = {44100, 48000};
    double nominalRate = 48000;  // the rate it runs at when nobody asks for another
    std::vector<int> bufferSizes = {128, 256, 512};
    int defaultBufferSize = 512;
    uint32_t clockDomain = 0;
    int outputLatency = 0;
    std::string openError;  // non-empty: opening fails with this text
    int openDelayMs = 0;    // a slow device
    double speed = 1.0;     // frames delivered per frame of real time
    bool stalled = false;   // callbacks stop while set
    // As a JACK device whose server is stopped: no callbacks, no opening, and closing an open
    // one waits while set.
    bool hangs = false;
    // Opening it waits while set, as asking a stopped JACK server for a client does.
    bool openHangs = false;
    bool listed = true;     // false: unplugged (its driver no longer lists it)
    bool refusesRateChange = false;
    // Outputs every open leaves inactive, the last ones it was asked for, as JUCE's JACK device
    // does on a loaded machine with ports whose connections do not show yet
    // (`restartWithOutputs` makes them active).
    int lateOutputs = 0;
    // As JUCE's JACK device whose client its server dropped as it opened: every open succeeds,
    // then reads a rate and a buffer size of 0 and calls back none.
    bool losesClientOnOpen = false;
    // As JUCE's JACK device whose server drops its client this long after it opened (0: never):
    // from then on, until it opens again, it reads a rate and a buffer size of 0 and calls back
    // none.
    int losesClientAfterMs = 0;
};

// A scripted audio system for tests: devices with names, unique ids, transport kinds, rates,
// buffer sizes and channel counts; a default output and input; aggregate creation; failing and
// slow opens; stalls and skewed clocks. Its devices reach JUCE through device types of its own
// (one per driver name), whose devices run their callbacks on a thread, paced by the steady clock
// at their rate times their speed. Thread-safe.
class SimulatedDevicePlatform final : public DevicePlatform {
public:
    explicit SimulatedDevicePlatform(std::vector<std::string> drivers = {"Simulated"});
    ~SimulatedDevicePlatform() override;

    // --- the script ---
    AudioObjectId addDevice(SimulatedDevice device);
    void removeDevice(const std::string& name);
    // Changes a device in place (speed, stall, listing, open error ...).
    void update(const std::string& name, const std::function<void(SimulatedDevice&)>& change);
    std::optional<SimulatedDevice> device(const std::string& name) const;
    // Fires the default-output notification when the default changes.
    void setDefaultOutput(const std::string& name);
    void setDefaultInput(const std::string& name);
    // Opening these two devices together fails with `error` (each alone opens).
    void refusePair(const std::string& output, const std::string& input, const std::string& error);
    // Every driver's scan takes this long (drivers that walk the system).
    void setScanDelay(int ms) { scanDelayMs_ = ms; }
    int scanDelay() const { return scanDelayMs_.load(); }
    // The next aggregate creation fails with this status.
    void failNextAggregate(int status) { failNextAggregate_ = status; }
    // Tells every driver's listeners that the device list changed (the call JUCE's drivers make
    // on a hot-plug); run it where JUCE would, on the message thread.
    void announceDeviceListChange();
    // Aggregate devices that exist now, and how many were destroyed.
    std::vector<std::string> aggregateNames() const;
    int aggregatesDestroyed() const { return destroyed_.load(); }
    // How often a device (by name) was opened.
    int opens(const std::string& name) const;
    // Restarts the open device of this name with the first `count` of the outputs its open was
    // asked for active, as JUCE's JACK device restarts itself when the connections of its ports
    // change (show late, or are made or broken in a patchbay); run it where JUCE does, on the
    // message thread, while no switch opens or closes a device (one waiting for the device's
    // first callback may run). With none active (and no input) it calls back none.
    void restartWithOutputs(const std::string& name, int count);
    FakeDefaultOutputNotifier& notifier() { return notifier_; }

    // --- DevicePlatform ---
    std::unique_ptr<juce::AudioDeviceManager> makeDeviceManager() override;
    std::vector<AudioObjectId> devices() override;
    std::optional<std::string> deviceName(AudioObjectId id) override;
    std::string deviceUid(AudioObjectId id) override;
    std::optional<uint32_t> transportType(AudioObjectId id) override;
    int channelCount(AudioObjectId id, bool input) override;
    AudioObjectId defaultOutputDevice() override;
    AudioObjectId defaultInputDevice() override;
    std::optional<double> nominalRate(AudioObjectId id, bool input) override;
    int setNominalRate(AudioObjectId id, bool input, double rate) override;
    std::optional<uint32_t> clockDomain(AudioObjectId id) override;
    int createAggregate(const std::string& uid, const std::string& name, AudioObjectId& created) override;
    int setAggregateSubDevices(AudioObjectId aggregate, const std::vector<std::string>& uids) override;
    int setAggregateMaster(AudioObjectId aggregate, const std::string& uid) override;
    int aggregateSubDevices(AudioObjectId aggregate, std::vector<AudioObjectId>& subs) override;
    int setDriftCompensation(AudioObjectId subDevice, bool on) override;
    int destroyAggregate(AudioObjectId aggregate) override;
    void settle(std::chrono::milliseconds) override {}
    DefaultOutputNotifier& defaultOutputNotifier() override { return notifier_; }

    // --- for the simulated drivers and devices ---
    struct Entry {
        AudioObjectId id = 0;
        SimulatedDevice device;
        bool aggregate = false;
        std::vector<std::string> subUids;  // output device first
        std::string masterUid;
        bool driftCompensation = false;
    };
    // The device as it appears now (an aggregate with its sub-devices' channels and rates).
    std::optional<Entry> find(const std::string& name) const;
    std::optional<Entry> findById(AudioObjectId id) const;
    std::vector<std::string> listedNames(const std::string& driver, bool input) const;
    std::string defaultName(bool input) const;
    std::string pairError(const std::string& output, const std::string& input) const;
    // Why the device (an aggregate: one of its sub-devices) cannot be opened now; empty when it can.
    std::string openProblem(const std::string& name) const;
    void noteOpen(const std::string& name, double rate);
    // The outputs an open of this device leaves inactive.
    int lateOutputs(const std::string& name) const;
    // The simulated devices that are open now.
    void noteOpened(juce::AudioIODevice* device);
    void noteClosed(juce::AudioIODevice* device);

private:
    class DeviceType;
    Entry resolved(const Entry& e) const;  // caller holds mutex_
    Entry* entryByName(const std::string& name);
    Entry* entryById(AudioObjectId id);

    std::vector<std::string> drivers_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    AudioObjectId nextId_ = 100;
    std::string defaultOutput_;
    std::string defaultInput_;
    std::map<std::pair<std::string, std::string>, std::string> refusedPairs_;
    std::map<std::string, int> opens_;
    std::atomic<int> failNextAggregate_{0};
    std::atomic<int> destroyed_{0};
    std::atomic<int> scanDelayMs_{0};
    std::vector<DeviceType*> types_;  // guarded by mutex_; removed by the type's destructor
    // Held while a device is restarted, so that it is not closed meanwhile; never taken by a
    // device's own thread.
    std::mutex openMutex_;
    std::vector<juce::AudioIODevice*> open_;
    FakeDefaultOutputNotifier notifier_;
};

}  // namespace auralith::platform
