#include <thread>

#include "native/platform/DevicePlatform.h"

namespace auralith::platform {

std::unique_ptr<juce::AudioDeviceManager> LinuxDevicePlatform::makeDeviceManager() {
    // JUCE's own driver list for this system: ALSA and JACK.
    return std::make_unique<juce::AudioDeviceManager>();
}

void LinuxDevicePlatform::settle(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

}  // namespace auralith::platform
