/*
 * Writes a known pattern, reads files whole and lists folders, so that a test can compare contents
 * before and after.
 */
#include "tests/support/FileBytes.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace al_test {

std::string writeFileBytes(const std::filesystem::path& path, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    // The temporary stream closes at the end of this statement, so the data is flushed before the
    // return.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return bytes;
}

std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // directory_iterator promises no order; sorting makes the result comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace al_test
