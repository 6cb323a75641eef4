/*
 * Feeds OSC messages, both well formed and damaged, to dumpOSCtoDebug and compares what it logs
 * with exact text. The tests go through Dump, which passes on mode, bytes and prefix and returns
 * the lines captured during the call. Mode 1 gives one parsed line, mode 2 one hex line, mode 3
 * both and mode 0 none.
 */
#include "synth/common/OscDump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/synth/common/LogCapture.h"

namespace {

using osc_test::Bytes;

// Dumps a copy of the bytes held in a block of exactly their size.
std::vector<std::string> Dump(int mode, const Bytes& bytes, const char* prefix = "p: ") {
    // The capture has to exist before the call, or the logged lines would not be collected.
    al_test::LogCapture log;
    // With no spare byte or terminator behind the message, a memory checker can notice a read
    // beyond the given size.
    std::unique_ptr<char[]> exact(new char[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    dumpOSCtoDebug(mode, static_cast<int>(bytes.size()), exact.get(), prefix);
    return log.all();
}

// The length is passed in because the literals contain zero bytes, where a copy based on strlen
// would stop.
Bytes Raw(const char* text, size_t n) { return Bytes(text, text + n); }

TEST(OscDump, ParsedLines) {
    struct Case {
        const char* what;
        Bytes message;
        std::string line;
    };
    // Damaged messages keep what was readable before the damage. In the cut-off string case, 4
    // address bytes, 4 tag bytes and the integer 7 use 12 of 14 bytes; the remaining "ab" has no
    // terminator, so only 7 is printed.
    const Case cases[] = {
        {"ints, floats and strings", osc_test::message("/c_set", {1, 0.5f, "x"}), "p: [ \"/c_set\", 1, 0.5, \"x\" ]\n"},
        {"no arguments", osc_test::message("/status"), "p: [ \"/status\" ]\n"},
        {"numeric address, untyped words", Raw("\0\0\0\x09\0\0\x03\xe8\xff\xff\xff\xfe", 12), "p: [ 9, 1000, -2 ]\n"},
        {"untyped words after a text address", osc_test::untypedMessage("/n_free", {1000}), "p: [ \"/n_free\", 1000 ]\n"},
        {"every other tag",
         osc_test::message("/x", {true, false, osc_test::Nil{}, osc_test::ArrayBegin{}, 1, osc_test::ArrayEnd{},
                                  osc_test::Blob{{1, 2, 3}}, 2.5}),
         "p: [ \"/x\", true, false, nil, [, 1 ], DATA[3], 2.5 ]\n"},
        {"other types are passed over whole",
         osc_test::message("/x", {osc_test::Midi{5}, 7, int64_t{8}, osc_test::TimeTag{9}, 'c', osc_test::Symbol{"sym"},
                                  osc_test::Rgba{1}, osc_test::Infinitum{}, 10}),
         "p: [ \"/x\", ?, 7, ?, ?, ?, ?, ?, ?, 10 ]\n"},
        {"a tag that is no OSC type ends the arguments", Raw("/x\0\0,iqi\0\0\0\0\0\0\0\1\0\0\0\2", 20), "p: [ \"/x\", 1, ? ]\n"},
        {"address without terminator", Raw("/abcdefg", 8), "p: [ \"/abcdefg\" ]\n"},
        {"tags without terminator", Raw("/x\0\0,iii", 8), "p: [ \"/x\" ]\n"},
        {"string argument cut off", Raw("/x\0\0,is\0\0\0\0\7ab", 14), "p: [ \"/x\", 7 ]\n"},
        {"blob longer than the message", Raw("/x\0\0,b\0\0\0\0\0\x50\1\2", 14), "p: [ \"/x\" ]\n"},
        {"numeric address cut short", Raw("\0\0", 2), "p: [ 0 ]\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = Dump(1, c.message);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0], c.line) << c.what;
    }
}

TEST(OscDump, LongMessagesAreCutButStillClosed) {
    // At 8 characters for "123456" and its separator, 500 integers need about 4000, far more than
    // one line holds.
    std::vector<osc_test::Arg> many(500, osc_test::Arg(123456));
    std::string longText(2000, 'z');
    for (const Bytes& message : {osc_test::message("/many", many), osc_test::message("/long", {longText})}) {
        std::vector<std::string> lines = Dump(1, message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_LE(lines[0].size(), 1023u);
        // The lower bound makes sure the line is filled before it is cut, not dropped or cut
        // early.
        EXPECT_GE(lines[0].size(), 960u);
        EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ]\n");
    }
}

TEST(OscDump, HexShowsTheFirst64Bytes) {
    std::vector<std::string> lines = Dump(2, osc_test::message("/x"));
    ASSERT_EQ(lines.size(), 1u);
    // The hex line carries no prefix, although Dump passes "p: " here.
    EXPECT_EQ(lines[0], "OSC HEX (8 bytes): 2f 78 00 00 2c 00 00 00 \n");

    Bytes big = osc_test::message("/x", {osc_test::Blob{Bytes(100, '\x11')}});
    lines = Dump(2, big);
    ASSERT_EQ(lines.size(), 1u);
    // The address, the tags and the blob's length word (100 is hex 64) take 12 bytes, so 52 blob
    // bytes complete the 64 shown.
    std::string expected = "OSC HEX (" + std::to_string(big.size()) + " bytes): 2f 78 00 00 2c 62 00 00 00 00 00 64 ";
    for (int i = 0; i < 52; ++i) expected += "11 ";
    EXPECT_EQ(lines[0], expected + "...\n");
    EXPECT_LE(lines[0].size(), 511u);
}

TEST(OscDump, BothModesPrintParsedFirstAndNoModeNothing) {
    std::vector<std::string> lines = Dump(3, osc_test::message("/x"), "");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[ \"/x\" ]\n");
    // Searching backwards from position 0 can match only at the start, so this tests how the line
    // begins.
    EXPECT_EQ(lines[1].rfind("OSC HEX (8 bytes): ", 0), 0u);
    EXPECT_TRUE(Dump(0, osc_test::message("/x")).empty());
}

}  // namespace
