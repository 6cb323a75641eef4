#pragma once

#include <string>
#include <vector>

#include "native/devices/DeviceInfo.h"

// Decisions taken when devices come and go, when the system default output changes, when a
// stalled device is reopened, and when the device report chooses what to offer. Pure functions.
namespace corvel::device {

struct HotplugDecision {
    bool switchOutput = false;
    bool reattachInput = false;
    std::string output;
    std::string input;
};

struct DeviceListSelection {
    bool inputsPending = false;  // an input is in use but none is offered: a mid-swap listing
    std::vector<DeviceInfo> outputs;
    std::vector<DeviceInfo> inputs;
    std::vector<DeviceInfo> uniqueOutputs;
    std::vector<DeviceInfo> uniqueInputs;
};

struct DriverTableAnnotation {
    std::vector<std::string> annotations;
    bool addSynthetic = false;
    std::string syntheticName;
    std::string syntheticAnnotation;
};

HotplugDecision decideHotplugAction(const std::string& preferredOutput,
                                    const std::string& preferredInput,
                                    const std::string& currentOutput, int activeInputs,
                                    const std::vector<std::string>& names);
bool shouldFollowDefaultOutputChange(const std::string& newDefault, const std::string& currentOutput,
                                     bool newDefaultIsVirtual, const std::string& appName,
                                     const std::string& pinned);
std::string selectRecoveryTarget(const std::string& name, const std::vector<std::string>& names);
DeviceListSelection selectReportedDevices(const std::vector<DeviceInfo>& devices,
                                          const std::string& currentOutput,
                                          const std::string& currentInput,
                                          const std::string& currentDriver,
                                          const std::vector<std::string>& knownBadInputs);
DriverTableAnnotation annotateDriverOutputs(const std::string& driver,
                                            const std::vector<std::string>& names,
                                            const std::string& currentDriver,
                                            const std::string& defaultName,
                                            const std::string& exclusive);

}  // namespace corvel::device
