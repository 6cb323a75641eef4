// JACK MIDI as a MIDI system, for machines without an ALSA sequencer: sources are the JACK
// MIDI output ports of other clients, destinations their MIDI input ports; hot-plug comes from
// JACK's port and client registration notices. Never starts a JACK server.
#pragma once

#include <memory>

#include "auralith-midi/MidiBackend.h"

namespace auralith_midi::device {

std::shared_ptr<Backend> makeJackMidiBackend();

}  // namespace auralith_midi::device
