// Runs the decoder's fuzz checks over a generated corpus of valid packets, every prefix of
// them and many seeded mutations. Each input sits in a heap block of exactly its size, so the
// address sanitizer reports any read past the end of a packet.

#include <gtest/gtest.h>

#include <random>

#define OSC_DECODE_FUZZ_NO_ENTRY
#include "fuzz/osc_decode_fuzz.cpp"
#include "codec_test_bytes.h"

namespace {

using namespace codec_test;
using auralith_osc::osc::decode_packet_depth;

// The seeds must end exactly at their last argument, because trailing bytes are ignored and would
// let a strict prefix decode. The order matters too: seed_bundles picks messages by index. The
// second seed holds scalar, payload-free, string, blob and nested array tags, and its three-byte
// blob carries one pad byte.
std::vector<ByteVec> seed_messages() {
  return {
      cat({str("/s_new"), str(",siiisf"), str("default"), be32(1000), be32(0), be32(1), str("freq"),
           be32(0x43DC0000)}),
      cat({str("/every"), str(",ifhdtcrmTFNIsSb[i[s]]"), be32(1), be32(0x3F800000), be64(2),
           be64(0x4000000000000000ULL), be64(3), be32('c'), be32(4), be32(5), str("str"), str("sym"),
           be32(3), ByteVec{1, 2, 3, 0}, be32(6), str("deep")}),
      cat({str("/blob4"), str(",b"), be32(4), ByteVec{9, 9, 9, 9}}),
      cat({str("/empty"), str(",")}),
      cat({str("/utf8/\xC3\xBC"), str(",s"), str("\xF0\x9F\x8E\xB9")}),
  };
}

// Covers a flat bundle, a bundle holding both a filled and an empty bundle, and a bundle with no
// elements, so that element boundaries occur at the header, between elements and at the end.
std::vector<ByteVec> seed_bundles() {
  const auto m = seed_messages();
  return {
      bundle(1, {m[0], m[3]}),
      bundle(2, {bundle(3, {m[1]}), m[2], bundle(4, {})}),
      bundle(5, {}),
  };
}

std::string run_checks(const ByteVec& input) {
  const ByteVec exact(input);  // exactly sized heap copy
  return osc_decode_fuzz::check_decode_properties(exact.data(), exact.size());
}

// If a seed did not decode, the prefix and mutation tests would start from broken input and prove
// little, so this checks the seeds first.
TEST(OscDecodeCorpus, SeedsDecodeAndHoldTheProperties) {
  for (const auto& seeds : {seed_messages(), seed_bundles()}) {
    for (const ByteVec& seed : seeds) {
      EXPECT_TRUE(decode_packet_depth(seed.data(), seed.size(), 0));
      EXPECT_EQ(run_checks(seed), "");
    }
  }
}

// A message has no point before its end at which it is complete: even the last seed byte is
// needed, including the pad of a type-tag string without arguments.
TEST(OscDecodeCorpus, EveryStrictPrefixOfAMessageFails) {
  for (const ByteVec& seed : seed_messages()) {
    for (size_t n = 0; n < seed.size(); ++n) {
      const ByteVec prefix(seed.begin(), seed.begin() + n);
      EXPECT_FALSE(decode_packet_depth(prefix.data(), prefix.size(), 0)) << n << " bytes";
      EXPECT_EQ(run_checks(prefix), "");
    }
  }
}

// Offsets at which a top-level bundle's elements end.
std::vector<size_t> element_ends(const ByteVec& b) {
  // The 16-byte header, eight bytes of "#bundle" with its NUL and eight of time tag, is already a
  // complete empty bundle, so 16 is the first boundary.
  std::vector<size_t> ends{16};
  for (size_t at = 16; at + 4 <= b.size();) {
    // Steps over the big-endian size word and the element behind it. The first seed bundle has
    // elements of 48 and 12 bytes, giving 16, then 16 + 4 + 48 = 68, then 68 + 4 + 12 = 84. Inner
    // bundles are skipped whole, so their own boundaries are not listed.
    at += 4 + ((size_t(b[at]) << 24) | (size_t(b[at + 1]) << 16) | (size_t(b[at + 2]) << 8) | b[at + 3]);
    ends.push_back(at);
  }
  return ends;
}

TEST(OscDecodeCorpus, BundlePrefixDecodesOnlyAtElementBoundaries) {
  for (const ByteVec& seed : seed_bundles()) {
    const auto ends = element_ends(seed);
    // The range includes the full size, unlike the message test, because the whole bundle is one
    // of the boundaries expected to decode.
    for (size_t n = 0; n <= seed.size(); ++n) {
      const ByteVec prefix(seed.begin(), seed.begin() + n);
      const bool boundary = std::find(ends.begin(), ends.end(), n) != ends.end();
      EXPECT_EQ(decode_packet_depth(prefix.data(), prefix.size(), 0).has_value(), boundary)
          << n << " bytes";
      EXPECT_EQ(run_checks(prefix), "");
    }
  }
}

// Byte flips, size words replaced by extreme values, insertions, deletions and splices.
ByteVec mutate(const ByteVec& seed, const ByteVec& other, std::mt19937& rng) {
  ByteVec b = seed;
  const int edits = 1 + int(rng() % 4);
  // Erasing or splicing can leave no bytes, and the modulo by b.size() below would then divide by
  // zero, so the loop stops early.
  for (int e = 0; e < edits && !b.empty(); ++e) {
    const size_t at = rng() % b.size();
    switch (rng() % 6) {
      case 0: b[at] ^= uint8_t(1u << (rng() % 8)); break;
      case 1: b[at] = uint8_t(rng()); break;
      case 2: {
        static constexpr uint32_t kWords[] = {0, 1, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000};
        const ByteVec w = be32(kWords[rng() % std::size(kWords)]);
        // Rounds down to a multiple of four, where OSC puts its size words: at = 7 overwrites
        // bytes 4 to 7. The loop still checks the end, since earlier insertions and deletions can
        // leave a last word of fewer than four bytes.
        const size_t aligned = at & ~size_t{3};
        for (size_t k = 0; k < 4 && aligned + k < b.size(); ++k) b[aligned + k] = w[k];
        break;
      }
      // The literal has nine chosen characters, one of them the embedded NUL; the modulo of 9
      // leaves out the terminating NUL that the compiler adds.
      case 3: b.insert(b.begin() + at, uint8_t("[]#,\0/bsi"[rng() % 9])); break;
      // Removes one to eight bytes, cut off at the end of the packet.
      case 4: b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + 1 + rng() % 8)); break;
      case 5: {
        // May equal other.size(), in which case nothing is appended and the edit is a plain
        // truncation at the chosen offset.
        const size_t from = rng() % (other.size() + 1);
        b.resize(at);
        b.insert(b.end(), other.begin() + from, other.end());
        break;
      }
    }
  }
  return b;
}

// Five messages and three bundles with 4000 mutations each give 32000 inputs. Whether a mutation
// decodes is not asserted, since some edits leave a valid packet; only the properties are. The
// ASSERT stops at the first fault and names the seed and round that produced it.
TEST(OscDecodeCorpus, MutatedPacketsNeverReadPastTheirEnd) {
  std::vector<ByteVec> seeds = seed_messages();
  for (ByteVec& b : seed_bundles()) seeds.push_back(std::move(b));
  std::mt19937 rng(20261213);  // fixed, so a failure reproduces
  constexpr int kMutationsPerSeed = 4000;
  for (size_t s = 0; s < seeds.size(); ++s) {
    for (int i = 0; i < kMutationsPerSeed; ++i) {
      const ByteVec input = mutate(seeds[s], seeds[rng() % seeds.size()], rng);
      const std::string fault = run_checks(input);
      ASSERT_EQ(fault, "") << "seed " << s << " mutation " << i;
    }
  }
}

}  // namespace
