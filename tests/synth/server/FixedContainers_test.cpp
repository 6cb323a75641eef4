/*
 * Tests the containers of fixed capacity, whose room is set by reserve and which answer false
 * instead of growing when an item does not fit. The array is followed through a written-out
 * sequence of changes, with its storage address compared at the end. The sorted set and map are
 * driven by random operations next to std::set and std::map, which serve as the model for results,
 * order and lookups, and a short sequence covers a full set.
 */
#include "synth/server/FixedContainers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "synth/server/ReplyAddress.h"

namespace {

template <class T>
std::vector<T> Items(const FixedArray<T>& array)
{
    return std::vector<T>(array.begin(), array.end());
}

TEST(FixedArray, KeepsOrderWithinItsStorageAndRefusesWhatDoesNotFit)
{
    FixedArray<int32_t> ids;
    ids.reserve(4);
    // Kept to show later that insertions and removals shift items within the same storage.
    const int32_t* storage = ids.begin();
    for (int32_t id : {0, 1, 2, 3})
        ASSERT_TRUE(ids.push_back(id));
    EXPECT_TRUE(ids.full());
    EXPECT_FALSE(ids.push_back(4));
    // A refused insert must leave the items alone even at the front, where making room would mean
    // shifting all of them.
    EXPECT_FALSE(ids.insert(ids.begin(), 9));
    EXPECT_EQ(Items(ids), (std::vector<int32_t>{0, 1, 2, 3}));

    ids.pop_front();
    ids.erase(ids.begin() + 1);  // 2, from the middle
    EXPECT_EQ(Items(ids), (std::vector<int32_t>{1, 3}));
    ASSERT_TRUE(ids.push_back(0));
    ASSERT_TRUE(ids.insert(ids.begin() + 1, 3));
    EXPECT_EQ(Items(ids), (std::vector<int32_t>{1, 3, 3, 0}));
    // remove takes out every equal item and returns how many there were: 1 3 3 0 becomes 1 0 with
    // a result of 2.
    EXPECT_EQ(ids.remove(3), 2u);
    EXPECT_EQ(ids.remove(7), 0u);
    EXPECT_EQ(Items(ids), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.begin(), storage) << "taking and giving back never moved the items";

    // More room later keeps what is held; less is no change.
    ids.reserve(8);
    EXPECT_EQ(ids.capacity(), 8u);
    ids.reserve(2);
    EXPECT_EQ(ids.capacity(), 8u);
    EXPECT_EQ(Items(ids), (std::vector<int32_t>{1, 0}));

    FixedArray<int32_t> none;
    EXPECT_FALSE(none.push_back(1)) << "without reserve there is no room";
    EXPECT_TRUE(none.empty());
}

ReplyAddress Caller(uint8_t host, int32_t port, uintptr_t data)
{
    ReplyAddress address;
    // Clears the padding along with the members, so no byte of a key is left undetermined.
    std::memset(&address, 0, sizeof address);
    address.mAddress[15] = host;
    address.mPort = port;
    address.mReplyData = reinterpret_cast<void*>(data);
    return address;
}

// The sorted containers hold the keys that std::set and std::map would, in their order, through
// any run of inserts and erases that stays within the capacity; past it they refuse.
TEST(FixedSortedContainers, HoldWhatTheStandardOnesHoldInTheirOrderUpToTheirCapacity)
{
    constexpr size_t kCapacity = 16;
    FixedSortedSet<ReplyAddress> set;
    FixedSortedMap<ReplyAddress, int32_t> map;
    set.reserve(kCapacity);
    map.reserve(kCapacity);
    std::set<ReplyAddress> expectedSet;
    std::map<ReplyAddress, int32_t> expectedMap;

    // The fixed seed repeats the same sequence of random numbers on each run, so a failing step
    // can be reached again.
    std::mt19937 random(7);
    // Few distinct keys, so that inserts meet keys already there and erases meet absent ones.
    std::uniform_int_distribution<int> pick(0, 23);
    const auto key = [&] {
        const int k = pick(random);
        return Caller(static_cast<uint8_t>(k % 3), k / 3 % 4, static_cast<uintptr_t>(k % 2));
    };
    for (int step = 0; step < 2000; ++step) {
        const ReplyAddress address = key();
        if (random() % 2 != 0) {
            const bool room = expectedSet.size() < kCapacity;
            const bool isNew = expectedSet.count(address) == 0;
            EXPECT_EQ(set.insert(address), room && isNew);
            // The step number is the value, so an insert that overwrote the value of a key already
            // held would show in the comparison below.
            EXPECT_EQ(map.insert({address, step}), room && isNew);
            if (room) {
                expectedSet.insert(address);
                expectedMap.insert({address, step});
            }
        } else {
            EXPECT_EQ(set.erase(address), expectedSet.erase(address) == 1);
            EXPECT_EQ(map.erase(address), expectedMap.erase(address) == 1);
        }
        // The contents are compared in iteration order after each step, and the assertion stops at
        // the first difference, before later steps can hide where it began.
        ASSERT_EQ(std::vector<ReplyAddress>(set.begin(), set.end()),
                  std::vector<ReplyAddress>(expectedSet.begin(), expectedSet.end()))
            << "step " << step;
        ASSERT_EQ((std::vector<std::pair<ReplyAddress, int32_t>>(map.begin(), map.end())),
                  (std::vector<std::pair<ReplyAddress, int32_t>>(expectedMap.begin(), expectedMap.end())))
            << "step " << step;
        // A second random key makes the lookups independent of the key just inserted or erased.
        const ReplyAddress probe = key();
        EXPECT_EQ(set.count(probe), expectedSet.count(probe));
        const auto found = map.find(probe);
        // This has to be an assertion, because the lines after it dereference found and call at,
        // which throws for an absent key.
        ASSERT_EQ(found == map.end(), expectedMap.count(probe) == 0);
        if (found != map.end()) {
            EXPECT_EQ(found->second, expectedMap.at(probe));
        }
    }
    EXPECT_EQ(set.capacity(), kCapacity);
}

TEST(FixedSortedContainers, AKeyThatWouldGoFirstIsRefusedWhenFull)
{
    FixedSortedSet<int32_t> ids;
    ids.reserve(2);
    ASSERT_TRUE(ids.insert(5));
    ASSERT_TRUE(ids.insert(3));
    // The set holds 3 and 5 and is full. The refused 1 must not push out 5, the last item; once 3
    // is erased there is room and 1 goes to the front.
    EXPECT_FALSE(ids.insert(1));
    EXPECT_EQ((std::vector<int32_t>(ids.begin(), ids.end())), (std::vector<int32_t>{3, 5}));
    ASSERT_TRUE(ids.erase(3));
    EXPECT_FALSE(ids.erase(3));
    EXPECT_TRUE(ids.insert(1));
    EXPECT_EQ((std::vector<int32_t>(ids.begin(), ids.end())), (std::vector<int32_t>{1, 5}));
}

}  // namespace
