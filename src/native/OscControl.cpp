#include "native/OscControl.h"

#include "native/EngineControl.h"

void OscControl::init(OscEgress* egress) { egress_ = egress; }

void OscControl::shutdown() { egress_ = nullptr; }

bool OscControl::handleOscCommand(const DrainCallCtx& context, const uint8_t* data,
                                   uint32_t length) {
    return answerUnavailableNamespace(egress_, context, data, length, "/osc/",
                                      "osc commands are not available in this build of the server");
}
