// The ALSA sequencer as a MIDI system: sources and destinations are sequencer ports that others
// may subscribe to; hot-plug comes from the system announce port.
#pragma once

#include <memory>

#include "auralith-midi/MidiBackend.h"

namespace auralith_midi::device {

// True when the sequencer device exists and opens.
bool alsaSequencerAvailable();
std::shared_ptr<Backend> makeAlsaSeqBackend();

}  // namespace auralith_midi::device
