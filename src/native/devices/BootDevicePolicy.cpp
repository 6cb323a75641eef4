// The boot device policy: driver choice, -H matching, the wired fallback for a wireless default
// and the pairing of an input with the output.

#include "native/devices/BootDevicePolicy.h"

#include <cctype>

#include "native/devices/DeviceTransport.h"

namespace corvel::device {
namespace {

// Turns a typed name and the lists a driver gives into a choice of what to open at boot, without
// opening anything. The functions try the most exact reading of a request first and then weaker
// ones; an empty string means that nothing was chosen. planBootInputPairing filters the enumerated
// devices into two parallel lists, has chooseBootInputDevice pick a name from them, then checks
// whether the output can be aggregated with it. No state is kept between calls.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

BootDriverChoice resolveBootDriver(const std::string& requested,
                                   const std::vector<std::string>& drivers, bool explicitOutput) {
    if (requested.empty()) return {};
    const std::string* match = nullptr;
    for (const std::string& driver : drivers) {
        if (driver == requested) {
            match = &driver;
            break;
        }
    }
    if (match == nullptr) {
        // Letter case is ignored only when no exact name was found, and only a single match
        // counts: with "Foo" and "FOO" listed, "foo" matches two drivers and is refused, while
        // "FOO" was already taken by the exact pass.
        const std::string wanted = lower(requested);
        int matches = 0;
        for (const std::string& driver : drivers) {
            if (lower(driver) == wanted) {
                ++matches;
                match = &driver;
            }
        }
        if (matches != 1) match = nullptr;
    }
    if (match != nullptr) {
        // Compares the listed spelling, not the typed one, so a request for "asio" that matched
        // without regard to case is held back too.
        if (*match == "ASIO" && !explicitOutput) {
            return {"",
                    "requested audio driver 'ASIO' has no default device and probing one can hang "
                    "\u2014 keeping the platform default until a device is specified"};
        }
        return {*match, ""};
    }
    std::string message = "requested audio driver '" + requested +
                          "' is not available \u2014 keeping the platform default. Available "
                          "drivers:";
    for (const std::string& driver : drivers) message += " [" + driver + "]";
    return {"", message};
}

std::string resolveBootHardwareMatch(const std::string& requested, const std::string& driverHint,
                                     const std::vector<DevicePair>& pairs) {
    if (requested.empty()) return {};
    std::vector<std::string> all;
    std::vector<std::string> hinted;
    for (const DevicePair& pair : pairs) {
        // The label joins both names, so the words of a request may come from either: "asio usb"
        // finds "ASIO : USB Out".
        std::string label = pair.first + " : " + pair.second;
        // The copy must be made before the label is moved into the full list.
        if (!driverHint.empty() && pair.first == driverHint) hinted.push_back(label);
        all.push_back(std::move(label));
    }
    // The hinted driver is searched on its own first, because fuzzyMatch prefers the shortest
    // label and a shorter one under another driver would win otherwise.
    if (!driverHint.empty()) {
        std::string found = fuzzyMatch(requested, hinted);
        if (!found.empty()) return found;
    }
    return fuzzyMatch(requested, all);
}

std::string selectBootOutputDevice(const std::string& defaultName, bool defaultIsWireless,
                                   const std::vector<std::string>& names,
                                   const std::vector<bool>& wireless) {
    // The two lists are read by the same index, so lists of different lengths give no replacement.
    if (!defaultIsWireless || names.size() != wireless.size() || names.empty()) return {};
    for (size_t i = 0; i < names.size(); ++i) {
        if (!wireless[i] && !names[i].empty() && names[i] != defaultName) return names[i];
    }
    return {};
}

std::string chooseBootInputDevice(const std::string& requested, const std::string& systemDefault,
                                  const std::vector<std::string>& names,
                                  const std::vector<bool>& usable) {
    // Flags count only when there is one for each name; otherwise the names alone decide, and the
    // system default is returned even when it is not listed.
    const bool flagsCount = !usable.empty() && usable.size() == names.size();
    const int requestedIndex = resolvedVisibleIndex(requested, names);
    if (!flagsCount) {
        if (requested.empty() || requested == "__none__") return systemDefault;
        if (requestedIndex >= 0) return names[static_cast<size_t>(requestedIndex)];
        return systemDefault;
    }
    if (!requested.empty() && requested != "__none__" && requestedIndex >= 0 &&
        usable[static_cast<size_t>(requestedIndex)]) {
        return names[static_cast<size_t>(requestedIndex)];
    }
    // With flags, only the request and then the system default are tried. When neither is listed
    // and usable the result is empty; no other device is picked in their place.
    const int defaultIndex = resolvedVisibleIndex(systemDefault, names);
    if (defaultIndex >= 0 && usable[static_cast<size_t>(defaultIndex)]) {
        return names[static_cast<size_t>(defaultIndex)];
    }
    return {};
}

BootInputPairing planBootInputPairing(const std::string& output, bool explicitOutput,
                                      const std::string& requested,
                                      const std::string& systemDefault,
                                      const std::vector<DeviceInfo>& devices) {
    BootInputPairing plan;
    if (output.empty()) return plan;
    std::vector<std::string> names;
    std::vector<bool> usable;
    for (const DeviceInfo& d : devices) {
        if (d.inputChannels <= 0) continue;
        names.push_back(d.name);
        // The output itself stays a candidate whatever its transport, because pairing it with
        // itself ends before the transport check below.
        usable.push_back(!isNonAggregableTransport(d.transportType) || d.name == output);
    }
    if (names.empty()) {
        plan.message = "no input devices enumerated \u2014 booting output-only";
        return plan;
    }
    const std::string chosen = chooseBootInputDevice(requested, systemDefault, names, usable);
    if (chosen.empty()) {
        plan.message =
            "no suitable input to pair (wireless/aggregate-class or unenumerated) \u2014 booting "
            "output-only";
        return plan;
    }
    if (chosen == output) {
        if (!explicitOutput) {
            plan.mode = BootInputPairing::sameDevice;
            plan.input = chosen;
        }
        return plan;
    }
    const DeviceInfo* out = nullptr;
    // The filtered lists hold only input devices and no transport, so the output is looked up
    // again in the full enumeration.
    for (const DeviceInfo& d : devices) {
        if (d.name == output) {
            out = &d;
            break;
        }
    }
    if (out == nullptr) {
        plan.message = "'" + output + "' not found in the device enumeration \u2014 input disabled";
        return plan;
    }
    // Only the output needs this check: the chosen input has another name, so its usable flag
    // already came from its transport.
    if (isNonAggregableTransport(out->transportType)) {
        plan.message = "'" + output +
                       "' is not aggregable (wireless or aggregate-class) \u2014 input disabled";
        return plan;
    }
    plan.mode = BootInputPairing::aggregate;
    plan.input = chosen;
    return plan;
}

}  // namespace corvel::device
