#include "synth/common/MsgIter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"

namespace {

using osc_test::Blob;
using osc_test::Bytes;

// The argument bytes of a message (everything after the padded address), in a heap block of
// exactly that size so that the address sanitizer sees any read past the end.
class ArgBytes {
public:
    explicit ArgBytes(const Bytes& bytes) : mSize(bytes.size()), mData(new char[bytes.size() ? bytes.size() : 1]) {
        if (!bytes.empty()) std::memcpy(mData.get(), bytes.data(), bytes.size());
    }
    static ArgBytes Of(const std::vector<osc_test::Arg>& args) {
        Bytes msg = osc_test::message("/x", args);
        return ArgBytes(Bytes(msg.begin() + 4, msg.end()));  // "/x" takes 4 bytes
    }
    static ArgBytes Raw(std::initializer_list<int> bytes) {
        Bytes b;
        for (int v : bytes) b.push_back(static_cast<char>(v));
        return ArgBytes(b);
    }
    al_msg_iter Reader() const { return al_msg_iter(static_cast<int32_t>(mSize), mData.get()); }

private:
    size_t mSize;
    std::unique_ptr<char[]> mData;
};

TEST(MsgIter, IntegerReadsFollowTheTagOfEachArgument) {
    ArgBytes args = ArgBytes::Of({7, 3.7f, -3.7f, "skipped", Blob{{1, 2, 3}}, 99, 1e20f, -1e20f, NAN});
    al_msg_iter msg = args.Reader();
    EXPECT_EQ(msg.geti(), 7);
    EXPECT_EQ(msg.geti(), 3) << "truncated";
    EXPECT_EQ(msg.geti(), -3) << "truncated toward zero";
    EXPECT_EQ(msg.geti(-1), -1) << "a string is passed over";
    EXPECT_EQ(msg.geti(-2), -2) << "a blob is passed over";
    EXPECT_EQ(msg.geti(), 99);
    EXPECT_EQ(msg.geti(), INT32_MAX) << "a float beyond int32 is held at the limit";
    EXPECT_EQ(msg.geti(), INT32_MIN);
    EXPECT_EQ(msg.geti(5), 0) << "NaN has no integer value";
    EXPECT_EQ(msg.remain(), 0);
    EXPECT_EQ(msg.geti(42), 42) << "nothing left: the default";
}

TEST(MsgIter, FloatReadsConvertIntsAndDoubles) {
    ArgBytes args = ArgBytes::Of({0.25f, -3, 2.5, "s", Blob{{9}}, 1.5f});
    al_msg_iter msg = args.Reader();
    EXPECT_EQ(msg.getf(), 0.25f);
    EXPECT_EQ(msg.getf(), -3.f);
    EXPECT_EQ(msg.getf(), 2.5f);
    EXPECT_EQ(msg.getf(8.f), 8.f);
    EXPECT_EQ(msg.getf(9.f), 9.f);
    EXPECT_EQ(msg.getf(), 1.5f);
    EXPECT_EQ(msg.getf(4.f), 4.f);
}

// A number reads by its value whichever of the four number types carries it: an integer read
// truncates toward zero and holds the result within the int32 range (NaN 0), the same for a float,
// a double and an int64. Each number is followed by another, which must read as sent: a number
// read in part would shift it.
TEST(MsgIter, NumbersOfEveryTypeReadByTheirValue) {
    const double kNaN = std::nan("");
    struct Case {
        osc_test::Arg number;
        int32_t asInt;
        float asFloat;
    };
    const Case cases[] = {
        {7, 7, 7.f},
        {-7, -7, -7.f},
        {3.7f, 3, 3.7f},
        {-3.7f, -3, -3.7f},
        {1e20f, INT32_MAX, 1e20f},
        {static_cast<float>(kNaN), 0, NAN},
        {7.0, 7, 7.f},
        {7.99, 7, 7.99f},
        {-7.99, -7, -7.99f},
        {2147483647.5, INT32_MAX, 2147483648.f},
        {-2147483648.9, INT32_MIN, -2147483648.f},
        {1e300, INT32_MAX, INFINITY},
        {-1e300, INT32_MIN, -INFINITY},
        {kNaN, 0, NAN},
        {int64_t{7}, 7, 7.f},
        {int64_t{-7}, -7, -7.f},
        {(int64_t{1} << 32) + 5, INT32_MAX, 4294967301.f},
        {-(int64_t{1} << 40), INT32_MIN, -1099511627776.f},
        {INT64_MAX, INT32_MAX, 9223372036854775807.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.number));
        ArgBytes args = ArgBytes::Of({c.number, 99});
        al_msg_iter ints = args.Reader();
        EXPECT_TRUE(ints.nextIsNumber());
        EXPECT_EQ(ints.geti(-1), c.asInt);
        EXPECT_EQ(ints.geti(-1), 99);
        EXPECT_EQ(ints.remain(), 0);
        al_msg_iter floats = args.Reader();
        const float value = floats.getf(-1.f);
        if (std::isnan(c.asFloat)) {
            EXPECT_TRUE(std::isnan(value)) << value;
        } else {
            EXPECT_EQ(value, c.asFloat);
        }
        EXPECT_EQ(floats.getf(-1.f), 99.f);
        EXPECT_EQ(floats.remain(), 0);
    }
}

// An argument that a number read does not take gives the default and is passed over whole, its
// bytes consumed by its type, so the number after it reads as sent. An array is one such argument,
// its elements and all.
TEST(MsgIter, OtherTypesArePassedOverWhole) {
    using Args = std::vector<osc_test::Arg>;
    const Args others[] = {
        {true},
        {false},
        {osc_test::Nil{}},
        {osc_test::Infinitum{}},
        {osc_test::ArrayEnd{}},
        {'c'},
        {osc_test::Rgba{0x11223344}},
        {osc_test::Midi{0x01020304}},
        {osc_test::TimeTag{0x0000000500000006}},
        {osc_test::Symbol{"symbol"}},
        {"string"},
        {Blob{{1, 2, 3, 4, 5}}},
        {osc_test::ArrayBegin{}, 1, 2.5f, osc_test::ArrayEnd{}},
        {osc_test::ArrayBegin{}, osc_test::ArrayEnd{}},
        {osc_test::ArrayBegin{}, 1.5, "s", osc_test::ArrayBegin{}, Blob{{1}}, int64_t{2}, osc_test::ArrayEnd{}, true,
         osc_test::ArrayEnd{}},
    };
    for (const Args& other : others) {
        SCOPED_TRACE(::testing::PrintToString(other));
        Args sent = other;
        sent.push_back(5);
        sent.insert(sent.end(), other.begin(), other.end());
        sent.push_back(6.5f);
        ArgBytes args = ArgBytes::Of(sent);
        al_msg_iter msg = args.Reader();
        EXPECT_FALSE(msg.nextIsNumber());
        EXPECT_TRUE(msg.hasArgs(4));
        EXPECT_FALSE(msg.hasArgs(5));
        EXPECT_EQ(msg.geti(-1), -1);
        EXPECT_EQ(msg.geti(-1), 5);
        EXPECT_EQ(msg.getf(-1.f), -1.f);
        EXPECT_EQ(msg.getf(-1.f), 6.5f);
        EXPECT_EQ(msg.remain(), 0);
        EXPECT_EQ(msg.nextTag(), 0);
        EXPECT_FALSE(msg.hasArgs());
    }
}

// A 'T', 'F', 'N' or 'I' has no bytes, yet it is an argument: as the last one, where no byte is
// left, it is read as it is anywhere else (the default) and counts as an argument left to read.
TEST(MsgIter, AnArgumentWithoutBytesIsReadAlsoAsTheLastOne) {
    for (const osc_test::Arg& last : {osc_test::Arg{true}, osc_test::Arg{false}, osc_test::Arg{osc_test::Nil{}},
                                      osc_test::Arg{osc_test::Infinitum{}}}) {
        SCOPED_TRACE(::testing::PrintToString(last));
        ArgBytes args = ArgBytes::Of({5, last});
        al_msg_iter msg = args.Reader();
        EXPECT_TRUE(msg.hasArgs(2));
        EXPECT_EQ(msg.geti(-1), 5);
        EXPECT_EQ(msg.remain(), 0);
        EXPECT_TRUE(msg.hasArgs());
        EXPECT_EQ(msg.getf(-1.f), -1.f);
        EXPECT_FALSE(msg.hasArgs());
        al_msg_iter ints = args.Reader();
        ints.geti();
        EXPECT_EQ(ints.geti(-2), -2);
        EXPECT_EQ(ints.nextTag(), 0);
    }
}

// Arguments are counted up to a tag that is no OSC type or a value the bytes lack (an array without
// its end runs to the end of the tags); an untyped message has one a word.
TEST(MsgIter, ArgumentsLeftAreCountedUpToWhereTheReadingEnds) {
    struct Case {
        const char* what;
        ArgBytes bytes;
        int32_t left;
    };
    const Case cases[] = {
        {"three ints", ArgBytes::Of({1, 2, 3}), 3},
        {"an int64 and a flag", ArgBytes::Of({int64_t{1}, true}), 2},
        {"no arguments", ArgBytes::Of({}), 0},
        {"a tag that is no OSC type", ArgBytes::Raw({',', 'i', 'q', 'i', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}), 1},
        {"an array without its end", ArgBytes::Raw({',', 'i', '[', 'i', 'i', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}),
         2},
        {"an array without its end, cut short", ArgBytes::Raw({',', 'i', '[', 'i', 'i', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}),
         1},
        {"an int64 cut short", ArgBytes::Raw({',', 'i', 'h', 0, 0, 0, 0, 1, 0, 0, 0, 2}), 1},
        {"a string without its end", ArgBytes::Raw({',', 's', 0, 0, 'a', 'b', 'c', 'd'}), 0},
        {"data that no tag describes", ArgBytes::Raw({',', 'i', 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}), 1},
        {"untyped words", ArgBytes::Raw({0, 0, 0, 1, 0, 0, 0, 2, 3}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const al_msg_iter msg = c.bytes.Reader();
        EXPECT_TRUE(msg.hasArgs(0));
        EXPECT_EQ(msg.hasArgs(c.left), true);
        EXPECT_EQ(msg.hasArgs(c.left + 1), false);
    }
}

// The reason shorterThanTags gives for the bytes; empty when it finds them whole.
std::string ShorterReason(const ArgBytes& bytes) {
    char reason[128] = "untouched";
    const al_msg_iter msg = bytes.Reader();
    return al_msg_iter::shorterThanTags(msg.size, msg.data, reason, sizeof reason) ? reason : "";
}

// A message whose type tags announce more bytes than it has is told from one whose reading merely
// ends early (a tag that is no OSC type, data that no tag describes), with the argument that lacks
// bytes named. Sent by Perl's Protocol::OSC, an 'h' has one byte of its eight and a 'd' none.
TEST(MsgIter, AMessageShorterThanItsTypeTagsIsToldWithWhatItLacks) {
    struct Case {
        const char* what;
        ArgBytes bytes;
        const char* reason;  // null: not shorter than its tags
    };
    const Case cases[] = {
        {"an int64 of 4 bytes", ArgBytes::Raw({',', 'h', 0, 0, 0, 0, 0, 7}), "tag 1 ('h') needs 8 bytes, 4 left"},
        {"an int64 of 1 byte", ArgBytes::Raw({',', 'h', 0, 0, 7}), "tag 1 ('h') needs 8 bytes, 1 left"},
        {"a double of none", ArgBytes::Raw({',', 'd', 0, 0}), "tag 1 ('d') needs 8 bytes, 0 left"},
        {"Perl's idif", ArgBytes::Raw({',', 'i', 'd', 'i', 'f', 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 6, 0x3f, 0, 0, 0}),
         "tag 3 ('i') needs 4 bytes, 0 left"},
        {"more tags than data", ArgBytes::Raw({',', 'i', 'i', 'i', 0, 0, 0, 0, 0, 0, 0, 1}),
         "tag 2 ('i') needs 4 bytes, 0 left"},
        {"a float cut short after a flag", ArgBytes::Raw({',', 'T', 'f', 0, 1, 2}), "tag 2 ('f') needs 4 bytes, 2 left"},
        {"a time tag cut short", ArgBytes::Raw({',', 't', 0, 0, 1, 2, 3, 4}), "tag 1 ('t') needs 8 bytes, 4 left"},
        {"a string without its end", ArgBytes::Raw({',', 's', 0, 0, 'a', 'b', 'c', 'd'}), "tag 1 ('s') has no end"},
        {"a string without its zero fill", ArgBytes::Raw({',', 'i', 'S', 0, 0, 0, 0, 1, 'a', 'b', 0}),
         "tag 2 ('S') needs 4 bytes, 3 left"},
        {"a blob longer than the message", ArgBytes::Raw({',', 'b', 0, 0, 0, 0, 0, 100, 1, 2, 3, 4}),
         "tag 1 ('b') needs 104 bytes, 8 left"},
        {"a blob length near 2^32", ArgBytes::Raw({',', 'b', 0, 0, 0xff, 0xff, 0xff, 0xfe, 1, 2}),
         "tag 1 ('b') needs 4294967300 bytes, 6 left"},
        {"a blob length cut short", ArgBytes::Raw({',', 'b', 0, 0, 0, 0}), "tag 1 ('b') needs 4 bytes, 2 left"},
        {"an element of an array cut short", ArgBytes::Raw({',', 'i', '[', 'f', 'h', ']', 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}),
         "tag 4 ('h') needs 8 bytes, 0 left"},
        {"tags without their end", ArgBytes::Raw({',', 'i', 'i', 'i', 'i', 'i', 'i', 'i'}), "the tags have no end"},
        {"tags whose zero fill is cut short", ArgBytes::Raw({',', 'i', 'i', 'i', 'i', 0}),
         "tag 1 ('i') needs 4 bytes, 0 left"},
        {"every argument whole", ArgBytes::Of({1, int64_t{2}, 3.0, "abc", Blob{{1, 2, 3}}, osc_test::TimeTag{5}}),
         nullptr},
        {"flags without bytes", ArgBytes::Of({true, false, osc_test::Nil{}, osc_test::Infinitum{}}), nullptr},
        {"an array", ArgBytes::Of({osc_test::ArrayBegin{}, 1, 2.0, osc_test::ArrayEnd{}}), nullptr},
        {"no arguments", ArgBytes::Of({}), nullptr},
        {"nothing at all", ArgBytes::Raw({}), nullptr},
        {"a tag that is no OSC type before tags cut short", ArgBytes::Raw({',', 'q', 'h', 0, 1}), nullptr},
        {"an array without its end", ArgBytes::Raw({',', '[', 'i', 0, 0, 0, 0, 1}), nullptr},
        {"an array without its end, cut short", ArgBytes::Raw({',', '[', 'i', 'h', 0, 0, 0, 0, 0, 0, 0, 1, 2}),
         "tag 3 ('h') needs 8 bytes, 1 left"},
        {"data that no tag describes", ArgBytes::Raw({',', 'i', 0, 0, 0, 0, 0, 1, 9, 9}), nullptr},
        {"untyped words", ArgBytes::Raw({0, 0, 0, 1, 0, 0, 0, 2}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ShorterReason(c.bytes), c.reason ? std::string("message shorter than its type tags: ") + c.reason : "");
    }
}

// A message without type tags is read in 32-bit words; bytes that end inside one are a message cut
// short, which would otherwise read as an argument of 0 ("/b_free" and 2 bytes freed buffer 0).
TEST(MsgIter, AnUntypedMessageWhoseBytesEndInsideAWordIsShorter) {
    const struct {
        const char* what;
        ArgBytes bytes;
        const char* reason;
    } cases[] = {
        {"two bytes", ArgBytes::Raw({0, 5}), "word 1 needs 4 bytes, 2 left"},
        {"a word and one byte", ArgBytes::Raw({0, 0, 0, 1, 2}), "word 2 needs 4 bytes, 1 left"},
        {"a text and three bytes", ArgBytes::Raw({'a', 'b', 'c', 0, 1, 2, 3}), "word 2 needs 4 bytes, 3 left"},
        {"whole words", ArgBytes::Raw({0, 0, 0, 1, 'a', 'b', 'c', 0}), nullptr},
        {"nothing", ArgBytes::Raw({}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.bytes.Reader().tags, nullptr);
        EXPECT_EQ(ShorterReason(c.bytes),
                  c.reason ? std::string("message without type tags ends inside an argument: ") + c.reason : "");
    }
}

// A tag that is no OSC type says nothing of how many bytes its argument takes, so nothing after
// it can be read in step: the reading ends there.
TEST(MsgIter, ATagThatIsNoOscTypeEndsTheReading) {
    ArgBytes args = ArgBytes::Raw({',', 'i', 'q', 'i', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
    al_msg_iter msg = args.Reader();
    EXPECT_EQ(msg.geti(-1), 1);
    EXPECT_EQ(msg.geti(-1), -1);
    EXPECT_EQ(msg.remain(), 0);
    EXPECT_EQ(msg.geti(-1), -1);
}

TEST(MsgIter, StringsAndBlobs) {
    ArgBytes args = ArgBytes::Of({"abc", "abcd", Blob{{1, 2, 3, 4, 5}}, 8, "tail"});
    al_msg_iter msg = args.Reader();
    EXPECT_STREQ(msg.gets(), "abc");
    int32_t notBlob = -1;
    EXPECT_EQ(msg.getb(&notBlob), nullptr) << "not a blob";
    EXPECT_EQ(notBlob, 0);
    EXPECT_STREQ(msg.gets(), "abcd");
    EXPECT_EQ(msg.gets(), nullptr) << "a blob is no text";
    int32_t size = -1;
    const char* blob = msg.getb(&size);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(blob[4], 5);
    EXPECT_EQ(msg.geti(), 8);
    EXPECT_STREQ(msg.gets(), "tail");
    EXPECT_EQ(msg.remain(), 0);
}

TEST(MsgIter, UntypedMessagesAreWords) {
    Bytes untyped = osc_test::untypedMessage("/x", {1000, 0.5f, -2});
    ArgBytes args(Bytes(untyped.begin() + 4, untyped.end()));
    al_msg_iter msg = args.Reader();
    EXPECT_EQ(msg.tags, nullptr);
    EXPECT_EQ(msg.nextTag('i'), 'i');
    EXPECT_EQ(msg.geti(), 1000);
    EXPECT_EQ(msg.getf(), 0.5f);
    EXPECT_EQ(msg.geti(), -2);
    EXPECT_EQ(msg.geti(77), 77);
}

// Every way the bytes can end too early. Each packet sits in a block of exactly its size, so a
// read past the end fails the run under the address sanitizer; every reader must also finish.
TEST(MsgIter, MalformedArgumentsNeverReadPastTheEnd) {
    enum class Read { Int, Float, String, Blob };
    struct Case {
        const char* what;
        ArgBytes bytes;
        Read read;
    };
    const Case cases[] = {
        {"string without terminator", ArgBytes::Raw({',', 's', 0, 0, 'a', 'b', 'c', 'd'}), Read::String},
        {"string without terminator, read as int", ArgBytes::Raw({',', 's', 0, 0, 'a', 'b'}), Read::Int},
        {"string without terminator, read as float", ArgBytes::Raw({',', 's', 0, 0, 'a'}), Read::Float},
        {"untyped string without terminator", ArgBytes::Raw({'a', 'b', 'c', 'd', 'e'}), Read::String},
        {"blob longer than the packet", ArgBytes::Raw({',', 'b', 0, 0, 0, 0, 0, 100, 1, 2, 3, 4}), Read::Blob},
        {"blob length near 2^32", ArgBytes::Raw({',', 'b', 0, 0, 0xff, 0xff, 0xff, 0xfe, 1, 2}), Read::Blob},
        {"blob length near 2^31", ArgBytes::Raw({',', 'b', 0, 0, 0x7f, 0xff, 0xff, 0xff, 1}), Read::Blob},
        {"blob length cut short", ArgBytes::Raw({',', 'b', 0, 0, 0, 0}), Read::Blob},
        {"blob passed over by an int read", ArgBytes::Raw({',', 'b', 0, 0, 0, 0, 0, 9, 1}), Read::Int},
        {"int cut short", ArgBytes::Raw({',', 'i', 0, 0, 1, 2}), Read::Int},
        {"float cut short", ArgBytes::Raw({',', 'f', 0, 0, 1}), Read::Float},
        {"double cut short", ArgBytes::Raw({',', 'd', 0, 0, 1, 2, 3, 4}), Read::Float},
        {"double cut short, read as int", ArgBytes::Raw({',', 'd', 0, 0, 1, 2, 3, 4}), Read::Int},
        {"int64 cut short", ArgBytes::Raw({',', 'h', 0, 0, 1, 2, 3, 4, 5}), Read::Int},
        {"int64 cut short, read as float", ArgBytes::Raw({',', 'h', 0, 0, 1, 2}), Read::Float},
        {"time tag cut short, passed over", ArgBytes::Raw({',', 't', 'i', 0, 1, 2, 3, 4}), Read::Int},
        {"symbol without terminator, passed over", ArgBytes::Raw({',', 'S', 0, 0, 'a', 'b'}), Read::Float},
        {"colour cut short, passed over", ArgBytes::Raw({',', 'r', 0, 0, 1, 2}), Read::Int},
        {"a tag that is no OSC type", ArgBytes::Raw({',', 'x', 'i', 0, 0, 0, 0, 1, 0, 0, 0, 2}), Read::Int},
        {"untyped word cut short", ArgBytes::Raw({1, 2, 3}), Read::Int},
        {"more tags than data", ArgBytes::Raw({',', 'i', 'i', 'i', 0, 0, 0, 0, 0, 0, 0, 1}), Read::Int},
        {"tag string without terminator", ArgBytes::Raw({',', 'i', 'i', 'i', 'i', 'i', 'i', 'i'}), Read::Int},
        {"tag string padding cut short", ArgBytes::Raw({',', 'i', 'i', 'i', 'i', 0}), Read::Int},
        {"data that no tag describes", ArgBytes::Raw({',', 'i', 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}), Read::Int},
    };
    for (const Case& c : cases) {
        al_msg_iter msg = c.bytes.Reader();
        int reads = 0;
        // Handlers loop "while arguments remain"; each such loop must end.
        while (msg.remain() > 0 && reads < 100) {
            ++reads;
            int32_t size;
            switch (c.read) {
                case Read::Int: msg.geti(); break;
                case Read::Float: msg.getf(); break;
                case Read::String: msg.gets(); break;
                case Read::Blob: msg.getb(&size); break;
            }
        }
        EXPECT_LT(reads, 100) << c.what << ": the reader made no progress";
        EXPECT_EQ(msg.remain(), 0) << c.what;
        EXPECT_LE(msg.readPos, msg.endPos) << c.what;
    }
}

TEST(MsgIter, ValuesBeforeTheBreakAreStillRead) {
    struct Case {
        const char* what;
        ArgBytes bytes;
        int32_t first;
        const char* secondString;  // expected result of gets() after the first geti()
    };
    const Case cases[] = {
        {"unterminated string after an int", ArgBytes::Raw({',', 'i', 's', 0, 0, 0, 0, 7, 'x', 'y'}), 7, nullptr},
        {"string whose padding is cut off", ArgBytes::Raw({',', 'i', 's', 0, 0, 0, 0, 8, 'x', 'y', 0}), 8, "xy"},
    };
    for (const Case& c : cases) {
        al_msg_iter msg = c.bytes.Reader();
        EXPECT_EQ(msg.geti(), c.first) << c.what;
        const char* s = msg.gets();
        if (c.secondString) {
            EXPECT_STREQ(s, c.secondString) << c.what;
        } else {
            EXPECT_EQ(s, nullptr) << c.what;
        }
        EXPECT_EQ(msg.remain(), 0) << c.what;
    }
}

TEST(MsgIter, EmptyAndAbsentArguments) {
    al_msg_iter none(0, nullptr);
    EXPECT_EQ(none.remain(), 0);
    EXPECT_EQ(none.geti(3), 3);
    EXPECT_EQ(none.gets(), nullptr);
    ArgBytes onlyTags = ArgBytes::Of({});
    al_msg_iter msg = onlyTags.Reader();
    ASSERT_NE(msg.tags, nullptr);
    EXPECT_EQ(msg.remain(), 0);
    EXPECT_EQ(msg.nextTag(), 0);
    EXPECT_EQ(msg.getf(1.5f), 1.5f);
}

}  // namespace
