#include <jack/jack.h>

#include <mutex>
#include <thread>

#include "native/platform/DevicePlatform.h"

namespace auralith::platform {

namespace {

// libjack writes its own diagnostics to standard error. JUCE's JACK driver asks the server for
// its devices on every scan, and a machine without a running server answers each scan with lines
// of connection errors, though no server is an expected state: the driver then lists no device,
// which the engine reports in its own words. JUCE silences the library the same way once it has
// opened a device. The setting is the process's, shared with the MIDI bridge's JACK client.
void quietJack(const char*) {}

void silenceJackDiagnostics() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(quietJack);
        jack_set_info_function(quietJack);
    });
}

}  // namespace

std::unique_ptr<juce::AudioDeviceManager> LinuxDevicePlatform::makeDeviceManager() {
    silenceJackDiagnostics();
    // JUCE's own driver list for this system: ALSA and JACK.
    return std::make_unique<juce::AudioDeviceManager>();
}

void LinuxDevicePlatform::settle(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

}  // namespace auralith::platform
