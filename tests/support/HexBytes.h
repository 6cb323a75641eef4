#pragma once
// Byte strings written as hexadecimal, so that an expected packet or file can be spelled out
// in a test and a mismatch shows where it differs.

#include <string>
#include <string_view>
#include <vector>

namespace al_test {

// "2f 64 6f6e" -> {0x2f, 0x64, 0x6f, 0x6e}. Whitespace and '|' separate nothing and are
// skipped, so a test may group bytes as it likes; any other character throws.
std::vector<char> fromHex(std::string_view text);

// {0x2f, 0x64} -> "2f 64"; a line break after every 16 bytes keeps long diffs readable.
std::string toHex(const std::vector<char>& bytes);

}  // namespace al_test
