/*
 * Passes each command to the shared responder for unavailable namespaces, with the reply route
 * that init stores and shutdown only forgets, since it is not owned here.
 */
#include "native/GamepadControl.h"

#include "native/EngineControl.h"

void GamepadControl::init(OscEgress* egress) { egress_ = egress; }

void GamepadControl::shutdown() { egress_ = nullptr; }

bool GamepadControl::handleGamepadCommand(const DrainCallCtx& context, const uint8_t* data,
                                   uint32_t length) {
    return answerUnavailableNamespace(egress_, context, data, length, "/gamepad/",
                                      "gamepad commands are not available in this build of the server");
}
