// A device that restarts itself with more channels than the World was built for: JUCE's JACK
// device makes its channels the ports that are connected, and restarts its callback when that
// changes. Under load the ports it connects as it opens may not show as connected yet, so it opens
// with fewer channels than it asked for and restarts with them a moment later, after the World
// was rebuilt for the fewer. The channels the World has no bus for would stay silent until the
// next cold switch: a cold switch follows at once.

#include <cstdio>
#include <mutex>
#include <string>

#include "native/AuralithEngine.h"
#include "native/devices/SwapPlanning.h"

void AuralithEngine::noteDeviceRestart(juce::AudioIODevice*) {
    // A start the engine makes itself (a switch, a recovery, start-up) builds the World for what
    // it opened; only a device that restarts on its own is looked at again.
    if (!initialised.load() || swapInProgress.load() != 0 || recoveryInProgress.load()) return;
    if (channelFollowQueued.exchange(true)) return;
    postDeviceTask([this] { followDeviceChannelCounts(); });
}

void AuralithEngine::followDeviceChannelCounts() {
    // A restart while this runs is looked at again after it.
    channelFollowQueued.store(false);
    if (!initialised.load()) return;
    std::unique_lock<std::recursive_mutex> gate;
    if (!tryAcquireSwapGate(gate, 20, 50)) {
        // Held by a listing or a device operation: looked at again once it is over.
        if (!channelFollowQueued.exchange(true)) postDeviceTask([this] { followDeviceChannelCounts(); });
        return;
    }
    juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    if (device == nullptr || audioSource != 1 || audioCallback.runningDevice.load() != device) return;
    const int outputs = device->getActiveOutputChannels().countNumberOfSetBits();
    const int inputs = device->getActiveInputChannels().countNumberOfSetBits();
    // Read under the gate, which every World rebuild holds.
    const int worldOutputs = audioCallback.numOutputBuses;
    const int worldInputs = audioCallback.numInputBuses;
    if (outputs == worldOutputs && inputs == worldInputs) return;
    // Fewer channels than the World has lose nothing (the World's other buses go nowhere, as on
    // a smaller device): a port disconnected in a patchbay does not wipe what the World holds.
    const bool follow = outputs > worldOutputs || inputs > worldInputs;
    std::fprintf(stderr, "[device-setup] '%s' restarted itself (activeOut=%d activeIn=%d, World out=%d in=%d)%s\n",
                 device->getName().toRawUTF8(), outputs, inputs, worldOutputs, worldInputs,
                 follow ? " \u2014 cold switch so that the World plays every channel" : "");
    std::fflush(stderr);
    if (!follow) return;
    const std::string out = !aggregateOutputDevice.empty() ? aggregateOutputDevice : device->getName().toStdString();
    switchDevice(out, 0, 0, true, aggregateInputDevice, SwapOrigin::automatic,
                 corvel::device::kColdCauseChannelCountChange);
}
