#pragma once

// A text that a reply carries (a client's path, a reason quoting one, a name a client set) but
// whose buffer cannot hold it whole.

#include <cstddef>
#include <string>
#include <string_view>

// What stands for the cut middle; a text no longer than it cannot be made shorter.
inline constexpr std::string_view kCut = "...";

// `text` at most `maxBytes` long (and never shorter than kCut): its middle gives way to kCut, so
// that its start and its end (a reason, a file name) stay, and no UTF-8 character is cut in two.
inline std::string cutMiddleToFit(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    const std::size_t keep = maxBytes > kCut.size() ? maxBytes - kCut.size() : 0;
    const auto continuesCharacter = [&](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    std::size_t headEnd = keep / 2;
    std::size_t tailStart = text.size() - (keep - keep / 2);
    while (headEnd > 0 && continuesCharacter(headEnd)) --headEnd;
    while (continuesCharacter(tailStart)) ++tailStart;
    return text.substr(0, headEnd).append(kCut).append(text, tailStart, std::string::npos);
}
