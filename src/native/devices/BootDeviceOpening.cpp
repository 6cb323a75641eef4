// Opening the audio device at start-up: the driver, an explicit -H device or the system default
// (a wired one instead of a wireless default), an input on the same device or through an
// aggregate, the requested rate and buffer size, and what the device really has written back
// into the configuration. Every failure is logged and the next fallback tried. It runs on the
// device worker, like all device work: the start waits for it a bounded time, and for a signal.

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auralith-midi/JackClients.h"
#include "native/devices/AggregateDeviceHelper.h"
#include "native/AuralithEngine.h"
#include "native/devices/BootDevicePolicy.h"
#include "native/devices/DeviceNames.h"
#include "native/devices/DeviceTransport.h"
#include "native/devices/SwapPlanning.h"

namespace jack_clients = auralith_midi::device::jack_clients;

namespace {

using Setup = juce::AudioDeviceManager::AudioDeviceSetup;

// The attribute sits on a separate declaration because GCC does not accept it on a definition. It
// has the compiler check the arguments from the second on against the format, as it does for
// printf.
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    // Flushed per message, so that the text is out before the next driver call, which may block
    // for a long time.
    std::fflush(stderr);
}

// A fresh setup: no devices, the device's own rate and buffer, default channels on both sides.
Setup newSetup() { return Setup{}; }

// How long the start waits for its device: as long as a JACK client's opening is waited for
// anywhere (libjack answers in milliseconds, with or without a server; one that has not answered
// by then is taken not to answer).
constexpr std::chrono::milliseconds kDeviceAtStartWithin = jack_clients::kOpenAnswerTimeout;
// How often the start, waiting for its device, looks whether the program is to end.
constexpr std::chrono::milliseconds kStopLookEvery{20};

}  // namespace

// Runs the opening on the device worker and waits for its result. Returns false only when a stop
// is wanted before the opening is done. True means that the start goes on, with or without a
// device, so callers cannot take it as proof of one.
bool AuralithEngine::openDeviceAtStart() {
    // What the start and the device worker share: the start's configuration, which the opening
    // changes to what the device has, and whether the start still waits for it.
    struct Opening {
        // Guards `done` and `leftBehind` and the hand-over of `config`. Both sides decide under
        // it, so either the start takes the result or the worker learns that nobody waits for it,
        // never both.
        std::mutex mutex;
        std::condition_variable ended;
        Config config;
        bool done = false;
        bool leftBehind = false;
    };
    // Shared ownership, because the queued task can outlive this call: a start that gives up
    // returns while the worker may still be inside the driver.
    auto opening = std::make_shared<Opening>();
    opening->config = config;
    const auto open = [this, opening] {
        // Held for the whole opening, including the closing of a device that came too late, so
        // that other work taking this gate cannot run in between.
        const std::lock_guard<std::recursive_mutex> gate(swapGate);
        // Works on a copy: the shared configuration changes only once the opening is accepted, and
        // a start that gave up keeps the values it asked for.
        Config opened = opening->config;
        initAudioDevice(opened);
        std::unique_lock<std::mutex> lock(opening->mutex);
        // Still under the mutex: the start cannot set `leftBehind` between this check and `done`,
        // and cannot go on before the current device is remembered.
        if (!opening->leftBehind) {
            // Read before the start goes on to build what that reading looks at.
            rememberCurrentDevice();
            opening->config = std::move(opened);
            opening->done = true;
            // Unlocked first, so that the woken thread does not run straight into a mutex still
            // held here.
            lock.unlock();
            opening->ended.notify_all();
            return;
        }
        // Nobody waits on the mutex any more, and closing a device can take a while.
        lock.unlock();
        // The start went on without it, rendering without a device: a device it opened is closed
        // again, and the watchdog opens one now that the drivers answer, as for a server that
        // started late.
        if (deviceManager && deviceManager->getCurrentAudioDevice() != nullptr) {
            deviceManager->closeAudioDevice();
            stampDeviceChange();
        }
        rememberCurrentDevice();
    };
    bool queued = false;
    {
        // The lock covers only the reading of the stop flag and is gone before the task is run or
        // posted.
        const std::lock_guard<std::mutex> lock(deviceTaskMutex);
        queued = !deviceTaskStop.load();
    }
    // An engine started again after a stop has no worker: it opens on the starting thread, as
    // nothing waits on it yet.
    if (!queued) {
        // Runs to its end here, so `done` is already set when the loop below is reached and no
        // waiting happens.
        open();
    } else {
        postDeviceTask(open);
    }
    // The limit counts from after the posting, on a clock that a change of the system time does
    // not move.
    const auto giveUpAt = std::chrono::steady_clock::now() + kDeviceAtStartWithin;
    std::unique_lock<std::mutex> lock(opening->mutex);
    // The conditions are tested again after each wake-up, so a spurious one does no harm. The
    // notification ends the wait at once when the device opens; the short time-out is there for
    // `stopWanted()`, which does not signal this condition variable.
    while (!opening->done && !stopWanted() && std::chrono::steady_clock::now() < giveUpAt) {
        opening->ended.wait_for(lock, kStopLookEvery);
    }
    // Tested before the stop: an opening that finished is taken over even when a stop came at the
    // same moment.
    if (opening->done) {
        config = opening->config;
        return true;
    }
    // Set under the same lock that saw `done` false. From here the worker, when it gets through,
    // closes what it opened instead of handing it over.
    opening->leftBehind = true;
    lock.unlock();
    if (stopWanted()) return false;
    line("[device-setup] the audio device did not open within %lld ms (a driver that does not answer, such as a "
         "stopped JACK server): the start goes on without it\n",
         static_cast<long long>(kDeviceAtStartWithin.count()));
    // Marks a start that went on without its device. `config` still holds the requested values
    // here, as no device has been read.
    deviceLeftAtStart = true;
    return true;
}

// Turns the outcome of an open into one text: empty means that a device is current and has a
// positive rate and buffer size. It looks at the manager's present device, so it must be called
// right after the open it judges. It can close that device, so a device pointer fetched earlier
// must be fetched again.
juce::String AuralithEngine::openResult(const juce::String& error) {
    // JUCE reports some failures by opening nothing without a word.
    if (error.isNotEmpty()) return error;
    if (!deviceManager) return kNoDeviceOpened;
    juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice();
    if (device == nullptr) return kNoDeviceOpened;
    // JUCE's JACK device that lost its client as it opened (a JACK server that died or refused
    // it) opens without a word and reads a rate and a buffer size of 0: a World built for them
    // would render nothing ever, and every time computed from them would divide by zero. It did
    // not open: closed here, it is the missing device every caller already knows what to do with.
    if (device->getCurrentSampleRate() <= 0 || device->getCurrentBufferSizeSamples() <= 0) {
        line("[device-setup] '%s' opened without a sample rate or buffer size: taken as not opened\n",
             device->getName().toRawUTF8());
        deviceManager->closeAudioDevice();
        return kOpenedWithoutRate;
    }
    return {};
}

// Asks the platform, not JUCE, for the default device. An empty name covers both no default device
// and a device whose name cannot be read.
std::string AuralithEngine::systemDeviceName(bool input, uint32_t* transport) {
    auralith::platform::DevicePlatform& platform = *devicePlatform;
    const auralith::platform::AudioObjectId id =
        input ? platform.defaultInputDevice() : platform.defaultOutputDevice();
    // Zeroed before the early returns, so the caller reads 0 and not a stale value when there is
    // no device.
    if (transport != nullptr) *transport = 0;
    if (id == 0) return {};
    const auto name = platform.deviceName(id);
    if (!name) return {};
    if (transport != nullptr) *transport = platform.transportType(id).value_or(0);
    // Cut to 255 bytes: a name of 300 bytes comes back as its first 255.
    return name->substr(0, 255);
}

// Opens the best device it can get, from the most specific request to the plainest default, then
// adds an input, then applies rate and buffer size. `opening` goes in as the request and comes out
// as what the device has; without a device the requested rate and channel counts stay. Steps that
// reopen the device make earlier device pointers invalid.
void AuralithEngine::initAudioDevice(Config& opening) {
    // A negative count asks for as many channels as there are, up to 64: -1 becomes 64, while 0
    // stays 0 and opens none.
    const int outs = opening.numOutputChannels < 0 ? 64 : opening.numOutputChannels;
    const int ins = opening.numInputChannels < 0 ? 64 : opening.numInputChannels;

    // An engine given its own device manager factory leaves the system's devices alone: no
    // platform preparation and no removal of leftover aggregates.
    if (!opening.deviceManagerFactory) {
        devicePlatform->prepare();
        AggregateDeviceHelper::cleanupOrphaned();
    }

    // The old manager is destroyed before the new one is made. Assigning directly would keep the
    // old one, and the device it holds, alive while its successor is built.
    deviceManager.reset();
    deviceManager = makeDeviceManager();
    if (!deviceManager) {
        line("[auralith] warning: no audio device available\n");
        stampDeviceChange();
        return;
    }

    std::vector<std::string> driverNames;
    std::string available = "  Available drivers:";
    for (juce::AudioIODeviceType* type : deviceManager->getAvailableDeviceTypes()) {
        driverNames.push_back(type->getTypeName().toStdString());
        available += " [" + driverNames.back() + "]";
    }
    line("%s\n", available.c_str());

    // Saved before the boot driver overwrites it: the driver fallback further down returns to this
    // one.
    const std::string previousDriver = currentDriverName;
    // An empty name and "__system__" both mean the system default, which is handled further down.
    const bool explicitOutputRequested = !opening.outputDevice.empty() && opening.outputDevice != "__system__";
    bool bootDriverChosen = false;
    if (!opening.audioDriver.empty()) {
        const corvel::device::BootDriverChoice choice =
            corvel::device::resolveBootDriver(opening.audioDriver, driverNames, explicitOutputRequested);
        if (!choice.message.empty()) line("[device-setup] %s\n", choice.message.c_str());
        if (!choice.driver.empty()) {
            deviceManager->setCurrentAudioDeviceType(juce::String(choice.driver), true);
            currentDriverName = choice.driver;
            alLifecycleLog("[device-setup] boot driver: '%s'\n", choice.driver.c_str());
            bootDriverChosen = true;
        }
    }

    juce::String error;
    bool explicitOpen = false;

    if (explicitOutputRequested) {
        struct DevEntry {
            std::string label, driver, device;
        };
        std::vector<DevEntry> entries;
        for (juce::AudioIODeviceType* type : deviceManager->getAvailableDeviceTypes()) {
            // JUCE requires a scan before a type is asked for its device names.
            type->scanForDevices();
            const std::string driver = type->getTypeName().toStdString();
            for (const juce::String& n : type->getDeviceNames(false)) {
                // The label joins driver and device, as in "ALSA : hw0", so that equal device
                // names under two drivers stay distinct.
                entries.push_back({driver + " : " + n.toStdString(), driver, n.toStdString()});
            }
        }
        // -H never selects a wireless device.
        std::vector<std::string> wireless;
        for (const DeviceInfo& d : listDevices(true)) {
            if (corvel::device::isWirelessTransport(d.transportType)) wireless.push_back(d.name);
        }
        // Removed before the matching, so a wireless device can neither be matched nor show up in
        // the list of available outputs printed below.
        std::erase_if(entries, [&](const DevEntry& e) {
            for (const std::string& w : wireless) {
                if (corvel::device::sameDeviceName(e.device, w)) return true;
            }
            return false;
        });
        std::vector<corvel::device::DevicePair> pairs;
        for (const DevEntry& e : entries) pairs.emplace_back(e.driver, e.device);
        // The driver is passed on only when one was chosen for this boot; otherwise it is empty
        // and the pairs of the different drivers are handed over without a preference.
        const std::string label = corvel::device::resolveBootHardwareMatch(
            opening.outputDevice, bootDriverChosen ? currentDriverName : std::string(), pairs);
        if (label.empty()) {
            std::string text = "[device-setup] WARNING: requested output device '" + opening.outputDevice +
                               "' not found. Falling back to system default. Available outputs:\n";
            for (const DevEntry& e : entries) text += "    " + e.label + "\n";
            line("%s", text.c_str());
        } else {
            const DevEntry* entry = nullptr;
            for (const DevEntry& e : entries) {
                if (e.label == label) {
                    entry = &e;
                    break;
                }
            }
            deviceManager->setCurrentAudioDeviceType(juce::String(entry->driver), true);
            Setup setup = newSetup();
            setup.outputDeviceName = entry->device;
            // Output only, unless the preferred input turns out to be this same device. A
            // different input needs an aggregate and is left to the pairing step below.
            setup.useDefaultInputChannels = false;
            if (opening.numInputChannels != 0 && !preferredInputDevice.empty()) {
                std::vector<std::string> names;
                for (const DevEntry& e : entries) names.push_back(e.device);
                if (corvel::device::resolveJuceDeviceName(preferredInputDevice, names) == entry->device) {
                    setup.inputDeviceName = entry->device;
                    setup.useDefaultInputChannels = true;
                }
            }
            if (opening.sampleRate > 0) setup.sampleRate = opening.sampleRate;
            if (opening.hardwareBufferSize > 0) setup.bufferSize = opening.hardwareBufferSize;
            // Remembered before the open, because the retry below clears the input name and makes
            // sense only if an input had been asked for.
            const bool withInput = setup.inputDeviceName.isNotEmpty();
            error = openResult(deviceManager->initialise(withInput ? ins : 0, outs, nullptr, false, {}, &setup));
            if (error.isNotEmpty() && withInput) {
                line("[device-setup] -H full-duplex open of '%s' failed (%s) \u2014 retrying output-only\n",
                     entry->device.c_str(), error.toRawUTF8());
                setup.inputDeviceName = {};
                setup.useDefaultInputChannels = false;
                error = openResult(deviceManager->initialise(0, outs, nullptr, false, {}, &setup));
            }
            // Driver name and device mode are stored only after success. A failure leaves
            // `explicitOpen` false, and the default path below takes over.
            if (error.isNotEmpty()) {
                line("[device-setup] -H '%s' matched '%s' but failed: %s\n", opening.outputDevice.c_str(),
                     label.c_str(), error.toRawUTF8());
            } else {
                std::fprintf(stderr, "  -H '%s' -> %s\n", opening.outputDevice.c_str(), label.c_str());
                storeDeviceMode(entry->device);
                currentDriverName = entry->driver;
                explicitOpen = true;
            }
        }
    }

    // Reached without an explicit device, and also when the one asked for was not found or failed
    // to open.
    if (!explicitOpen) {
        uint32_t transport = 0;
        const std::string defaultName = systemDeviceName(false, &transport);
        std::string fallback;
        // A wireless default is replaced only if another output exists; with none, the wireless
        // device is opened after the warning.
        if (corvel::device::isWirelessTransport(transport) && !defaultName.empty()) {
            std::vector<std::string> names;
            std::vector<bool> wirelessFlags;
            for (const DeviceInfo& d : listDevices(true)) {
                names.push_back(d.name);
                wirelessFlags.push_back(corvel::device::isWirelessTransport(d.transportType));
            }
            fallback = corvel::device::selectBootOutputDevice(defaultName, true, names, wirelessFlags);
            if (!fallback.empty()) {
                line("[device-setup] boot: default '%s' is wireless; using non-wireless fallback '%s'\n",
                     defaultName.c_str(), fallback.c_str());
            } else {
                line("[device-setup] boot: default '%s' is wireless and no non-wireless fallback "
                     "available \u2014 opening wireless default may silence audio for ~15 s during "
                     "boot handshake\n",
                     defaultName.c_str());
            }
        }
        // No inputs are asked for on either path: the pairing step below decides about them once
        // an output runs.
        if (!fallback.empty()) {
            Setup setup = newSetup();
            setup.outputDeviceName = fallback;
            setup.useDefaultInputChannels = false;
            if (opening.sampleRate > 0) setup.sampleRate = opening.sampleRate;
            if (opening.hardwareBufferSize > 0) setup.bufferSize = opening.hardwareBufferSize;
            error = openResult(deviceManager->initialise(0, outs, nullptr, false, {}, &setup));
            if (error.isEmpty()) storeDeviceMode(fallback);
        } else {
            error = openResult(deviceManager->initialiseWithDefaultDevices(0, outs));
        }
        if (error.isNotEmpty()) {
            line("[device-setup] init with 0 in / %d out failed: %s\n", outs, error.toRawUTF8());
            // A last attempt that asks for no channels at all. If it succeeds, `error` becomes
            // empty and the later steps go on with that device.
            error = openResult(deviceManager->initialiseWithDefaultDevices(0, 0));
            if (error.isNotEmpty()) line("[device-setup] all init attempts failed: %s\n", error.toRawUTF8());
        }
    }

    // Needs a driver that was really changed. For example, previous "ALSA" and requested "JACK"
    // with nothing opened goes back to ALSA; with an empty or equal previous driver there is
    // nothing to go back to.
    if (deviceManager->getCurrentAudioDevice() == nullptr && bootDriverChosen && !previousDriver.empty() &&
        previousDriver != currentDriverName) {
        line("[device-setup] requested driver '%s' opened no device \u2014 falling back to '%s'\n",
             currentDriverName.c_str(), previousDriver.c_str());
        deviceManager->setCurrentAudioDeviceType(juce::String(previousDriver), true);
        error = openResult(deviceManager->initialiseWithDefaultDevices(ins, outs));
        if (error.isNotEmpty()) error = openResult(deviceManager->initialiseWithDefaultDevices(0, 2));
        // Judged by the device and not by the error text. `error` is cleared with it, since the
        // input pairing below runs only when it is empty.
        if (juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice()) {
            currentDriverName = previousDriver;
            error = {};
            line("[device-setup] fallback opened '%s' on '%s'\n", device->getName().toRawUTF8(),
                 previousDriver.c_str());
        } else {
            line("[device-setup] fallback to '%s' also failed: %s\n", previousDriver.c_str(), error.toRawUTF8());
        }
    }

    juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice();
    // Adds an input only to a working output that has none active yet. A duplex open by -H already
    // has active inputs and skips this, as does a configuration with 0 inputs; a negative count
    // passes.
    if (error.isEmpty() && opening.numInputChannels != 0 && device != nullptr &&
        device->getActiveInputChannels().isZero()) {
        const std::string outputName = device->getName().toStdString();
        const std::string defaultInput = systemDeviceName(true, nullptr);
        const corvel::device::BootInputPairing pairing = corvel::device::planBootInputPairing(
            outputName, explicitOpen, preferredInputDevice, defaultInput, listDevices(false));
        if (!pairing.message.empty()) line("[device-setup] boot: %s\n", pairing.message.c_str());
        if (!pairing.input.empty() && pairing.input != defaultInput) {
            line("[device-setup] boot: pairing requested input '%s' (system default '%s')\n",
                 pairing.input.c_str(), defaultInput.c_str());
        }
        // One device serves both directions, so it is reopened under the same name on both sides
        // and no aggregate is needed.
        if (pairing.mode == corvel::device::BootInputPairing::sameDevice) {
            Setup setup = newSetup();
            setup.outputDeviceName = outputName;
            setup.inputDeviceName = outputName;
            const juce::String duplex =
                openResult(deviceManager->initialise(ins, outs, nullptr, false, {}, &setup));
            if (duplex.isNotEmpty()) {
                line("[device-setup] boot: full-duplex reopen of '%s' failed: %s \u2014 booting output-only\n",
                     outputName.c_str(), duplex.toRawUTF8());
                deviceManager->initialiseWithDefaultDevices(0, outs);
            }
        } else if (pairing.mode == corvel::device::BootInputPairing::aggregate) {
            double nominal = 0;
            const std::string aggregate = AggregateDeviceHelper::createOrUpdate(
                outputName, pairing.input, opening.sampleRate, &nominal);
            // With an empty name no aggregate was made, and the output opened above simply stays
            // in use alone.
            if (!aggregate.empty()) {
                // JUCE opens devices by the names its last scan found, and a new aggregate may
                // take a moment to appear there.
                waitForDeviceVisible(aggregate, 2000);
                aggregateOutputDevice = outputName;
                aggregateInputDevice = pairing.input;
                mLastInputDeviceName = pairing.input;
                // Starts from the running setup, not a fresh one, so that the current buffer size
                // is carried over and can be clamped.
                Setup setup = deviceManager->getAudioDeviceSetup();
                // The aggregate's own rate wins over the requested one; 0 means that none was
                // reported, and the current rate stays.
                if (nominal > 0) setup.sampleRate = nominal;
                setup.outputDeviceName = aggregate;
                setup.inputDeviceName = aggregate;
                setup.useDefaultInputChannels = false;
                clampAggregateBufferIfNeeded(setup.bufferSize, opening);
                // The output device's own inputs come first in the aggregate, so the wanted input
                // starts behind them. With an output device that has 2 inputs and `ins` of 1, only
                // bit 2 is set; without the offset, bit 0 would record from the output device.
                const int offset = aggregateInputChannelOffsetFor(outputName);
                setup.inputChannels.clear();
                if (ins > 0) setup.inputChannels.setRange(offset, ins, true);
                if (offset > 0) {
                    line("[device-setup] aggregate input bits offset by %d (output sub-device '%s' "
                         "contributes %d input channels) \u2014 active input range = [%d..%d]\n",
                         offset, outputName.c_str(), offset, offset, offset + ins - 1);
                }
                const juce::String failed = openResult(deviceManager->setAudioDeviceSetup(setup, true));
                if (failed.isNotEmpty()) {
                    std::fprintf(stderr, "[device-setup] aggregate setup failed: %s \u2014 booting output-only\n",
                                 failed.toRawUTF8());
                    // Destroyed before the later steps, which ask `exists()` to decide about the
                    // rate and the buffer minimum and must now treat the device as an ordinary
                    // one.
                    AggregateDeviceHelper::destroy();
                    aggregateOutputDevice.clear();
                    aggregateInputDevice.clear();
                    deviceManager->initialiseWithDefaultDevices(0, outs);
                } else {
                    std::fprintf(stderr, "[device-setup] booted with aggregate: out='%s' in='%s'\n",
                                 outputName.c_str(), pairing.input.c_str());
                }
            }
        }
    }

    // Fetched again, because the pairing step may have replaced the device.
    device = deviceManager->getCurrentAudioDevice();
    if (device != nullptr) {
        Setup setup = deviceManager->getAudioDeviceSetup();
        bool ratePending = false;
        // An aggregate is left out, since its rate was settled when it was set up. Rates are
        // compared as whole numbers, so 44100.0 matches a request of 44100.
        if (!AggregateDeviceHelper::exists() && static_cast<int>(setup.sampleRate) != opening.sampleRate) {
            bool offered = false;
            for (double rate : device->getAvailableSampleRates()) {
                if (static_cast<int>(rate) == opening.sampleRate) {
                    setup.sampleRate = rate;
                    ratePending = offered = true;
                    break;
                }
            }
            if (!offered) {
                std::fprintf(stderr, "[device-setup] requested sr %d not supported, keeping %.0f\n",
                             opening.sampleRate, device->getCurrentSampleRate());
            }
        }
        bool apply = false;
        // A requested size is applied even if the device already has it, and a pending rate goes
        // along in the same setup.
        if (opening.hardwareBufferSize >= 1) {
            int size = opening.hardwareBufferSize;
            const int clamped = corvel::device::clampBufferForDriftComp(
                size, AggregateDeviceHelper::exists() && AggregateDeviceHelper::driftCompensationEnabled());
            if (clamped != size) {
                line("[device-setup] clamping aggregate buffer %d -> %d (drift-comp minimum)\n", size, clamped);
                opening.hardwareBufferSize = clamped;
            }
            setup.bufferSize = clamped;
            apply = true;
        } else if (device->getTypeName() != "DirectSound") {
            // Without a request, the first listed size from 128 to 1024 is taken: a list of 64,
            // 128, 256 gives 128. If the device already runs at it, or none fits, only a pending
            // rate is applied.
            int chosen = 0;
            for (int size : device->getAvailableBufferSizes()) {
                if (size >= 128 && size <= 1024) {
                    chosen = size;
                    break;
                }
            }
            if (chosen != 0 && chosen != device->getCurrentBufferSizeSamples()) {
                setup.bufferSize = chosen;
                apply = true;
            } else {
                apply = ratePending;
            }
        } else {
            apply = ratePending;
        }
        if (apply) {
            // Rate and buffer size go in together, so that the device is reconfigured once and not
            // twice.
            const juce::String failed = openResult(deviceManager->setAudioDeviceSetup(setup, true));
            if (failed.isNotEmpty()) {
                std::fprintf(stderr, "[device-setup] setAudioDeviceSetup error: %s\n", failed.toRawUTF8());
                std::fprintf(stderr, "[device-setup] recovering with device defaults\n");
                deviceManager->initialiseWithDefaultDevices(ins, outs);
            }
        }
    }

    // What the fallbacks above opened is judged as every open is before its rate is taken.
    if (deviceManager->getCurrentAudioDevice() != nullptr) openResult({});
    // Fetched again after the check, which may have closed the device.
    device = deviceManager->getCurrentAudioDevice();
    if (device != nullptr) {
        // The device's values replace the requested ones: with 48000 asked for and a device that
        // stayed at 44100, the configuration says 44100 from here on.
        opening.sampleRate = static_cast<int>(device->getCurrentSampleRate());
        opening.hardwareBufferSize = device->getCurrentBufferSizeSamples();
        // A device that lists no output (its JACK client already dropped) leaves the World its
        // default outputs, for the device it opens later.
        if (const int outs = device->getOutputChannelNames().size(); outs > 0) opening.numOutputChannels = outs;
        // Counts the inputs the device lists, not the ones that are active.
        opening.numInputChannels = device->getInputChannelNames().size();
    } else {
        std::fprintf(stderr, "[auralith] warning: no audio device available\n");
    }
    std::fflush(stderr);
    // A device command is checked against the listing as it arrives, without waiting for the
    // devices: the first one finds a listing made.
    listDevices(false);
    // Comes last, after the final reopening and the new listing.
    stampDeviceChange();
}

// Rescans the current driver's outputs until the name shows up. It blocks the calling thread
// between scans and returns false at once for an empty name or when there is no driver to ask.
bool AuralithEngine::waitForDeviceVisible(const std::string& name, int timeoutMs) {
    if (name.empty() || !deviceManager) return false;
    juce::AudioIODeviceType* type = deviceManager->getCurrentDeviceTypeObject();
    if (type == nullptr) return false;
    // Counts only the sleeps, not the time the scans take, so the real wait can be longer. A limit
    // of 2000 gives at most 41 scans, at 0, 50 and so on up to 2000; a limit of 0 still scans
    // once.
    for (int elapsed = 0;; elapsed += 50) {
        type->scanForDevices();
        std::vector<std::string> names;
        for (const juce::String& n : type->getDeviceNames(false)) names.push_back(n.toStdString());
        if (corvel::device::deviceNameVisible(name, names)) {
            if (elapsed != 0) line("[device-setup] aggregate '%s' visible after %d ms\n", name.c_str(), elapsed);
            return true;
        }
        // Tested after the scan, so that a device appearing during the last sleep is still found.
        if (elapsed >= timeoutMs) {
            line("[device-setup] aggregate '%s' still not visible after %d ms \u2014 aborting open\n",
                 name.c_str(), timeoutMs);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// How many inputs the output device puts in front of the wanted ones in an aggregate. An empty or
// unlisted name gives 0, which leaves the channel range starting at the first input.
int AuralithEngine::aggregateInputChannelOffsetFor(const std::string& outputDevice) {
    if (outputDevice.empty()) return 0;
    for (const DeviceInfo& d : listDevices(false)) {
        if (d.name == outputDevice) return d.inputChannels;
    }
    return 0;
}

// Raises a buffer size that is too small for drift compensation, in the setup and the
// configuration alike. Both must change: the later buffer step takes its size from the
// configuration and would otherwise start again from the old value.
void AuralithEngine::clampAggregateBufferIfNeeded(int& bufferSize, Config& configured) {
    const bool drift = AggregateDeviceHelper::exists() && AggregateDeviceHelper::driftCompensationEnabled();
    const int clamped = corvel::device::clampBufferForDriftComp(bufferSize, drift);
    // When nothing is raised, the configuration is left as it is, so an unset size stays unset and
    // the automatic choice can still be made.
    if (clamped == bufferSize) return;
    line("[device-setup] clamping aggregate buffer %d -> %d (drift-comp minimum)\n", bufferSize, clamped);
    bufferSize = clamped;
    configured.hardwareBufferSize = clamped;
}
