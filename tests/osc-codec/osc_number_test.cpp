// Numbers as every control command reads them, and the refusal of an argument that is none.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "osc-codec/osc_codec.h"
#include "osc-codec/osc_number.h"

namespace codec = auralith_osc::osc;

namespace {

// The limits at which number_as_int32 stops when a value lies outside the int32 range.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

}  // namespace

// One table drives three readers: number_value gives the double, number_as_int32 the truncated and
// clamped whole number, and number_as_int64 is checked here only for being present or absent.
TEST(OscNumber, EveryNumberTypeReadsAsItsValueAndAWholeNumberIsTruncatedAndHeldInRange) {
    struct Case {
        const char* what;
        codec::OscArg arg;
        // No value means that the argument is not a number, which is kept apart from a number that
        // happens to be 0.
        std::optional<double> value;
        std::optional<int32_t> whole;
    };
    // Truncation goes toward zero, so -2.75 gives -2 and not -3. Strings and symbols are not
    // parsed even when they hold digits, and true does not count as 1. The float -3e9 is exactly
    // representable, so it can be compared with the double without a tolerance.
    const Case cases[] = {
        {"int32", codec::Int{-7}, -7.0, -7},
        {"float32 2.0", codec::Float{2.0f}, 2.0, 2},
        {"float32 toward zero", codec::Float{-2.75f}, -2.75, -2},
        {"float64", codec::Double{48000.5}, 48000.5, 48000},
        {"int64", codec::Long{123}, 123.0, 123},
        // The low 32 bits of 2^32 + 5 would read 5: a port or count that was never sent.
        {"int64 beyond int32", codec::Long{(int64_t{1} << 32) + 5}, 4294967301.0, kMax},
        {"int64 below int32", codec::Long{-(int64_t{1} << 40)}, -1099511627776.0, kMin},
        {"float64 beyond int32", codec::Double{1e12}, 1e12, kMax},
        {"float32 below int32", codec::Float{-3e9f}, -3e9, kMin},
        {"infinity", codec::Float{std::numeric_limits<float>::infinity()}, std::numeric_limits<double>::infinity(), kMax},
        {"a string", codec::String{"2"}, std::nullopt, std::nullopt},
        {"a symbol", codec::Symbol{"2"}, std::nullopt, std::nullopt},
        {"true", codec::Bool{true}, std::nullopt, std::nullopt},
        {"a blob", codec::Blob{{1}}, std::nullopt, std::nullopt},
        {"a time tag", codec::TimeTag{1}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codec::number_value(c.arg), c.value);
        EXPECT_EQ(codec::number_as_int32(c.arg), c.whole);
        EXPECT_EQ(codec::number_as_int64(c.arg).has_value(), c.value.has_value());
    }
    // NaN lies on neither side of the range, so clamping cannot place it; the expected result is
    // 0, not an absent value.
    EXPECT_EQ(codec::number_as_int32(codec::Float{std::nanf("")}), 0);
    EXPECT_EQ(codec::number_as_int64(codec::Long{int64_t{1} << 40}), int64_t{1} << 40) << "exact, not through a double";
    // Converting a double outside the target range is undefined in C++, so the value has to be
    // limited before the cast.
    EXPECT_EQ(codec::number_as_int64(codec::Double{-1e30}), std::numeric_limits<int64_t>::min());
}

// Indexes passed in start at 0 while the text counts from 1: the nil at index 2 is reported as
// argument 3. The string after it goes unmentioned because the search stops at the first hit, and
// the leading string is skipped when the range starts at 1.
TEST(OscNumber, TheFirstPresentNonNumberInTheRangeIsRefusedByPositionAndType) {
    const std::vector<codec::OscArg> args = {codec::String{"*"}, codec::Int{1}, codec::Nil{}, codec::String{"x"}};
    EXPECT_EQ(codec::refuse_non_numbers(args, 1, 3), "argument 3 is nil, not a number");
    EXPECT_EQ(codec::refuse_non_numbers(args, 1, 1), std::nullopt) << "argument 3 lies outside";
    EXPECT_EQ(codec::refuse_non_numbers(args, 0, 1), "argument 1 is a string, not a number");
    EXPECT_EQ(codec::refuse_non_numbers(args, 4, 3), std::nullopt) << "an absent argument is not refused";
    EXPECT_EQ(codec::not_a_number_reason(0, codec::Bool{false}), "argument 1 is false, not a number");

    // The refusal is an ordinary message to /fail with the refused command, the reason and an int,
    // so the decoder can check its layout.
    const std::vector<uint8_t> fail = codec::encode_refusal("/clock/tempo/set", "argument 1 is a blob, not a number", 7);
    const auto message = codec::decode(fail.data(), fail.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (codec::OscMessage{"/fail",
                                         {codec::String{"/clock/tempo/set"},
                                          codec::String{"argument 1 is a blob, not a number"}, codec::Int{7}}}));
}
