/*
 * Checks that port names become safe, unique OSC names. The first parameterised suite passes a
 * whole list to normalize_ports and compares each entry's raw and mapped name by index; the second
 * passes single strings to osc_safe_name, so a mapping error can be told apart from a numbering
 * error.
 */
#include "osc-codec/normalize.h"

#include <gtest/gtest.h>

#include "codec_test_bytes.h"

namespace {

using auralith_osc::normalize::normalize_ports;
using auralith_osc::normalize::osc_safe_name;
using auralith_osc::normalize::PortInfo;

struct NamesCase {
  const char* what;
  std::vector<std::string> names;
  std::vector<std::string> expected;
};
// gtest finds this by argument-dependent lookup and prints the case's description instead of
// dumping its fields.
void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.what; }


class NormalizePorts : public ::testing::TestWithParam<NamesCase> {};

TEST_P(NormalizePorts, GivesUniqueSafeNamesInInputOrder) {
  const auto ports = normalize_ports(GetParam().names);
  // Must be an ASSERT, since the loop indexes names and expected by the result's length. Each case
  // therefore needs as many expected entries as names.
  ASSERT_EQ(ports.size(), GetParam().names.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].raw_name, GetParam().names[i]);
    EXPECT_EQ(ports[i].osc_name, GetParam().expected[i]) << "entry " << i;
  }
}

// A suffix is tried until the result is free, counting names handed out earlier. For {"A", "a",
// "a_2"} the second entry takes a_2, so the third, whose own name is now taken, becomes a_2_2. For
// {"x_2", "x", "x"} the last entry finds both x and x_2 in use and gets x_3.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizePorts,
    ::testing::Values(
        NamesCase{"collisions after mapping", {"IAC Bus 1", "iac bus 1", "IAC/Bus:1"},
                  {"iac_bus_1", "iac_bus_1_2", "iac_bus_1_3"}},
        NamesCase{"suffix that is itself taken", {"A", "a", "a_2"}, {"a", "a_2", "a_2_2"}},
        NamesCase{"a later name already holding a suffix", {"x_2", "x", "x"}, {"x_2", "x", "x_3"}},
        NamesCase{"empty names", {"", ""}, {"", "_2"}},
        NamesCase{"many duplicates count on past nine",
                  {"p", "p", "p", "p", "p", "p", "p", "p", "p", "p", "p"},
                  {"p", "p_2", "p_3", "p_4", "p_5", "p_6", "p_7", "p_8", "p_9", "p_10", "p_11"}},
        NamesCase{"no input", {}, {}}),
    [](const auto& info) { return codec_test::case_name(info.param.what); });

struct SafeNameCase {
  const char* what;
  std::string name;
  std::string expected;
};
void PrintTo(const SafeNameCase& c, std::ostream* os) { *os << c.what; }


class OscSafeName : public ::testing::TestWithParam<SafeNameCase> {};

TEST_P(OscSafeName, MapsCharacters) {
  EXPECT_EQ(osc_safe_name(GetParam().name), GetParam().expected) << GetParam().what;
}

// The literals are split after \xAF because a hex escape would otherwise swallow the "c" of "code"
// as another digit. Lowercasing can change the byte length: the two bytes C4 B0 become three, "i"
// plus a combining dot, and the three-byte Kelvin sign becomes one.
INSTANTIATE_TEST_SUITE_P(
    Cases, OscSafeName,
    ::testing::Values(
        SafeNameCase{"all eleven OSC characters", " #*,/:?[]{}", "___________"},
        SafeNameCase{"nothing trimmed or collapsed", "  A  ", "__a__"},
        SafeNameCase{"other punctuation kept", "a-b.c_d!(e)", "a-b.c_d!(e)"},
        SafeNameCase{"latin letters with diacritics", "\xC3\x9Cn\xC3\xAF" "code Pad",
                     "\xC3\xBCn\xC3\xAF" "code_pad"},
        SafeNameCase{"greek capitals incl sigma without final form", "\xCE\xA3\xCE\xA9\xCE\xA3",
                     "\xCF\x83\xCF\x89\xCF\x83"},
        SafeNameCase{"cyrillic", "\xD0\x9C\xD0\x98\xD0\x94\xD0\x98", "\xD0\xBC\xD0\xB8\xD0\xB4\xD0\xB8"},
        SafeNameCase{"capital I with dot becomes two characters", "\xC4\xB0", "i\xCC\x87"},
        SafeNameCase{"alternating Latin Extended-A", "\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},
        SafeNameCase{"Kelvin sign maps to k", "\xE2\x84\xAA", "k"},
        SafeNameCase{"fullwidth capital A", "\xEF\xBC\xA1", "\xEF\xBD\x81"},
        SafeNameCase{"Deseret capital outside the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        SafeNameCase{"lowercase and CJK unchanged", "abc\xE6\x97\xA5", "abc\xE6\x97\xA5"},
        SafeNameCase{"empty stays empty", "", ""},
        SafeNameCase{"invalid bytes are kept", "A\xFF/B", "a\xFF_b"}),
    [](const auto& info) { return codec_test::case_name(info.param.what); });

}  // namespace
