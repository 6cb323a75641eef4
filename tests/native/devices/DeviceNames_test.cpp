// Device-name matching, -H parsing and the block-length rule, as tables of cases.

#include "native/devices/DeviceNames.h"

#include <gtest/gtest.h>

#include "native/devices/DeviceTransport.h"

namespace {

using namespace corvel::device;
using Names = std::vector<std::string>;

// What follows the base must be exactly a space and parenthesised digits: "Desk (2)" leaves " (2)"
// after "Desk" and passes, but "k (2)" after "Des" and fails. Equal names leave nothing, so they
// have no suffix; an empty base is accepted.
TEST(DeviceNames, TheDuplicateSuffixIsASpaceAndDigitsInParentheses) {
    const struct {
        const char* listed;
        const char* base;
        bool suffix;
    } cases[] = {
        {"Desk (2)", "Desk", true},    {"Desk (12)", "Desk", true},  {"Desk ()", "Desk", false},
        {"Desk (2a)", "Desk", false},  {"Desk(2)", "Desk", false},   {"Desk (2) ", "Desk", false},
        {"Desk", "Desk", false},       {"Desk (2)", "Des", false},   {"Desk (2)", "Desk (2)", false},
        {" (7)", "", true},            {"Deskx(2)", "Desk", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasJuceDupSuffix(c.listed, c.base), c.suffix) << c.listed << " / " << c.base;
    }
}

// The relation is symmetric but not transitive: "N" matches both "N (2)" and, by the same rule, "N
// (3)", yet those two differ because neither is the plain base of the other.
TEST(DeviceNames, SameDeviceNameHoldsForASuffixInEitherOrderButNotForTwoSuffixes) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"N", "N (2)", true}, {"N (2)", "N", true},  {"N (2)", "N (3)", false},
        {"", "", true},       {"N", "n", false},     {"N", "N (x)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameDeviceName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// An exact entry at index 1 beats a suffixed one at index 0. Among suffixed entries the list order
// decides, not the number: "N (3)" at 0 is taken before "N (2)" at 1.
TEST(DeviceNames, ResolvingPrefersAnExactEntryThenTheFirstSuffixedOne) {
    const struct {
        const char* name;
        Names list;
        const char* resolved;
        int index;
    } cases[] = {
        {"N", {"N (2)", "N"}, "N", 1},
        {"N", {"N (3)", "N (2)"}, "N (3)", 0},
        {"N", {"A", "B"}, "N", -1},
        {"N (2)", {"N"}, "N (2)", -1},  // a suffixed request is not mapped back to the plain name
        {"", {"", "A"}, "", -1},
    };
    for (const auto& c : cases) {
        // A name that is not found comes back unchanged, so this result alone cannot tell a hit
        // from a miss; the index and the visibility check below do.
        EXPECT_EQ(resolveJuceDeviceName(c.name, c.list), c.resolved) << c.name;
        EXPECT_EQ(resolvedVisibleIndex(c.name, c.list), c.index) << c.name;
        EXPECT_EQ(deviceNameVisible(c.name, c.list), c.index >= 0) << c.name;
    }
}

TEST(DeviceNames, LocateDeviceFindsAnExactNameAnywhereBeforeAnEarlierSuffixedOne) {
    // Each pair holds the driver, then the device. A single pass taking either kind of match would
    // stop at driver "A" for "N".
    const std::vector<DevicePair> pairs = {{"A", "N (2)"}, {"B", "N"}, {"C", "M (4)"}};
    const DeviceLocation exact = locateDevice("N", pairs);
    EXPECT_TRUE(exact.found);
    EXPECT_EQ(exact.driver, "B");
    EXPECT_EQ(exact.device, "N");
    const DeviceLocation suffixed = locateDevice("M", pairs);
    EXPECT_TRUE(suffixed.found);
    EXPECT_EQ(suffixed.driver, "C");
    EXPECT_EQ(suffixed.device, "M (4)");
    EXPECT_FALSE(locateDevice("Q", pairs).found);
    EXPECT_FALSE(locateDevice("", {{"A", ""}}).found);
    EXPECT_EQ(locateDevice("Q", pairs).driver, "");
}

// Case and word order do not matter. For "desk 2" the labels of 28 and 15 characters both hold the
// two words and the shorter wins, while "CoreAudio : Desk" lacks the "2". An empty result means no
// match, as for a blank query.
TEST(DeviceNames, FuzzyMatchWantsEveryWordAndTakesTheShortestLabel) {
    const Names labels = {"CoreAudio : Desk Interface 2", "CoreAudio : Desk", "JACK : desk 2 x"};
    const struct {
        const char* query;
        Names candidates;
        const char* best;
    } cases[] = {
        {"desk 2", labels, "JACK : desk 2 x"},        // shorter than the CoreAudio label
        {"2 DESK", {labels[0]}, "CoreAudio : Desk Interface 2"},
        {"desk 3", labels, ""},
        {"   \t ", labels, ""},
        {"", labels, ""},
        {"desk", {"Ab desk", "Cd desk"}, "Ab desk"},  // equal length: the earlier one
        {"ss ss", {"xssx"}, "xssx"},                  // words may overlap
    };
    for (const auto& c : cases) EXPECT_EQ(fuzzyMatch(c.query, c.candidates), c.best) << c.query;
}

// When a second name follows, the first is the input and the second the output. A next argument
// that is null, empty or a flag such as "-u" is not consumed, and the value serves both
// directions, except that a lone "__none__" sets only the input and a lone "__system__" only the
// output.
TEST(DeviceNames, HardwareFlagTakesAnInputAndAnOutputOrOneNameForBoth) {
    const struct {
        const char* value;
        const char* next;
        const char* output;
        const char* input;
        bool consumed;
    } cases[] = {
        {"Mic", "Speakers", "Speakers", "Mic", true},
        {"M", "-u", "M", "M", false},
        {"M", "", "M", "M", false},
        {"M", nullptr, "M", "M", false},
        {"__none__", nullptr, "", "__none__", false},
        {"__system__", nullptr, "__system__", "", false},
        {"", nullptr, "", "", false},
        {"__none__", "Out", "Out", "__none__", true},
    };
    for (const auto& c : cases) {
        const HardwareFlagRequest r = parseHardwareFlag(c.value, c.next);
        EXPECT_EQ(r.output, c.output) << c.value;
        EXPECT_EQ(r.input, c.input) << c.value;
        EXPECT_EQ(r.consumedNext, c.consumed) << c.value;
    }
}

// A buffer below the range is not raised to the lower limit: 16 gives 128, not 32. Both ends, 32
// and 128, are inside the range.
TEST(DeviceNames, BlockSizeFollowsTheDeviceBufferOnlyInsideTheRange) {
    const int cases[][2] = {{256, 128}, {64, 64}, {16, 128}, {0, 128}, {32, 32}, {128, 128}, {-5, 128}};
    for (const auto& c : cases) EXPECT_EQ(chooseBlockSize(c[0], 128, 32, 128), c[1]) << c[0];
}

TEST(DeviceTransport, CodesReadAsTheirCharactersAndClassifyWirelessAndAggregates) {
    EXPECT_EQ(transportTypeString(0), "unknown");
    EXPECT_EQ(transportTypeString(kTransportBluetooth), "blue");
    EXPECT_EQ(transportTypeString(0x61620000u), "ab");
    for (uint32_t t : {kTransportAirPlay, kTransportBluetooth, kTransportBluetoothLE, kTransportContinuity}) {
        EXPECT_TRUE(isWirelessTransport(t));
        EXPECT_TRUE(isNonAggregableTransport(t));
    }
    // Non-aggregable is the wider class: it holds the wireless transports and also aggregates
    // themselves, which are not wireless.
    EXPECT_FALSE(isWirelessTransport(kTransportAggregate));
    EXPECT_TRUE(isNonAggregableTransport(kTransportAggregate));
    EXPECT_FALSE(isNonAggregableTransport(kTransportUsb));
    EXPECT_FALSE(isNonAggregableTransport(0));
}

}  // namespace
