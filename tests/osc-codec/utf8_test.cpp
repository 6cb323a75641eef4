/*
 * Runs a table of short byte sequences through the UTF-8 validator and compares the verdict with
 * the expected one. The cases sit on both sides of the encoding's limits, where a loose check
 * would go wrong.
 */
#include "osc-codec/utf8.h"

#include <gtest/gtest.h>

#include "codec_test_bytes.h"

namespace {

struct Utf8Case {
  const char* what;
  std::string bytes;
  bool valid;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.what; }


class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, Strict) {
  // Exact-size heap copy: a validator reading past a truncated sequence is caught.
  const std::vector<uint8_t> exact(GetParam().bytes.begin(), GetParam().bytes.end());
  EXPECT_EQ(auralith_osc::utf8::is_valid(exact.data(), exact.size()), GetParam().valid)
      << GetParam().what;
}

// U+10FFFF (F4 8F BF BF) passes and the next value, F4 90 80 80, fails; U+D7FF passes and the
// surrogate U+DC00 fails. The overlong cases hold the largest value that fits a shorter form, such
// as U+007F in two bytes, so a check that is off by one would accept them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Validity,
    ::testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii", "/abc", true},
                      Utf8Case{"two-byte", "\xC3\xBC", true},
                      Utf8Case{"three-byte", "\xE2\x82\xAC", true},
                      Utf8Case{"four-byte max", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", false},
                      Utf8Case{"overlong two-byte", "\xC1\xBF", false},
                      Utf8Case{"overlong three-byte", "\xE0\x9F\xBF", false},
                      Utf8Case{"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
                      Utf8Case{"surrogate", "\xED\xB0\x80", false},
                      Utf8Case{"last before surrogates", "\xED\x9F\xBF", true},
                      Utf8Case{"lone continuation", "\x80", false},
                      Utf8Case{"sequence cut at the end", "a\xE2\x82", false},
                      Utf8Case{"bad continuation", "\xE2\x28\xA1", false},
                      Utf8Case{"F5 lead", "\xF5\x80\x80\x80", false}),
    [](const auto& info) { return codec_test::case_name(info.param.what); });

}  // namespace
