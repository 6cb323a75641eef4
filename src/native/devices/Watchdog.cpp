// The watchdog and audio recovery: a thread that notices a device that stopped calling back, a
// device whose frames drift far from its nominal rate, or an engine with no audio source, and
// asks the device-task worker to recover: a new device manager, the system default devices
// again, and a cold switch back onto the device the engine should use.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "auralith-midi/JackClients.h"
#include "native/devices/AudioHealthMonitors.h"
#include "native/AuralithEngine.h"
#include "native/devices/DeviceNames.h"
#include "native/devices/DeviceSelectionPolicy.h"
#include "native/devices/MessageThreadPause.h"
#include "native/devices/SwapPlanning.h"
#include "native/RunWithin.h"
#include "native/ThreadStop.h"
#include "osc-codec/osc_codec.h"
#include "synth/common/AlLog.h"
#include "synth/server/NativeStats.h"
#include "workers/Doorbell.h"

namespace osc = auralith_osc::osc;
namespace jack_clients = auralith_midi::device::jack_clients;

namespace {

constexpr int64_t kRecoveryCooldownMs = 3000;
constexpr int kHeadlessStopMs = 2000;
// A device silent this long has the headless driver render in its place: long past any device
// period, and short enough that a command sent as the device fell silent is answered within a
// second. Half the stall threshold when that is shorter.
constexpr int kStandInAfterMs = 300;
// A stand-in the swap gate keeps from starting is tried again this soon, and the wait told once
// the device has been silent this long: held by work that asks no device, the gate is let go in
// moments.
constexpr int64_t kGateHeldLookAgainMs = 10;
constexpr int64_t kGateHeldTellAfterMs = 1000;
// A device that has not closed in this time (a JACK server that is stopped) is left to close by
// itself, as the shutdown leaves it.
constexpr std::chrono::milliseconds kDeviceCloseWithin{2000};

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void AuralithEngine::watchdogLoop() {
    const int stallMs = std::max(1, config.watchdogStallMs);
    const int pollMs = std::max(10, config.watchdogPollMs);
    corvel::audio::LivenessMonitor liveness(stallMs, stallMs);
    const int standInMs = std::max(1, std::min(kStandInAfterMs, stallMs / 2));
    // While the headless driver stands in, the device's callbacks are the probe's, counted on
    // from where the engine's own stopped, so that the stall goes on being timed from there.
    uint32_t standInBase = 0;
    uint32_t probeAtStandIn = 0;
    corvel::audio::RateSkewMonitor skew(config.skewWindowMs, std::max(1000, 3 * pollMs), config.skewTolerance,
                                        std::max(1, config.skewConsecutive));
    corvel::audio::SkewRecoveryPolicy skewPolicy;
    uint32_t callbackStopsSeen = 0;
    bool deviceSearchTold = false;
    bool headlessRestartTold = false;  // once per stall of the headless driver
    bool gateHeldTold = false;         // once per silence that the gate keeps the stand-in from
    // The gateway sleeps until the callback counter moves. While no audio thread moves it (no
    // device, or a stalled one) the watchdog rings it, so that log lines and the replies of
    // control commands still go out. Its own rings are taken off what the liveness check sees.
    uint32_t ownRings = 0;
    uint32_t lastAudioCount = 0;
    const auto ringGateway = [&] {
        ++ownRings;
        audioCallback.ringCallbackCounter();
    };
    int64_t nextLookMs = pollMs;
    while (!watchdogStop.load()) {
        sleepUntilNextPoll(static_cast<int>(nextLookMs));
        nextLookMs = pollMs;
        // Once the stop has begun nothing is started: no recovery, stand-in or return to a device.
        if (watchdogStop.load() || stopping.load()) break;
        World_PublishNrtBlocking(static_cast<int32_t>(nrtGateway.maxPassUs()),
                                 static_cast<int32_t>(nrtGateway.recentMaxPassUs()),
                                 static_cast<int32_t>(nrtGateway.inFlightUs()));
        // A switch or a recovery may run without an audio thread for as long as its device takes
        // to open (a JACK server that is stopped), and no block wakes the gateway meanwhile: woken
        // here, answers given on other threads still go out. Not through the callback counter,
        // which the switch waits on for its first block.
        if (swapInProgress.load() != 0) nrtGateway.wake();
        const int source = audioSource;
        const DeviceWait waiting = deviceWait.load();
        // A warm switch closes the device it leaves and opens the next without an audio source.
        const bool changingDevice = source == 0 && waiting == DeviceWait::deviceChange;
        // With no device the engine renders on the headless driver (no source at all only while
        // a switch or recovery changes it); a device is looked for again.
        const bool noDevice = !changingDevice && (source == 0 || (source == 2 && headlessFallback.load()));
        if (!noDevice) deviceSearchTold = false;
        if (initialised.load() && noDevice && !headless && !config.manualPump && !recoveryInProgress.load()) {
            std::string reason;
            // Told once per spell without a device; the search goes on every few seconds.
            if (swapInProgress.load() == 0 && queueAudioRecovery(reason, false) && !deviceSearchTold) {
                al_log("[watchdog] no audio device \u2014 attempting to open one");
                deviceSearchTold = true;
            }
            if (source == 0 && swapInProgress.load() == 0) ringGateway();
            continue;
        }
        const bool standingIn = source == 2 && standIn.load() == StandIn::deviceSilent;
        const uint32_t count = standingIn ? standInBase + (deviceProbe.callbacks.load() - probeAtStandIn)
                                          : audioCallback.callbackCounter.load() - ownRings;
        if (!standingIn && initialised.load() && count == lastAudioCount && swapInProgress.load() == 0) ringGateway();
        lastAudioCount = count;
        // The headless driver takes over from a device silent for the stand-in's time; until then
        // the watchdog looks again when that time is up.
        const auto standInIfSilent = [&](bool whileDeviceWork) {
            const int64_t now = steadyMs();
            const int64_t silentSinceMs = audioCallback.lastCallbackAtNs.load() / 1'000'000;
            if (now - silentSinceMs < standInMs) {
                gateHeldTold = false;
                nextLookMs = corvel::audio::msUntilNextLook(now, silentSinceMs, standInMs, pollMs);
                return false;
            }
            probeAtStandIn = deviceProbe.callbacks.load();
            const StandInStart start = standInForSilentDevice(whileDeviceWork);
            if (start == StandInStart::gateHeld) {
                // Whatever holds the gate without saying that it waits on the device (every asking
                // of the drivers says so) lets it go in a moment: looked at again then, and told
                // when it does not.
                nextLookMs = kGateHeldLookAgainMs;
                if (!gateHeldTold && now - silentSinceMs >= kGateHeldTellAfterMs) {
                    al_log("[watchdog] audio device silent for %lld ms \u2014 device work holds the swap gate: "
                           "rendering without the device as soon as it lets go",
                           static_cast<long long>(now - silentSinceMs));
                    gateHeldTold = true;
                }
                return true;
            }
            if (start != StandInStart::started) return true;
            gateHeldTold = false;
            standInBase = count;
            if (changingDevice) {
                al_log("[watchdog] no audio device called back for %d ms while the device switch waits on one "
                       "\u2014 rendering without one until it is done",
                       standInMs);
            } else {
                al_log("[watchdog] audio device silent for %d ms \u2014 rendering without it until it calls back",
                       standInMs);
            }
            return true;
        };
        // Device work may wait on a device for as long as it does not answer (a JACK server that
        // is stopped): a reading of the drivers, a switch's probes, a warm switch's closing of the
        // device it leaves and opening of the next, a started device's first callback. The World
        // stays up and takes every command in, so a device silent meanwhile is stood in for as at
        // any other time, or nothing is answered until the server goes on.
        if (initialised.load() && ((source == 1 && waiting == DeviceWait::openDevice) || changingDevice)) {
            standInIfSilent(true);
            continue;
        }
        if (!initialised.load() || source == 0 || recoveryInProgress.load() || swapInProgress.load() != 0) continue;
        // A device that plays no channel is looked at until it plays one again.
        if (source == 2 && standIn.load() == StandIn::noChannel) followDeviceChannelCountsSoon();
        const int64_t now = steadyMs();
        liveness.observe(count, now);
        const auto phase = liveness.phase(now);
        // When the device last called back, or was given the callback.
        const int64_t silentSinceMs = audioCallback.lastCallbackAtNs.load() / 1'000'000;
        if (standingIn) {
            // What the headless driver renders is no measure of the device's rate.
            skew.reset();
            if (count != standInBase) {
                // Not before the device is back on: until then the probe's count stands for it.
                if (returnToDevice()) lastAudioCount = audioCallback.callbackCounter.load() - ownRings;
            } else if (phase == corvel::audio::LivenessMonitor::Phase::stalled) {
                std::string reason;
                if (queueAudioRecovery(reason, false)) {
                    al_log("[watchdog] audio device stalled (processCount=%u) \u2014 recovering", count);
                }
            }
            continue;
        }
        if (source == 2) {
            if (phase != corvel::audio::LivenessMonitor::Phase::stalled) {
                headlessRestartTold = false;
                continue;
            }
            std::unique_lock<std::recursive_mutex> gate(swapGate, std::try_to_lock);
            if (gate.owns_lock() && audioSource == 2) {
                if (!headlessRestartTold) al_log("[watchdog] headless driver stalled \u2014 restarting");
                headlessRestartTold = true;
                // A thread still inside its block is asked to end and left to finish it: starting
                // the driver again would reconfigure what that block reads (and does nothing while
                // the thread runs), and waiting for good would hold the watchdog, and a shutdown
                // behind it, as long as the block is stuck. The next poll tries again.
                if (stopThreadWithoutKilling(headlessDriver, kHeadlessStopMs)) {
                    audioSource = 0;
                    startAudioSource();
                }
            }
            continue;
        }
        if (phase == corvel::audio::LivenessMonitor::Phase::stalled) {
            std::string reason;
            if (queueAudioRecovery(reason, false)) {
                al_log("[watchdog] audio device stalled (processCount=%u) \u2014 recovering", count);
            }
            continue;
        }
        if (standInIfSilent(false)) continue;
        if (phase != corvel::audio::LivenessMonitor::Phase::healthy || config.skewWindowMs <= 0 ||
            audioCallback.isPaused()) {
            continue;
        }
        // The rate is measured only over spans in which the device calls back steadily: one that
        // stopped for a moment (a JACK server stopped briefly) delivered nothing meanwhile, which
        // is no wrong rate. A stop between two callbacks since the last look, or one going on,
        // restarts the window.
        const uint32_t callbackStops = audioCallback.callbackStops.load();
        if (callbackStops != callbackStopsSeen || now - silentSinceMs > audioCallback.stopThresholdMs.load()) {
            callbackStopsSeen = callbackStops;
            skew.reset();
            continue;
        }
        const int deviceRate = audioCallback.deviceSampleRate.load();
        skew.observe(clock.engineFrames(), deviceRate / 1000.0, now);
        const auto step = skewPolicy.decide(skew, now);
        if (step.action == corvel::audio::SkewRecoveryPolicy::Action::leaveAlone) {
            if (step.tell) {
                al_log("[watchdog] rate skew persists after a cold swap: the device keeps running at %.2fx real-time "
                       "\u2014 leaving the World alone until it has run at speed for %lld minutes",
                       skew.lastRatio, static_cast<long long>(skewPolicy.rearmMs / 60000));
            }
            continue;
        }
        if (step.action != corvel::audio::SkewRecoveryPolicy::Action::recover) continue;
        if (step.tell) {
            al_log("[watchdog] rate skew detected: device delivering %.2fx real-time (nominal %d Hz) \u2014 "
                   "clock cannot converge, will recover with a cold swap",
                   skew.lastRatio, deviceRate);
        }
        std::string reason;
        const bool accepted = queueAudioRecovery(reason, false);
        if (accepted) {
            al_log("[watchdog] rate skew: recovering with a cold swap (%.2fx real-time)", skew.lastRatio);
            skew.reset();
        }
        skewPolicy.recoveryQueued(accepted);
    }
}

bool AuralithEngine::stopWatchdog(std::chrono::milliseconds limit) {
    watchdogStop.store(true);
    Doorbell_Ring(watchdogBell);
    if (!watchdogThread.joinable()) return true;
    {
        // Between two polls it notices at once; inside one it may be waiting on a device that does
        // not answer.
        std::unique_lock<std::mutex> lock(watchdogEndMutex);
        if (!watchdogEnd.wait_for(lock, limit, [this] { return watchdogEnded; })) {
            lock.unlock();
            watchdogThread.detach();
            return false;
        }
    }
    watchdogThread.join();
    return true;
}

// One wait for the whole poll, which the stop's ring ends at once: slices of a few milliseconds
// would wake an idle server dozens of times a second for nothing.
void AuralithEngine::sleepUntilNextPoll(int pollMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollMs);
    uint32_t seen = watchdogBell.load();
    while (!watchdogStop.load()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return;
        Doorbell_Wait(watchdogBell, seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        seen = watchdogBell.load();
    }
}

bool AuralithEngine::queueAudioRecovery(std::string& reason, bool askedByClient) {
    // A headless engine opens no device: a recovery would make it a device manager it must not
    // have.
    if (headless) {
        reason = kNoDeviceInHeadlessMode;
        return false;
    }
    bool expected = false;
    if (!recoveryInProgress.compare_exchange_strong(expected, true)) {
        reason = "already in progress";
        return false;
    }
    const int64_t last = lastRecoveryMs.load();
    const int64_t elapsed = last == 0 ? kRecoveryCooldownMs : steadyMs() - last;
    if (elapsed < kRecoveryCooldownMs) {
        recoveryInProgress.store(false);
        char text[96];
        std::snprintf(text, sizeof text, "cooldown (%lld ms since last)", static_cast<long long>(elapsed));
        reason = text;
        return false;
    }
    {
        // A recovery that cannot be queued (the engine is stopping) must not block later ones.
        const std::lock_guard<std::mutex> lock(deviceTaskMutex);
        if (deviceTaskStop.load()) {
            recoveryInProgress.store(false);
            reason = "engine stopping";
            return false;
        }
    }
    postDeviceTask([this, askedByClient] { recoverAudio(askedByClient); });
    reason = "started";
    return true;
}

void AuralithEngine::recoverAudio(bool askedByClient) {
    // A recovery queued before the stop began does nothing once it has: the shutdown closes the
    // device, and none is opened again.
    if (!initialised.load() || stopping.load()) {
        recoveryInProgress.store(false);
        return;
    }
    const uint8_t previousSwap = swapInProgress.exchange(2);
    std::unique_lock<std::recursive_mutex> gate;
    if (!tryAcquireSwapGate(gate, 20, 50)) {
        broadcastReopenDone(false, "", 0, 0, "device busy \u2014 another swap in progress");
        recoveryInProgress.store(false);
        swapInProgress.store(previousSwap);
        return;
    }
    // A recovery that finds the stop begun (also after waiting for the gate, or once its device
    // opened) does nothing more: what it left, the shutdown stops and closes, and no notice is
    // told of a recovery that did not finish.
    const auto endUntold = [&] {
        gate.unlock();
        recoveryInProgress.store(false);
        swapInProgress.store(previousSwap);
    };
    if (stopping.load()) return endUntold();
    std::optional<MessageThreadPause> pause(std::in_place);
    std::string error;
    SwapResult result;
    // Without a device the headless driver renders on while a device is looked for: a machine
    // with no device is not interrupted every few seconds by the search.
    const bool fromHeadless = headlessFallback.load() && audioSource == 2;
    try {
        // The device that is left goes on being rendered for by the headless driver until its
        // successor is open: closing it and opening the next may wait on a JACK server that does
        // not answer, and commands are answered meanwhile.
        if (!fromHeadless && audioSource != 2) {
            stopAudioSource();
            renderInPlaceOfDevice(StandIn::deviceSilent);
        }
        error = recreateDeviceManager().toStdString();
        // Clients told "restarting" learn whether their own reopen or the watchdog rebuilt the World.
        const std::string cause = askedByClient ? std::string() : corvel::device::kColdCauseWatchdog;
        if (error.empty() && fromHeadless) {
            result = moveOffHeadlessFallback(cause);
        } else if (error.empty()) {
            // The headless driver renders on while the cold switch plans (its probes open devices,
            // and may wait on a JACK server that stopped again); the switch stops it as it stops
            // any device it leaves.
            result = reopenCurrentDevice(cause);
        }
    } catch (const std::exception& e) {
        error = std::string("recovery exception: ") + e.what();
    } catch (...) {
        error = "recovery exception (unknown)";
    }
    if (stopping.load()) {
        pause.reset();
        return endUntold();
    }
    // A device that opened before its channels show, or that fell silent as it started (stood in
    // for while it did not call back), is open all the same: it takes the rendering as soon as it
    // plays one, or calls back.
    const bool deviceOpen = deviceManager && deviceManager->getCurrentAudioDevice() != nullptr;
    const bool ok = error.empty() && result.ok &&
                    (audioSource == 1 || (audioSource == 2 && deviceOpen && standIn.load() != StandIn::none));
    // No device came in place of the one left: the headless driver renders on for want of one,
    // and the watchdog goes on looking.
    if (!ok && audioSource == 2 && (standIn.load() == StandIn::deviceSilent || !deviceOpen)) {
        standIn.store(StandIn::none);
        noteRenderingWithoutDevice();
    }
    if (audioSource == 0) {
        try {
            startAudioSource();
        } catch (...) {
        }
    }
    rememberCurrentDevice();
    pause.reset();
    gate.unlock();
    // While the engine renders without a device, one failed search is told, in the log and to the
    // subscribers; the next ones, every few seconds for as long as there is no device, are not,
    // unless a client asked for them.
    const bool tell = ok || askedByClient || !fromHeadless || !deviceSearchFailureTold;
    if (tell) {
        al_log("[recover] %s (err='%s')", ok ? "restored real audio" : "device down \u2014 watchdog will retry",
               error.c_str());
    }
    deviceSearchFailureTold = !ok;
    if (ok) {
        broadcastReopenDone(true, result.outputDevice, result.sampleRate, result.bufferSize, "");
        sendDeviceReport();
    } else if (tell) {
        broadcastReopenDone(false, "", 0, 0, error.empty() ? "audio device not yet recovered" : error);
    }
    lastRecoveryMs.store(steadyMs());
    recoveryInProgress.store(false);
    swapInProgress.store(previousSwap);
}

void AuralithEngine::stopAudioSource() {
    if (audioSource == 2) {
        // Every caller goes on to pause, rebuild or free what the audio thread reads.
        headlessDriver.stopAndWait(kHeadlessStopMs);
        if (standIn.exchange(StandIn::none) == StandIn::deviceSilent && deviceManager) {
            deviceManager->removeAudioCallback(&deviceProbe);
        }
    } else if (audioSource == 1 && deviceManager) {
        deviceManager->removeAudioCallback(&audioCallback);
    }
    audioSource = 0;
}

void AuralithEngine::renderInPlaceOfDevice(StandIn why) {
    if (config.manualPump || headless) return;
    standIn.store(why);
    startHeadlessDriver();
}

AuralithEngine::StandInStart AuralithEngine::standInForSilentDevice(bool whileDeviceWork) {
    // Device work that waits on a device holds the gate, and says under this lock that it waits
    // no more before it touches the audio source again.
    std::unique_lock<std::mutex> waiting(deviceWaitLock, std::defer_lock);
    std::unique_lock<std::recursive_mutex> gate(swapGate, std::defer_lock);
    DeviceWait what = DeviceWait::none;
    if (whileDeviceWork) {
        waiting.lock();
        what = deviceWait.load();
        if (what == DeviceWait::none) return StandInStart::notNeeded;
    } else if (!gate.try_lock()) {
        return StandInStart::gateHeld;
    }
    // Once the stop has begun nothing is started.
    if (stopping.load()) return StandInStart::notNeeded;
    if (what == DeviceWait::deviceChange) {
        // No device is touched, the one left and the next being the switch's: it stops the
        // headless driver once the next device is open, and starts on that one.
        if (audioSource != 0 || !worldUp.load()) return StandInStart::notNeeded;
        renderInPlaceOfDevice(StandIn::deviceSilent);
        return StandInStart::started;
    }
    if (audioSource != 1 || !deviceManager || deviceManager->getCurrentAudioDevice() == nullptr) {
        return StandInStart::notNeeded;
    }
    // Neither asks the device anything: the callback list is the manager's own, under its lock,
    // which a device that does not call back does not hold.
    deviceManager->removeAudioCallback(&audioCallback);
    deviceManager->addAudioCallback(&deviceProbe);
    audioSource = 0;
    renderInPlaceOfDevice(StandIn::deviceSilent);
    return StandInStart::started;
}

bool AuralithEngine::returnToDevice() {
    std::unique_lock<std::recursive_mutex> gate(swapGate, std::try_to_lock);
    if (!gate.owns_lock() || stopping.load() || audioSource != 2 || standIn.load() != StandIn::deviceSilent) {
        return false;
    }
    // The next poll tries again.
    if (!restartAudioSource(false)) return false;
    al_log("[watchdog] audio device calls back again \u2014 rendering on it");
    return true;
}

bool AuralithEngine::restartAudioSource(bool waitForTick) {
    // A block that does not end in time is left to end.
    if (audioSource == 2 && !stopThreadWithoutKilling(headlessDriver, kHeadlessStopMs)) return false;
    // The message thread, on which JUCE's JACK device restarts itself, is held while the callback
    // is taken off or put on the device.
    const MessageThreadPause pause;
    stopAudioSource();
    // As at every device start: the callback starts afresh and re-anchors the clock to the
    // current time, so time-tagged bundles keep their times.
    audioCallback.resume();
    startAudioSource(waitForTick);
    return true;
}

void AuralithEngine::setDeviceManagerAside() {
    if (!deviceManager) return;
    deviceManager->removeChangeListener(this);
    deviceManager->removeAudioCallback(&audioCallback);
    deviceManager->removeAudioCallback(&deviceProbe);
    struct Closing {
        std::shared_ptr<juce::AudioDeviceManager> manager;
        // Its JACK clients count as the process's until they are closed: libjack frees every
        // client of a gone server at the next opening, and this close may still be inside one.
        jack_clients::Hold hold;
    };
    auto closing = std::make_shared<Closing>();
    closing->manager = std::move(deviceManager);
    devicesClosingAside->fetch_add(1);
    const bool closed = runWithin(kDeviceCloseWithin, [closing, closingAside = devicesClosingAside] {
        juce::AudioDeviceManager& manager = *closing->manager;
        {
            // Set aside, the manager is not covered by the swap gate, under which the message
            // thread hands JUCE's devices their notices: none is handled until it has gone.
            const MessageThreadPause pause;
            // The wait on the device's server, which may be stopped.
            if (juce::AudioIODevice* device = manager.getCurrentAudioDevice()) device->close();
            manager.closeAudioDevice();
            closing->manager.reset();
        }
        closing->hold.release();
        closingAside->fetch_sub(1);
    });
    if (!closed) {
        std::fprintf(stderr,
                     "[recover] the audio device did not close within %lld ms; it is left to close by itself\n",
                     static_cast<long long>(kDeviceCloseWithin.count()));
        std::fflush(stderr);
    }
}

juce::String AuralithEngine::recreateDeviceManager() {
    noteDroppedDeviceClient();
    setDeviceManagerAside();
    // Setting the device aside may wait for as long as the stop takes to begin: none is opened
    // then, the shutdown has nothing left to close.
    if (stopping.load()) return kEngineStopping;
    deviceManager = makeDeviceManager();
    if (!deviceManager) return "recreate: opened no device";
    const juce::String error = reinitialiseWithDefaultsPreservingConfig();
    if (error.isNotEmpty()) return error;
    return deviceManager->getCurrentAudioDevice() != nullptr ? juce::String() : juce::String("recreate: opened no device");
}

std::string AuralithEngine::pinnedRecoveryTarget() {
    std::string preferred;
    {
        const std::lock_guard<std::mutex> lock(deviceModeMutex);
        preferred = preferredOutputDevice;
    }
    if (preferred.empty()) return {};
    std::vector<std::string> names;
    for (const DeviceInfo& d : listDevices(false)) {
        if (d.outputChannels > 0) names.push_back(d.name);
    }
    return corvel::device::selectRecoveryTarget(preferred, names);
}

SwapResult AuralithEngine::reopenCurrentDevice(const std::string& cause) {
    SwapResult failed;
    if (!deviceManager) {
        failed.error = "no audio device manager (headless)";
        return failed;
    }
    std::string out = aggregateOutputDevice;
    const std::string in = aggregateInputDevice;
    juce::AudioIODevice* current = deviceManager->getCurrentAudioDevice();
    if (out.empty()) {
        out = pinnedRecoveryTarget();
        if (!out.empty() && current != nullptr && current->getName().toStdString() != out) {
            std::fprintf(stderr, "[reopen] retargeting pinned device '%s' (current is '%s')\n", out.c_str(),
                         current->getName().toRawUTF8());
            std::fflush(stderr);
        }
    }
    if (out.empty() && current != nullptr) out = current->getName().toStdString();
    if (out.empty()) {
        failed.error = "no current output device to reopen";
        return failed;
    }
    const std::string mode = deviceMode();
    std::fprintf(stderr, "[reopen] forceCold switch out='%s' in='%s' mode='%s'\n", out.c_str(), in.c_str(),
                 mode.empty() ? "system" : mode.c_str());
    std::fflush(stderr);
    return switchDevice(out, 0, 0, true, in, SwapOrigin::automatic, cause);
}

SwapResult AuralithEngine::moveOffHeadlessFallback(const std::string& cause) {
    juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    if (device == nullptr) {
        SwapResult failed;
        failed.error = "no current output device to reopen";
        return failed;
    }
    // The World was built for the configured rate and output count. A device at another rate, or
    // a pinned device other than the one that opened, needs the cold switch a recovery makes.
    const std::string pinned = pinnedRecoveryTarget();
    if (static_cast<int>(device->getCurrentSampleRate()) != config.sampleRate ||
        (!pinned.empty() && pinned != device->getName().toStdString())) {
        return reopenCurrentDevice(cause);
    }
    // The device opened as the system default, without inputs: those a client enabled are
    // opened again on it when they are its own, with the outputs the World plays.
    const int inputs = config.numInputChannels;
    const bool outputsDiffer = config.numOutputChannels > 0 &&
                               device->getActiveOutputChannels().countNumberOfSetBits() != config.numOutputChannels;
    const std::string input = inputs > 0 ? inputToOpen() : std::string();
    const bool ownInputsMissing = device->getActiveInputChannels().countNumberOfSetBits() < inputs &&
                                  corvel::device::sameDeviceName(input, device->getName().toStdString());
    if (outputsDiffer || ownInputsMissing) {
        auto setup = deviceManager->getAudioDeviceSetup();
        if (outputsDiffer) {
            setup.useDefaultOutputChannels = false;
            setup.outputChannels.clear();
            setup.outputChannels.setRange(0, config.numOutputChannels, true);
        }
        if (ownInputsMissing) {
            setup.useDefaultInputChannels = false;
            setup.inputChannels.clear();
            setup.inputChannels.setRange(0, inputs, true);
            setup.inputDeviceName = input;
        }
        stampDeviceChange();
        // Refused: the device plays what it opened with, the first outputs of the World.
        deviceManager->setAudioDeviceSetup(setup, true);
        // Judged as any open is: one that left no device, or one without a rate, takes the cold
        // switch of a recovery.
        if (openResult({}).isNotEmpty()) return reopenCurrentDevice(cause);
        device = deviceManager->getCurrentAudioDevice();
    }
    // The World has buses for the inputs the client enabled: a device that did not open them all
    // (another device's, or refused) takes the cold switch, which opens them or tells the client
    // the inputs it has now, instead of leaving the World deaf without a word.
    if (device->getActiveInputChannels().countNumberOfSetBits() < inputs) return reopenCurrentDevice(cause);
    // The device may have taken as long to open as the stop took to begin: nothing renders on it
    // then, the shutdown closes it.
    if (stopping.load()) {
        SwapResult stopped;
        stopped.error = kEngineStopping;
        return stopped;
    }
    // Warm: the World keeps its nodes, SynthDefs and buffers, and the commands that arrive while
    // the sources change wait in the IN ring. With no audio thread running in between, the
    // callback starts afresh and re-anchors the clock to the current time, as at every device
    // start, so time-tagged bundles keep their times.
    stopAudioSource();
    SwapResult result;
    if (const juce::String started = startOnOpenDevice(); started.isNotEmpty()) {
        result.error = started.toStdString();
        return result;
    }
    // One that fell silent as it started is stood in for until it calls back.
    if (audioSource != 1 && standIn.load() == StandIn::none) {
        result.error = "the opened device did not take the audio callback";
        return result;
    }
    headlessFallback.store(false);
    config.hardwareBufferSize = device->getCurrentBufferSizeSamples();
    result.ok = true;
    result.outputDevice = device->getName().toStdString();
    result.sampleRate = device->getCurrentSampleRate();
    result.bufferSize = device->getCurrentBufferSizeSamples();
    std::fprintf(stderr, "[reopen] device '%s' opened \u2014 rendering on it instead of without a device (%s %.0fHz buf=%d)\n",
                 result.outputDevice.c_str(), device->getTypeName().toRawUTF8(), result.sampleRate, result.bufferSize);
    std::fflush(stderr);
    return result;
}

void AuralithEngine::broadcastReopenDone(bool ok, const std::string& device, double sampleRate, int bufferSize,
                                         const std::string& error) {
    const std::vector<osc::OscArg> args = {osc::Int{ok ? 1 : 0}, osc::String{device},
                                           osc::Float{static_cast<float>(sampleRate)}, osc::Int{bufferSize},
                                           osc::String{error}};
    const std::vector<uint8_t> packet = osc::encode("/auralith/devices/reopen.done", args);
    if (packet.size() > 1024) return;
    egress.broadcast(SubscriptionCategory::Notify, packet.data(), static_cast<uint32_t>(packet.size()));
}
