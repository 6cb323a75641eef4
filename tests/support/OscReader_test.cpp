/*
 * Feeds the OSC reader hand-written malformed packets, bundles nested to a chosen depth and
 * randomly damaged copies of valid packets, and checks that it returns either a packet or an error
 * text. The fixed cases pin down which error is reported, while the random ones require only that
 * both outcomes occur. Valid input comes from the builder functions, and the expected messages are
 * compared through the equality operators of the test model.
 */
#include "tests/support/OscReader.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/HexBytes.h"
#include "tests/support/OscBuilder.h"

namespace osc_test {
namespace {

using al_test::fromHex;

struct MalformedCase {
  const char* name;
  const char* hex;
  const char* error;  // part of the expected error text
};

// An error inside a bundle must surface with the text of the inner fault: a cut-off int gives the
// same words bare or as a bundle element. A negative blob size is expected to be refused like one
// that is too large.
TEST(OscReader, ReportsMalformedPacketsInsteadOfReadingPastThem) {
  const MalformedCase cases[] = {
      {"empty", "", "empty packet"},
      {"not a multiple of 4", "2f6100", "multiple of 4"},
      {"address without terminator", "2f616263", "address not terminated"},
      {"words without type tags", "2f610000 00000001", "type tags not present"},
      {"tag string without terminator", "2f610000 2c696969", "type tags not terminated"},
      {"int missing", "2f610000 2c690000", "argument 'i' cut off"},
      {"double cut in half", "2f610000 2c640000 00000000", "argument 'd' cut off"},
      {"string without terminator", "2f610000 2c730000 61626364", "string argument not terminated"},
      {"blob longer than the message", "2f610000 2c620000 00000010 01020304", "blob larger than the message"},
      {"blob of negative size", "2f610000 2c620000 ffffffff 00000000", "blob larger than the message"},
      {"blob size missing", "2f610000 2c620000", "blob size cut off"},
      {"unknown tag", "2f610000 2c7a0000", "unknown type tag 'z'"},
      {"bundle without time tag", "2362756e 646c6500 00000000", "shorter than its header"},
      {"bundle with a wrong head", "2362756e 646c5800 00000000 00000001", "bad bundle header"},
      {"element larger than the bundle", "2362756e 646c6500 00000000 00000001 00000010 2f610000",
       "element larger than the bundle"},
      {"element size cut off", "2362756e 646c6500 00000000 00000001 0000", "multiple of 4"},
      {"element of size 0", "2362756e 646c6500 00000000 00000001 00000000", "empty packet"},
      {"element of odd size", "2362756e 646c6500 00000000 00000001 00000002 2f610000", "multiple of 4"},
      {"malformed message inside a bundle", "2362756e 646c6500 00000000 00000001 00000008 2f610000 2c690000",
       "argument 'i' cut off"},
  };
  for (const MalformedCase& c : cases) {
    // All cases share the same assertion lines, so the trace is what names the failing one. EXPECT
    // rather than ASSERT lets the remaining cases run.
    SCOPED_TRACE(c.name);
    const Bytes bytes = fromHex(c.hex);
    const ReadResult r = read(bytes);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_EQ(r.message(), nullptr);
  }
}

TEST(OscReader, ReadsABareAddressAsAMessageWithoutArguments) {
  const ReadResult r = read(untypedMessage("/status"));
  // Must stop the test on failure, since message() is then null and the next line dereferences it.
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(*r.message(), (Message{"/status", {}}));
}

// Wraps one message in the given number of bundles, from the inside out. Each layer adds 20 bytes:
// a 16-byte bundle header and a 4-byte element size.
Bytes nested(int depth) {
  Bytes b = message("/deep");
  for (int i = 0; i < depth; ++i) {
    Bytes outer = fromHex("2362756e 646c6500 00000000 00000001");
    const auto n = static_cast<std::uint32_t>(b.size());
    // The size goes out high byte first, so 32 becomes 00 00 00 20.
    for (int shift = 24; shift >= 0; shift -= 8) outer.push_back(static_cast<char>(n >> shift));
    outer.insert(outer.end(), b.begin(), b.end());
    b = std::move(outer);
  }
  return b;
}

// Pins the nesting limit only loosely: 20 levels must be read and 200 refused.
TEST(OscReader, BoundsTheNestingOfBundles) {
  const ReadResult shallow = read(nested(20));
  ASSERT_TRUE(shallow.ok()) << shallow.error;
  EXPECT_EQ(flatten(shallow.packet), (std::vector<Message>{Message{"/deep", {}}}));

  const ReadResult deep = read(nested(200));
  EXPECT_FALSE(deep.ok());
  EXPECT_NE(deep.error.find("nested too deeply"), std::string::npos) << deep.error;
}

// Damaged copies of valid packets (bytes overwritten, cut short, words inserted) must come
// back as packets or as errors; AddressSanitizer turns any read beyond the bytes into a failure.
TEST(OscReader, SurvivesDamagedPackets) {
  const std::vector<Bytes> seeds = {
      message("/done", {"/b_alloc", 5}),
      message("/x", {Blob{{1, 2, 3, 4, 5}}, 1.5, 7L, TimeTag{9}, Symbol{"ab"}, ArrayBegin{}, 1, ArrayEnd{}}),
      bundle(5, {message("/a", {1}), bundle(7, {message("/b", {"hello"})})}),
  };
  // The constant seed repeats the same damage on each run of a build, so a failure can be
  // reproduced.
  std::mt19937 rng(20261213);
  int accepted = 0;
  int refused = 0;
  for (int iteration = 0; iteration < 30000; ++iteration) {
    Bytes b = seeds[iteration % seeds.size()];
    // Applies one to four damages. Cutting and inserting both keep the length a multiple of 4, so
    // packets get past the length check to the deeper ones. A cut can leave nothing, hence the
    // empty checks before taking a remainder by the size; inserting works on an empty packet too.
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      switch (rng() % 4) {
        case 0: if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng()); break;
        case 1: if (!b.empty()) b.resize(rng() % b.size() / 4 * 4); break;
        case 2: if (!b.empty()) b[rng() % b.size()] = (rng() % 2) ? '\0' : '\xff'; break;
        default: b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), 4, static_cast<char>(rng()));
      }
    }
    const Bytes exact(b);  // a heap block of exactly this size, so an overread is caught
    const ReadResult r = read(exact.data(), exact.size());
    ++(r.ok() ? accepted : refused);
    EXPECT_NE(r.ok(), !r.error.empty());
  }
  // Both outcomes occur, so the damage reaches the checks rather than bypassing them.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace osc_test
