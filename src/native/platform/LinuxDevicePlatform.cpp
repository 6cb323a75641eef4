#include <cstdio>
#include <thread>

#include "auralith-midi/JackClients.h"
#include "auralith-midi/JackMidiBackend.h"
#include "native/platform/DevicePlatform.h"
#include "native/platform/GuardedJackDeviceType.h"

namespace auralith::platform {

namespace {

// The device manager of a machine whose libjack is stuck: JUCE's JACK driver would wait for good
// in its first scan, so only ALSA is offered.
class AlsaOnlyDeviceManager final : public juce::AudioDeviceManager {
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override {
        if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA()) types.add(alsa);
    }
};

}  // namespace

std::unique_ptr<juce::AudioDeviceManager> LinuxDevicePlatform::makeDeviceManager() {
    // JUCE's JACK driver asks the server for its devices on every scan, and without a running
    // server libjack prints lines of connection errors for each: the driver then lists no device,
    // which the engine reports in its own words. (JUCE silences libjack the same way once it has
    // opened a device.)
    auralith_midi::device::silenceJackDiagnostics();
    if (!auralith_midi::device::jack_clients::libraryAnswers()) {
        std::fputs("[device-setup] JACK devices are not offered: libjack does not answer\n", stderr);
        return std::make_unique<AlsaOnlyDeviceManager>();
    }
    // JUCE's own driver list for this system, ALSA and JACK, with JACK's clients opened in turn
    // with the MIDI bridge's.
    return makeGuardedJackDeviceManager();
}

void LinuxDevicePlatform::settle(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

}  // namespace auralith::platform
