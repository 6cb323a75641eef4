/*
 * Checks the packet builder in two ways: against bytes worked out by hand, and by reading built
 * packets back and comparing the model values. The hand-written bytes matter because builder and
 * reader both rest on oscpack, so a mistake common to both directions would pass a round trip
 * unseen. The remaining tests cover type tags, the order of nested bundles, packets larger than
 * the first buffer and elements that must be refused.
 */
#include "tests/support/OscBuilder.h"

#include <gtest/gtest.h>

#include "tests/support/HexBytes.h"
#include "tests/support/OscReader.h"

namespace osc_test {
namespace {

using al_test::fromHex;
using al_test::toHex;

struct ExactCase {
  const char* name;
  Bytes built;
  const char* hex;  // the packet as OSC 1.0 lays it out, worked out by hand
};

TEST(OscBuilder, ProducesTheExactBytesOfKnownPackets) {
  // In the nested bundle the sizes count the bytes after them: 0x0c is 12, for 4 of address, 4 of
  // tags and 4 of int32; 0x1c is 28, for the inner header of 16, a size word of 4 and the 8 bytes
  // of "/b".
  const ExactCase cases[] = {
      {"done with int", message("/done", {"/b_alloc", 5}),
       "2f646f6e 65000000 | 2c736900 | 2f625f61 6c6c6f63 00000000 | 00000005"},
      {"no arguments keep an empty tag string", message("/status"), "2f737461 74757300 | 2c000000"},
      {"int string float", message("/n_set", {1000, "freq", 440.0f}),
       "2f6e5f73 65740000 | 2c697366 00000000 | 000003e8 | 66726571 00000000 | 43dc0000"},
      {"blob padded to 4", message("/b", {Blob{{1, 2, 3, 4, 5}}}),
       "2f620000 | 2c620000 | 00000005 01020304 05000000"},
      {"empty blob", message("/b", {Blob{}}), "2f620000 | 2c620000 | 00000000"},
      {"64-bit values", message("/x", {-2L, 1.0, TimeTag{0x0000000100000000}}),
       "2f780000 | 2c686474 00000000 | ffffffff fffffffe | 3ff00000 00000000 | 00000001 00000000"},
      {"tags without payload and a char", message("/y", {'A', true, false, Nil{}, Infinitum{}, ArrayBegin{}, 1, ArrayEnd{}}),
       "2f790000 | 2c635446 4e495b69 5d000000 | 00000041 | 00000001"},
      {"symbol, midi and colour", message("/z", {Symbol{"abc"}, Midi{0x01903c40}, Rgba{0xff000080}}),
       "2f7a0000 | 2c536d72 00000000 | 61626300 | 01903c40 | ff000080"},
      {"nested bundle", bundle(5, {message("/a", {1}), bundle(7, {message("/b")})}),
       "2362756e 646c6500 00000000 00000005 | 0000000c 2f610000 2c690000 00000001 |"
       "0000001c 2362756e 646c6500 00000000 00000007 | 00000008 2f620000 2c000000"},
      {"empty bundle", bundle(1, {}), "2362756e 646c6500 00000000 00000001"},
      {"untyped words", untypedMessage("/n_free", {1000, 0.5f, -1}),
       "2f6e5f66 72656500 | 000003e8 | 3f000000 | ffffffff"},
      {"untyped address of 4 characters", untypedMessage("/abc"), "2f616263 00000000"},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the expected text through fromHex and toHex gives both sides the same spelling, so
    // its blanks and bars are there for the eye only.
    EXPECT_EQ(toHex(c.built), toHex(fromHex(c.hex)));
  }
  // 8 bytes for "/done", 4 for ",si", 12 for "/b_alloc" (8 characters need a further word for the
  // terminator) and 4 for the int32.
  EXPECT_EQ(message("/done", {"/b_alloc", 5}).size(), 28u);
}

TEST(OscBuilder, EveryArgumentTypeSurvivesTheRoundTrip) {
  // The values sit at edges: the ends of the integer ranges, strings just below and at a full
  // word, blobs that are empty or hold a zero byte and 0xff, and an array inside an array.
  const std::vector<Message> cases = {
      {"/s_new", {"default", 1000, 0, 1, "freq", 440.0f}},
      {"/limits", {INT32_MIN, INT32_MAX, -0.0f, 1e-38f, INT64_MIN, 1e300, TimeTag{~0ull}}},
      {"/empty-string", {"", "abc", "abcd"}},
      {"/blobs", {Blob{{'\0', '\xff', 'x'}}, Blob{}, Blob{{1, 2, 3, 4}}}},
      {"/flags", {true, false, Nil{}, Infinitum{}, 'z'}},
      {"/arrays", {ArrayBegin{}, 1, ArrayBegin{}, ArrayEnd{}, "x", ArrayEnd{}, 2.5f}},
      {"/others", {Symbol{"sym"}, Midi{0x00903c7f}, Rgba{0x12345678}}},
      {"/none", {}},
  };
  for (const Message& m : cases) {
    SCOPED_TRACE(m.address);
    const ReadResult r = read(encode(m));
    ASSERT_TRUE(r.ok()) << r.error;
    // message() gives null for a bundle, so the assertion has to come before the dereference
    // below.
    ASSERT_NE(r.message(), nullptr);
    EXPECT_EQ(*r.message(), m);
  }
}

TEST(OscBuilder, TypeTagsNameWhatIsOnTheWire) {
  const Message m{"/t", {1, 2.0f, "s", Blob{}, 3L, 4.0, TimeTag{}, 'c', true, false, Nil{}, Infinitum{},
                         Symbol{"S"}, Rgba{}, Midi{}, ArrayBegin{}, ArrayEnd{}}};
  // The string made from `bytes.data() + 4` stops at the tag string's terminator, so padding and
  // payload stay out of the comparison. The wire form starts with a comma that typeTags() leaves
  // out.
  const Bytes bytes = encode(m);
  // The tag string follows the 4-byte address "/t\0\0".
  EXPECT_EQ(std::string(bytes.data() + 4), ",ifsbhdtcTFNISrm[]");
  EXPECT_EQ(m.typeTags(), "ifsbhdtcTFNISrm[]");
}

TEST(OscBuilder, BundlesNestInTheGivenOrderAndKeepTheirTimeTags) {
  // The inner bundle stands between two messages and has a time tag of its own, so a lost level, a
  // changed order or a mixed-up time tag would show.
  const Bytes inner = bundle(0x2000000000000000ull, {message("/b", {2}), message("/c", {3})});
  const ReadResult r = read(bundle(0x1000000000000000ull, {message("/a", {1}), inner, message("/d", {4})}));
  ASSERT_TRUE(r.ok()) << r.error;

  const Bundle expected{TimeTag{0x1000000000000000ull},
                        {Message{"/a", {1}},
                         Bundle{TimeTag{0x2000000000000000ull}, {Message{"/b", {2}}, Message{"/c", {3}}}},
                         Message{"/d", {4}}}};
  EXPECT_EQ(r.packet, Packet(expected));

  const std::vector<Message> flat = flatten(r.packet);
  ASSERT_EQ(flat.size(), 4u);
  // The arguments were numbered 1 to 4 in reading order, so flattening has to enter the inner
  // bundle where it stands and not after "/d".
  for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(flat[i].args, std::vector<Arg>{int(i + 1)});
}

TEST(OscBuilder, LargePacketsOutgrowTheFirstBuffer) {
  // Far above the first 1024 bytes, so encode has to retry several times; the int32 behind the
  // blob shows that the data after it is intact too.
  const Blob big{Bytes(100000, 'q')};
  const ReadResult r = read(message("/d_recv", {big, 7}));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.message()->args[0].as<Blob>(), big);
  EXPECT_EQ(r.message()->args[1].i(), 7);
}

TEST(OscBuilder, RefusesABundleElementThatIsNotAPacket) {
  // Three bytes fail the reader's multiple-of-4 check and no bytes count as an empty packet;
  // bundle reports both as std::invalid_argument before it encodes anything.
  EXPECT_THROW(bundle(1, {Bytes{'/', 'a', 0}}), std::invalid_argument);
  EXPECT_THROW(bundle(1, {Bytes{}}), std::invalid_argument);
}

}  // namespace
}  // namespace osc_test
