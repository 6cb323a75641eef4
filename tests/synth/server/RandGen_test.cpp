/*
 * Checks how RandGen turns a seed into three state words, how it steps them and how it scales its
 * output to floats. The expected states are the integer hash of the seed XORed with three
 * constants, with a replacement for words that come out too small. To reach those limits,
 * SeedWithHash runs the hash backwards from a chosen value, with one helper that undoes a
 * multiplication modulo 2^32 and one that undoes a xor-shift.
 */
#include "synth/server/RandGen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>

namespace {

// Inverse of the integer hash, so a test can pick the seed that lands on a chosen hash.
uint32_t InverseOfOdd(uint32_t a)
{
    // Newton's iteration modulo 2^32. For odd a, a * a is 1 modulo 8, so x = a already has 3
    // correct low bits; a round doubles them (6, 12, 24, 48), so five rounds cover 32 bits. An
    // even a has no inverse.
    uint32_t x = a;
    for (int i = 0; i < 5; ++i)
        x *= 2u - a * x;
    return x;
}

uint32_t UndoXorShiftRight(uint32_t h, int k)
{
    // The top k bits of h were not changed by the shift, so they start out right, and a pass fixes
    // k more. For k = 6 that is 6 passes: 6 + 36 bits, more than 32.
    uint32_t x = h;
    for (int i = 0; i < 32 / k + 1; ++i)
        x = h ^ (x >> k);
    return x;
}

uint32_t SeedWithHash(uint32_t h)
{
    // The hash steps are undone last to first. A step h + ~(h << 11) equals h * (1 - 2^11) - 1,
    // hence the 1 added back before multiplying by the inverse; h + (h << 3) is h * 9.
    h = UndoXorShiftRight(h, 16);
    h = (h + 1u) * InverseOfOdd(1u - (1u << 11));
    h = UndoXorShiftRight(h, 6);
    h = h * InverseOfOdd(9u);
    h = UndoXorShiftRight(h, 10);
    h = (h + 1u) * InverseOfOdd(1u - (1u << 15));
    return h;
}

TEST(RandGen, SeedingReplacesDegenerateComponentStates)
{
    constexpr uint32_t k1 = 1243598713u, k2 = 3093459404u, k3 = 1821928721u;
    struct Case {
        const char* name;
        uint32_t hash;
        uint32_t s1, s2, s3;
    };
    // The smallest values kept are 2, 8 and 16. With hash k1 ^ 1, s1 would be 1, so k1 takes its
    // place, while s2 and s3 still come from the hash.
    const Case cases[] = {
        {"s1 would be 0", k1, k1, k1 ^ k2, k1 ^ k3},
        {"s1 would be 1", k1 ^ 1u, k1, k1 ^ 1u ^ k2, k1 ^ 1u ^ k3},
        {"s1 of 2 is kept", k1 ^ 2u, 2u, k1 ^ 2u ^ k2, k1 ^ 2u ^ k3},
        {"s2 would be 7", k2 ^ 7u, k2 ^ 7u ^ k1, k2, k2 ^ 7u ^ k3},
        {"s2 of 8 is kept", k2 ^ 8u, k2 ^ 8u ^ k1, 8u, k2 ^ 8u ^ k3},
        {"s3 would be 0", k3, k3 ^ k1, k3 ^ k2, k3},
        {"s3 would be 15", k3 ^ 15u, k3 ^ 15u ^ k1, k3 ^ 15u ^ k2, k3},
        {"s3 of 16 is kept", k3 ^ 16u, k3 ^ 16u ^ k1, k3 ^ 16u ^ k2, 16u},
    };
    for (const Case& c : cases) {
        const uint32_t seed = SeedWithHash(c.hash);
        // Stops here if the inverse and the real hash disagree, since the seed would then miss the
        // limit the case is about.
        ASSERT_EQ(static_cast<uint32_t>(IntHash(static_cast<int32_t>(seed))), c.hash) << c.name;
        RandGen g;
        g.init(seed);
        EXPECT_EQ(g.s1, c.s1) << c.name;
        EXPECT_EQ(g.s2, c.s2) << c.name;
        EXPECT_EQ(g.s3, c.s3) << c.name;
    }
}

TEST(RandGen, StepsMatchTheTaus88Sequence)
{
    // Reference values computed independently of this code base from the taus88 recurrences.
    struct Case {
        uint32_t seed;
        uint32_t s1, s2, s3;
        uint32_t out[3];
    };
    const Case cases[] = {
        {0u, 0x0c2976b0u, 0xfe54c805u, 0x2aaed4d8u, {0xdb887f52u, 0x129164c0u, 0x27671d79u}},
        {1u, 0x28a53ad9u, 0xdad8846cu, 0x0e2298b1u, {0xcf4a31ecu, 0xcc0cd3a5u, 0xf3b1d9a4u}},
        {12345u, 0x3e544e7au, 0xcc29f0cfu, 0x18d3ec12u, {0x5e43739cu, 0xc1bcc513u, 0x1509caa8u}},
        {0xFFFFFFFFu, 0x9694cce3u, 0x64e97256u, 0xb0136e8bu, {0xdf5f1599u, 0x296ae077u, 0x3b92d9d3u}},
    };
    for (const Case& c : cases) {
        RandGen g;
        g.init(c.seed);
        EXPECT_EQ(g.s1, c.s1) << c.seed;
        EXPECT_EQ(g.s2, c.s2) << c.seed;
        EXPECT_EQ(g.s3, c.s3) << c.seed;
        for (uint32_t expected : c.out)
            EXPECT_EQ(g.next(), expected) << "seed " << c.seed;
    }
}

TEST(RandGen, FloatsUseTheTop23BitsAndStayInRange)
{
    RandGen a, b;
    a.init(777);
    b.init(777);
    for (int i = 0; i < 20000; ++i) {
        // b supplies the raw words for a's floats, so both must take the same number of steps
        // through both loops. The 23 bits left fit a float exactly: the largest result is (2^23 -
        // 1) / 2^23, still below 1.
        const uint32_t bits = b.next() >> 9;
        const float f = a.frand();
        ASSERT_EQ(f, static_cast<float>(bits) / 8388608.f) << i;
        ASSERT_GE(f, 0.f);
        ASSERT_LT(f, 1.f);
    }
    for (int i = 0; i < 20000; ++i) {
        const uint32_t bits = b.next() >> 9;
        const float f = a.frand2();
        ASSERT_EQ(f, static_cast<float>(bits) / 4194304.f - 1.f) << i;
        ASSERT_GE(f, -1.f);
        ASSERT_LT(f, 1.f);
    }
}

TEST(RandGen, ComponentsNeverCollapseAfterAFlooredSeed)
{
    RandGen g;
    g.init(SeedWithHash(1243598713u));  // the s1 floor case
    std::set<uint32_t> seen;
    for (int i = 0; i < 5000; ++i) {
        seen.insert(g.next());
        // The masks drop the low bits that a step shifts out. A component with nothing else set
        // would become zero and stay there.
        ASSERT_NE(g.s1 & 0xFFFFFFFEu, 0u);
        ASSERT_NE(g.s2 & 0xFFFFFFF8u, 0u);
        ASSERT_NE(g.s3 & 0xFFFFFFF0u, 0u);
    }
    EXPECT_GT(seen.size(), 4990u);
}

} // namespace
