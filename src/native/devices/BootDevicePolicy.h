#pragma once

#include <string>
#include <vector>

#include "native/devices/DeviceInfo.h"
#include "native/devices/DeviceNames.h"

// What boot opening asks before it touches a driver: which driver a --audio-driver name means,
// which device a typed -H value means, which wired device replaces a wireless system default,
// and which input to pair with the output and how. Pure functions; each decision carries the
// text the caller logs.
namespace corvel::device {

struct BootDriverChoice {
    std::string driver;   // empty: keep the platform default
    std::string message;  // empty: nothing to say
};

struct BootInputPairing {
    enum Mode : int32_t { outputOnly = 0, aggregate = 1, sameDevice = 2 };
    int32_t mode = outputOnly;
    std::string input;    // for aggregate and sameDevice
    std::string message;  // why no input was paired
};

BootDriverChoice resolveBootDriver(const std::string& requested,
                                   const std::vector<std::string>& drivers, bool explicitOutput);
// "driver : device" of the best match, preferring the hinted driver; empty when none matches.
std::string resolveBootHardwareMatch(const std::string& requested, const std::string& driverHint,
                                     const std::vector<DevicePair>& pairs);
// A wired device to open instead of a wireless default; empty when none.
std::string selectBootOutputDevice(const std::string& defaultName, bool defaultIsWireless,
                                   const std::vector<std::string>& names,
                                   const std::vector<bool>& wireless);
std::string chooseBootInputDevice(const std::string& requested, const std::string& systemDefault,
                                  const std::vector<std::string>& names,
                                  const std::vector<bool>& usable);
BootInputPairing planBootInputPairing(const std::string& output, bool explicitOutput,
                                      const std::string& requested,
                                      const std::string& systemDefault,
                                      const std::vector<DeviceInfo>& devices);

}  // namespace corvel::device
