/*
 * Checks how names become keys of 32-bit words and how those keys are hashed and compared. str4cpy
 * writes the text zero-padded to whole words, and NameHash, NameKeyEqual and NameKeyWords then
 * find the key's end from the words alone, with no length passed along. The tests therefore look
 * at the padding, at the bytes beyond it and at keys with leftover data behind them.
 */
#include "synth/server/NameKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(NameKey, HashesMatchAnIndependentComputation) {
    // Reference values computed outside this code base from the published integer hash.
    struct IntCase {
        int32_t key;
        int32_t hash;
    };
    const IntCase ints[] = {{0, 1177991625}, {1, 1656419744}, {1000, 1723783296}, {-1, -594869350},
                            {0x7fffffff, 2074617017}};
    for (const IntCase& c : ints) EXPECT_EQ(IntHash(c.key), c.hash) << c.key;

    struct NameCase {
        const char* name;
        int32_t hash;
    };
    const NameCase names[] = {{"abc", 2056381852}, {"abcd", -1564361935}, {"s_new", 1789086439},
                              {"/s_new", 1252261868}};
    for (const NameCase& c : names) {
        int32_t key[8];
        str4cpy(key, c.name);
        EXPECT_EQ(NameHash(key), c.hash) << c.name;
    }
}

TEST(NameKey, Str4cpyPadsToAWordWithAtLeastOneZero) {
    struct Case {
        const char* text;
        size_t words;
    };
    // A key takes length / 4 + 1 words: "abc" fits in one with its zero, while "abcd" fills one
    // and needs a second for the zeros.
    const Case cases[] = {{"", 1}, {"a", 1}, {"abc", 1}, {"abcd", 2}, {"abcdefg", 2}, {"abcdefgh", 3}};
    for (const Case& c : cases) {
        unsigned char buf[16];
        // A non-zero fill shows both padding that was not written and a write past the key.
        std::memset(buf, 0xEE, sizeof buf);
        str4cpy(reinterpret_cast<int32_t*>(buf), c.text);
        size_t len = std::strlen(c.text);
        EXPECT_EQ(std::memcmp(buf, c.text, len), 0) << c.text;
        for (size_t i = len; i < c.words * 4; ++i) EXPECT_EQ(buf[i], 0) << c.text << " byte " << i;
        EXPECT_EQ(buf[c.words * 4], 0xEE) << c.text << ": written past the key";
        EXPECT_EQ(NameKeyWords(reinterpret_cast<int32_t*>(buf)), c.words) << c.text;
    }
}

TEST(NameKey, KeysEndAtTheirFirstWordWithAZeroFourthByte) {
    int32_t abc[4], abcd[4], abcdLater[4];
    str4cpy(abc, "abc");
    str4cpy(abcd, "abcd");
    std::memset(abcdLater, 0x55, sizeof abcdLater);
    str4cpy(abcdLater, "abcd");
    EXPECT_FALSE(NameKeyEqual(abc, abcd));
    EXPECT_NE(NameHash(abc), NameHash(abcd));
    EXPECT_TRUE(NameKeyEqual(abcd, abcdLater)) << "words after the last one are not part of the key";
    EXPECT_EQ(NameHash(abcd), NameHash(abcdLater));

    // The second word of abNoise is zero so that its key, which runs on past the first word, ends
    // inside the array.
    int32_t ab[2], abNoise[2] = {0, 0};
    str4cpy(ab, "ab");
    std::memcpy(abNoise, "ab\0x", 4);  // the fourth byte decides where a key ends, not the third
    EXPECT_FALSE(NameKeyEqual(ab, abNoise));
}

}  // namespace
