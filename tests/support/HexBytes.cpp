/*
 * Turns hexadecimal text into bytes and back; the line breaks and spaces toHex writes are among
 * the separators fromHex skips.
 */
#include "tests/support/HexBytes.h"

#include <stdexcept>

namespace al_test {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<char> fromHex(std::string_view text) {
  std::vector<char> bytes;
  // First digit of a pair, or -1 when none is waiting. Separators leave it alone, so "6 f" still
  // reads as 0x6f.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '|') continue;
    const int n = nibble(c);
    if (n < 0) throw std::invalid_argument(std::string("not a hex digit: ") + c);
    if (high < 0) {
      high = n;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | n));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return bytes;
}

std::string toHex(const std::vector<char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Written before each byte but the first, so nothing trails the text; byte 16 starts the
    // second line.
    if (i > 0) text += (i % 16 == 0) ? '\n' : ' ';
    // Where char is signed, 0xff would shift to a negative index into kDigits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace al_test
