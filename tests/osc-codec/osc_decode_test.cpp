/*
 * Feeds hand-built and library-built bytes to the decoder and compares the resulting values.
 * Message tests go through decode, bundle tests through decode_packet_depth starting at depth 0,
 * and the table of broken messages goes through both. Accepting tests usually sit beside a refusal
 * that is one byte or one level away, which pins the exact limit.
 */
#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>

#include <cmath>
#include <cstring>
#include <string>

#include "osc-codec/osc_codec.h"
#include "codec_test_bytes.h"

namespace {

using namespace auralith_osc::osc;
using codec_test::be32;
using codec_test::be64;
using codec_test::bundle;
using codec_test::ByteVec;
using codec_test::cat;
using codec_test::raw;
using codec_test::str;

std::optional<OscMessage> decode_bytes(const ByteVec& b) { return decode(b.data(), b.size()); }
// Starts at depth 0, so the outermost bundle counts as the first nesting level.
std::optional<OscPacket> decode_packet(const ByteVec& b) {
  return decode_packet_depth(b.data(), b.size(), 0);
}

// A packet made by an independent OSC library, holding every argument type it can write.
ByteVec every_type_from_oscpack() {
  char buf[1024];
  osc::OutboundPacketStream p(buf, sizeof buf);
  // The two lengths cover both padding cases: three bytes need one pad byte, four need none.
  const uint8_t blob3[] = {0xAA, 0xBB, 0xCC};
  const uint8_t blob4[] = {1, 2, 3, 4};
  p << osc::BeginMessage("/every/type") << osc::int32(-7) << 1.5f << osc::int64(-1234567890123LL)
    << 2.25 << osc::TimeTag(0x0102030405060708ULL) << 'z' << osc::RgbaColor(0x11223344u)
    << osc::MidiMessage(0x90403F00u) << true << false << osc::OscNil << osc::Infinitum
    << "text" << osc::Symbol("sym") << osc::Blob(blob3, 3) << osc::Blob(blob4, 4)
    << osc::BeginArray << osc::int32(1) << osc::BeginArray << "in" << osc::EndArray
    << osc::EndArray << osc::EndMessage;
  return ByteVec(p.Data(), p.Data() + p.Size());
}

// Must follow the order in which every_type_from_oscpack writes its values. The brackets do not
// appear as arguments of their own: an array and all it holds form a single argument, so the list
// has 17 entries.
std::vector<OscArg> every_type_args() {
  return {Int{-7},
          Float{1.5f},
          Long{-1234567890123LL},
          Double{2.25},
          TimeTag{0x0102030405060708ULL},
          Char{'z'},
          Color{0x11223344u},
          Midi{0x90403F00u},
          Bool{true},
          Bool{false},
          Nil{},
          Inf{},
          String{"text"},
          Symbol{"sym"},
          Blob{{0xAA, 0xBB, 0xCC}},
          Blob{{1, 2, 3, 4}},
          Array{{Int{1}, Array{{String{"in"}}}}}};
}

// Comparing values alone could miss an error that decoder and encoder share, so the re-encoded
// bytes are also held against what the other library wrote.
TEST(OscDecode, EveryTypeFromAnIndependentEncoderDecodesAndReencodesToTheSameBytes) {
  const ByteVec wire = every_type_from_oscpack();
  auto message = decode_bytes(wire);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->address, "/every/type");
  EXPECT_EQ(message->args, every_type_args());
  EXPECT_EQ(encode(message->address, message->args), wire);
}

TEST(OscDecode, FloatsKeepTheirExactBits) {
  // A quiet NaN with a payload, minus infinity, the smallest subnormal and minus zero. The bits
  // are compared through memcpy because NaN never equals itself and minus zero equals plus zero,
  // so a comparison of floats would prove nothing here.
  for (uint32_t bits : {0x7FC00001u, 0xFF800000u, 0x00000001u, 0x80000000u}) {
    auto message = decode_bytes(cat({str("/f"), str(",f"), be32(bits)}));
    ASSERT_TRUE(message);
    const Float* f = message->args.at(0).get<Float>();
    ASSERT_TRUE(f);
    uint32_t got;
    std::memcpy(&got, &f->value, 4);
    EXPECT_EQ(got, bits);
  }
  auto message = decode_bytes(cat({str("/d"), str(",d"), be64(0x7FF8000000000002ULL)}));
  ASSERT_TRUE(message);
  EXPECT_TRUE(std::isnan(message->args.at(0).get<Double>()->value));
}

// True lives in its tag alone and takes no payload, so twelve bytes suffice: four each for the
// address, the tags and the int. Without the int's four bytes the message is refused.
TEST(OscDecode, IntAndTrueFromTheShortestPayload) {
  auto message = decode_bytes(cat({str("/x"), str(",iT"), be32(5)}));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->address, "/x");
  EXPECT_EQ(message->args, (std::vector<OscArg>{Int{5}, Bool{true}}));
  EXPECT_FALSE(decode_bytes(cat({str("/x"), str(",iT")})));
}

// Decoding ends once the tags are used up; what follows is neither read as an argument nor a
// reason to refuse.
TEST(OscDecode, TrailingBytesAfterTheLastArgumentAreIgnored) {
  auto message = decode_bytes(cat({str("/x"), str(",i"), be32(9), raw("garbage!")}));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->args, std::vector<OscArg>{Int{9}});
}

// Only the NUL ends a string; the reader then skips to the next multiple of four without looking
// at the skipped bytes. Here the address ends at offset 4 and the tags start at 8, and their NUL
// at 10 puts the argument at 12.
TEST(OscDecode, PadBytesMayHoldAnyValue) {
  // "/ab" NUL then pad: here the single pad after the NUL is 0xEE.
  ByteVec b = cat({raw("/abc"), ByteVec{0, 0xEE, 0xEE, 0xEE}, raw(",s"), ByteVec{0, 0x55},
                   raw("hi"), ByteVec{0, 0x77}});
  auto message = decode_bytes(b);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->address, "/abc");
  EXPECT_EQ(message->args, std::vector<OscArg>{String{"hi"}});
}

// The size word counts data only, so 3 is followed by three data bytes and one pad byte. The pad
// must be present even when nothing follows: dropping that last byte makes the message fail.
TEST(OscDecode, ThreeByteBlobOccupiesEightBytes) {
  const ByteVec head = cat({str("/b"), str(",b")});
  const ByteVec payload = cat({be32(3), ByteVec{7, 8, 9, 0}});
  auto message = decode_bytes(cat({head, payload}));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->args, (std::vector<OscArg>{Blob{{7, 8, 9}}}));
  EXPECT_FALSE(decode_bytes(cat({head, ByteVec(payload.begin(), payload.end() - 1)})));
}

// An empty blob is just its zero size word, while an empty string still takes four bytes, a NUL
// and three pad bytes. Both must yield an argument rather than be skipped.
TEST(OscDecode, EmptyBlobAndEmptyStringAreValues) {
  auto message = decode_bytes(cat({str("/e"), str(",bs"), be32(0), str("")}));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->args, (std::vector<OscArg>{Blob{}, String{""}}));
}

// Shared by the message and the bundle suites; the description also becomes the test's name
// through case_name.
struct BrokenCase {
  const char* what;
  ByteVec bytes;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.what; }


class OscDecodeRefuses : public ::testing::TestWithParam<BrokenCase> {};

// Both entry points must refuse, so a broken message cannot get through by being taken as a
// packet.
TEST_P(OscDecodeRefuses, Message) {
  // An exact-size heap copy, so that a read past the end is caught by the address sanitizer.
  const ByteVec exact = GetParam().bytes;
  EXPECT_FALSE(decode(exact.data(), exact.size())) << GetParam().what;
  EXPECT_FALSE(decode_packet_depth(exact.data(), exact.size(), 0)) << GetParam().what;
}

// The blob sizes from 2^31 up guard the length arithmetic: read as signed they would be negative,
// and rounding 2^32-1 up to a multiple of four in 32 bits wraps to 0, which would seem to fit. In
// the pad cases the NUL is there but the bytes up to the next multiple of four are not. The last
// case is neither a bundle head nor an address with a leading slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, OscDecodeRefuses,
    ::testing::Values(
        BrokenCase{"empty packet", {}},
        BrokenCase{"address without terminator", raw("/abcdefg")},
        BrokenCase{"address pad runs past the end", cat({raw("/abcd"), ByteVec{0}})},
        BrokenCase{"no type-tag string", str("/x")},
        BrokenCase{"type tags without comma", cat({str("/x"), str("i"), be32(1)})},
        BrokenCase{"empty type-tag string", cat({str("/x"), str("")})},
        BrokenCase{"address without slash", cat({str("x"), str(",")})},
        BrokenCase{"empty address", cat({str(""), str(",")})},
        BrokenCase{"address not UTF-8", cat({raw("/\xC3\x28"), ByteVec{0, 0, 0, 0}, str(",")})},
        BrokenCase{"overlong UTF-8 in string", cat({str("/s"), str(",s"), raw("\xC0\xAF"), ByteVec{0, 0}})},
        BrokenCase{"surrogate in string", cat({str("/s"), str(",s"), raw("\xED\xA0\x80"), ByteVec{0}})},
        BrokenCase{"string argument without terminator", cat({str("/s"), str(",s"), raw("abcd")})},
        BrokenCase{"string argument pad past the end", cat({str("/s"), str(",s"), raw("abcd"), ByteVec{0}})},
        BrokenCase{"int missing", cat({str("/i"), str(",i"), ByteVec{0, 0, 1}})},
        BrokenCase{"long missing bytes", cat({str("/h"), str(",h"), be32(1)})},
        BrokenCase{"time tag missing bytes", cat({str("/t"), str(",t"), ByteVec{1, 2, 3, 4, 5, 6, 7}})},
        BrokenCase{"blob size word cut", cat({str("/b"), str(",b"), ByteVec{0, 0}})},
        BrokenCase{"blob size past the end", cat({str("/b"), str(",b"), be32(9), ByteVec(8, 1)})},
        BrokenCase{"blob size 2^31", cat({str("/b"), str(",b"), be32(0x80000000u), ByteVec(64, 0)})},
        BrokenCase{"blob size 2^32-1", cat({str("/b"), str(",b"), be32(0xFFFFFFFFu), ByteVec(64, 0)})},
        BrokenCase{"array never closed", cat({str("/a"), str(",[i"), be32(1)})},
        BrokenCase{"array close without open", cat({str("/a"), str(",]")})},
        BrokenCase{"unknown tag", cat({str("/u"), str(",x"), be32(1)})},
        BrokenCase{"bundle head with a non-zero eighth byte", cat({raw("#bundleX"), be64(1)})}),
    [](const auto& info) { return codec_test::case_name(info.param.what); });

// Brackets take no payload, so the int and the float lie next to each other in the data although
// they belong to different levels.
TEST(OscDecode, ArraysNestInsideArrays) {
  auto message = decode_bytes(cat({str("/a"), str(",[i[f]]"), be32(3), be32(0x3F800000)}));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->args, (std::vector<OscArg>{Array{{Int{3}, Array{{Float{1.0f}}}}}}));
}

// Puts one int inside the given number of arrays: two levels give the tags ",[[i]]".
ByteVec nested_arrays(int levels) {
  std::string tags = "," + std::string(levels, '[') + "i" + std::string(levels, ']');
  return cat({str("/n"), str(tags), be32(42)});
}

TEST(OscDecode, ArraysNestSixtyFourDeepButNotDeeper) {
  auto message = decode_bytes(nested_arrays(64));
  ASSERT_TRUE(message);
  // Points into the decoded message, which must stay alive and unchanged while the loop walks
  // down.
  const OscArg* arg = &message->args.at(0);
  for (int level = 0; level < 64; ++level) {
    const Array* array = arg->get<Array>();
    ASSERT_TRUE(array) << "level " << level;
    ASSERT_EQ(array->value.size(), 1u);
    arg = &array->value[0];
  }
  // After 64 steps the pointer has left the innermost array and rests on the int itself, so no
  // level was lost or added.
  EXPECT_EQ(*arg, OscArg(Int{42}));
  EXPECT_FALSE(decode_bytes(nested_arrays(65)));
}

// Builds from the inside out and uses the level as the time tag, 1 for the outermost bundle and
// the full count for the innermost. With three levels the tags read 1, 2, 3 on the way down.
ByteVec nested_bundles(int levels) {
  ByteVec inner = bundle(levels, {});
  for (int level = levels - 1; level >= 1; --level) inner = bundle(level, {inner});
  return inner;
}

TEST(OscDecodePacket, BundlesNestSixtyFourDeepButNotDeeper) {
  auto packet = decode_packet(nested_bundles(64));
  ASSERT_TRUE(packet);
  const OscPacket* p = &*packet;
  for (int level = 1; level <= 64; ++level) {
    const OscBundle* b = p->bundle();
    ASSERT_TRUE(b) << "level " << level;
    EXPECT_EQ(b->timetag, uint64_t(level));
    // The innermost bundle is empty, so there is no further packet to step into.
    if (level == 64) {
      EXPECT_TRUE(b->packets.empty());
    } else {
      ASSERT_EQ(b->packets.size(), 1u);
      p = &b->packets[0];
    }
  }
  EXPECT_FALSE(decode_packet(nested_bundles(65)));
}

// The tag has its top bit set and differing halves, so a signed reading or swapped words would
// show. The nested bundle sits between two messages, which would reveal an order that groups
// elements by kind.
TEST(OscDecodePacket, BundleKeepsElementsInWireOrderAndItsTimeTagAsReceived) {
  const ByteVec m1 = cat({str("/one"), str(",i"), be32(1)});
  const ByteVec m2 = cat({str("/two"), str(",")});
  auto packet = decode_packet(bundle(0xFFFFFFFF00000001ULL, {m1, bundle(1, {m2}), m2}));
  ASSERT_TRUE(packet);
  const OscBundle* b = packet->bundle();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->timetag, 0xFFFFFFFF00000001ULL);
  ASSERT_EQ(b->packets.size(), 3u);
  EXPECT_EQ(b->packets[0], (OscPacket{OscMessage{"/one", {Int{1}}}}));
  EXPECT_EQ(b->packets[1], (OscPacket{OscBundle{1, {OscPacket{OscMessage{"/two", {}}}}}}));
  EXPECT_EQ(b->packets[2], (OscPacket{OscMessage{"/two", {}}}));
}

// The header alone is a valid bundle, and a time tag short of one byte is refused.
TEST(OscDecodePacket, EmptyBundleNeedsSixteenBytes) {
  const ByteVec empty = bundle(7, {});
  ASSERT_EQ(empty.size(), 16u);
  auto packet = decode_packet(empty);
  ASSERT_TRUE(packet);
  EXPECT_EQ(*packet, (OscPacket{OscBundle{7, {}}}));
  EXPECT_FALSE(decode_packet(ByteVec(empty.begin(), empty.end() - 1)));
}

// The element is 4 + 4 + 4 + 2 = 14 bytes long, and its size word is taken as it stands, neither
// refused nor rounded up.
TEST(OscDecodePacket, ElementSizeNeedNotBeAMultipleOfFour) {
  // The element carries two bytes after the message; they belong to the element and are ignored.
  ByteVec element = cat({str("/x"), str(",i"), be32(5), ByteVec{0xAB, 0xCD}});
  auto packet = decode_packet(bundle(1, {element}));
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->bundle()->packets.at(0), (OscPacket{OscMessage{"/x", {Int{5}}}}));
}

// Separate from the message suite because these inputs are bundles and are given to
// decode_packet_depth alone.
class OscDecodePacketRefuses : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(OscDecodePacketRefuses, Bundle) {
  const ByteVec exact = GetParam().bytes;
  EXPECT_FALSE(decode_packet_depth(exact.data(), exact.size(), 0)) << GetParam().what;
}

// Eight bytes long, which the cases below rely on: a declared size of 9 overshoots it by exactly
// one.
const ByteVec kGoodMessage = cat({str("/g"), str(",")});

// The cases with a wrong size append it by hand to a finished bundle, since the helper writes
// correct ones. An element is held to its own size, so a message cut by one byte fails, and a size
// of zero fails because an empty packet is no message.
INSTANTIATE_TEST_SUITE_P(
    Cases, OscDecodePacketRefuses,
    ::testing::Values(
        BrokenCase{"element size past the end", cat({bundle(1, {}), be32(9), kGoodMessage})},
        BrokenCase{"fewer than four bytes left for a size", cat({bundle(1, {kGoodMessage}), ByteVec{0, 0, 0}})},
        BrokenCase{"element size 2^31", cat({bundle(1, {}), be32(0x80000000u), kGoodMessage})},
        BrokenCase{"one bad element fails the bundle", bundle(1, {kGoodMessage, str("nope")})},
        BrokenCase{"element cut inside its message", bundle(1, {ByteVec(kGoodMessage.begin(), kGoodMessage.end() - 1)})},
        BrokenCase{"empty element", bundle(1, {ByteVec{}})}),
    [](const auto& info) { return codec_test::case_name(info.param.what); });

// The argument is the number of levels already entered. At 63 the bundle is the 64th level and is
// accepted; at 64 it would be the 65th. A message at 64 still decodes, which lets the deepest
// allowed bundle hold messages.
TEST(OscDecodePacket, DepthArgumentCountsTowardsTheLimit) {
  const ByteVec one = bundle(1, {});
  EXPECT_TRUE(decode_packet_depth(one.data(), one.size(), 63));
  EXPECT_FALSE(decode_packet_depth(one.data(), one.size(), 64));
  // A message is not a nesting level.
  EXPECT_TRUE(decode_packet_depth(kGoodMessage.data(), kGoodMessage.size(), 64));
}

}  // namespace
