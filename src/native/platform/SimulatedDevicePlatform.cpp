/*
 * Simulates a system's audio devices from a list of scripted entries, so that a JUCE device
 * manager can list, open and run them without hardware. Device types read names live from the
 * platform, createDevice copies the chosen entries into a device, and the open device's own thread
 * looks its entry up again for each block. One mutex guards the entries, another the list of open
 * devices; the entries' mutex is released before listeners hear of a change. The platform must
 * outlive its managers and their devices, which keep references to it.
 */
#include "native/platform/SimulatedDevicePlatform.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "native/devices/DeviceTransport.h"

namespace auralith::platform {
namespace {

// Rates are compared exactly and keep the order of `a`: {44100, 48000, 96000} with {96000, 48000}
// gives {48000, 96000}. No match gives an empty list, which open refuses.
std::vector<double> commonRates(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> both;
    for (double r : a) {
        if (std::find(b.begin(), b.end(), r) != b.end()) both.push_back(r);
    }
    return both;
}

// A device of the simulated system opened through JUCE: the output side of one scripted device
// and the input side of another (or the same). Its callbacks run on a thread of its own.
class SimulatedAudioDevice final : public juce::AudioIODevice {
public:
    // At least one side must be given. The base is built first, so the names are read before the
    // entries are moved away. The output side, when there is one, gives the device its name,
    // buffer sizes, default rate and latency.
    SimulatedAudioDevice(SimulatedDevicePlatform& platform, const juce::String& typeName,
                         std::optional<SimulatedDevicePlatform::Entry> output,
                         std::optional<SimulatedDevicePlatform::Entry> input)
        : juce::AudioIODevice(output ? output->device.name : input->device.name, typeName),
          platform_(platform),
          output_(std::move(output)),
          input_(std::move(input)) {
        const SimulatedDevice& main = output_ ? output_->device : input_->device;
        rates_ = main.sampleRates;
        if (output_ && input_ && output_->device.name != input_->device.name) {
            rates_ = commonRates(output_->device.sampleRates, input_->device.sampleRates);
        }
        bufferSizes_ = main.bufferSizes;
        defaultBuffer_ = main.defaultBufferSize;
        rate_ = main.nominalRate;
        buffer_ = defaultBuffer_;
        latency_ = main.outputLatency;
    }
    ~SimulatedAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override {
        juce::StringArray names;
        for (int i = 0; output_ && i < output_->device.outputChannels; ++i) names.add("Out " + juce::String(i + 1));
        return names;
    }
    juce::StringArray getInputChannelNames() override {
        juce::StringArray names;
        for (int i = 0; input_ && i < input_->device.inputChannels; ++i) names.add("In " + juce::String(i + 1));
        return names;
    }
    juce::Array<double> getAvailableSampleRates() override {
        juce::Array<double> rates;
        for (double r : rates_) rates.add(r);
        return rates;
    }
    juce::Array<int> getAvailableBufferSizes() override {
        juce::Array<int> sizes;
        for (int s : bufferSizes_) sizes.add(s);
        return sizes;
    }
    int getDefaultBufferSize() override { return defaultBuffer_; }

    // Checks come in order: scripted delay and hang first, then each side's own problem, the pair,
    // and the shared rates. A failure returns its text with the device left closed, since open_ is
    // set only at the end.
    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                      double sampleRate, int bufferSize) override {
        close();
        const SimulatedDevice& main = output_ ? output_->device : input_->device;
        if (main.openDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(main.openDelayMs));
        // Waits for as long as the script says openHangs, looking again every 5 ms. A device
        // removed meanwhile ends the wait, and openProblem below then reports it as gone.
        for (const std::string name = main.name;;) {
            const auto now = platform_.find(name);
            if (!now || !now->device.openHangs) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const auto* side : {&output_, &input_}) {
            if (!side->has_value()) continue;
            const std::string problem = platform_.openProblem((*side)->device.name);
            if (!problem.empty()) return problem;
        }
        if (output_ && input_) {
            const std::string refused = platform_.pairError(output_->device.name, input_->device.name);
            if (!refused.empty()) return refused;
        }
        if (rates_.empty()) return "no sample rate common to the output and the input";
        // Read from the platform again, not from the copy taken at creation, so that a loss
        // scripted since then counts. The opening still succeeds when the client is lost at once:
        // the device then reports rate and block size 0, and start does nothing.
        const auto live = platform_.find(main.name);
        clientLost_ = live && live->device.losesClientOnOpen;
        clientLostAt_ = live && live->device.losesClientAfterMs > 0
                            ? std::chrono::steady_clock::now() + std::chrono::milliseconds(live->device.losesClientAfterMs)
                            : std::chrono::steady_clock::time_point::max();
        rate_ = sampleRate > 0 ? sampleRate : main.nominalRate;
        // A rate the device lacks falls back to the first one it has: 96000 asked of {44100,
        // 48000} opens at 44100.
        if (std::find(rates_.begin(), rates_.end(), rate_) == rates_.end()) rate_ = rates_.front();
        buffer_ = bufferSize > 0 ? bufferSize : defaultBuffer_;
        const int outs = getOutputChannelNames().size();
        const int ins = getInputChannelNames().size();
        activeOutputs_ = outputChannels;
        // Clears the bits beyond the channels that exist: with 2 outputs and bits 0 to 3 asked
        // for, the highest bit is 3 and setRange(2, 2, false) leaves bits 0 and 1. An empty mask
        // has highest bit -1 and is left alone.
        if (outs < activeOutputs_.getHighestBit() + 1) activeOutputs_.setRange(outs, activeOutputs_.getHighestBit() + 1 - outs, false);
        activeInputs_ = inputChannels;
        if (ins < activeInputs_.getHighestBit() + 1) activeInputs_.setRange(ins, activeInputs_.getHighestBit() + 1 - ins, false);
        askedOutputs_ = activeOutputs_;
        // Late outputs start inactive, highest first: with 0 and 1 asked for and one late, only 0
        // is active. askedOutputs_ keeps both, so that restartWithOutputs can add the late one.
        int late = output_ ? platform_.lateOutputs(output_->device.name) : 0;
        for (; late > 0 && !activeOutputs_.isZero(); --late) activeOutputs_.clearBit(activeOutputs_.getHighestBit());
        // Every input sample is a constant 0.25. The pointers are collected only once all blocks
        // exist, because assigning the vectors leaves pointers into the old blocks dangling; close
        // has already joined the thread that reads them.
        inputs_.assign(static_cast<size_t>(ins), std::vector<float>(static_cast<size_t>(buffer_), 0.25f));
        outputs_.assign(static_cast<size_t>(outs), std::vector<float>(static_cast<size_t>(buffer_)));
        inputPointers_.clear();
        for (auto& in : inputs_) inputPointers_.push_back(in.data());
        outputPointers_.clear();
        for (auto& out : outputs_) outputPointers_.push_back(out.data());
        if (output_) platform_.noteOpen(output_->device.name, rate_);
        if (input_ && (!output_ || input_->device.name != output_->device.name)) {
            platform_.noteOpen(input_->device.name, rate_);
        }
        open_ = true;
        platform_.noteOpened(this);
        return {};
    }
    void close() override {
        // Taken off the platform's list first: this waits for a restart under way there and lets
        // no new one begin, which could otherwise start the callback again after stop.
        platform_.noteClosed(this);
        stop();
        // A device scripted to hang keeps close waiting until the script clears it or the device
        // is removed. One that is not open does not wait.
        if (open_) {
            while (true) {
                const auto now = platform_.find(getName().toStdString());
                if (!now || !now->device.hangs) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        open_ = false;
    }
    // The callback is stopped and started again with the first `count` outputs asked for
    // active, as JUCE's JACK device does when its connections change.
    void restartWithOutputs(int count) {
        if (!open_) return;
        juce::BigInteger active;
        // Takes the lowest `count` of the outputs asked for: with 0, 1 and 4 asked for and a count
        // of 2, that is 0 and 1. A count above their number takes them all.
        for (int bit = askedOutputs_.findNextSetBit(0); bit >= 0 && active.countNumberOfSetBits() < count;
             bit = askedOutputs_.findNextSetBit(bit + 1)) {
            active.setBit(bit);
        }
        if (active == activeOutputs_) return;
        // stop clears callback_, so it is kept here for start. The thread is joined before
        // activeOutputs_ changes, because run reads that without a lock.
        juce::AudioIODeviceCallback* callback = callback_;
        stop();
        activeOutputs_ = active;
        if (callback != nullptr) start(callback);
    }
    bool isOpen() override { return open_; }
    void start(juce::AudioIODeviceCallback* callback) override {
        if (!open_ || clientLost() || callback == nullptr || callback_ != nullptr) return;
        // The callback prepares before its first block, and callback_ is set before the thread
        // starts, since run uses it without a check.
        callback->audioDeviceAboutToStart(this);
        callback_ = callback;
        running_.store(true);
        runner_ = std::thread([this] { run(); });
    }
    // Joins the callback thread, so it must be called from another one. Once that is joined, no
    // block can follow audioDeviceStopped, and isPlaying is already false when that is called.
    void stop() override {
        if (callback_ == nullptr) return;
        running_.store(false);
        if (runner_.joinable()) runner_.join();
        juce::AudioIODeviceCallback* callback = callback_;
        callback_ = nullptr;
        callback->audioDeviceStopped();
    }
    bool isPlaying() override { return callback_ != nullptr; }
    juce::String getLastError() override { return {}; }
    // A lost client leaves the device open and playing, but with no block size and no rate.
    int getCurrentBufferSizeSamples() override { return clientLost() ? 0 : buffer_; }
    double getCurrentSampleRate() override { return clientLost() ? 0.0 : rate_; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs_; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs_; }
    int getOutputLatencyInSamples() override { return latency_; }
    int getInputLatencyInSamples() override { return 0; }

private:
    void run() {
        using clock = std::chrono::steady_clock;
        auto next = clock::now();
        const std::string name = getName().toStdString();
        while (running_.load()) {
            // Looked up for each block, so that a stall, a new speed or a removal takes effect at
            // the next one. A speed of 0 or less counts as 1.
            const auto now = platform_.find(name);
            const double speed = now && now->device.speed > 0 ? now->device.speed : 1.0;
            // With no channel active it calls back none, as JUCE's JACK device does.
            const bool stalled = !now || now->device.stalled || now->device.hangs || clientLost() ||
                                 (activeOutputs_.isZero() && activeInputs_.isZero());
            if (!stalled) {
                callback_->audioDeviceIOCallbackWithContext(
                    inputPointers_.data(), static_cast<int>(inputPointers_.size()),
                    outputPointers_.data(), static_cast<int>(outputPointers_.size()), buffer_, {});
            }
            // The deadline moves on from the last one, not from now, so the time a callback takes
            // does not add up. 512 samples at 48000 Hz last about 10.67 ms, or 5.33 ms at speed 2.
            // Stalled blocks use up their time too, so none are made up for later.
            next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 * buffer_ / rate_ / speed));
            const auto current = clock::now();
            // Up to 100 ms behind, overdue blocks run one straight after the other; further
            // behind, they are dropped.
            if (next < current - std::chrono::milliseconds(100)) next = current;  // no catching up
            // Sleep in short steps so that stop() never waits long.
            while (running_.load() && clock::now() < next) {
                std::this_thread::sleep_for(std::min<clock::duration>(next - clock::now(), std::chrono::milliseconds(5)));
            }
        }
    }

    SimulatedDevicePlatform& platform_;
    std::optional<SimulatedDevicePlatform::Entry> output_;
    std::optional<SimulatedDevicePlatform::Entry> input_;
    std::vector<double> rates_;
    std::vector<int> bufferSizes_;
    int defaultBuffer_ = 512;
    double rate_ = 48000;
    int buffer_ = 512;
    int latency_ = 0;
    bool open_ = false;
    bool clientLost() const { return clientLost_ || std::chrono::steady_clock::now() >= clientLostAt_; }

    bool clientLost_ = false;
    std::chrono::steady_clock::time_point clientLostAt_ = std::chrono::steady_clock::time_point::max();
    juce::BigInteger activeOutputs_;
    juce::BigInteger activeInputs_;
    juce::BigInteger askedOutputs_;  // by the last open, as far as the device has them
    std::vector<std::vector<float>> inputs_;
    std::vector<std::vector<float>> outputs_;
    std::vector<const float*> inputPointers_;
    std::vector<float*> outputPointers_;
    juce::AudioIODeviceCallback* callback_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread runner_;
};

}  // namespace

// One driver of the simulated system, as JUCE sees it.
class SimulatedDevicePlatform::DeviceType final : public juce::AudioIODeviceType {
public:
    DeviceType(SimulatedDevicePlatform& platform, const std::string& name)
        : juce::AudioIODeviceType(name), platform_(platform), name_(name) {}
    ~DeviceType() override {
        const std::lock_guard<std::mutex> lock(platform_.mutex_);
        auto& types = platform_.types_;
        types.erase(std::remove(types.begin(), types.end(), this), types.end());
    }
    // Only takes time: the names are read from the platform whenever they are asked for, so there
    // is no scan result to keep.
    void scanForDevices() override {
        if (const int ms = platform_.scanDelay(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    juce::StringArray getDeviceNames(bool wantInputNames) const override {
        juce::StringArray names;
        for (const std::string& n : platform_.listedNames(name_, wantInputNames)) names.add(n);
        return names;
    }
    // An index within this driver's names only. A default that belongs to another driver, or is
    // not listed, gives 0.
    int getDefaultDeviceIndex(bool forInput) const override {
        const auto names = platform_.listedNames(name_, forInput);
        const std::string wanted = platform_.defaultName(forInput);
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == wanted) return static_cast<int>(i);
        }
        return 0;
    }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
        if (device == nullptr) return -1;
        return getDeviceNames(asInput).indexOf(device->getName());
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    // Refuses a name that is unknown, unlisted or without a channel in the direction asked for.
    // The caller owns the device returned, which holds copies of the entries as they are now.
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override {
        std::optional<Entry> output;
        std::optional<Entry> input;
        if (outputName.isNotEmpty()) {
            output = platform_.find(outputName.toStdString());
            if (!output || !output->device.listed || output->device.outputChannels <= 0) return nullptr;
        }
        if (inputName.isNotEmpty()) {
            input = platform_.find(inputName.toStdString());
            if (!input || !input->device.listed || input->device.inputChannels <= 0) return nullptr;
        }
        if (!output && !input) return nullptr;
        return new SimulatedAudioDevice(platform_, name_, std::move(output), std::move(input));
    }
    void announce() { callDeviceChangeListeners(); }

private:
    SimulatedDevicePlatform& platform_;
    std::string name_;
};

SimulatedDevicePlatform::SimulatedDevicePlatform(std::vector<std::string> drivers)
    : drivers_(std::move(drivers)) {
    if (drivers_.empty()) drivers_.push_back("Simulated");
}

SimulatedDevicePlatform::~SimulatedDevicePlatform() = default;

// Ids come from a running counter, so a device added again under its old name gets a new one. A
// device without a uid gets one from its name: "Mic" becomes "sim:Mic".
AudioObjectId SimulatedDevicePlatform::addDevice(SimulatedDevice device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (device.uid.empty()) device.uid = "sim:" + device.name;
    Entry e;
    e.id = nextId_++;
    e.aggregate = device.transportType == corvel::device::kTransportAggregate;
    e.device = std::move(device);
    entries_.push_back(std::move(e));
    return entries_.back().id;
}

// An open device of that name is not closed: it finds its entry missing and makes no callbacks
// until the name exists again.
void SimulatedDevicePlatform::removeDevice(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.device.name == name; }),
                   entries_.end());
}

// Runs `change` under the lock, so it must not call platform methods that take the same lock. It
// gets the entry's own fields, not the values derived for an aggregate; an unknown name changes
// nothing.
void SimulatedDevicePlatform::update(const std::string& name,
                                     const std::function<void(SimulatedDevice&)>& change) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* e = entryByName(name)) change(e->device);
}

std::optional<SimulatedDevice> SimulatedDevicePlatform::device(const std::string& name) const {
    const auto e = find(name);
    if (!e) return std::nullopt;
    return e->device;
}

void SimulatedDevicePlatform::setDefaultOutput(const std::string& name) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (defaultOutput_ == name) return;
        defaultOutput_ = name;
    }
    // Sent after the lock is released, because a listener may ask for the default device, which
    // takes it. Setting the same name again sends nothing.
    notifier_.fire();
}

void SimulatedDevicePlatform::setDefaultInput(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    defaultInput_ = name;
}

// The order counts: refusing output A with input B leaves output B with input A allowed. An empty
// error refuses nothing, since open takes empty for no problem.
void SimulatedDevicePlatform::refusePair(const std::string& output, const std::string& input,
                                         const std::string& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    refusedPairs_[{output, input}] = error;
}

// Works from a copy of the list, as listeners that read the device names take the same lock. The
// types must stay alive until the last one has been told.
void SimulatedDevicePlatform::announceDeviceListChange() {
    std::vector<DeviceType*> types;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        types = types_;
    }
    for (DeviceType* t : types) t->announce();
}

std::vector<std::string> SimulatedDevicePlatform::aggregateNames() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const Entry& e : entries_) {
        if (e.aggregate) names.push_back(e.device.name);
    }
    return names;
}

int SimulatedDevicePlatform::opens(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = opens_.find(name);
    return it == opens_.end() ? 0 : it->second;
}

// With types added here, JUCE's manager does not create the system's own drivers, which it does
// only when it has none. Each type is noted before the manager takes it over, and strikes itself
// off the list when it is deleted.
std::unique_ptr<juce::AudioDeviceManager> SimulatedDevicePlatform::makeDeviceManager() {
    auto manager = std::make_unique<juce::AudioDeviceManager>();
    for (const std::string& driver : drivers_) {
        auto type = std::make_unique<DeviceType>(*this, driver);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            types_.push_back(type.get());
        }
        manager->addAudioDeviceType(std::move(type));
    }
    return manager;
}

std::vector<AudioObjectId> SimulatedDevicePlatform::devices() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AudioObjectId> ids;
    for (const Entry& e : entries_) {
        if (e.device.listed) ids.push_back(e.id);
    }
    return ids;
}

std::optional<std::string> SimulatedDevicePlatform::deviceName(AudioObjectId id) {
    const auto e = findById(id);
    if (!e) return std::nullopt;
    return e->device.name;
}

std::string SimulatedDevicePlatform::deviceUid(AudioObjectId id) {
    const auto e = findById(id);
    return e ? e->device.uid : std::string();
}

std::optional<uint32_t> SimulatedDevicePlatform::transportType(AudioObjectId id) {
    const auto e = findById(id);
    if (!e) return std::nullopt;
    return e->device.transportType;
}

int SimulatedDevicePlatform::channelCount(AudioObjectId id, bool input) {
    const auto e = findById(id);
    if (!e) return 0;
    return input ? e->device.inputChannels : e->device.outputChannels;
}

// 0 stands for no default: the name is unknown or its entry is not listed.
AudioObjectId SimulatedDevicePlatform::defaultOutputDevice() {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Entry* e = entryByName(defaultOutput_);
    return e && e->device.listed ? e->id : 0;
}

AudioObjectId SimulatedDevicePlatform::defaultInputDevice() {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Entry* e = entryByName(defaultInput_);
    return e && e->device.listed ? e->id : 0;
}

std::optional<double> SimulatedDevicePlatform::nominalRate(AudioObjectId id, bool) {
    const auto e = findById(id);
    if (!e) return std::nullopt;
    return e->device.nominalRate;
}

// Returns 0 when the rate is set. A rate outside the entry's list, compared exactly, gets the same
// status as a device scripted to refuse changes, and the old rate stays.
int SimulatedDevicePlatform::setNominalRate(AudioObjectId id, bool, double rate) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry* e = entryById(id);
    if (e == nullptr) return kUnsupportedOperation;
    const auto& rates = e->device.sampleRates;
    if (e->device.refusesRateChange || std::find(rates.begin(), rates.end(), rate) == rates.end()) {
        return 0x21726174;  // '!rat'
    }
    e->device.nominalRate = rate;
    return 0;
}

std::optional<uint32_t> SimulatedDevicePlatform::clockDomain(AudioObjectId id) {
    const auto e = findById(id);
    if (!e) return std::nullopt;
    return e->device.clockDomain;
}

int SimulatedDevicePlatform::createAggregate(const std::string& uid, const std::string& name,
                                             AudioObjectId& created) {
    // A scripted failure is used up by the call that returns it, and that call leaves `created` as
    // it was. The lock is not held in this method, because addDevice takes it.
    if (const int status = failNextAggregate_.exchange(0); status != 0) return status;
    SimulatedDevice d;
    d.name = name;
    d.uid = uid;
    d.driver = drivers_.front();
    d.transportType = corvel::device::kTransportAggregate;
    d.listed = false;  // listed once it has sub-devices
    created = addDevice(std::move(d));
    return 0;
}

// Replaces the whole list and makes the aggregate listed. Uids are not checked here; those without
// an entry are skipped where the list is read.
int SimulatedDevicePlatform::setAggregateSubDevices(AudioObjectId aggregate,
                                                    const std::vector<std::string>& uids) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry* e = entryById(aggregate);
    if (e == nullptr || !e->aggregate) return kUnsupportedOperation;
    e->subUids = uids;
    e->device.listed = true;
    return 0;
}

int SimulatedDevicePlatform::setAggregateMaster(AudioObjectId aggregate, const std::string& uid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry* e = entryById(aggregate);
    if (e == nullptr || !e->aggregate) return kUnsupportedOperation;
    e->masterUid = uid;
    return 0;
}

// Ids come in the order of the uid list. `subs` is emptied even on failure, and it is shorter than
// that list when a sub-device has been removed.
int SimulatedDevicePlatform::aggregateSubDevices(AudioObjectId aggregate,
                                                 std::vector<AudioObjectId>& subs) {
    const std::lock_guard<std::mutex> lock(mutex_);
    subs.clear();
    const Entry* e = entryById(aggregate);
    if (e == nullptr || !e->aggregate) return kUnsupportedOperation;
    for (const std::string& uid : e->subUids) {
        for (const Entry& s : entries_) {
            if (s.device.uid == uid) subs.push_back(s.id);
        }
    }
    return 0;
}

int SimulatedDevicePlatform::setDriftCompensation(AudioObjectId subDevice, bool on) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry* e = entryById(subDevice);
    if (e == nullptr) return kUnsupportedOperation;
    e->driftCompensation = on;
    return 0;
}

// The id of an ordinary device is refused, so only aggregates are destroyed and counted.
int SimulatedDevicePlatform::destroyAggregate(AudioObjectId aggregate) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.id == aggregate && e.aggregate; });
    if (it == entries_.end()) return kUnsupportedOperation;
    entries_.erase(it);
    destroyed_.fetch_add(1);
    return 0;
}

// Returns a copy, with an aggregate's derived values filled in, that can be read after the lock is
// released. Unlisted entries are found too, so callers test `listed` themselves.
std::optional<SimulatedDevicePlatform::Entry> SimulatedDevicePlatform::find(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.device.name == name) return resolved(e);
    }
    return std::nullopt;
}

std::optional<SimulatedDevicePlatform::Entry> SimulatedDevicePlatform::findById(AudioObjectId id) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.id == id) return resolved(e);
    }
    return std::nullopt;
}

std::vector<std::string> SimulatedDevicePlatform::listedNames(const std::string& driver, bool input) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const Entry& e : entries_) {
        const Entry r = resolved(e);
        if (!r.device.listed || r.device.driver != driver) continue;
        if ((input ? r.device.inputChannels : r.device.outputChannels) > 0) names.push_back(r.device.name);
    }
    return names;
}

std::string SimulatedDevicePlatform::defaultName(bool input) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return input ? defaultInput_ : defaultOutput_;
}

// The first problem found wins: gone, then hanging, then the scripted error. Empty means that
// nothing here stops the opening. Entries are read as they stand, without resolved, so that a
// failing sub-device is reported under its own name.
std::string SimulatedDevicePlatform::openProblem(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto problemOf = [](const Entry& e) -> std::string {
        if (!e.device.listed) return "device '" + e.device.name + "' is gone";
        if (e.device.hangs) return "device '" + e.device.name + "' does not answer";
        return e.device.openError;
    };
    for (const Entry& e : entries_) {
        if (e.device.name != name) continue;
        if (std::string problem = problemOf(e); !problem.empty()) return problem;
        // An aggregate runs its sub-devices: it opens only when each of them does.
        for (const std::string& uid : e.subUids) {
            for (const Entry& s : entries_) {
                if (s.device.uid != uid) continue;
                if (std::string problem = problemOf(s); !problem.empty()) return problem;
            }
        }
        return {};
    }
    return "device '" + name + "' is gone";
}

std::string SimulatedDevicePlatform::pairError(const std::string& output, const std::string& input) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = refusedPairs_.find({output, input});
    return it == refusedPairs_.end() ? std::string() : it->second;
}

// Holds openMutex_ throughout, so no device on the list can be closed and deleted during its
// restart; the callbacks this triggers must therefore not open or close one. mutex_ must not be
// held here: the restart joins a thread that may be waiting for it in find.
void SimulatedDevicePlatform::restartWithOutputs(const std::string& name, int count) {
    const std::lock_guard<std::mutex> lock(openMutex_);
    for (juce::AudioIODevice* device : open_) {
        if (device->getName().toStdString() == name) static_cast<SimulatedAudioDevice*>(device)->restartWithOutputs(count);
    }
}

int SimulatedDevicePlatform::lateOutputs(const std::string& name) const {
    const auto e = find(name);
    return e ? e->device.lateOutputs : 0;
}

void SimulatedDevicePlatform::noteOpened(juce::AudioIODevice* device) {
    const std::lock_guard<std::mutex> lock(openMutex_);
    if (std::find(open_.begin(), open_.end(), device) == open_.end()) open_.push_back(device);
}

void SimulatedDevicePlatform::noteClosed(juce::AudioIODevice* device) {
    const std::lock_guard<std::mutex> lock(openMutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), device), open_.end());
}

// An aggregate's own rate is left alone, as resolved takes the rate from its first sub-device.
void SimulatedDevicePlatform::noteOpen(const std::string& name, double rate) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++opens_[name];
    // Opening a device at a rate sets its nominal rate, as the system does.
    if (Entry* e = entryByName(name); e != nullptr && !e->aggregate) e->device.nominalRate = rate;
}

// The caller holds mutex_, as entries_ is read here. Two outputs at {44100, 48000} joined with one
// input at {48000} give 2 outputs, 1 input and {48000}. Sub-devices are read as they stand, so an
// aggregate inside an aggregate is not resolved in turn.
SimulatedDevicePlatform::Entry SimulatedDevicePlatform::resolved(const Entry& e) const {
    if (!e.aggregate || e.subUids.empty()) return e;
    // An aggregate shows its sub-devices' channels (the output device's inputs first) and the
    // rates they share; it runs at the first sub-device's rate.
    Entry r = e;
    // Counting from zero, an aggregate whose uids match no entry shows no channels and no rates.
    r.device.outputChannels = 0;
    r.device.inputChannels = 0;
    r.device.sampleRates.clear();
    bool first = true;
    for (const std::string& uid : e.subUids) {
        for (const Entry& s : entries_) {
            if (s.device.uid != uid) continue;
            r.device.outputChannels += s.device.outputChannels;
            r.device.inputChannels += s.device.inputChannels;
            if (first) {
                r.device.sampleRates = s.device.sampleRates;
                r.device.nominalRate = s.device.nominalRate;
                r.device.bufferSizes = s.device.bufferSizes;
                r.device.defaultBufferSize = s.device.defaultBufferSize;
                first = false;
            } else {
                r.device.sampleRates = commonRates(r.device.sampleRates, s.device.sampleRates);
            }
            // One unlisted sub-device hides the whole aggregate from its driver's names.
            if (!s.device.listed) r.device.listed = false;
        }
    }
    return r;
}

// The pointer leads into entries_, so the caller must hold mutex_ for as long as it uses it. Null
// when no entry has the name.
SimulatedDevicePlatform::Entry* SimulatedDevicePlatform::entryByName(const std::string& name) {
    for (Entry& e : entries_) {
        if (e.device.name == name) return &e;
    }
    return nullptr;
}

SimulatedDevicePlatform::Entry* SimulatedDevicePlatform::entryById(AudioObjectId id) {
    for (Entry& e : entries_) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

}  // namespace auralith::platform
