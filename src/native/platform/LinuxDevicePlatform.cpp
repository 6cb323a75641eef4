#include <thread>

#include "auralith-midi/JackMidiBackend.h"
#include "native/platform/DevicePlatform.h"

namespace auralith::platform {

std::unique_ptr<juce::AudioDeviceManager> LinuxDevicePlatform::makeDeviceManager() {
    // JUCE's JACK driver asks the server for its devices on every scan, and without a running
    // server libjack prints lines of connection errors for each: the driver then lists no device,
    // which the engine reports in its own words. (JUCE silences libjack the same way once it has
    // opened a device.)
    auralith_midi::device::silenceJackDiagnostics();
    // JUCE's own driver list for this system: ALSA and JACK.
    return std::make_unique<juce::AudioDeviceManager>();
}

void LinuxDevicePlatform::settle(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

}  // namespace auralith::platform
