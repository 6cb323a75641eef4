// The unit generator families live above the core, which calls their load functions only through
// the table installed with InterfaceTable_SetUnitLoaders: every loader once, in table order, with
// the process's interface table, whether installed before or after the library started.

#include "synth/server/InterfaceTable.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "tests/synth/server/TestUnits.h"

namespace {

std::vector<int>& Calls()
{
    static std::vector<int> calls;
    return calls;
}

InterfaceTable* gSeenTable = nullptr;

template <int Id>
void RecordingLoader(InterfaceTable* table)
{
    Calls().push_back(Id);
    gSeenTable = table;
}

constexpr UnitLoaderFn kLoaders[] = {RecordingLoader<1>, RecordingLoader<2>, RecordingLoader<3>};
constexpr UnitLoaderFn kOtherLoaders[] = {RecordingLoader<9>};

TEST(UnitLoadersTest, InstalledLoadersRunOnceInOrderWithTheProcessTable)
{
    // The test units start the library, as the first World would; these loaders come later.
    al_test::RegisterTestUnits();
    initialize_library(nullptr);
    InterfaceTable_SetUnitLoaders(kLoaders, std::size(kLoaders));
    EXPECT_EQ(Calls(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(gSeenTable, &gInterfaceTable);

    // Registration happens once per process: neither a second start nor a second table runs any.
    initialize_library(nullptr);
    InterfaceTable_SetUnitLoaders(kOtherLoaders, std::size(kOtherLoaders));
    EXPECT_EQ(Calls(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
