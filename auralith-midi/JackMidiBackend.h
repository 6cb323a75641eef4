// JACK MIDI as a MIDI system, for machines without an ALSA sequencer: sources are the JACK
// MIDI output ports of other clients, destinations their MIDI input ports; hot-plug comes from
// JACK's port and client registration notices. Never starts a JACK server.
#pragma once

#include <functional>
#include <memory>

#include "auralith-midi/MidiBackend.h"

namespace auralith_midi::device {

struct JackMidiOptions {
  // Runs on the thread that opens or closes a port, while its client's port list is being
  // changed (the new list made, the process cycle still reading the old one). Tests hold a
  // change open with it to show that the process cycles meanwhile lose nothing.
  std::function<void()> duringPortListChange;
};

std::shared_ptr<Backend> makeJackMidiBackend(JackMidiOptions options = {});

// Gives libjack silent error and info functions (which still hear libjack say that it frees the
// clients of the process: jack_clients::libraryFreesItsClients). libjack writes its own
// diagnostics to standard error, among them lines for every failed connection; a JACK server
// that is not running is an expected state for its clients here (this backend, the audio
// device drivers), which report it in their own words. Called again after anything else set them
// (JUCE's JACK device does as it opens its client).
void silenceJackDiagnostics();

}  // namespace auralith_midi::device
