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

TEST(MsgIter, TagsWithoutAValueReaderConsumeNothing) {
    // A double read as an integer, and 'T', give the default and leave the bytes in place; the
    // tag moves on, so the double's bytes are then read under the next tag.
    ArgBytes args = ArgBytes::Of({true, 5, 2.0, 6});
    al_msg_iter msg = args.Reader();
    EXPECT_EQ(msg.nextTag(), 'T');
    EXPECT_EQ(msg.geti(-1), -1);
    EXPECT_EQ(msg.geti(), 5);
    EXPECT_EQ(msg.nextTag(), 'd');
    int32_t before = msg.remain();
    EXPECT_EQ(msg.geti(-1), -1);
    EXPECT_EQ(msg.remain(), before);
    EXPECT_EQ(msg.nextTag(), 'i');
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
