#pragma once

#include <string>
#include <utility>
#include <vector>

// The vocabulary every device decision shares: whether two device names mean the same device,
// how a requested name is spelled in a driver's list, where a device is among (driver, device)
// pairs, how a hand-typed -H value matches, how -H is read, and the engine block length. Drivers
// make duplicate names unique by appending " (2)", " (3)" ..., so the same device can be listed
// under its plain name in one list and with such a suffix in another. Pure functions.
namespace corvel::device {

// (driver, device) as a driver lists it.
using DevicePair = std::pair<std::string, std::string>;

struct HardwareFlagRequest {
    std::string output;  // empty: none requested; "__system__": follow the system default
    std::string input;   // empty: none requested; "__none__": no input
    bool consumedNext = false;
};

struct DeviceLocation {
    std::string driver;
    std::string device;
    bool found = false;
};

// a and b are equal, or one is the other followed by " (digits)".
bool sameDeviceName(const std::string& a, const std::string& b);
// `listed` is `base`, a space, "(", one or more decimal digits, ")".
bool hasJuceDupSuffix(const std::string& listed, const std::string& base);
// The list's exact entry, else its first suffixed spelling of the name, else the name itself.
std::string resolveJuceDeviceName(const std::string& name, const std::vector<std::string>& names);
// Index of the resolved name in the list; -1 for an empty name or when absent.
int resolvedVisibleIndex(const std::string& name, const std::vector<std::string>& names);
bool deviceNameVisible(const std::string& name, const std::vector<std::string>& names);
// An exact device name anywhere beats a suffixed one earlier in the list.
DeviceLocation locateDevice(const std::string& name, const std::vector<DevicePair>& pairs);
// -H's value and the command-line word after it (null when none).
HardwareFlagRequest parseHardwareFlag(const std::string& value, const char* next);
// `hardwareBuffer` when it lies in [minimum, maximum], else `fallback`.
int chooseBlockSize(int hardwareBuffer, int fallback, int minimum, int maximum);

}  // namespace corvel::device

// The shortest candidate whose lower-cased text contains every white-space separated word of
// the lower-cased query (earlier wins on equal length); empty when none does.
std::string fuzzyMatch(const std::string& query, const std::vector<std::string>& candidates);
