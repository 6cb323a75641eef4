/*
 * Packs names into zero-padded words, and hashes, compares and measures them a word at a time up
 * to the word whose top byte is zero. A key without such a word would be read past its end.
 */
#include "synth/server/NameKey.h"

#include <cstring>

namespace {

// Assembled byte by byte, so hashes are the same whatever the machine's byte order.
inline uint32_t LoadWord(const int32_t* key, size_t i) {
    unsigned char b[4];
    std::memcpy(b, key + i, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

inline bool IsLastWord(uint32_t word) { return (word >> 24) == 0; }

}  // namespace

int32_t IntHash(int32_t key) {
    uint32_t h = static_cast<uint32_t>(key);
    h += ~(h << 15);
    h ^= h >> 10;
    h += h << 3;
    h ^= h >> 6;
    h += ~(h << 11);
    h ^= h >> 16;
    return static_cast<int32_t>(h);
}

int32_t NameHash(const int32_t* key) {
    uint32_t h = 0;
    for (size_t i = 0;; ++i) {
        uint32_t word = LoadWord(key, i);
        h = static_cast<uint32_t>(IntHash(static_cast<int32_t>(h + word)));
        if (IsLastWord(word)) return static_cast<int32_t>(h);
    }
}

bool NameKeyEqual(const int32_t* a, const int32_t* b) {
    for (size_t i = 0;; ++i) {
        uint32_t word = LoadWord(a, i);
        // Tested before the end check: as long as the words match, both keys end together and
        // neither is overrun.
        if (word != LoadWord(b, i)) return false;
        if (IsLastWord(word)) return true;
    }
}

size_t NameKeyWords(const int32_t* key) {
    size_t i = 0;
    while (!IsLastWord(LoadWord(key, i))) ++i;
    return i + 1;
}

void str4cpy(int32_t* dst, const char* src) {
    size_t len = std::strlen(src);
    // Length 3 gives 0 + 4 = 4 bytes; length 4 gives 4 + 4 = 8, a whole extra word of zeros.
    size_t padded = (len & ~size_t{3}) + 4;
    char* out = reinterpret_cast<char*>(dst);
    std::memcpy(out, src, len);
    std::memset(out + len, 0, padded - len);
}
