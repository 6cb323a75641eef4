#pragma once

// A text that a reply carries (a client's path, a reason quoting one, a name a client set) but
// whose buffer cannot hold it whole.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// What stands for the cut middle; a text no longer than it cannot be made shorter.
inline constexpr std::string_view kCut = "...";

// Where a text longer than `maxBytes` is cut: its bytes before `headEnd` and from `tailStart` on
// stay, with kCut between them, and no UTF-8 character is cut in two.
struct MiddleCut {
    std::size_t headEnd;
    std::size_t tailStart;
};

inline MiddleCut middleCutOf(std::string_view text, std::size_t maxBytes) {
    const std::size_t keep = maxBytes > kCut.size() ? maxBytes - kCut.size() : 0;
    const auto continuesCharacter = [&](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    std::size_t headEnd = keep / 2;
    std::size_t tailStart = text.size() - (keep - keep / 2);
    while (headEnd > 0 && continuesCharacter(headEnd)) --headEnd;
    while (continuesCharacter(tailStart)) ++tailStart;
    return {headEnd, tailStart};
}

// `text` at most `maxBytes` long (and never shorter than kCut): its middle gives way to kCut, so
// that its start and its end (a reason, a file name) stay, and no UTF-8 character is cut in two.
inline std::string cutMiddleToFit(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    const MiddleCut cut = middleCutOf(text, maxBytes);
    return text.substr(0, cut.headEnd).append(kCut).append(text, cut.tailStart, std::string::npos);
}

// The same text written into `out`, which holds `maxBytes` bytes and a terminating zero, for code
// that may not allocate (the audio thread); `maxBytes` is at least the length of kCut. Returns the
// length written.
inline std::size_t cutMiddleToFit(std::string_view text, std::size_t maxBytes, char* out) {
    if (text.size() <= maxBytes) {
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        return text.size();
    }
    const MiddleCut cut = middleCutOf(text, maxBytes);
    std::size_t n = 0;
    const auto put = [&](std::string_view piece) {
        std::memcpy(out + n, piece.data(), piece.size());
        n += piece.size();
    };
    put(text.substr(0, cut.headEnd));
    put(kCut);
    put(text.substr(cut.tailStart));
    out[n] = '\0';
    return n;
}
