#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One audio device as a driver lists it.
struct DeviceInfo {
    std::string name;
    std::string typeName;
    std::vector<double> sampleRates;  // empty when not probed
    std::vector<int32_t> bufferSizes;
    int32_t outputChannels = 0;
    int32_t inputChannels = 0;
    bool isOutput = false;
    bool isInput = false;
    uint32_t transportType = 0;  // four-character code; 0 when unknown
};

// The open device; a default-constructed one means "no device open".
struct CurrentDeviceInfo {
    std::string outputName;
    std::string typeName;
    std::vector<double> sampleRates;
    std::vector<int32_t> bufferSizes;
    int32_t outputChannels = 0;
    int32_t inputChannels = 0;
    double sampleRate = 0.0;
    int32_t bufferSize = 0;
    int32_t blockSize = 0;
    int32_t activeOutputChannels = 0;
    int32_t activeInputChannels = 0;
    int32_t outputLatency = 0;
    int32_t inputLatency = 0;
    std::string inputName;
};

// A device operation's outcome (switching, input enabling, driver switching).
struct SwapResult {
    bool ok = false;
    int32_t swapType = 0;  // 0 hot (or nothing to do), 1 cold: the World was rebuilt
    std::string error;
    std::string outputDevice;
    std::string inputDevice;
    double sampleRate = 0.0;
    int32_t bufferSize = 0;
    bool inputDropped = false;  // the input could not be combined with the output
    std::string inputError;
};

// Who asked for a switch: only the user's switches change the remembered preferences.
enum class SwapOrigin : int { user = 0, automatic = 1 };
