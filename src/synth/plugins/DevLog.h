#pragma once

// The developer-diagnostics switch: on when the environment variable CORVEL_DEV_LOG is set, not
// empty and does not begin with '0'. Read once, at the first call, for the life of the process.

namespace corvel {

bool devLogEnabled();

}  // namespace corvel
