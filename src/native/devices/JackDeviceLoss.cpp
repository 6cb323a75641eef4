// A JACK device whose server goes away (stopped, killed, crashed): the engine closes the device
// and renders without one, and the watchdog takes the next server that runs.
//
// JUCE's JACK driver hears of the loss on its client's notice thread and drops its client there;
// that thread may then still deliver the server's last notices, each of which the driver turns
// into a port query on the message thread. libjack frees the clients of a gone server at the next
// client opening anywhere in the process, and a port query after that aborts. So the device is
// closed on the message thread, after those last notices have come in and before any port query
// of theirs runs, and no client is opened in the process until then (jack_clients).

#include <cstdio>
#include <memory>

#include "auralith-midi/JackClients.h"
#include "native/AuralithEngine.h"

namespace jack_clients = auralith_midi::device::jack_clients;

namespace {

// At most this long the other holders of JACK clients (the MIDI bridge's) are waited for before
// the gone server's clients are freed all the same.
constexpr std::chrono::milliseconds kOthersLetGoTimeout{3000};

bool isJack(juce::AudioIODevice* device) { return device->getTypeName() == "JACK"; }

}  // namespace

void AuralithEngine::noteDeviceStarted(juce::AudioIODevice* device) {
    if (!isJack(device)) return;
    const std::lock_guard<std::mutex> lock(jackHoldMutex);
    if (!jackDeviceHold) jackDeviceHold = std::make_unique<jack_clients::Hold>();
}

void AuralithEngine::noteDeviceStopped(juce::AudioIODevice* device) {
    if (!isJack(device)) return;
    const std::lock_guard<std::mutex> lock(jackHoldMutex);
    if (!jackDeviceHold) return;
    // Stopped by the engine: the device closes its client itself when it goes. The driver drops
    // its client when it hears that the server has gone, and from then on reads no sample rate.
    if (device->getCurrentSampleRate() > 0) {
        jackDeviceHold.reset();
        return;
    }
    jackDeviceHold->serverGone();
    // On the driver's notice thread: the device is closed from the message thread (after every
    // notice this thread posts there before now, and before every one it posts later).
    std::weak_ptr<int> engineAlive = lifeToken;
    auto retire = [this, engineAlive, device] {
        if (!engineAlive.expired()) retireLostJackDevice(device);
    };
    if (!juce::MessageManager::callAsync(retire)) postDeviceTask(retire);
}

void AuralithEngine::retireLostJackDevice(juce::AudioIODevice* lost) {
    // Waiting for the gate here holds the message thread too, so no notice of the lost device is
    // handled until the device has gone with the notices still queued for it.
    std::unique_lock<std::recursive_mutex> gate(swapGate);
    std::unique_ptr<jack_clients::Hold> hold;
    {
        const std::lock_guard<std::mutex> lock(jackHoldMutex);
        if (jackDeviceHold && jackDeviceHold->lost()) hold = std::move(jackDeviceHold);
    }
    if (!hold) return;
    if (deviceManager && deviceManager->getCurrentAudioDevice() == lost) {
        std::fprintf(stderr, "[device-setup] the JACK server of '%s' has gone \u2014 closing the device\n",
                     lost->getName().toRawUTF8());
        std::fflush(stderr);
        if (!jack_clients::sweep(*hold, kOthersLetGoTimeout)) {
            std::fputs("[device-setup] other JACK clients of this process did not let go in time\n", stderr);
            std::fflush(stderr);
        }
        stopAudioSource();
        deviceManager->closeAudioDevice();
        stampDeviceChange();
    }
    hold.reset();
    // Renders without a device while the watchdog looks for one (a JACK server that starts again).
    if (audioSource == 0 && initialised.load()) startAudioSource();
}
