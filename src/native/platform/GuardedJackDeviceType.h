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
//
// A notice of a change of a device's channels that comes on the message thread while a device it
// made is no longer in its lists (a client it played on quit, and a later scan dropped it) goes
// to the hand-over set with setDeviceReplacingNoticeHandover: JUCE's device manager answers it by
// closing that device and opening the default one, each call into libjack of which waits on the
// server without a bound, and the message thread is the one that ends the program. Every other
// notice reaches the manager at once (from inside a device's opening, on the opening's thread; or
// one whose device is listed, which has the manager read its setup again from libjack's shared
// memory).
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
    // What the driver shares with the devices it made and the notices it handed over, which may
    // outlive it.
    struct Shared;

    // The driver's devices tell their channel changes through it; the manager hears them here.
    void audioDeviceListChanged() override;
    // Counts a device named `name` as made until the returned entry goes.
    std::shared_ptr<void> noteMade(const juce::String& name);
    // Whether a device it made (and has not deleted) is named in neither of its lists.
    bool madeDeviceUnlisted() const;

    std::unique_ptr<juce::AudioIODeviceType> driver;
    mutable std::mutex listsMutex;
    juce::StringArray inputs, outputs;
    std::shared_ptr<Shared> shared;
};

// Told on the opening thread before every opening the guarded driver makes (one at a time for the
// process; empty: nothing). The engine looks there for a client JUCE's driver has dropped without
// a word: libjack takes it for the loss of every client, and the opening would free them all.
void setBeforeJackOpening(std::function<void()> check);

// Told on the message thread of a notice that the guarded driver holds back (see above), with the
// driver it is of: `forward` hands the notice to the driver's device manager on the calling
// thread (device work, under the swap gate), and does nothing once the driver has gone. Empty (at
// first): every notice reaches the manager at once.
using DeviceReplacingNoticeHandover =
    std::function<void(const juce::AudioIODeviceType& driver, std::function<void()> forward)>;
void setDeviceReplacingNoticeHandover(DeviceReplacingNoticeHandover handover);

// A device manager with JUCE's ALSA driver and the guarded JACK driver.
std::unique_ptr<juce::AudioDeviceManager> makeGuardedJackDeviceManager();

}  // namespace auralith::platform
