// A JACK device whose clients libjack has given up: the engine renders without it from then on,
// closes it, and the watchdog opens the next device that runs.
//
// libjack gives up every client of the process together: when their server goes (stopped,
// killed, crashed), and also when a running server drops one of them or refuses one it was
// opening (jack_clients). The engine holds the clients of its device manager (its device, and
// those JUCE's JACK driver opens to list and probe devices) for as long as it has a manager, so
// it hears of every such loss, whichever client it came from.
//
// JUCE's JACK driver hears of the loss of its own client on the message thread, which hands JUCE
// its notices only while it holds the swap gate (JuceJackLibrary.h); the server's last notices may
// still come after. libjack frees the clients of a gone server at the next client opening anywhere
// in the process. So the device is closed after those last notices have come in, and no client is
// opened in the process until then. A device whose client the driver still has closes it itself,
// which also silences its notices.
//
// The retirement runs on the device-task worker, under the gate: closing a device whose client
// still has its server asks that server, which may not answer (one stopped, or starting again),
// and neither the main thread, which ends the program, nor any thread that answers commands may
// wait on it. The stop bounds its wait for the worker.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "auralith-midi/JackClients.h"
#include "native/AuralithEngine.h"
#include "native/platform/GuardedJackDeviceType.h"
#include "native/platform/RunLoop.h"

namespace jack_clients = auralith_midi::device::jack_clients;

namespace {

// At most this long the other holders of JACK clients (the MIDI bridge's) are waited for before
// the gone server's clients are freed all the same.
constexpr std::chrono::milliseconds kOthersLetGoTimeout{3000};

constexpr std::chrono::milliseconds kGateLookEvery{10};

bool isJack(juce::AudioIODevice* device) { return device->getTypeName() == "JACK"; }

}  // namespace

void AuralithEngine::holdJackClients() {
    const std::lock_guard<std::mutex> lock(jackHoldMutex);
    if (jackDeviceHold) return;
    std::weak_ptr<int> engineAlive = lifeToken;
    auralith::platform::setBeforeJackOpening([this, engineAlive] {
        if (!engineAlive.expired()) noteDroppedDeviceClient();
    });
    // The message thread, which ends the program, never waits on a JACK server: what JUCE's
    // device manager would do there with libjack is done by the device-task worker.
    auralith::platform::setDeviceReplacingNoticeHandover(
        [this, engineAlive](const juce::AudioIODeviceType& driver, std::function<void()> forward) {
            if (engineAlive.expired()) return;
            postDeviceTask([this, driver = &driver, forward = std::move(forward)] {
                forwardDeviceReplacingNotice(driver, forward);
            });
        });
    {
        const std::lock_guard<std::mutex> target(jackLossTarget->mutex);
        jackLossTarget->engine = this;
    }
    // Told on whichever thread reports the loss (a JACK notice thread, an opening, the message
    // thread), maybe long after it began (an opening libjack was slow to answer): the device is
    // closed on the device-task worker.
    jackDeviceHold = std::make_unique<jack_clients::Hold>([target = jackLossTarget] {
        const std::lock_guard<std::mutex> lock(target->mutex);
        AuralithEngine* engine = target->engine;
        if (engine != nullptr) engine->postDeviceTask([engine] { engine->retireLostJackDevice(); });
    });
}

void AuralithEngine::letGoOfJackClients() {
    const std::lock_guard<std::mutex> lock(jackHoldMutex);
    stopHearingJackLosses();
    jackDeviceHold.reset();
    auralith::platform::setBeforeJackOpening({});
    auralith::platform::setDeviceReplacingNoticeHandover({});
}

void AuralithEngine::stopHearingJackLosses() {
    const std::lock_guard<std::mutex> target(jackLossTarget->mutex);
    jackLossTarget->engine = nullptr;
}

void AuralithEngine::noteDroppedDeviceClient() {
    // Device work holds the gate while it calls JUCE's driver; elsewhere the check is left to it.
    const std::unique_lock<std::recursive_mutex> gate(swapGate, std::try_to_lock);
    if (!gate.owns_lock() || !deviceManager) return;
    // The driver drops its client where the engine may not hear of it (while its callback is
    // detached for device work).
    if (juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice()) noteDeviceStopped(device);
}

void AuralithEngine::noteDeviceStarted(juce::AudioIODevice* device) {
    // The driver drops its client when it hears of the loss, and from then on reads no sample
    // rate; a device that dropped it before it started is lost as well.
    if (isJack(device) && device->getCurrentSampleRate() <= 0) noteDeviceStopped(device);
}

void AuralithEngine::noteDeviceStopped(juce::AudioIODevice* device) {
    if (!isJack(device)) return;
    // Stopped by the engine: the device keeps its client.
    if (device->getCurrentSampleRate() > 0) return;
    const std::lock_guard<std::mutex> lock(jackHoldMutex);
    if (jackDeviceHold) jackDeviceHold->serverGone();
}

void AuralithEngine::retireLostJackDevice() {
    // While the gate is held the message thread hands JUCE no notice of the lost device: none is
    // handled until the device has gone with the notices still queued for it. Other device work
    // that holds the gate may wait for a server that does not answer: the stop ends the wait, and
    // deals with the device.
    std::unique_lock<std::recursive_mutex> gate(swapGate, std::defer_lock);
    for (;;) {
        if (stopping.load() || auralith::platform::mainLoopStopRequested()) return;
        if (gate.try_lock()) break;
        std::this_thread::sleep_for(kGateLookEvery);
    }
    std::unique_ptr<jack_clients::Hold> hold;
    {
        const std::lock_guard<std::mutex> lock(jackHoldMutex);
        if (jackDeviceHold && jackDeviceHold->lost()) hold = std::move(jackDeviceHold);
    }
    if (!hold) return;
    juce::AudioIODevice* lost = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    std::optional<uint8_t> swapBefore;
    if (lost != nullptr && isJack(lost)) {
        // Closing the device waits for the gone server's last notices and for the other holders of
        // its clients to let go, half a second and more, with the gate held: the World renders
        // without the device from here on, and the watchdog, told that the device changes, leaves
        // the rendering alone until the device has gone.
        swapBefore = swapInProgress.exchange(2);
        renderWithoutLostDevice();
        // A client the driver still has may yet hear of the loss: the driver's handler drops it and
        // closes the device on libjack's thread, which must not meet the closing below.
        if (lost->getCurrentSampleRate() > 0) jack_clients::waitForLastNotices(jack_clients::kLastNoticesDelivered);
        const bool clientDropped = lost->getCurrentSampleRate() <= 0;
        std::fprintf(stderr, "[device-setup] the JACK server of '%s' has gone or dropped this process \u2014 closing the device\n",
                     lost->getName().toRawUTF8());
        std::fflush(stderr);
        // A client the driver dropped is freed with the rest once its last notices are in; one it
        // still has it closes itself, below.
        if (clientDropped && !jack_clients::sweep(*hold, kOthersLetGoTimeout)) {
            std::fputs("[device-setup] other JACK clients of this process did not let go in time\n", stderr);
            std::fflush(stderr);
        }
        deviceManager->closeAudioDevice();
        stampDeviceChange();
        rememberCurrentDevice();
    }
    hold.reset();
    // The devices opened from now on are held anew.
    if (deviceManager) holdJackClients();
    // Renders without a device while the watchdog looks for one (a JACK server that runs).
    if (audioSource == 0 && initialised.load()) {
        startAudioSource();
    } else if (swapBefore && audioSource == 2) {
        noteRenderingWithoutDevice();
    }
    if (swapBefore) swapInProgress.store(*swapBefore);
}

void AuralithEngine::renderWithoutLostDevice() {
    if (audioSource == 1) {
        // Taking the callback off waits for a callback the device's thread is still in, so that no
        // block of the device's runs once the headless driver's first has.
        deviceManager->removeAudioCallback(&audioCallback);
        audioSource = 0;
    } else if (audioSource == 2 && standIn.exchange(StandIn::none) == StandIn::deviceSilent) {
        // Rendered for already, while it was silent: only the probe on it goes.
        deviceManager->removeAudioCallback(&deviceProbe);
    }
    // Once the stop has begun nothing is started.
    if (audioSource == 0 && initialised.load() && !stopping.load() && !config.manualPump && !headless) {
        startHeadlessDriver();
    }
}
