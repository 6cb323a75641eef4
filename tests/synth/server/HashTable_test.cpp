/*
 * Tests the name-keyed HashTable and the ID-keyed IntHashTable for capacity and growth, refused
 * adds, removal inside probe clusters and failed slot allocation. Both tables store pointers to
 * items that the tests own, so the items must stay alive while a table can still reach them. An
 * item brings its own key and precomputed hash, which is masked down to a home slot. The slot
 * array is twice as long as the item capacity, so even a full table has empty slots where a probe
 * can stop.
 */
#include "synth/server/HashTable.h"
#include "synth/server/IntHashTable.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "synth/common/AllocPool.h"

namespace {

struct Named {
    int32_t mName[8];
    int32_t mHash;
    explicit Named(const std::string& name) {
        str4cpy(mName, name.c_str());
        mHash = NameHash(mName);
    }
};

struct WithId {
    int32_t mID;
    int32_t mHash;
    explicit WithId(int32_t id) : mID(id), mHash(IntHash(id)) {}
};

using NameTable = HashTable<Named, HashTableMalloc>;
using IdTable = IntHashTable<WithId, HashTableMalloc>;

// Each item has its own heap allocation, so the pointers given to a table stay valid when the
// vector reallocates.
std::vector<std::unique_ptr<Named>> MakeNames(int count, const char* prefix = "def") {
    std::vector<std::unique_ptr<Named>> items;
    for (int i = 0; i < count; ++i) items.push_back(std::make_unique<Named>(prefix + std::to_string(i)));
    return items;
}

int32_t Key(const char* name, int32_t (&buf)[8]) {
    str4cpy(buf, name);
    return NameHash(buf);
}

TEST(HashTable, GrowableTableDoublesWhenItsCapacityIsPassed) {
    NameTable table(&gMalloc, 512, true);
    EXPECT_EQ(table.mTableSize, 1024);
    auto items = MakeNames(513);
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(table.Add(items[i].get()));
    EXPECT_EQ(table.mTableSize, 1024) << "full, but not grown before the next add";
    // Item 513 is the first that does not fit: the capacity goes from 512 to 1024 and the slots
    // from 1024 to 2048. Items may change slots in the process, so all of them are looked up again
    // below.
    ASSERT_TRUE(table.Add(items[512].get()));
    EXPECT_EQ(table.mTableSize, 2048);
    EXPECT_EQ(table.mMaxItems, 1024);
    EXPECT_EQ(table.mNumItems, 513);
    for (const auto& item : items) EXPECT_EQ(table.Get(item->mName), item.get());
}

TEST(HashTable, SmallGrowableTableGrowsToThirtyTwoSlots) {
    NameTable table(&gMalloc, 4, true);
    EXPECT_EQ(table.mTableSize, 8);
    auto items = MakeNames(5);
    for (auto& item : items) ASSERT_TRUE(table.Add(item.get()));
    // Growth from 8 slots goes straight to 32, not to 16 as plain doubling would give.
    EXPECT_EQ(table.mTableSize, 32);
    for (const auto& item : items) EXPECT_EQ(table.Get(item->mName), item.get());
}

TEST(HashTable, FixedTableRefusesPastItsCapacity) {
    NameTable table(&gMalloc, 1024, false);
    auto items = MakeNames(1025);
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(table.Add(items[i].get())) << i;
    EXPECT_FALSE(table.Add(items[1024].get()));
    EXPECT_EQ(table.mNumItems, 1024);
    EXPECT_EQ(table.mTableSize, 2048);
    EXPECT_EQ(table.Get(items[1024]->mName), nullptr);
}

TEST(HashTable, CapacitiesAreRaisedToAPowerOfTwoSoEveryProbeEnds) {
    struct Case {
        int32_t capacity;
        int32_t maxItems;
    };
    // Capacities round up to a power of two, so 1025 becomes 2048 items in 4096 slots, and zero or
    // negative ones become 1. A power of two lets the slot count less one serve as a bit mask.
    const Case cases[] = {{1000, 1024}, {3, 4}, {1, 1}, {0, 1}, {-5, 1}, {1024, 1024}, {1025, 2048}};
    for (const Case& c : cases) {
        IdTable table(&gMalloc, c.capacity, false);
        EXPECT_EQ(table.mMaxItems, c.maxItems) << c.capacity;
        EXPECT_EQ(table.mTableSize, 2 * c.maxItems) << c.capacity;
        EXPECT_EQ(table.mHashMask, table.mTableSize - 1) << c.capacity;
        std::vector<std::unique_ptr<WithId>> nodes;
        for (int32_t id = 0; id < c.maxItems; ++id) {
            nodes.push_back(std::make_unique<WithId>(id * 7919));
            ASSERT_TRUE(table.Add(nodes.back().get()));
        }
        // The IDs added above are multiples of 7919 and none is negative, so -42 is sure to be
        // absent.
        WithId extra(-42);
        EXPECT_FALSE(table.Add(&extra));
        EXPECT_EQ(table.Get(-42), nullptr) << "a lookup in a full table still ends";
    }
}

TEST(HashTable, ASecondItemUnderAnExistingKeyIsRefusedTheSameItemIsNot) {
    NameTable table(&gMalloc, 8, false);
    Named first("sine"), second("sine"), other("saw");
    EXPECT_TRUE(table.Add(&first));
    EXPECT_TRUE(table.Add(&other));
    EXPECT_FALSE(table.Add(&second));
    EXPECT_TRUE(table.Add(&first)) << "adding the same item again is a success";
    EXPECT_EQ(table.mNumItems, 2);
    int32_t key[8];
    // The second argument passes only the buffer's address, so Key has filled it by the time Get
    // runs, in whichever order the arguments are evaluated.
    EXPECT_EQ(table.Get(Key("sine", key), key), &first);
    EXPECT_FALSE(table.Remove(&second)) << "the key belongs to another item";
    EXPECT_EQ(table.Get(key), &first);
    EXPECT_TRUE(table.Remove(&first));
    EXPECT_FALSE(table.Remove(&first));
    EXPECT_EQ(table.Get(key), nullptr);
    EXPECT_EQ(table.mNumItems, 1);
}

TEST(HashTable, NamesThatDifferOnlyInTheirPaddingWordAreDifferentKeys) {
    NameTable table(&gMalloc, 8, false);
    // One name is a prefix of the other, so a comparison that stopped at the end of the shorter
    // one would mix them up.
    Named abc("abc"), abcd("abcd");
    EXPECT_TRUE(table.Add(&abc));
    EXPECT_TRUE(table.Add(&abcd));
    EXPECT_EQ(table.Get(abc.mName), &abc);
    EXPECT_EQ(table.Get(abcd.mName), &abcd);
}

// IDs whose hashes land on the same slot form one probe cluster; a cluster that runs over the end
// of the slot array wraps to its start.
std::vector<int32_t> IdsForSlot(int32_t slot, int32_t mask, size_t count) {
    std::vector<int32_t> ids;
    for (int32_t id = 1; ids.size() < count; ++id)
        if ((IntHash(id) & mask) == slot) ids.push_back(id);
    return ids;
}

TEST(HashTable, RemovingFromAProbeClusterKeepsTheRestFindable) {
    const int32_t mask = 15;  // capacity 8, 16 slots
    for (int32_t homeSlot : {3, 14}) {
        // four on one home slot, two on the next slot (they land behind the first four)
        std::vector<int32_t> ids = IdsForSlot(homeSlot, mask, 4);
        // The mask keeps the next slot in range. With home slot 14 the first four fill 14, 15, 0
        // and 1, so the two whose home is 15 end up in 2 and 3.
        for (int32_t id : IdsForSlot((homeSlot + 1) & mask, mask, 2)) ids.push_back(id);
        for (size_t removed = 0; removed < ids.size(); ++removed) {
            IdTable table(&gMalloc, 8, false);
            std::vector<std::unique_ptr<WithId>> nodes;
            for (int32_t id : ids) {
                nodes.push_back(std::make_unique<WithId>(id));
                ASSERT_TRUE(table.Add(nodes.back().get()));
            }
            // Emptying the slot alone would not do: with home slot 3 the first four sit in 3 to 6,
            // and a gap at 4 would end the search for the ones in 5 and 6.
            ASSERT_TRUE(table.Remove(nodes[removed].get()));
            for (size_t i = 0; i < ids.size(); ++i) {
                EXPECT_EQ(table.Get(ids[i]), i == removed ? nullptr : nodes[i].get())
                    << "home " << homeSlot << ", removed #" << removed << ", looking for #" << i;
            }
            EXPECT_EQ(table.mNumItems, static_cast<int32_t>(ids.size() - 1));
        }
    }
}

// Random adds and removes against a map, with many collisions in a small table.
TEST(HashTable, RandomTrafficAgreesWithAMap) {
    std::mt19937 rng(99);
    IdTable table(&gMalloc, 64, false);
    std::map<int32_t, std::unique_ptr<WithId>> model;
    for (int step = 0; step < 20000; ++step) {
        // IDs run from -20 to 179. With 200 keys for 64 places the table fills up, so refused adds
        // occur too. The cast comes before the subtraction to keep the result signed.
        int32_t id = static_cast<int32_t>(rng() % 200) - 20;
        auto it = model.find(id);
        if (it == model.end()) {
            auto node = std::make_unique<WithId>(id);
            bool added = table.Add(node.get());
            EXPECT_EQ(added, model.size() < 64u);
            if (added) model.emplace(id, std::move(node));
        } else {
            // The table has to let go first, because erasing the entry destroys the node.
            ASSERT_TRUE(table.Remove(it->second.get()));
            model.erase(it);
        }
        if (step % 97 == 0) {
            for (int32_t probe = -20; probe < 180; ++probe) {
                auto found = model.find(probe);
                ASSERT_EQ(table.Get(probe), found == model.end() ? nullptr : found->second.get()) << probe;
            }
        }
        ASSERT_EQ(table.mNumItems, static_cast<int32_t>(model.size()));
    }
}

// Slot arrays from a pool: a pool without room makes the table fail loudly, as World creation expects.
namespace poolareas {
void* AreaAlloc(size_t size) { return std::malloc(size); }
void AreaFree(void* p) { std::free(p); }
}  // namespace poolareas

TEST(HashTable, SlotsThatCannotBeHadThrowTheAllocationError) {
    AllocPool empty(poolareas::AreaAlloc, poolareas::AreaFree, 0, 0);
    // Caught by hand rather than with EXPECT_THROW so that the exact message can be compared.
    try {
        IntHashTable<WithId, AllocPool> table(&empty, 1024, false);
        ADD_FAILURE() << "no slots, no table";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FAILURE IN SERVER: HashTable allocation failed: out of memory!\n");
    }

    AllocPool small(poolareas::AreaAlloc, poolareas::AreaFree, 2048, 0);
    IntHashTable<WithId, AllocPool> table(&small, 64, true);  // 1 KiB of slots
    std::vector<std::unique_ptr<WithId>> nodes;
    for (int32_t id = 0; id < 64; ++id) {
        nodes.push_back(std::make_unique<WithId>(id));
        ASSERT_TRUE(table.Add(nodes.back().get()));
    }
    WithId one_more(64);
    // With 8-byte pointers, growing needs 256 slots, or 2048 bytes, while the old 128 slots are
    // still held, and the pool cannot supply both.
    EXPECT_THROW(table.Add(&one_more), std::runtime_error) << "growth to 2 KiB of slots does not fit";
    for (const auto& node : nodes) EXPECT_EQ(table.Get(node->mID), node.get()) << "the old slots stay";
}

}  // namespace
