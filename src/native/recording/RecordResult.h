#pragma once

#include <string>

// The outcome of starting or stopping a recording, as the control commands report it.
struct RecordResult {
    bool ok = false;
    std::string path;
    std::string error;
};
