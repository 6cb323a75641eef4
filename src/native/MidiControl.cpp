#include "native/MidiControl.h"

#include "native/EngineControl.h"

void MidiControl::init(OscEgress* egress, AuralithClock*) { egress_ = egress; }

void MidiControl::shutdown() { egress_ = nullptr; }

bool MidiControl::handleMidiCommand(const DrainCallCtx& context, const uint8_t* data,
                                   uint32_t length) {
    return answerUnavailableNamespace(egress_, context, data, length, "/midi/",
                                      "midi commands are not available in this build of the server");
}
