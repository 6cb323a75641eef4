/*
 * Splits texts at ':' with AL_StringParser and compares the complete token list, then checks that
 * the parser stays at its end.
 */
#include "synth/common/StringParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Tokens(const char* text) {
    AL_StringParser parser(text, ':');
    // Copying each token at once keeps the list independent of how long the returned pointer stays
    // valid.
    std::vector<std::string> tokens;
    while (const char* token = parser.NextToken()) tokens.emplace_back(token);
    EXPECT_TRUE(parser.AtEnd());
    EXPECT_EQ(parser.NextToken(), nullptr) << "stays at its end";
    return tokens;
}

TEST(StringParser, SplitsAtTheSeparator) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const std::string longText = std::string(300, 'p') + ":x";
    // Empty tokens count except after a trailing separator. A token of 300 characters is cut to
    // 255, and parsing resumes behind its separator.
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"/a/b", {"/a/b"}},
        {"/a:/b:/c", {"/a", "/b", "/c"}},
        {"/a::/c", {"/a", "", "/c"}},
        {":/a", {"", "/a"}},
        {"/a:", {"/a"}},
        {longText.c_str(), {std::string(255, 'p'), "x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << (c.text ? c.text : "(null)");
}

}  // namespace
