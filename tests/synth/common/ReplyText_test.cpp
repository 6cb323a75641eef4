#include "synth/common/ReplyText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Both forms of the cut, the allocating one and the one that writes into a caller's buffer, give
// the same text.
TEST(ReplyText, ATextLongerThanItsRoomLosesItsMiddleAndKeepsItsEnds) {
    struct Case {
        std::string text;
        size_t maxBytes;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes of one character
    const Case cases[] = {
        {"short", 5, "short"},
        {"abcdefghij", 9, "abc...hij"},
        {"abcdefghij", 3, "..."},
        // The head would end inside the euro sign, the tail begin inside the other one: each
        // gives way to the character's edge rather than splitting it.
        {"a" + euro + "bcdef" + euro + "z", 9, "a...z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.maxBytes));
        EXPECT_EQ(cutMiddleToFit(c.text, c.maxBytes), c.expected);
        std::vector<char> out(c.maxBytes + 1, 'x');
        const size_t n = cutMiddleToFit(std::string_view(c.text), c.maxBytes, out.data());
        EXPECT_EQ(std::string(out.data(), n), c.expected);
        EXPECT_EQ(out[n], '\0');
        EXPECT_LE(n, c.maxBytes);
    }
}

}  // namespace
