// A device that restarts itself with other channels than the World was built for: JUCE's JACK
// device makes its channels the ports that are connected, and restarts its callback when that
// changes. Under load the ports it connects as it opens may not show as connected yet, so it opens
// with fewer channels than it asked for and restarts with them a moment later, after the World
// was rebuilt for the fewer. The channels the World has no bus for would stay silent until the
// next cold switch: a cold switch follows at once.
//
// A restart is never passed over: one that comes while a switch or a recovery runs (the switch
// reads the device's channels before its last restart shows, or the restart is handled on the
// message thread as soon as the switch lets it go) is looked at once that is over, on the
// device-task worker, which runs one task at a time, and with the gate, which every device change
// holds.
//
// A device with no active channel at all calls back no more (JUCE's JACK device with every port
// disconnected in a patchbay, or opened before its connections show): the headless driver renders
// instead, keeping the World, until the device plays a channel again and takes the rendering back.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "native/AuralithEngine.h"
#include "native/devices/SwapPlanning.h"
#include "synth/common/AlLog.h"

namespace {

constexpr auto kRecoveryLookEvery = std::chrono::milliseconds(50);

}  // namespace

bool AuralithEngine::playsNoChannel(juce::AudioIODevice& device) {
    return device.getActiveOutputChannels().isZero() && device.getActiveInputChannels().isZero();
}

void AuralithEngine::noteDeviceRestart(juce::AudioIODevice*) {
    // The starts the engine makes itself are looked at as well: the World built for what the
    // device played as the switch read it compares equal, and nothing more happens.
    if (!initialised.load()) return;
    followDeviceChannelCountsSoon();
}

void AuralithEngine::followDeviceChannelCountsSoon() {
    if (channelFollowQueued.exchange(true)) return;
    postDeviceTask([this] { followDeviceChannelCounts(); });
}

void AuralithEngine::followDeviceChannelCounts() {
    // A restart while this runs is looked at again after it.
    channelFollowQueued.store(false);
    if (!initialised.load()) return;
    std::unique_lock<std::recursive_mutex> gate;
    if (recoveryInProgress.load()) {
        // A recovery is queued behind this look: the look comes after it, on what it opened.
        std::this_thread::sleep_for(kRecoveryLookEvery);
        followDeviceChannelCountsSoon();
        return;
    }
    if (!tryAcquireSwapGate(gate, 20, 50)) {
        // Held by a listing or a device operation: looked at again once it is over.
        followDeviceChannelCountsSoon();
        return;
    }
    juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    if (device == nullptr) return;
    const bool silent = audioSource == 2 && standIn.load() == StandIn::noChannel;
    if (!silent && (audioSource != 1 || audioCallback.runningDevice.load() != device)) return;
    if (silent) {
        // The driver of a JACK device that lost its client reads no rate; its loss is told as the
        // device callback would have told it.
        noteDroppedDeviceClient();
        if (device->getCurrentSampleRate() <= 0 || playsNoChannel(*device)) return;
    }
    const int outputs = device->getActiveOutputChannels().countNumberOfSetBits();
    const int inputs = device->getActiveInputChannels().countNumberOfSetBits();
    // Read under the gate, which every World rebuild holds.
    const int worldOutputs = audioCallback.numOutputBuses;
    const int worldInputs = audioCallback.numInputBuses;
    // Fewer channels than the World has lose nothing (the World's other buses go nowhere, as on
    // a smaller device): a port disconnected in a patchbay does not wipe what the World holds.
    const bool follow = outputs > worldOutputs || inputs > worldInputs;
    if (silent) {
        al_log("[device-setup] '%s' plays again (activeOut=%d activeIn=%d, World out=%d in=%d) \u2014 %s",
               device->getName().toRawUTF8(), outputs, inputs, worldOutputs, worldInputs,
               follow ? "cold switch so that the World plays every channel" : "rendering on it");
    } else {
        if (outputs == worldOutputs && inputs == worldInputs) return;
        al_log("[device-setup] '%s' restarted itself (activeOut=%d activeIn=%d, World out=%d in=%d)%s",
               device->getName().toRawUTF8(), outputs, inputs, worldOutputs, worldInputs,
               follow ? " \u2014 cold switch so that the World plays every channel" : "");
    }
    if (follow) {
        // The switch opens the inputs the engine asks for: those the device plays now.
        if (inputs > config.numInputChannels) config.numInputChannels = inputs;
        const std::string out =
            !aggregateOutputDevice.empty() ? aggregateOutputDevice : device->getName().toStdString();
        switchDevice(out, 0, 0, true, aggregateInputDevice, SwapOrigin::automatic,
                     corvel::device::kColdCauseChannelCountChange);
        return;
    }
    if (!silent && !playsNoChannel(*device)) return;
    // Between the headless driver and the device callback, either way.
    if (!restartAudioSource(true)) followDeviceChannelCountsSoon();
}
