/*
 * Turns device and port names into text fit for an OSC address. osc_safe_name decodes each valid
 * UTF-8 sequence to a code point, replaces or lowercases it through a constant table of runs, and
 * encodes it again. normalize_ports then numbers any collisions; nothing is remembered between
 * calls.
 */
#include "osc-codec/normalize.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_set>

#include "osc-codec/utf8.h"

namespace auralith_osc::normalize {

namespace {

// Covers count code points from first, stride apart, each lowercased by adding delta. First 10,
// count 3 and stride 2 cover 10, 12 and 14: 11 fails the remainder test, 16 the count test.
struct LowercaseRun {
  uint32_t first;
  uint32_t count;
  uint32_t stride;
  int32_t delta;
};

// Must stay sorted by first, because lowercase_one searches it by bisection.
constexpr LowercaseRun kLowercaseRuns[] = {
#include "osc-codec/lowercase_runs.inc"
};

uint32_t lowercase_one(uint32_t cp) {
  // Last run starting at or before cp.
  auto it = std::upper_bound(std::begin(kLowercaseRuns), std::end(kLowercaseRuns), cp,
                             [](uint32_t c, const LowercaseRun& r) { return c < r.first; });
  if (it == std::begin(kLowercaseRuns)) return cp;
  const LowercaseRun& run = *std::prev(it);
  const uint32_t offset = cp - run.first;
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return cp;
  return static_cast<uint32_t>(static_cast<int32_t>(cp) + run.delta);
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
size_t sequence_length(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  const size_t left = s.size() - i;
  // The lead byte only proposes a length, which is_valid must confirm. Comparing with left first
  // keeps that call inside the string.
  const size_t len = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
  return len <= left && utf8::is_valid(p, len) ? len : 0;
}

uint32_t decode_sequence(const uint8_t* p, size_t len) {
  if (len == 1) return p[0];
  // The mask keeps the lead byte's payload bits, 0x1F for two bytes: C3 89 gives 3, then 3 << 6 |
  // 9 = 0xC9.
  uint32_t cp = p[0] & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

bool has_osc_meaning(uint32_t cp) {
  switch (cp) {
    case ' ': case '#': case '*': case ',': case '/': case ':':
    case '?': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string osc_safe_name(std::string_view name) {
  constexpr uint32_t kCapitalIWithDot = 0x130;  // the one code point whose lowercase is two
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const size_t len = sequence_length(name, i);
    if (len == 0) {
      out += name[i++];
      continue;
    }
    uint32_t cp = decode_sequence(reinterpret_cast<const uint8_t*>(name.data()) + i, len);
    i += len;
    if (has_osc_meaning(cp)) cp = '_';
    // A run yields one code point, so this case must be caught before lowercase_one.
    if (cp == kCapitalIWithDot) {
      out += 'i';
      append_utf8(out, 0x307);  // combining dot above
      continue;
    }
    append_utf8(out, lowercase_one(cp));
  }
  return out;
}

std::vector<PortInfo> normalize_ports(const std::vector<std::string>& names) {
  std::unordered_set<std::string> given;
  std::vector<PortInfo> ports;
  ports.reserve(names.size());
  for (const std::string& name : names) {
    const std::string base = osc_safe_name(name);
    std::string candidate = base;
    // Suffixed names count as taken too: a, a, a_2 become a, a_2, a_2_2.
    for (uint64_t n = 2; given.count(candidate) != 0; ++n) candidate = base + "_" + std::to_string(n);
    given.insert(candidate);
    ports.push_back({name, std::move(candidate)});
  }
  return ports;
}

}  // namespace auralith_osc::normalize
