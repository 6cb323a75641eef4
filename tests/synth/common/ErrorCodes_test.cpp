/*
 * Checks the text written for each error code, including those that quote a node ID. That ID is
 * not an argument: it is read from a global, which has to be set before the call.
 */
#include "synth/common/ErrorCodes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorCodes, TextsNameTheNodeOfTheLastLookup) {
    struct Case {
        int32_t code;
        const char* text;
    };
    // The last three codes have no text of their own and get the fallback.
    const Case cases[] = {
        {0, "none"},
        {1, "failed"},
        {2, "Node 1000 not found"},
        {3, "target Node 1000 not found"},
        {4, "Group 1000 not found"},
        {5, "SynthDef not found"},
        {6, "no such command"},
        {8, "index out of range"},
        {17, "negative node IDs are reserved"},
        {18, "can't replace group 0"},
        {19, "out of real time memory"},
        {22, "buf gen routine not found"},
        {23, "unknown error"},
        {-1, "unknown error"},
        {1 << 30, "unknown error"},
    };
    gMissingNodeID = 1000;
    for (const Case& c : cases) {
        char buf[kAL_ErrorStringSize];
        AL_ErrorString(c.code, buf);
        EXPECT_STREQ(buf, c.text) << c.code;
    }
    // The lowest int32 value has the longest decimal form, 11 characters, and so gives the longest
    // node text. It is written as a subtraction because 2147483648 itself does not fit an int.
    gMissingNodeID = -2147483647 - 1;
    char buf[kAL_ErrorStringSize];
    AL_ErrorString(3, buf);
    EXPECT_STREQ(buf, "target Node -2147483648 not found");
}

}  // namespace
