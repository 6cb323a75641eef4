// Raw byte assembly for hand-made (often deliberately broken) OSC packets, independent of
// the codec under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace codec_test {

using ByteVec = std::vector<uint8_t>;

// Text, NUL, zero pad to a multiple of 4.
inline ByteVec str(std::string_view s) {
  ByteVec out(s.begin(), s.end());
  out.push_back(0);
  while (out.size() % 4) out.push_back(0);
  return out;
}

// Text exactly as given, no terminator, no pad.
inline ByteVec raw(std::string_view s) { return ByteVec(s.begin(), s.end()); }

inline ByteVec be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

inline ByteVec be64(uint64_t v) {
  ByteVec out = be32(uint32_t(v >> 32));
  ByteVec lo = be32(uint32_t(v));
  out.insert(out.end(), lo.begin(), lo.end());
  return out;
}

inline ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "#bundle", time tag, then each element behind its big-endian size.
inline ByteVec bundle(uint64_t timetag, std::initializer_list<ByteVec> elements) {
  ByteVec out = cat({str("#bundle"), be64(timetag)});
  for (const ByteVec& e : elements) {
    ByteVec size = be32(uint32_t(e.size()));
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

}  // namespace codec_test

#include <cctype>
#include <string>

namespace codec_test {

// A test-name-safe form of a case description.
inline std::string case_name(const char* what) {
  std::string name;
  for (const char* p = what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

}  // namespace codec_test
