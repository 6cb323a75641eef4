/*
 * Joins the names in each counted list of an OSC message into one string per list, and writes log
 * lines to standard error. An exception while reading gives no result, not a partial one.
 */
#include "native/ControlLog.h"

#include <cstdio>
#include <exception>

#include <osc/OscReceivedElements.h>

std::optional<std::vector<std::string>> listedNames(const uint8_t* data, uint32_t length, int lists,
                                                    bool strict) {
    try {
        const osc::ReceivedMessage message(
            osc::ReceivedPacket(reinterpret_cast<const char*>(data), static_cast<osc::osc_bundle_element_size_t>(length)));
        auto it = message.ArgumentsBegin();
        const auto end = message.ArgumentsEnd();
        std::vector<std::string> joined;
        for (int list = 0; list < lists; ++list) {
            std::string names;
            if (it == end || it->TypeTag() != 'i') {
                if (strict) return std::nullopt;
                // The iterator stays put, so the lists after this one come out empty too.
                joined.push_back(names);
                continue;
            }
            const int32_t count = (it++)->AsInt32Unchecked();
            // The count is an upper bound, even when strict: 2, "a", 0, "b", 1 gives "a, b", and
            // so does a count of 3.
            for (int32_t k = 0; k < count && it != end; ++k) {
                if (it->TypeTag() != 's') {
                    if (strict) return std::nullopt;
                    break;
                }
                if (!names.empty()) names += ", ";
                names += (it++)->AsStringUnchecked();
                // Skips the value paired with the name.
                if (it != end) ++it;
            }
            joined.push_back(names);
        }
        return joined;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void writeControlLog(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}
