#pragma once
// The bytes of files a test keeps an eye on: a file a command must leave as it was, and what is
// in a folder afterwards (a temporary left behind).

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace al_test {

// Writes `size` bytes of a pattern no sound file begins with to `path` (replacing what is there)
// and returns them.
std::string writeFileBytes(const std::filesystem::path& path, size_t size);

// Every byte of the file at `path`; empty when there is none.
std::string readFileBytes(const std::filesystem::path& path);

// The names of what the folder holds, in order.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

}  // namespace al_test
