#pragma once

// The gateway's route table of control commands: "/auralith/", "/midi/", "/gamepad/" and "/osc/"
// to their handlers, and everything else ("/clock/" among it) to the clock and Link commands.
// The engine lays out its table with it; so do the tests and the fuzz target that drive the
// handlers the way the gateway does.

#include "OscIngress.h"
#include "native/control/EngineControl.h"
#include "native/control/GamepadControl.h"
#include "native/control/MidiBridgeControl.h"
#include "native/control/OscControl.h"

// Each handler's object must be initialised before it is registered, and outlive the table.
inline void registerControlRoutes(OscIngress& table, EngineControl& control, MidiBridgeControl& midi,
                                  GamepadControl& gamepad, OscControl& osc) {
    table.defaultFn = routeTo<EngineControl, &EngineControl::handleLinkCommand>;
    table.defaultUser = &control;
    table.registerRoute("/auralith/", routeTo<EngineControl, &EngineControl::handleAuralithCommand>, &control);
    table.registerRoute("/midi/", routeTo<MidiBridgeControl, &MidiBridgeControl::handleMidiCommand>, &midi);
    table.registerRoute("/gamepad/", routeTo<GamepadControl, &GamepadControl::handleGamepadCommand>, &gamepad);
    table.registerRoute("/osc/", routeTo<OscControl, &OscControl::handleOscCommand>, &osc);
}
