#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace auralith_osc::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(const uint8_t* bytes, size_t length);
inline bool is_valid(std::string_view s) {
  return is_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace auralith_osc::utf8
