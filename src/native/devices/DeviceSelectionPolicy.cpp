// Hot-plug, default-output, recovery and report selection decisions.

#include "native/devices/DeviceSelectionPolicy.h"

#include <set>

#include "native/devices/DeviceNames.h"
#include "native/devices/DeviceTransport.h"

namespace corvel::device {
namespace {

// Decides from the names, transports and driver passed in, keeping no state between calls, and
// leaves acting on the answer to the caller. Presence in a list is judged with sameDeviceName,
// while removing duplicates and following the default compare exact text. An empty name means no
// preference or no device. For a report, selectReportedDevices filters the devices and then has
// uniqueByName reduce them to one entry per name; annotateDriverOutputs works afterwards on one
// driver's names.
bool listed(const std::string& name, const std::vector<std::string>& names) {
    for (const std::string& entry : names) {
        if (sameDeviceName(name, entry)) return true;
    }
    return false;
}

// Two passes let the current driver win a shared name. With A under D1, A under D2 and B under D1,
// and D2 current, the first pass takes A from D2 and the second adds B from D1. The current
// driver's devices therefore come first, each part in listing order.
std::vector<DeviceInfo> uniqueByName(const std::vector<DeviceInfo>& list,
                                     const std::string& currentDriver) {
    std::vector<DeviceInfo> unique;
    std::set<std::string> taken;
    for (const DeviceInfo& d : list) {
        // The driver is tested before the insert: the other way round, another driver's entry
        // would claim the name and hide the device from both passes.
        if (d.typeName == currentDriver && taken.insert(d.name).second) unique.push_back(d);
    }
    for (const DeviceInfo& d : list) {
        if (taken.insert(d.name).second) unique.push_back(d);
    }
    return unique;
}

}  // namespace

// Returns at most one action. Switching the output comes first and carries the preferred input
// along if it is listed; reattaching the input is considered only when no output switch is due.
HotplugDecision decideHotplugAction(const std::string& preferredOutput,
                                    const std::string& preferredInput,
                                    const std::string& currentOutput, int activeInputs,
                                    const std::vector<std::string>& names) {
    HotplugDecision decision;
    const bool inputListed = !preferredInput.empty() && listed(preferredInput, names);
    if (!preferredOutput.empty() && !sameDeviceName(preferredOutput, currentOutput) &&
        listed(preferredOutput, names)) {
        decision.switchOutput = true;
        decision.output = preferredOutput;
        if (inputListed) decision.input = preferredInput;
        return decision;
    }
    // An input that is already running is left alone, even if it is not the preferred one.
    if (inputListed && activeInputs == 0) {
        decision.reattachInput = true;
        decision.input = preferredInput;
    }
    return decision;
}

// A pinned output wins over any change of default. For the application name "App", "App#2" is
// rejected: it starts with the name and has "#" at index 3. The longer-than test comes first so
// that this index exists. What follows "#" is not examined.
bool shouldFollowDefaultOutputChange(const std::string& newDefault, const std::string& currentOutput,
                                     bool newDefaultIsVirtual, const std::string& appName,
                                     const std::string& pinned) {
    if (!pinned.empty() || newDefault.empty()) return false;
    // The engine's own aggregate devices are named after the application, "#" and a number.
    if (!appName.empty() && newDefault.size() > appName.size() &&
        newDefault.compare(0, appName.size(), appName) == 0 && newDefault[appName.size()] == '#') {
        return false;
    }
    if (newDefaultIsVirtual) return false;
    return newDefault != currentOutput;
}

// Returns the name as the list spells it, which may differ from the one asked for. Empty means
// there is nothing to reopen, either because no name was given or because none resolved.
std::string selectRecoveryTarget(const std::string& name, const std::vector<std::string>& names) {
    if (name.empty()) return {};
    const int index = resolvedVisibleIndex(name, names);
    return index >= 0 ? names[static_cast<size_t>(index)] : std::string();
}

DeviceListSelection selectReportedDevices(const std::vector<DeviceInfo>& devices,
                                          const std::string& currentOutput,
                                          const std::string& currentInput,
                                          const std::string& currentDriver,
                                          const std::vector<std::string>& /*knownBadInputs*/) {
    DeviceListSelection selection;
    for (const DeviceInfo& d : devices) {
        if (isWirelessTransport(d.transportType)) continue;
        // A device with both directions goes into both lists.
        if (d.outputChannels > 0) selection.outputs.push_back(d);
        if (d.inputChannels > 0) selection.inputs.push_back(d);
    }
    if (!currentOutput.empty()) {
        // Searches the unfiltered devices, because a wireless output in use has already been left
        // out of selection.outputs and would not be found there.
        for (const DeviceInfo& d : devices) {
            if (sameDeviceName(d.name, currentOutput) &&
                isNonAggregableTransport(d.transportType)) {
                // A wireless or aggregate-class output cannot be combined with another input.
                selection.inputs.clear();
                break;
            }
        }
    }
    // Runs after the inputs may have been cleared, so the unique lists and the pending flag agree
    // with what is offered.
    selection.uniqueOutputs = uniqueByName(selection.outputs, currentDriver);
    selection.uniqueInputs = uniqueByName(selection.inputs, currentDriver);
    selection.inputsPending = selection.uniqueInputs.empty() && !currentInput.empty();
    return selection;
}

// Annotations match names by index, blank where there is nothing to say. Names are labelled only
// for the current driver: "System Default" and "X", with "X" exclusive, give "follows-default" and
// "exclusive-duplex", and no synthetic entry. Any other driver gets blanks and a synthetic
// default.
DriverTableAnnotation annotateDriverOutputs(const std::string& driver,
                                            const std::vector<std::string>& names,
                                            const std::string& currentDriver,
                                            const std::string& defaultName,
                                            const std::string& exclusive) {
    DriverTableAnnotation result;
    result.annotations.assign(names.size(), std::string());
    if (driver == currentDriver) {
        bool followsDefault = false;
        for (size_t i = 0; i < names.size(); ++i) {
            // The default is tested first, so a name that is both the default and the exclusive
            // one is marked as following the default.
            if (!defaultName.empty() && names[i] == defaultName) {
                result.annotations[i] = "follows-default";
                followsDefault = true;
            } else if (!exclusive.empty() && names[i] == exclusive) {
                result.annotations[i] = "exclusive-duplex";
            }
        }
        if (followsDefault) return result;
    }
    // Reached when the default was not among the labelled names. The entry is only described here;
    // the caller inserts it.
    result.addSynthetic = true;
    result.syntheticName = defaultName;
    result.syntheticAnnotation = "follows-default,synthetic";
    return result;
}

}  // namespace corvel::device
