/*
 * Pins the encoder's output in three ways: exact bytes for small messages, values read back by a
 * separate OSC library, and a round trip through this codec's own decoder. The byte table fixes
 * padding and byte order, which a round trip alone could not, because encoder and decoder might
 * share the same mistake.
 */
#include <gtest/gtest.h>
#include <osc/OscReceivedElements.h>

#include <cstring>

#include "osc-codec/osc_codec.h"
#include "codec_test_bytes.h"

namespace {

using namespace auralith_osc::osc;
using codec_test::ByteVec;

// The expected bytes are spelled out by hand instead of built with the shared helpers, so an error
// in a helper cannot hide one in the encoder.
struct EncodeCase {
  const char* what;
  std::string address;
  std::vector<OscArg> args;
  ByteVec expected;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.what; }


class OscEncodeBytes : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(OscEncodeBytes, Exactly) {
  EXPECT_EQ(encode(GetParam().address, GetParam().args), GetParam().expected) << GetParam().what;
}

// Strings always get a NUL and are then filled up to a multiple of four, so "abcd" grows to eight
// bytes; blobs carry their length and get no terminator, so four bytes stay four. The tag string
// follows the string rule: ",iFN" fills a word and needs four more zero bytes before the int,
// where -2 appears as FF FF FF FE.
INSTANTIATE_TEST_SUITE_P(
    Cases, OscEncodeBytes,
    ::testing::Values(
        EncodeCase{"no arguments", "/a", {}, {0x2F, 0x61, 0, 0, 0x2C, 0, 0, 0}},
        EncodeCase{"short string", "/a", {String{"ab"}},
                   {0x2F, 0x61, 0, 0, 0x2C, 0x73, 0, 0, 0x61, 0x62, 0, 0}},
        EncodeCase{"four-byte string gets four zero bytes", "/a", {String{"abcd"}},
                   {0x2F, 0x61, 0, 0, 0x2C, 0x73, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
        EncodeCase{"four-byte blob gets no pad", "/a", {Blob{{1, 2, 3, 4}}},
                   {0x2F, 0x61, 0, 0, 0x2C, 0x62, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}},
        EncodeCase{"one-byte blob padded to four", "/a", {Blob{{9}}},
                   {0x2F, 0x61, 0, 0, 0x2C, 0x62, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0}},
        EncodeCase{"address needs no slash and is padded", "abc", {},
                   {'a', 'b', 'c', 0, 0x2C, 0, 0, 0}},
        EncodeCase{"tags fill exactly four then pad four", "/a", {Int{-2}, Bool{false}, Nil{}},
                   {0x2F, 0x61, 0, 0, ',', 'i', 'F', 'N', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}},
        EncodeCase{"payload-free tags and array brackets", "/a",
                   {Array{{Bool{true}, Inf{}, Array{{}}}}},
                   {0x2F, 0x61, 0, 0, ',', '[', 'T', 'I', '[', ']', ']', 0}},
        EncodeCase{"big-endian 64-bit values", "/a", {Long{0x0102030405060708LL}, TimeTag{1}},
                   {0x2F, 0x61, 0, 0, ',', 'h', 't', 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 1}},
        EncodeCase{"raw words of char, colour and midi", "/a",
                   {Char{0xFFFFFFFFu}, Color{0x01020304u}, Midi{0x00903C7Fu}},
                   {0x2F, 0x61, 0, 0, ',', 'c', 'r', 'm', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2,
                    3, 4, 0x00, 0x90, 0x3C, 0x7F}}),
    [](const auto& info) { return codec_test::case_name(info.param.what); });

// The values are chosen to expose a wrong width: 1e300 does not fit a float, and INT32_MIN uses
// the sign bit. All are written bit for bit, so exact comparison is right even for the
// floating-point ones.
TEST(OscEncode, AnIndependentReaderSeesEveryValue) {
  const std::vector<OscArg> args{Int{INT32_MIN}, Float{-0.5f}, Double{1e300}, Symbol{"sym"},
                                 String{"\xC3\xBC"}, Blob{{0, 1, 2, 3, 4}}, Bool{true}};
  const ByteVec wire = encode("/check", args);
  // The reader works on the bytes in place, so wire has to outlive the message and its iterators.
  osc::ReceivedMessage m(osc::ReceivedPacket(reinterpret_cast<const char*>(wire.data()),
                                             static_cast<osc::osc_bundle_element_size_t>(wire.size())));
  EXPECT_STREQ(m.AddressPattern(), "/check");
  EXPECT_STREQ(m.TypeTags(), "ifdSsbT");
  // The accessors must be called in tag order, since each step of the iterator moves on by one
  // argument.
  auto it = m.ArgumentsBegin();
  EXPECT_EQ((it++)->AsInt32(), INT32_MIN);
  EXPECT_EQ((it++)->AsFloat(), -0.5f);
  EXPECT_EQ((it++)->AsDouble(), 1e300);
  EXPECT_STREQ((it++)->AsSymbol(), "sym");
  EXPECT_STREQ((it++)->AsString(), "\xC3\xBC");
  const void* blob;
  osc::osc_bundle_element_size_t size;
  (it++)->AsBlob(blob, size);
  ASSERT_EQ(size, 5u);
  // Compared by length because the blob starts with a zero byte, at which a string comparison
  // would stop.
  EXPECT_EQ(std::memcmp(blob, "\0\1\2\3\4", 5), 0);
  EXPECT_TRUE((it++)->AsBool());
  // Reaching the end here shows that nothing was written beyond the seven arguments.
  EXPECT_TRUE(it == m.ArgumentsEnd());
}

// Combines nesting with awkward lengths: a three-byte blob, an empty symbol of four bytes, and 37
// characters that take 40 with NUL and padding.
TEST(OscEncode, DecodeOfEncodeGivesTheArgumentsBack) {
  const std::vector<OscArg> args{Array{{Array{{Blob{{1, 2, 3}}, Symbol{""}}}, Long{-1}}},
                                 Midi{7}, String{std::string(37, 'x')}, Bool{false}};
  const ByteVec wire = encode("/round", args);
  // Each part is padded to four bytes, so the total must be a multiple of four as well.
  EXPECT_EQ(wire.size() % 4, 0u);
  auto message = decode(wire.data(), wire.size());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->address, "/round");
  EXPECT_EQ(message->args, args);
}

}  // namespace
