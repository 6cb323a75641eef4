/*
 * Builds OSC messages in al_packet and checks their bytes, their sizes and the exceptions thrown
 * when room runs out. A message is written front to back: the address, then maketags to reserve
 * the tag string, addtag to fill it, and the arguments in tag order. Overflow is tested both at
 * the end of the buffer and at a lower limit.
 */
#include "synth/common/OscPacketBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

using osc_test::Blob;
using osc_test::Bytes;

// Copies only the size() bytes written so far, so the unused rest of the buffer does not enter the
// comparison.
Bytes Built(al_packet<kReplyPacketSize>& p) { return Bytes(p.data(), p.data() + p.size()); }

TEST(OscPacketBuilder, BuildsTheSameBytesAsAnIndependentEncoder) {
    al_packet<kReplyPacketSize> p;
    p.adds("/reply");
    // The count includes the leading comma: seven characters and a closing zero fill 8 bytes.
    p.maketags(7);
    for (char t : {',', 's', 'i', 'f', 'd', 'b', 'h'}) p.addtag(t);
    p.adds("abcd");
    p.addi(-5);
    p.addf(0.25f);
    p.addd(-1.5);
    const char bytes[] = {1, 2, 3, 4, 5};
    p.addb(bytes, 5);
    // Eight different bytes make a wrong byte order visible.
    p.addh(0x0102030405060708ull);
    EXPECT_EQ(Built(p), osc_test::message("/reply", {"abcd", -5, 0.25f, -1.5, Blob{{1, 2, 3, 4, 5}},
                                                     static_cast<long long>(0x0102030405060708ll)}));
}

TEST(OscPacketBuilder, TagRoomIsPaddedWithAtLeastOneZero) {
    struct Case {
        int tags;
        int bytes;
    };
    // The room is (tags / 4 + 1) * 4 bytes: 3 tags and a zero fit in 4, while 4 tags need 8.
    const Case cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 8}, {7, 8}, {8, 12}};
    for (const Case& c : cases) {
        al_packet<64> p;
        p.maketags(c.tags);
        EXPECT_EQ(p.size(), c.bytes) << c.tags;
        for (int i = 0; i < c.tags; ++i) p.addtag('i');
        // The count given to maketags is the bound, not the padded room: with 1 tag reserved, a
        // second one throws although the word has bytes left.
        EXPECT_THROW(p.addtag('i'), std::runtime_error) << "no room reserved for another tag";
        EXPECT_EQ(p.data()[c.bytes - 1], 0);
    }
}

// Every operation refuses what does not fit, and writes nothing when it refuses.
TEST(OscPacketBuilder, OverflowThrowsAndLeavesThePacketAsItWas) {
    // Only 4 bytes are free when these run, and the first five each need 8. The negative length
    // needs its own refusal, since 4 - 4 = 0 would seem to fit.
    const std::vector<std::pair<const char*, std::function<void(al_packet<16>&)>>> cases = {
        {"string", [](al_packet<16>& p) { p.adds("abcd"); }},
        {"tags", [](al_packet<16>& p) { p.maketags(4); }},
        {"double", [](al_packet<16>& p) { p.addd(1.0); }},
        {"64-bit", [](al_packet<16>& p) { p.addh(1); }},
        {"blob", [](al_packet<16>& p) { p.addb("1", 1); }},
        {"blob of negative length", [](al_packet<16>& p) { p.addb("", -4); }},
    };
    for (const auto& [what, op] : cases) {
        al_packet<16> p;
        p.adds("/done");
        p.addi(7);  // 12 of 16 bytes
        try {
            op(p);
            ADD_FAILURE() << what << ": no overflow";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "buffer overflow") << what;
        }
        EXPECT_EQ(p.size(), 12) << what;
    }
    al_packet<16> full;
    full.adds("/done");
    full.addi(1);
    full.addf(2.f);
    EXPECT_EQ(full.size(), 16) << "exactly full is not an overflow";
    EXPECT_THROW(full.addi(3), std::runtime_error);
    // Even an empty string takes a word for its terminator and padding.
    EXPECT_THROW(full.adds(""), std::runtime_error);
    EXPECT_EQ(full.size(), 16);
}

// A packet limited below its buffer (to what its transport carries) overflows at the limit, in
// whole words; a limit above the buffer changes nothing.
TEST(OscPacketBuilder, ALimitedPacketOverflowsAtItsLimit) {
    // A limit of 11 rounds down to 8, room for two integers.
    const std::pair<size_t, int> cases[] = {{11, 8}, {12, 12}, {64, 32}};
    for (const auto& [limit, room] : cases) {
        al_packet<32> p;
        p.limit(limit);
        int written = 0;
        try {
            // The count advances only after addi succeeds, so when the exception ends the loop it
            // holds the bytes that fitted.
            for (;; written += 4) p.addi(written);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "buffer overflow");
        }
        EXPECT_EQ(written, room) << "limit " << limit;
        EXPECT_EQ(p.size(), room) << "limit " << limit;
    }
}

}  // namespace
