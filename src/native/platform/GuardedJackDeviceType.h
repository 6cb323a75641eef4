#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>
#include <mutex>

namespace auralith::platform {

// JUCE's JACK driver with every client it opens taken in turn with the process's other JACK
// openings (auralith-midi/JackClients.h): it scans and makes devices only while clients may be
// opened, and a scan that finds no server where a server is there (the process's last scan found
// one, or one answers the registry's own client), or a device that opens no client, counts as an
// opening the server refused.
//
// A scan that finds nothing while the clients of the process are being let go keeps the last
// lists. JUCE's device manager closes and deletes its device when a device-list notice finds the
// device no longer listed, and JUCE's JACK device sends that notice from inside its own opening
// (its channels change as it connects): a list emptied by a refused scan would have the device
// deleted while it opens. Those notices also come on the message thread (a change of the channels
// of an open device) while device work scans: the lists are replaced whole, under a lock.
//
// Its devices are JUCE's, wrapped so that only device work under the engine's swap gate uses them
// (the message thread included, which handles JUCE's messages under that gate): JUCE's driver
// reaches libjack through the table of JuceJackLibrary.h.
class GuardedJackDeviceType final : public juce::AudioIODeviceType, private juce::AudioIODeviceType::Listener {
public:
    // `driver`: JUCE's JACK driver (tests give another).
    explicit GuardedJackDeviceType(std::unique_ptr<juce::AudioIODeviceType> driver);
    ~GuardedJackDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames(bool wantInputNames) const override;
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    // The driver's devices tell their channel changes through it; the manager hears them here.
    void audioDeviceListChanged() override { callDeviceChangeListeners(); }

    std::unique_ptr<juce::AudioIODeviceType> driver;
    mutable std::mutex listsMutex;
    juce::StringArray inputs, outputs;
};

// Told on the opening thread before every opening the guarded driver makes (one at a time for the
// process; empty: nothing). The engine looks there for a client JUCE's driver has dropped without
// a word: libjack takes it for the loss of every client, and the opening would free them all.
void setBeforeJackOpening(std::function<void()> check);

// A device manager with JUCE's ALSA driver and the guarded JACK driver.
std::unique_ptr<juce::AudioDeviceManager> makeGuardedJackDeviceManager();

}  // namespace auralith::platform
