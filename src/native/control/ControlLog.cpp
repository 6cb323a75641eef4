/*
 * Decodes an encoded port or device message into one joined string per list, and writes finished
 * lines to standard error.
 */
#include "native/control/ControlLog.h"

#include <cstdio>

#include "ControlArgs.h"

std::optional<std::vector<std::string>> listedNames(const uint8_t* data, uint32_t length, int lists,
                                                    bool strict) {
    namespace osc = auralith_osc::osc;
    const std::optional<ControlMessage> message = decodeControlMessage(data, length);
    if (!message) return std::nullopt;
    ControlArgCursor args(*message);
    std::vector<std::string> joined;
    for (int list = 0; list < lists; ++list) {
        std::string names;
        const std::optional<int32_t> count = args.take<osc::Int>();
        if (!count) {
            if (strict) return std::nullopt;
            // The empty entry keeps the result at `lists` strings, so a caller can index each list
            // by its position.
            joined.push_back(names);
            continue;
        }
        // The count comes from the message, so the end of the arguments also stops the loop; a
        // negative count reads nothing.
        for (int32_t k = 0; k < *count && !args.atEnd(); ++k) {
            const std::optional<std::string> name = args.take<osc::String>();
            if (!name) {
                if (strict) return std::nullopt;
                break;
            }
            if (!names.empty()) names += ", ";
            names += *name;
            args.next();  // the entry's further argument
        }
        joined.push_back(names);
    }
    return joined;
}

void writeControlLog(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}
