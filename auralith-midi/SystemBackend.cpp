/*
 * Picks the MIDI backend: the ALSA sequencer when it is available, otherwise JACK.
 */
#include "auralith-midi/AlsaSeqBackend.h"
#include "auralith-midi/JackMidiBackend.h"

namespace auralith_midi::device {

std::shared_ptr<Backend> systemBackend() {
  if (alsaSequencerAvailable()) return makeAlsaSeqBackend();
  return makeJackMidiBackend();
}

}  // namespace auralith_midi::device
