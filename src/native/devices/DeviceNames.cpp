// Device-name matching, -H parsing and the engine block-length rule.

#include "native/devices/DeviceNames.h"

#include <cctype>
#include <sstream>

#include "native/devices/DeviceTransport.h"

namespace corvel::device {

// Finds the listed device that a name means by comparing text alone, and holds a few small
// conversions used beside that. hasJuceDupSuffix is the base of the strict matching: the other
// name functions look for an exact name first and then for one with a number suffix, and the index
// and visibility checks build on resolveJuceDeviceName. fuzzyMatch stands apart and looks for
// words anywhere in a candidate. Results depend only on the arguments.
std::string transportTypeString(uint32_t type) {
    if (type == 0) return "unknown";
    std::string text;
    // Reads from the highest byte down, so 0x41424344 gives "ABCD"; a zero byte ends the text.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((type >> shift) & 0xFF);
        if (c == '\0') break;
        text.push_back(c);
    }
    return text;
}

bool hasJuceDupSuffix(const std::string& listed, const std::string& base) {
    // The shortest suffix, such as " (2)", takes four characters. This also keeps the indexing
    // below in range.
    if (listed.size() < base.size() + 4) return false;
    if (listed.compare(0, base.size(), base) != 0) return false;
    if (listed[base.size()] != ' ' || listed[base.size() + 1] != '(') return false;
    if (listed.back() != ')') return false;
    const size_t firstDigit = base.size() + 2;
    const size_t close = listed.size() - 1;
    if (close <= firstDigit) return false;
    for (size_t i = firstDigit; i < close; ++i) {
        if (listed[i] < '0' || listed[i] > '9') return false;
    }
    return true;
}

// Two different suffixes do not match: "Mic (2)" and "Mic (3)" are separate devices, though each
// matches "Mic".
bool sameDeviceName(const std::string& a, const std::string& b) {
    return a == b || hasJuceDupSuffix(a, b) || hasJuceDupSuffix(b, a);
}

std::string resolveJuceDeviceName(const std::string& name, const std::vector<std::string>& names) {
    if (name.empty()) return {};
    for (const std::string& entry : names) {
        if (entry == name) return entry;
    }
    for (const std::string& entry : names) {
        if (hasJuceDupSuffix(entry, name)) return entry;
    }
    // An unknown name comes back unchanged, so callers must look it up in the list to learn
    // whether it exists.
    return name;
}

int resolvedVisibleIndex(const std::string& name, const std::vector<std::string>& names) {
    if (name.empty()) return -1;
    const std::string resolved = resolveJuceDeviceName(name, names);
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == resolved) return static_cast<int>(i);
    }
    return -1;
}

bool deviceNameVisible(const std::string& name, const std::vector<std::string>& names) {
    return resolvedVisibleIndex(name, names) >= 0;
}

DeviceLocation locateDevice(const std::string& name, const std::vector<DevicePair>& pairs) {
    if (name.empty()) return {};
    for (const DevicePair& pair : pairs) {
        if (pair.second == name) return {pair.first, pair.second, true};
    }
    for (const DevicePair& pair : pairs) {
        if (hasJuceDupSuffix(pair.second, name)) return {pair.first, pair.second, true};
    }
    return {};
}

HardwareFlagRequest parseHardwareFlag(const std::string& value, const char* next) {
    // Tested before the special words: "mic speakers" gives output "speakers" and input "mic". A
    // next word that starts with a dash is left alone as another option.
    if (next != nullptr && next[0] != '\0' && next[0] != '-') return {next, value, true};
    if (value == "__none__") return {"", "__none__", false};
    if (value == "__system__") return {"__system__", "", false};
    return {value, value, false};
}

int chooseBlockSize(int hardwareBuffer, int fallback, int minimum, int maximum) {
    return hardwareBuffer >= minimum && hardwareBuffer <= maximum ? hardwareBuffer : fallback;
}

}  // namespace corvel::device

namespace {

std::string lowerBytes(std::string text) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char above 127 can become.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string fuzzyMatch(const std::string& query, const std::vector<std::string>& candidates) {
    if (query.empty()) return {};
    std::istringstream stream(lowerBytes(query));
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    // A query of white space alone has no words, and without this check every candidate would
    // match it.
    if (words.empty()) return {};
    const std::string* best = nullptr;
    for (const std::string& candidate : candidates) {
        const std::string lowered = lowerBytes(candidate);
        bool all = true;
        for (const std::string& word : words) {
            if (lowered.find(word) == std::string::npos) {
                all = false;
                break;
            }
        }
        if (all && (best == nullptr || candidate.size() < best->size())) best = &candidate;
    }
    return best ? *best : std::string();
}
