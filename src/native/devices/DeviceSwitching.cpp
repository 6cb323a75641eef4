// Moving a running engine to another device setup: warm (the World keeps playing, only the
// device changes) or cold (the World is rebuilt empty for a new rate or channel count), with a
// rollback to the previous setup when the new one fails.

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AudioProcessor.h"
#include "StorageBlock.h"
#include "StorageLayout.h"
#include "native/devices/AggregateDeviceHelper.h"
#include "native/AuralithEngine.h"
#include "native/devices/DeviceNames.h"
#include "native/devices/DeviceTransport.h"
#include "native/devices/MessageThreadPause.h"
#include "native/devices/SwapPlanning.h"
#include "native/platform/MicPermission.h"
#include "osc-codec/osc_codec.h"
#include "synth/server/World.h"

namespace osc = auralith_osc::osc;
using corvel::device::sameDeviceName;

namespace {

constexpr auto kSettle = std::chrono::milliseconds(150);
constexpr size_t kRememberedRates = 32;

void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

int32_t* worldWord(uint32_t offset) {
    uint8_t* base = get_shared_memory_base();
    if (base == nullptr) return nullptr;
    return reinterpret_cast<int32_t*>(base + kWorldOptionsOffset + offset);
}

void storeWorldWord(uint32_t offset, int32_t value) {
    if (int32_t* word = worldWord(offset)) *word = value;
}

// Resume actions of the readers a switch parked; whatever is left runs when it ends.
class ReaderPark {
public:
    ~ReaderPark() { resumeAll(); }
    void park(RingReader& reader) {
        reader.pause();
        actions_.push_back([&reader] { reader.resume(); });
    }
    void resumeAll() {
        auto actions = std::move(actions_);
        actions_.clear();
        for (auto& a : actions) a();
    }

private:
    std::vector<std::function<void()>> actions_;
};

bool listedWireless(const std::vector<DeviceInfo>& list, const std::string& name, bool includeAggregates) {
    for (const DeviceInfo& d : list) {
        if (!sameDeviceName(d.name, name)) continue;
        if (includeAggregates ? corvel::device::isNonAggregableTransport(d.transportType)
                              : corvel::device::isWirelessTransport(d.transportType)) {
            return true;
        }
    }
    return false;
}

// The rates and buffer sizes the listed devices of this name offer, every driver's together.
DeviceInfo offeredByListed(const std::vector<DeviceInfo>& list, const std::string& name) {
    DeviceInfo offered;
    for (const DeviceInfo& d : list) {
        if (d.name != name) continue;
        offered.sampleRates.insert(offered.sampleRates.end(), d.sampleRates.begin(), d.sampleRates.end());
        offered.bufferSizes.insert(offered.bufferSizes.end(), d.bufferSizes.begin(), d.bufferSizes.end());
    }
    return offered;
}

}  // namespace

std::vector<std::string> AuralithEngine::listedDeviceNames() {
    std::vector<std::string> names;
    for (const DeviceInfo& d : cachedDeviceList()) names.push_back(d.name);
    return names;
}

std::string AuralithEngine::refuseUnknownDeviceName(const std::string& out, const std::string& in) {
    if (!deviceManager || (out.empty() && in.empty())) return {};
    return corvel::device::validateSwapDeviceNames(out, in, listedDeviceNames());
}

std::string AuralithEngine::refuseWirelessMicAddition(const std::string& out, const std::string& in) {
    if (!out.empty() || in.empty() || in == "__none__" || !deviceManager) return {};
    juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice();
    if (device == nullptr) return {};
    const std::string current = !aggregateOutputDevice.empty() ? aggregateOutputDevice : device->getName().toStdString();
    if (!listedWireless(cachedDeviceList(), current, true)) return {};
    const std::string text = "can't add input '" + in + "' \u2014 current output '" + current +
                             "' is wireless and can't be aggregated with a mic";
    line("[switchDevice] %s\n", text.c_str());
    return text;
}

std::string AuralithEngine::refuseUnreachableTarget(const std::string& out, double sampleRate, int bufferSize) {
    if (!deviceManager) return {};
    juce::AudioIODevice* open = deviceManager->getCurrentAudioDevice();
    std::string target = !out.empty() ? out : deviceMode();
    // With no device open and none named, the switch would open nothing after emptying the World.
    if (target.empty() && open == nullptr) {
        line("[switchDevice] refused: %s (no output named)\n", kNoDeviceOpened);
        return kNoDeviceOpened;
    }
    if (sampleRate <= 0 && bufferSize <= 0) return {};
    if (target.empty()) target = !aggregateOutputDevice.empty() ? aggregateOutputDevice : open->getName().toStdString();
    // A device asked for a rate or buffer size it does not offer opens at its own: the World would
    // be rebuilt for a rate that was not obtained, and the switch would say yes to a buffer size
    // it did not get.
    std::vector<double> rates;
    std::vector<int> sizes;
    if (open != nullptr && aggregateOutputDevice.empty() && sameDeviceName(open->getName().toStdString(), target)) {
        for (double r : open->getAvailableSampleRates()) rates.push_back(r);
        for (int size : open->getAvailableBufferSizes()) sizes.push_back(size);
    } else {
        if (!(sampleRate <= 0)) rates = probeDeviceSampleRates(target, false);
        sizes = offeredByListed(cachedDeviceList(), target).bufferSizes;
    }
    const std::string text = corvel::device::refuseUnofferedSetting(target, sampleRate, bufferSize, rates, sizes);
    if (!text.empty()) line("[switchDevice] refused: %s\n", text.c_str());
    return text;
}

std::string AuralithEngine::refuseSwitchRequest(const std::string& out, const std::string& in, double sampleRate,
                                                int bufferSize) {
    if (headless) return kNoDeviceInHeadlessMode;
    std::vector<DeviceInfo> listed;
    bool everListed = false;
    {
        const std::lock_guard<std::mutex> lock(deviceListCacheMutex);
        everListed = deviceListCacheTime != 0;
        if (everListed) listed = deviceListCache;
    }
    // Never listed yet: nothing is known to refuse a name for; the switch looks itself.
    if (!everListed) return {};
    std::vector<std::string> names;
    for (const DeviceInfo& d : listed) names.push_back(d.name);
    if (std::string error = corvel::device::validateSwapDeviceNames(out, in, names); !error.empty()) return error;
    if (sampleRate <= 0 && bufferSize <= 0) return {};

    // The device the switch asks for the rate and buffer size: the one named, else the pinned
    // one, else the one playing. What the device playing offers is read from it as it started;
    // another device's from the listing (a device listed by two drivers offers what either does).
    DeviceInfo playing;
    {
        const std::lock_guard<std::mutex> lock(playingDeviceMutex);
        playing = playingDevice;
    }
    std::string target = corvel::device::resolveJuceDeviceName(out, names);
    if (target.empty()) target = deviceMode();
    if (target.empty()) target = playing.name;
    if (target.empty()) return {};
    const DeviceInfo offered = !playing.name.empty() && sameDeviceName(playing.name, target)
                                   ? playing
                                   : offeredByListed(listed, target);
    return corvel::device::refuseUnofferedSetting(target, sampleRate, bufferSize, offered.sampleRates,
                                                  offered.bufferSizes);
}

SwapResult AuralithEngine::switchDevice(const std::string& requestedOut, double sampleRate, int bufferSize,
                                        bool forceCold, const std::string& requestedIn, SwapOrigin origin,
                                        const std::string& forcedCause) {
    // Phase 1: before the gate. The rate in whole hertz from here on, as the reply that accepted
    // it compared it: 48000.5 is the device's 48000, not another rate to rebuild the World for.
    sampleRate = corvel::device::wholeHertz(sampleRate);
    std::string out = requestedOut;
    std::string in = requestedIn;
    if (deviceManager && (!out.empty() || !in.empty())) {
        const std::vector<std::string> names = listedDeviceNames();
        out = corvel::device::resolveJuceDeviceName(out, names);
        in = corvel::device::resolveJuceDeviceName(in, names);
    }
    SwapResult result;
    result.outputDevice = out;

    // The gate is tried once; what needs the device manager is looked at only while it is held.
    std::unique_lock<std::recursive_mutex> gate(swapGate, std::try_to_lock);
    if (gate.owns_lock() && !forceCold && bufferSize <= 0 && sampleRate <= 0 && !out.empty()) {
        juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
        const std::string current = !aggregateOutputDevice.empty() ? aggregateOutputDevice
                                    : device != nullptr           ? device->getName().toStdString()
                                                                  : std::string();
        bool inputKept = in.empty();
        if (!inputKept) {
            const CurrentDeviceInfo cur = currentDevice();
            inputKept = cur.activeInputChannels > 0 && cur.inputName == in;
        }
        if (out == current && inputKept) {
            result.ok = true;
            result.sampleRate = config.sampleRate;
            result.bufferSize = config.hardwareBufferSize;
            // The input in use, as a switch that opens it names it.
            if (device != nullptr && device->getActiveInputChannels().countNumberOfSetBits() > 0) {
                result.inputDevice = deviceManager->getAudioDeviceSetup().inputDeviceName.toStdString();
            }
            return result;
        }
    }
    if (gate.owns_lock()) {
        result.error = refuseWirelessMicAddition(out, in);
        if (!result.error.empty()) return result;
    }
    result.error = refuseUnknownDeviceName(out, in);
    if (!result.error.empty()) {
        line("[switchDevice] refused: %s\n", result.error.c_str());
        return result;
    }
    if (!gate.owns_lock()) {
        result.error = "swap already in progress";
        return result;
    }
    const MessageThreadPause pause;
    const uint8_t previousSwap = swapInProgress.exchange(1);
    // The probes of the planning may wait on the device the engine renders on: until they are
    // over, the watchdog may stand in for it if it goes silent (see watchdogLoop). The switch
    // waits on no device once it has ended, however it ends.
    waitOnDevice(DeviceWait::openDevice);
    const struct EndOfWaits {
        AuralithEngine& engine;
        ~EndOfWaits() { engine.waitOnDevice(DeviceWait::none); }
    } endOfWaits{*this};
    stampDeviceChange();
    const auto leave = [&](SwapResult r) {
        waitOnDevice(DeviceWait::none);
        stampDeviceChange();
        rememberCurrentDevice();
        swapInProgress.store(previousSwap);
        return r;
    };

    // Phase 2: planning.
    juce::AudioIODevice* open = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    corvel::device::SwapPlanRequest request;
    request.out = out;
    request.in = in;
    request.sampleRate = sampleRate;
    request.bufferSize = bufferSize;
    request.forceCold = forceCold;
    request.isUserRequest = origin == SwapOrigin::user;
    corvel::device::SwapSnapshot snapshot;
    snapshot.hasManager = deviceManager != nullptr;
    if (deviceManager) {
        snapshot.currentDriver = open ? open->getTypeName().toStdString()
                                      : deviceManager->getCurrentAudioDeviceType().toStdString();
        for (const DeviceInfo& d : listDevices(false)) {
            snapshot.devices.emplace_back(d.typeName, d.name);
            if (corvel::device::isWirelessTransport(d.transportType)) snapshot.wirelessDevices.push_back(d.name);
        }
    }
    snapshot.pendingDriverIntent = pendingDriverIntent;
    snapshot.deviceMode = deviceMode();
    snapshot.currentDevice = open ? open->getName().toStdString() : std::string();
    snapshot.currentSampleRate = !deviceManager ? config.sampleRate : open ? open->getCurrentSampleRate() : 0.0;
    snapshot.currentOutputs = config.numOutputChannels;
    snapshot.currentInputs = config.numInputChannels;
    snapshot.preferredInputCount = preferredInputCount;
    snapshot.preferredSampleRate = preferredSampleRate;
    if (const auto it = rememberedSampleRates.find(out); it != rememberedSampleRates.end()) {
        snapshot.rememberedSampleRate = it->second;
    }
    corvel::device::SwapPlan plan = corvel::device::planSwap(request, snapshot);
    if (plan.error.empty()) {
        if (sampleRate <= 0 && !plan.restorePreWirelessRate) {
            snapshot.outputRates = probeDeviceSampleRates(out, false);
            snapshot.inputRates = probeDeviceSampleRates(plan.input, true);
        }
        const std::string driver = probeDriverTypeName(plan.scope);
        if (plan.autoEnableInputs >= 0) {
            snapshot.probedInputChannels = probeDeviceChannelCount(plan.input, true, driver);
        } else if (!forceCold && deviceManager) {
            snapshot.probedOutputChannels = probeDeviceChannelCount(out, false, driver);
            snapshot.probedPairInputChannels = probeDeviceChannelCount(plan.input, true, driver);
        }
        plan = corvel::device::planSwap(request, snapshot);
    }
    if (plan.error.empty()) plan.error = refuseUnreachableTarget(out, sampleRate, bufferSize);
    if (!plan.error.empty()) {
        result.error = plan.error;
        return leave(result);
    }
    // The probes are over: from here the switch changes what a stand-in would be started from.
    waitOnDevice(DeviceWait::none);
    if (plan.abandonDriverIntent) {
        line("[device-setup] abandoning pending driver intent '%s' \u2014 picks resolve under '%s'\n",
             pendingDriverIntent.c_str(), snapshot.currentDriver.c_str());
        pendingDriverIntent.clear();
    }
    if (plan.scope.crossDriver) {
        line("[device-setup] cross-driver: '%s' -> '%s' (device '%s')\n", snapshot.currentDriver.c_str(),
             plan.scope.targetDriver.c_str(), plan.scope.targetDevice.c_str());
    }
    if (plan.input != in) line("[device-setup] ASIO full-duplex: mirroring '%s' to input\n", plan.input.c_str());
    in = plan.input;
    if (plan.restorePreWirelessRate) {
        line("[device-setup] restoring pre-wireless rate %d (current=%.0f)\n", preferredSampleRate,
             snapshot.currentSampleRate);
    }
    if (plan.rateUnsupported) {
        line("[device-setup] current rate %.0f not supported by the target device, will use %.0f (cold swap)\n",
             snapshot.currentSampleRate, plan.sampleRate);
    }
    const double targetRate = plan.sampleRate;
    // What the switch changes of the input count, so that a failure can put it back.
    const int previousInputs = config.numInputChannels;
    const int32_t previousInputsWord = worldWord(kWorldOptInputs) ? *worldWord(kWorldOptInputs) : 0;
    if (plan.autoEnableInputs >= 0) {
        const std::string mic = MicPermission::status();
        if (mic != "authorized") {
            line("[device-setup] mic permission status=%s (proceeding anyway; CoreAudio may still grant via GUI's "
                 "responsible process)\n",
                 mic.c_str());
        }
        if (plan.autoEnableInputs == plan.requestedInputs) {
            line("[device-setup] auto-enabling %d input channels for '%s'\n", plan.autoEnableInputs, in.c_str());
        } else {
            line("[device-setup] auto-enabling %d input channels for '%s' (requested %d, device max %d)\n",
                 plan.autoEnableInputs, in.c_str(), plan.requestedInputs, plan.deviceMaxInputs);
        }
        config.numInputChannels = plan.autoEnableInputs;
        storeWorldWord(kWorldOptInputs, plan.autoEnableInputs);
    }
    if (plan.channelCountChanged) {
        line("[device-setup] channel-count change detected (probedOut=%d probedIn=%d currentOut=%d currentIn=%d) "
             "\u2014 forcing cold swap so World rebuilds at new bus count\n",
             snapshot.probedOutputChannels, snapshot.probedPairInputChannels, snapshot.currentOutputs,
             snapshot.currentInputs);
    }
    const bool cold = plan.cold;
    result.swapType = cold ? 1 : 0;
    const double previousRate = snapshot.currentSampleRate;
    // Told with "restarting" and again with "running"; the World's rate is the configured one.
    const std::string cause =
        cold ? corvel::device::coldSwitchCause(plan, snapshot, config.sampleRate, forcedCause) : std::string();

    // A switch that finds the engine stopping (a recovery queued before the stop signal, a switch
    // waiting for the gate) changes nothing.
    if (stopping.load()) {
        result.error = kEngineStopping;
        return leave(result);
    }

    // Phase 3: stopping audio.
    ReaderPark park;
    const AudioBridgeOps ops = audioCallback.bridge();
    if (cold) {
        setEngineState(restarting, cause);
        if (ops.flushIngress) ops.flushIngress(kDroppedWorldRebuilt);
        if (ops.clearScheduler) ops.clearScheduler(kDroppedWorldRebuilt);
        sampleLoader.pauseLoading();
    }
    audioCallback.pause();
    // What is queued for clients now ("restarting" among it) goes out before the gateway is parked,
    // not after the switch.
    if (cold) flushGateway(500);
    stopAudioSource();
    // No audio thread takes commands from the IN ring from here: what waits there is handed on
    // while the gateway runs, which takes its control commands and carries its answers out. The
    // gateway is parked only while the World goes and again while it is built: opening the device
    // may wait on a server that does not answer (a JACK server that is stopped) for as long as it
    // likes, and control commands, which reach the gateway without a World, are answered
    // meanwhile.
    const auto takeWorldDown = [&] {
        turnCommandsAwayFromWorld();
        park.park(nrtGateway);
        destroyWorld();
        park.resumeAll();
    };
    if (cold) {
        takeWorldDown();
    } else {
        // A warm switch keeps the World, which takes every command in: closing the device left and
        // opening the next may wait as long, and the watchdog then has the headless driver render
        // in the device's place until the switch starts on the next one.
        waitOnDevice(DeviceWait::deviceChange);
    }

    // Phase 4: the new setup.
    juce::String error;
    bool inputCleared = false;
    bool usesAggregate = false;
    juce::AudioDeviceManager::AudioDeviceSetup previousSetup;
    std::string previousType;
    const std::string previousAggregateOutput = aggregateOutputDevice;
    const std::string previousAggregateInput = aggregateInputDevice;
    if (deviceManager) {
        previousSetup = deviceManager->getAudioDeviceSetup();
        previousType = deviceManager->getCurrentAudioDeviceType().toStdString();
        if (plan.scope.crossDriver) {
            deviceManager->setCurrentAudioDeviceType(juce::String(plan.scope.targetDriver), false);
        }
        auto setup = deviceManager->getAudioDeviceSetup();
        if (plan.scope.crossDriver) {
            setup.outputDeviceName = plan.scope.targetDevice;
            setup.inputDeviceName = in.empty() || in == "__none__" ? juce::String() : juce::String(in);
        }
        const std::string aggregateName = AggregateDeviceHelper::currentName();
        if (AggregateDeviceHelper::exists() && setup.outputDeviceName.toStdString() == aggregateName) {
            if (!aggregateOutputDevice.empty()) setup.outputDeviceName = aggregateOutputDevice;
            if (!aggregateInputDevice.empty()) setup.inputDeviceName = aggregateInputDevice;
        }
        const std::string mode = deviceMode();
        if (!out.empty()) {
            setup.outputDeviceName = out;
        } else if (!mode.empty()) {
            setup.outputDeviceName = mode;
        }
        if (config.numInputChannels <= 0 || in == "__none__") {
            if (setup.inputDeviceName.isNotEmpty()) mLastInputDeviceName = setup.inputDeviceName.toStdString();
            setup.useDefaultInputChannels = false;
            setup.inputChannels.clear();
            setup.inputDeviceName = {};
        } else {
            setup.useDefaultInputChannels = false;
            setup.inputChannels.clear();
            setup.inputChannels.setRange(0, config.numInputChannels, true);
            if (!in.empty()) {
                setup.inputDeviceName = in;
                mLastInputDeviceName = in;
            } else if (setup.inputDeviceName.isEmpty()) {
                setup.inputDeviceName = inputToOpen();
            }
        }
        setup.useDefaultOutputChannels = false;
        setup.outputChannels.clear();
        setup.outputChannels.setRange(0, 64, true);
        if (targetRate > 0) setup.sampleRate = targetRate;
        if (bufferSize > 0) setup.bufferSize = bufferSize;

        const bool aggregateBefore = AggregateDeviceHelper::exists();
        const std::string output = setup.outputDeviceName.toStdString();
        const std::string input = setup.inputDeviceName.toStdString();
        bool aggregable = false;
        if (!output.empty() && !input.empty() && output != input) {
            aggregable = true;
            bool matched = false;
            for (const DeviceInfo& d : listDevices(true)) {
                if (d.name != output && d.name != input) continue;
                matched = true;
                if (corvel::device::isNonAggregableTransport(d.transportType) && aggregable) {
                    line("[device-setup] skipping aggregate \u2014 '%s' is not aggregable (wireless or "
                         "aggregate-class); input disabled\n",
                         d.name.c_str());
                    aggregable = false;
                }
            }
            if (!matched) {
                line("[agg-filter] WARNING: no device matched outName='%s' inName='%s' \u2014 filter never fired\n",
                     output.c_str(), input.c_str());
            }
        }
        if (aggregable) {
            aggregateOutputDevice = output;
            aggregateInputDevice = input;
            double nominal = 0;
            const std::string aggregate = AggregateDeviceHelper::createOrUpdate(
                output, input, targetRate > 0 ? targetRate : config.sampleRate, &nominal);
            if (!aggregate.empty()) {
                if (nominal > 0) setup.sampleRate = nominal;
                setup.outputDeviceName = aggregate;
                setup.inputDeviceName = aggregate;
                clampAggregateBufferIfNeeded(setup.bufferSize, config);
                const int offset = config.numInputChannels > 0 ? aggregateInputChannelOffsetFor(aggregateOutputDevice) : 0;
                if (offset > 0) {
                    setup.inputChannels.clear();
                    setup.inputChannels.setRange(offset, config.numInputChannels, true);
                    line("[device-setup] aggregate input bits offset by %d (output sub-device '%s' contributes %d "
                         "input channels) \u2014 active input range = [%d..%d]\n",
                         offset, aggregateOutputDevice.c_str(), offset, offset, offset + config.numInputChannels - 1);
                }
                waitForDeviceVisible(aggregate, 2000);
                usesAggregate = true;
            }
        } else {
            if (!aggregateInputDevice.empty()) mLastInputDeviceName = aggregateInputDevice;
            aggregateOutputDevice.clear();
            aggregateInputDevice.clear();
            const bool pairRefused = !output.empty() && !input.empty() && output != input;
            if (pairRefused && setup.inputDeviceName.isNotEmpty()) {
                line("[device-setup] clearing input (was '%s') because output can't be combined with it\n",
                     setup.inputDeviceName.toRawUTF8());
                mLastInputDeviceName = setup.inputDeviceName.toStdString();
                setup.inputDeviceName = {};
                setup.inputChannels.clear();
                inputCleared = true;
            }
        }

        noteDroppedDeviceClient();
        line("[device-setup] calling setAudioDeviceSetup: out='%s' in='%s' sr=%.0f buf=%d\n",
             setup.outputDeviceName.toRawUTF8(), setup.inputDeviceName.toRawUTF8(), setup.sampleRate, setup.bufferSize);
        error = openResult(deviceManager->setAudioDeviceSetup(setup, true));
        line("[device-setup] setAudioDeviceSetup returned: '%s'\n", error.isEmpty() ? "OK" : error.toRawUTF8());
        if (error.isNotEmpty() && setup.inputDeviceName.isNotEmpty()) {
            line("[device-setup] input '%s' failed when paired with output '%s' (%s) \u2014 retrying output-only\n",
                 setup.inputDeviceName.toRawUTF8(), setup.outputDeviceName.toRawUTF8(), error.toRawUTF8());
            auto outputOnly = setup;
            outputOnly.inputDeviceName = {};
            outputOnly.useDefaultInputChannels = false;
            outputOnly.inputChannels.clear();
            const juce::String retry = openResult(deviceManager->setAudioDeviceSetup(outputOnly, true));
            if (retry.isNotEmpty()) {
                error = retry;
                line("[device-setup] output-only retry also failed: %s\n", retry.toRawUTF8());
            } else {
                const std::lock_guard<std::mutex> lock(knownBadInputPairsMutex);
                knownBadInputPairs.insert({setup.outputDeviceName.toStdString(), setup.inputDeviceName.toStdString()});
                result.inputDropped = true;
                result.inputError = error.toStdString();
                setup = outputOnly;
                error = {};
            }
        }
        if (error.isEmpty()) {
            AggregateDeviceHelper::destroyPrevious();
            std::this_thread::sleep_for(kSettle);
            if (aggregateBefore && !usesAggregate) {
                AggregateDeviceHelper::destroy();
                std::this_thread::sleep_for(kSettle);
            }
        } else {
            // The rollback reopens the previous setup, which may run on the aggregate that the
            // failed one replaced: that one is kept, the new one goes.
            AggregateDeviceHelper::restorePrevious();
            aggregateOutputDevice = previousAggregateOutput;
            aggregateInputDevice = previousAggregateInput;
            std::this_thread::sleep_for(kSettle);
        }
    }

    // Judged again after the settle: a JACK device can lose its client (its server killed or
    // refusing it) after it opened, and one that reads no rate any more did not open.
    if (error.isEmpty() && deviceManager) error = openResult({});

    // The engine began to stop while the device opened: the shutdown closes whatever is open,
    // and nothing is built or started again for it.
    if (stopping.load()) {
        result.error = kEngineStopping;
        return leave(result);
    }

    // Phase 5: the new device takes over, from a stand-in that rendered while it opened.
    bool recovered = false;
    if (error.isEmpty()) {
        waitOnDevice(DeviceWait::none);
        stopAudioSource();
    }
    if (error.isEmpty() && cold) {
        // Parked from here: control handlers on the gateway read the configuration written next.
        park.park(nrtGateway);
        juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
        double rate = targetRate > 0 ? targetRate : previousRate;
        // A client lost since the open was judged is the device's loss, which the watchdog
        // hears; the World is built for the rate asked for, never for none.
        if (device != nullptr && device->getCurrentSampleRate() > 0) rate = device->getCurrentSampleRate();
        config.sampleRate = static_cast<int>(rate);
        storeWorldWord(kWorldOptSampleRate, config.sampleRate);
        // A device that plays no channel yet (its connections do not show) tells nothing of the
        // channels it will play: the World is built for those the switch asked for.
        if (device != nullptr && !playsNoChannel(*device)) {
            const int outs = device->getActiveOutputChannels().countNumberOfSetBits();
            const int ins = device->getActiveInputChannels().countNumberOfSetBits();
            if (outs > 0) {
                config.numOutputChannels = outs;
                storeWorldWord(kWorldOptOutputs, outs);
            }
            if (!(inputCleared && ins == 0)) config.numInputChannels = ins;
            storeWorldWord(kWorldOptInputs, inputCleared ? 0 : ins);
        }
        if (!rebuildWorld(rate)) {
            line("[auralith] rebuild_world failed: %s \u2014 recovering with safe defaults\n", "World bring-up failed");
            const int safeRate = static_cast<int>(previousRate > 0 ? previousRate : 48000);
            storeWorldWord(kWorldOptSampleRate, safeRate);
            config.sampleRate = safeRate;
            config.hardwareBufferSize = 128;
            if (!rebuildWorld(safeRate)) {
                line("[auralith] rebuild recovery ALSO failed: %s\n", "World bring-up failed");
                result.error = "rebuild failed and recovery failed: World bring-up failed";
                setupPending = true;
                // The notice waits for room in a lane that only the parked gateway empties.
                park.resumeAll();
                setEngineState(EngineState::error, "rebuild-failed");
                return leave(result);
            }
            result.error = "rebuild failed (World bring-up failed), recovered at safe defaults";
            result.sampleRate = safeRate;
            result.bufferSize = 128;
            recovered = true;
        }
        setupPending = true;
    }
    if (error.isEmpty()) {
        park.resumeAll();
        error = startOnOpenDevice();
        // The World built for a device that did not start goes again: the rollback builds it for
        // the device it goes back to.
        if (error.isNotEmpty() && cold) {
            audioCallback.pause();
            takeWorldDown();
        }
    }

    if (error.isNotEmpty()) {
        // Phase 5a: failure. Going back to the previous device may wait as the failed one did.
        if (!cold) waitOnDevice(DeviceWait::deviceChange);
        // What the switch changed of the input count goes back first, so that a rebuilt World has
        // the buses it had; under the lock a stand-in starts under, as it reads the count.
        const auto setInputs = [&](int count, int32_t word) {
            const std::lock_guard<std::mutex> waiting(deviceWaitLock);
            config.numInputChannels = count;
            storeWorldWord(kWorldOptInputs, word);
        };
        setInputs(previousInputs, previousInputsWord);
        line("[device-setup] swap failed (%s), restoring previous setup: out='%s' in='%s' sr=%.0f buf=%d\n",
             error.toRawUTF8(), previousSetup.outputDeviceName.toRawUTF8(), previousSetup.inputDeviceName.toRawUTF8(),
             previousSetup.sampleRate, previousSetup.bufferSize);
        if (plan.scope.crossDriver && !previousType.empty()) {
            // The previous setup names devices of the previous driver.
            deviceManager->setCurrentAudioDeviceType(juce::String(previousType), false);
        }
        const juce::String restored = openResult(deviceManager->setAudioDeviceSetup(previousSetup, true));
        if (restored.isNotEmpty()) {
            line("[device-setup] WARNING: failed to restore previous setup: %s\n", restored.toRawUTF8());
            const juce::String fallback =
                openResult(deviceManager->initialiseWithDefaultDevices(0, config.numOutputChannels));
            if (fallback.isNotEmpty()) {
                line("[device-setup] WARNING: default-device fallback also failed: %s, engine will run via headless "
                     "driver\n",
                     fallback.toRawUTF8());
                headlessFallback.store(true);
            } else {
                line("[device-setup] recovered to system default after rollback failure\n");
                aggregateOutputDevice.clear();
                aggregateInputDevice.clear();
                setInputs(0, 0);
            }
            // The previous setup did not come back: no aggregate of ours is in use any more.
            aggregateOutputDevice.clear();
            aggregateInputDevice.clear();
            if (AggregateDeviceHelper::exists()) AggregateDeviceHelper::destroy();
        }
        waitOnDevice(DeviceWait::none);
        stopAudioSource();
        // Built once the previous device is back (reopening it may wait as the failed one did),
        // while the gateway is parked.
        if (cold) {
            park.park(nrtGateway);
            if (!rebuildWorld(previousRate > 0 ? previousRate : config.sampleRate)) {
                line("[auralith] rebuild_world failed: World bring-up failed \u2014 recovering with safe defaults\n");
            }
            setupPending = true;
        }
        park.resumeAll();
        // A previous device that starts without a rate is closed too: the engine renders without
        // a device until the watchdog opens one.
        if (startOnOpenDevice().isNotEmpty()) startAudioSource();
        if (cold) sampleLoader.resumeLoading();
        result.error = error.toStdString();
        if (cold) setEngineState(running, "swap-failed-rollback");
        return leave(result);
    }

    // Phase 5b: success.
    if (cold) sampleLoader.resumeLoading();
    juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    if (device != nullptr) {
        headlessFallback.store(false);
        const double openedRate = device->getCurrentSampleRate();
        result.sampleRate = openedRate > 0 ? openedRate : config.sampleRate;
        const int openedBuffer = device->getCurrentBufferSizeSamples();
        result.bufferSize = openedBuffer > 0 ? openedBuffer : config.hardwareBufferSize;
        config.sampleRate = static_cast<int>(result.sampleRate);
        // A device that plays no output yet (its connections do not show) leaves the count the
        // World was built for: the headless driver renders and records that many.
        if (const int outs = device->getActiveOutputChannels().countNumberOfSetBits(); outs > 0) {
            config.numOutputChannels = outs;
        }
        const int ins = device->getActiveInputChannels().countNumberOfSetBits();
        if (!(inputCleared && ins == 0) && !playsNoChannel(*device)) config.numInputChannels = ins;
        result.inputDevice = deviceManager->getAudioDeviceSetup().inputDeviceName.toStdString();
        result.outputDevice = !aggregateOutputDevice.empty() ? aggregateOutputDevice : device->getName().toStdString();
        line("[device-setup] switched to %s: %s %.0fHz buf=%d %dch\n", device->getTypeName().toRawUTF8(),
             device->getName().toRawUTF8(), result.sampleRate, result.bufferSize, config.numOutputChannels);
        if (result.sampleRate > 0 && !listedWireless(listDevices(false), result.outputDevice, false)) {
            preferredSampleRate = static_cast<int>(result.sampleRate);
        }
    } else if (!deviceManager) {
        if (!recovered) result.sampleRate = cold ? targetRate : previousRate;
        result.bufferSize = config.hardwareBufferSize;
    }
    result.ok = true;
    recordSwapPreferences(out, in, result.sampleRate, origin);
    if (cold) setEngineState(running, recovered ? "swap-recovered" : cause);
    line("[switchDevice] EXIT success=%d type=%s sr=%.0f buf=%d out=%d in=%d err='%s'\n", result.ok ? 1 : 0,
         cold ? "Cold" : "Hot", result.sampleRate, result.bufferSize, config.numOutputChannels,
         config.numInputChannels, result.error.c_str());
    printDeviceList();
    return leave(result);
}

juce::String AuralithEngine::startOnOpenDevice() {
    // Resumed before the source starts, whose thread reads the clock that resuming resets.
    audioCallback.resume();
    startAudioSource();
    // A JACK client its server dropped between the opening and the start (stopped or killed
    // meanwhile) leaves a device that reads no rate and never calls back.
    juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    if (device == nullptr || (device->getCurrentSampleRate() > 0 && device->getCurrentBufferSizeSamples() > 0)) {
        return {};
    }
    line("[device-setup] '%s' started without a sample rate or buffer size: taken as not opened\n",
         device->getName().toRawUTF8());
    stopAudioSource();
    deviceManager->closeAudioDevice();
    return kOpenedWithoutRate;
}

void AuralithEngine::changeDeviceRenderingMeanwhile(const std::function<void()>& change) {
    const uint8_t previousSwap = swapInProgress.exchange(1);
    const bool onDevice = audioSource == 1;
    if (onDevice) {
        audioCallback.pause();
        stopAudioSource();
        waitOnDevice(DeviceWait::deviceChange);
    }
    change();
    if (onDevice) {
        waitOnDevice(DeviceWait::none);
        stopAudioSource();
        // One that starts without a rate is closed: the engine renders without a device until the
        // watchdog opens one.
        if (startOnOpenDevice().isNotEmpty()) startAudioSource();
    }
    swapInProgress.store(previousSwap);
}

void AuralithEngine::flushGateway(int timeoutMs) {
    if (nrtGateway.onReaderThread()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A pass may be running already and have drained the lanes before our messages: the second
    // pass after the first ring is the one that surely saw them.
    for (int round = 0; round < 2; ++round) {
        const uint32_t before = gatewayPasses.load(std::memory_order_acquire);
        audioCallback.ringCallbackCounter();
        while (gatewayPasses.load(std::memory_order_acquire) == before) {
            if (nrtGateway.isParked() || std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void AuralithEngine::sendSwitchDone(const SwapResult& result, const std::string& requestedOut,
                                    const std::string& requestedIn) {
    if (!egress.hasSubscribers()) return;
    const std::vector<osc::OscArg> args = {
        osc::Int{result.ok ? 1 : 0},       osc::String{requestedOut},        osc::String{requestedIn},
        osc::String{result.outputDevice},  osc::String{result.inputDevice},  osc::String{result.error},
        osc::Int{result.inputDropped ? 1 : 0}, osc::String{result.inputError}};
    const std::vector<uint8_t> packet = osc::encode("/auralith/devices/switch.done", args);
    if (packet.size() > 2048) return;
    egress.broadcast(SubscriptionCategory::Notify, packet.data(), static_cast<uint32_t>(packet.size()));
}

void AuralithEngine::recordSwapPreferences(const std::string& out, const std::string& in, double sampleRate,
                                           SwapOrigin origin) {
    if (sampleRate > 0 && !out.empty()) {
        if (rememberedSampleRates.size() >= kRememberedRates && rememberedSampleRates.count(out) == 0) {
            rememberedSampleRates.clear();
        }
        rememberedSampleRates[out] = static_cast<int>(sampleRate);
    }
    if (origin != SwapOrigin::user) return;
    {
        const std::lock_guard<std::mutex> lock(deviceModeMutex);
        if (!out.empty()) preferredOutputDevice = out;
        if (in == "__none__") {
            preferredInputDevice.clear();
        } else if (!in.empty()) {
            preferredInputDevice = in;
        }
    }
    if (!out.empty() && deviceManager) {
        if (juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice()) {
            const std::string driver = device->getTypeName().toStdString();
            if (!driver.empty()) lastOutputPerDriver[driver] = out;
            pendingDriverIntent.clear();
        }
    }
}
