/*
 * Turns a result code into its text, filling in the node ID held in gMissingNodeID where the text
 * names a node.
 */
#include "synth/common/ErrorCodes.h"

#include <cstdio>

int32_t gMissingNodeID = 0;

namespace {

// The position is the code, so the order must follow the enum in the header.
const char* const kErrorTexts[] = {
    "none",
    "failed",
    "Node %i not found",
    "target Node %i not found",
    "Group %i not found",
    "SynthDef not found",
    "no such command",
    "wrong argument type",
    "index out of range",
    "access denied",
    "no reply port",
    "invalid control index",
    "already logged in",
    "not logged in",
    "too many users",
    "too many nodes",
    "duplicate node ID",
    "negative node IDs are reserved",
    "can't replace group 0",
    "out of real time memory",
    "unsupported header format",
    "unsupported sample format",
    "buf gen routine not found",
};
constexpr int32_t kNumErrorTexts = sizeof kErrorTexts / sizeof kErrorTexts[0];

}  // namespace

// With code 2 and a node ID of 1001 the text is "Node 1001 not found".
void AL_ErrorString(int32_t code, char* buf) {
    // The code indexes the table, so both ends are checked; -1 and 23 give the fallback text.
    if (code < 0 || code >= kNumErrorTexts) {
        std::snprintf(buf, kAL_ErrorStringSize, "%s", "unknown error");
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The node texts carry one %i; the others have no conversions and ignore the value.
    std::snprintf(buf, kAL_ErrorStringSize, kErrorTexts[code], gMissingNodeID);
#pragma GCC diagnostic pop
}
